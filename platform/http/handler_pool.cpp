/*
 * Runs submitted functions on detached threads started on demand up to a limit. Submit queues work
 * and wakes a waiting thread or starts one; Main takes entries in order until it idles out, or the
 * pool is closed and the queue empty. mu_ guards the queue and the counts.
 */
#include "platform/http/detail/handler_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "platform/base/thread.h"

namespace platform::http::detail {
namespace {

// Idle threads wait this long for new work before they end.
constexpr auto kIdleThreadLife = std::chrono::seconds(30);
// Thread stacks: protobuf decoding recurses at most 100 levels; this leaves room.
constexpr size_t kStackBytes = 1 << 20;

}  // namespace

void* HandlerPool::Main(void* arg) {
  // Keeps the pool alive while the thread runs; declared before the lock, so the mutex is unlocked
  // before this reference goes.
  std::shared_ptr<HandlerPool> self(std::move(*static_cast<std::shared_ptr<HandlerPool>*>(arg)));
  delete static_cast<std::shared_ptr<HandlerPool>*>(arg);
  platform::SetThreadName("http handler");
  HandlerPool& pool = *self;
  std::unique_lock lock(pool.mu_);
  for (;;) {
    ++pool.idle_;
    bool got = pool.cv_.wait_for(lock, kIdleThreadLife, [&] { return !pool.queue_.empty() || pool.closed_; });
    --pool.idle_;
    if (!got || pool.queue_.empty()) {
      --pool.threads_;
      return nullptr;
    }
    auto fn = std::move(pool.queue_.front().second);
    pool.queue_.pop_front();
    lock.unlock();
    fn();
    // Destroys the captures while unlocked, as their destructors may call back into the pool.
    fn = nullptr;
    lock.lock();
  }
}

bool HandlerPool::Submit(std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    queue_.emplace_back(id, std::move(fn));
    // Woken threads stay in idle_ until they take an entry, so the whole queue is compared: one
    // idle and two queued starts another thread.
    if (idle_ >= static_cast<int>(queue_.size()) || threads_ >= limit_) {
      cv_.notify_one();
      return true;
    }
    ++threads_;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::shared_ptr<HandlerPool>(shared_from_this());
  pthread_t tid;
  const bool started = pthread_create(&tid, &attr, Main, arg) == 0;
  pthread_attr_destroy(&attr);
  if (started) return true;
  delete arg;
  std::lock_guard lock(mu_);
  // Undoes the reservation; false means no thread was left and the entry was removed unrun.
  --threads_;
  if (threads_ > 0) return true;  // a running thread takes it from the queue
  auto it = std::find_if(queue_.begin(), queue_.end(), [id](const auto& item) { return item.first == id; });
  if (it == queue_.end()) return true;  // taken meanwhile
  queue_.erase(it);
  return false;
}

void HandlerPool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

int HandlerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace platform::http::detail
