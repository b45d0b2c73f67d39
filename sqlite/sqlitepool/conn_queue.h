#pragma once
// Inside the pool only: a queue of free connections whose waiters are served first come,
// first served, and which watches a context and the pool's closed signal while it waits.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace sqlite::sqlitepool {

struct Conn;

class ConnQueue : public std::enable_shared_from_this<ConnQueue> {
 public:
  // Hands `c` to the longest-waiting taker, or keeps it when nobody waits.
  void Put(Conn* c);
  // Waits for a connection, the end of `ctx` or (unless `for_close`) the closed signal.
  platform::Result<Conn*> Take(const platform::Context& ctx, bool for_close);
  // Raises the closed signal: waiting takers (except Close's own) give up.
  void Close();
  int Waiters();

 private:
  struct Waiter {
    Conn* got = nullptr;
  };
  // A connection for the caller, or nothing when it has to wait; fails on close or ctx end.
  platform::Result<Conn*> TryTakeLocked(const platform::Context& ctx, bool for_close);

  std::mutex mu_;
  std::condition_variable cv_;   // a hand-off, a context end or the closed signal
  std::deque<Conn*> free_;       // never non-empty while someone waits
  std::deque<Waiter*> waiters_;  // in the order they started to wait
  bool closed_ = false;
};

}  // namespace sqlite::sqlitepool
