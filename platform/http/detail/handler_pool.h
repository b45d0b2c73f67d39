#pragma once
// HandlerPool: the threads a server runs its blocking handlers on. Bounded: past the
// bound, work waits in the queue and holds no thread. Idle threads end after a while, or
// at once when the pool is closed.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::http::detail {

class HandlerPool : public std::enable_shared_from_this<HandlerPool> {
 public:
  explicit HandlerPool(int limit) : limit_(limit) {}
  // Queues fn and starts a thread for it unless an idle one takes it or the pool is full.
  // False (fn dropped, never run) when no pool thread runs and none could be started.
  bool Submit(std::function<void()> fn);
  // Idle threads end now; busy ones once the queue is empty.
  void Close();
  // Threads started and not yet ended.
  int Threads();

 private:
  static void* Main(void* arg);

  const int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::function<void()>>> queue_;
  uint64_t next_ = 0;
  int threads_ = 0;
  int idle_ = 0;
  bool closed_ = false;
};

}  // namespace platform::http::detail
