#include "sqlite/sqlitepool/conn_queue.h"

#include <algorithm>

#include "sqlite/sqlitepool/pool.h"

namespace sqlite::sqlitepool {

void ConnQueue::Put(Conn* c) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty()) {
    // Handed over directly, so a newcomer cannot overtake the waiters.
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->got = c;
    cv_.notify_all();
    return;
  }
  free_.push_back(c);
}

platform::Result<Conn*> ConnQueue::TryTakeLocked(const platform::Context& ctx, bool for_close) {
  if (closed_ && !for_close) return std::unexpected(ErrPoolClosed());
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (!free_.empty()) {
    Conn* c = free_.front();
    free_.pop_front();
    return c;
  }
  return nullptr;
}

platform::Result<Conn*> ConnQueue::Take(const platform::Context& ctx, bool for_close) {
  {
    std::lock_guard lock(mu_);
    auto c = TryTakeLocked(ctx, for_close);
    if (!c || *c) return c;
  }
  // Registered outside the lock: OnDone runs the callback at once when ctx has ended. The
  // callback holds the queue, since it may run after this call returned.
  platform::Context::Registration reg = ctx.OnDone([self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto c = TryTakeLocked(ctx, for_close);
  if (!c || *c) return c;

  Waiter w;
  waiters_.push_back(&w);
  cv_.wait(lock, [&] { return w.got != nullptr || (closed_ && !for_close) || ctx.Done(); });
  if (w.got != nullptr) return w.got;  // a hand-off wins over a simultaneous end
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  if (closed_ && !for_close) return std::unexpected(ErrPoolClosed());
  return std::unexpected(ctx.Err().value_or(ErrPoolClosed()));
}

void ConnQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

int ConnQueue::Waiters() {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

}  // namespace sqlite::sqlitepool
