#include "platform/http/reactor.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/http/detail/reactor_impl.h"

namespace platform::http {

namespace {
struct Work {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};
}  // namespace

Reactor::Reactor(int threads) : impl_(std::make_unique<Impl>()) {
  impl_->poller = std::make_shared<detail::Poller>(std::max(threads, 1));
  auto work = std::make_shared<Work>(Work{boost::asio::make_work_guard(impl_->io)});
  for (int i = 0; i < std::max(threads, 1); ++i) {
    impl_->threads.emplace_back([this, work] { impl_->io.run(); });
  }
}

Reactor::~Reactor() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->poller->Stop();
}

Reactor& Reactor::Default() {
  static Reactor* reactor = new Reactor(2);  // never destroyed: used until exit
  return *reactor;
}

namespace detail {
namespace {

// Idle handler threads wait this long for new work before they end.
constexpr auto kIdleThreadLife = std::chrono::seconds(30);
// Handler stacks: protobuf decoding recurses at most 100 levels; this leaves room.
constexpr size_t kHandlerStackBytes = 1 << 20;

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int idle = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: detached threads use it until exit
  return *pool;
}

void* ThreadMain(void* arg) {
  std::unique_ptr<std::function<void()>> first(static_cast<std::function<void()>*>(arg));
  (*first)();
  first.reset();
  Pool& pool = ThePool();
  std::unique_lock lock(pool.mu);
  for (;;) {
    ++pool.idle;
    bool got = pool.cv.wait_for(lock, kIdleThreadLife, [&] { return !pool.queue.empty(); });
    --pool.idle;
    if (!got) return nullptr;
    auto fn = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace

void RunOnThread(std::function<void()> fn) {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (pool.idle > static_cast<int>(pool.queue.size())) {
      pool.queue.push_back(std::move(fn));
      pool.cv.notify_one();
      return;
    }
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHandlerStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t tid;
  if (pthread_create(&tid, &attr, ThreadMain, arg) != 0) {
    // No thread to be had: run it here rather than drop the exchange.
    std::unique_ptr<std::function<void()>> owned(arg);
    (*owned)();
  }
  pthread_attr_destroy(&attr);
}

}  // namespace detail

namespace {

struct BlockingPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int threads = 0;
  int idle = 0;
};

BlockingPool& TheBlockingPool() {
  static BlockingPool* pool = new BlockingPool();  // never destroyed: detached threads use it until exit
  return *pool;
}

void* BlockingMain(void*) {
  BlockingPool& pool = TheBlockingPool();
  std::unique_lock lock(pool.mu);
  for (;;) {
    ++pool.idle;
    bool got = pool.cv.wait_for(lock, detail::kIdleThreadLife, [&] { return !pool.queue.empty(); });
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

}  // namespace

void RunBlocking(std::function<void()> fn) {
  BlockingPool& pool = TheBlockingPool();
  {
    std::lock_guard lock(pool.mu);
    pool.queue.push_back(std::move(fn));
    if (pool.idle >= static_cast<int>(pool.queue.size()) || pool.threads >= kBlockingThreads) {
      pool.cv.notify_one();
      return;
    }
    ++pool.threads;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, detail::kHandlerStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  if (pthread_create(&tid, &attr, BlockingMain, nullptr) != 0) {
    std::lock_guard lock(pool.mu);
    --pool.threads;  // the queued work waits for a thread that is there
  }
  pthread_attr_destroy(&attr);
}

}  // namespace platform::http
