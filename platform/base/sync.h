#pragma once
// Thread-side synchronisation: a wait group and a bounded channel (Go's sync.WaitGroup
// and chan T). Both are safe from any thread. A reactor thread must not call the blocking
// operations; coroutines use TrySend/TryRecv or the reactor's own primitives.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/base/context.h"

namespace platform {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  bool WaitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A bounded FIFO channel. Capacity 0 is a rendezvous: Send returns once a receiver has
// taken the value. After Close, sends fail and receives drain what is queued, then fail.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues the value when there is room (or, with capacity 0, a receiver waiting). Moves
  // from `v` only then: a refused value stays with the caller.
  bool TrySend(T&& v) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_receivers_ <= queue_.size()) return false;
    } else if (queue_.size() >= capacity_) {
      return false;
    }
    PushLocked(std::move(v));
    return true;
  }

  // Waits for room (or a receiver); false when closed or when ctx ended first.
  bool Send(T v, const Context& ctx = Context::Background()) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_ || ctx.Done()) return false;
      if (capacity_ > 0 ? queue_.size() < capacity_ : waiting_receivers_ > queue_.size()) break;
      cv_.wait(lock);
    }
    const uint64_t ticket = PushLocked(std::move(v));  // pops are FIFO: the ticket-th pop takes it
    if (capacity_ == 0) {
      // Rendezvous: wait until a receiver took it.
      cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    }
    return true;
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits for a value; nullopt when the channel is closed and empty or ctx ended.
  std::optional<T> Recv(const Context& ctx = Context::Background()) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    cv_.notify_all();
    for (;;) {
      if (!queue_.empty()) {
        --waiting_receivers_;
        return PopLocked();
      }
      if (closed_ || ctx.Done()) {
        --waiting_receivers_;
        return std::nullopt;
      }
      cv_.wait(lock);
    }
  }

  std::optional<T> RecvFor(std::chrono::steady_clock::duration d) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
    return Recv(ctx);
  }

  // Takes everything queued at once into `out` (cleared first), for a buffered channel's
  // consumer that handles values in batches. Waits until at least `min` values are queued,
  // `deadline` passes or the channel closes, whichever comes first. A sender wakes the
  // waiting receiver only with the value that makes `min`, so a steady flow costs no
  // wake-up per value. False once the channel is closed and drained.
  bool RecvAll(std::deque<T>& out, size_t min = 1,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    out.clear();
    min = std::max<size_t>(min, 1);
    std::unique_lock lock(mu_);
    if (!closed_ && queue_.size() < min) {
      ++bulk_waiters_;
      for (;;) {
        bulk_min_ = bulk_min_ == 0 ? min : std::min(bulk_min_, min);
        if (deadline) {
          if (bulk_cv_.wait_until(lock, *deadline) == std::cv_status::timeout) break;
        } else {
          bulk_cv_.wait(lock);
        }
        if (closed_ || queue_.size() >= min) break;
      }
      if (--bulk_waiters_ == 0) bulk_min_ = 0;
    }
    if (queue_.empty()) return !closed_;
    out.swap(queue_);
    taken_ += out.size();
    cv_.notify_all();
    return true;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    bulk_cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  // Queues `v` (room checked by the caller) and wakes who waits for it; returns its ticket.
  uint64_t PushLocked(T&& v) {
    queue_.push_back(std::move(v));
    cv_.notify_all();
    if (bulk_min_ != 0 && queue_.size() >= bulk_min_) bulk_cv_.notify_all();
    return ++sent_;
  }
  std::optional<T> PopLocked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;       // senders, Recv, rendezvous
  std::condition_variable bulk_cv_;  // RecvAll
  std::deque<T> queue_;
  size_t waiting_receivers_ = 0;
  size_t bulk_waiters_ = 0;
  size_t bulk_min_ = 0;  // the least `min` of the RecvAll callers waiting; 0: none
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace platform
