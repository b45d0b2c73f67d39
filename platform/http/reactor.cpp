#include "platform/http/reactor.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/thread.h"
#include "platform/http/detail/reactor_impl.h"

namespace platform::http {

namespace {
struct Work {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};
}  // namespace

Reactor::Reactor(int threads, int poller_threads) : impl_(std::make_unique<Impl>()) {
  // A thread count alone: one epoll set that every poller thread serves. Poller threads
  // asked for: an epoll set each.
  impl_->poller = poller_threads > 0 ? std::make_shared<detail::Poller>(poller_threads, 1)
                                     : std::make_shared<detail::Poller>(1, std::max(threads, 1));
  auto work = std::make_shared<Work>(Work{boost::asio::make_work_guard(impl_->io)});
  for (int i = 0; i < std::max(threads, 1); ++i) {
    impl_->threads.emplace_back([this, work] {
      platform::SetThreadName("http reactor");
      impl_->io.run();
    });
  }
}

Reactor::~Reactor() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->poller->Stop();
}

Reactor& Reactor::Default() {
  // Poller threads start as connections reach them: one per core serves as many
  // connections at once as the machine can.
  static const int pollers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 16);
  static Reactor* reactor = new Reactor(2, pollers);  // never destroyed: used until exit
  return *reactor;
}

namespace {

// Idle pool threads wait this long for new work before they end.
constexpr auto kIdleThreadLife = std::chrono::seconds(30);
// Pool thread stacks: protobuf decoding recurses at most 100 levels; this leaves room.
constexpr size_t kHandlerStackBytes = 1 << 20;

// A pool of detached threads that take work from a queue and end once idle for a while.
struct Pool {
  Pool(int limit, const char* name) : limit(limit), name(name) {}
  const int limit;         // threads at most; 0: no bound
  const char* const name;  // of its threads
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int threads = 0;
  int idle = 0;
};

// Never destroyed: detached threads use them until exit.
Pool& BlockingPool() {
  static Pool* pool = new Pool(kBlockingThreads, "blocking");
  return *pool;
}

void* PoolMain(void* arg) {
  Pool& pool = *static_cast<Pool*>(arg);
  platform::SetThreadName(pool.name);
  std::unique_lock lock(pool.mu);
  for (;;) {
    ++pool.idle;
    bool got = pool.cv.wait_for(lock, kIdleThreadLife, [&] { return !pool.queue.empty(); });
    --pool.idle;
    if (!got) {
      --pool.threads;
      return nullptr;
    }
    auto fn = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

// Queues fn, and starts a thread for it unless an idle one will take it or the pool is
// full; false when a thread was due but could not be started.
bool Submit(Pool& pool, std::function<void()> fn) {
  {
    std::lock_guard lock(pool.mu);
    pool.queue.push_back(std::move(fn));
    if (pool.idle >= static_cast<int>(pool.queue.size()) || (pool.limit > 0 && pool.threads >= pool.limit)) {
      pool.cv.notify_one();
      return true;
    }
    ++pool.threads;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHandlerStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const bool started = pthread_create(&tid, &attr, PoolMain, &pool) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::lock_guard lock(pool.mu);
    --pool.threads;
  }
  return started;
}

}  // namespace

void RunBlocking(std::function<void()> fn) {
  (void)Submit(BlockingPool(), std::move(fn));  // without a new thread, fn waits for one that is there
}

}  // namespace platform::http
