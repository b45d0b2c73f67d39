#pragma once
// Reactor: the process's I/O loop (an asio io_context run by a few threads). Every
// socket, timer and server of platform::http lives on it. The program makes one at
// start-up; tests make their own. Destruction stops the loop and joins its threads, so
// servers and clients made on a reactor must be destroyed first.
#include <functional>
#include <memory>

namespace platform::http {

// Process-wide: one blocking pool per process, shared by every server and client.
// Runs fn on the process's bounded pool for work that may block (a database read, a
// remote call, a full queue) on behalf of exchanges that hold no thread of their own.
// When every pool thread is busy, fn waits in a queue.
void RunBlocking(std::function<void()> fn);
// Threads of that pool at most.
inline constexpr int kBlockingThreads = 16;

class Reactor {
 public:
  // `threads` io_context threads, and as many poller threads (plain HTTP/2 sockets)
  // sharing one epoll set; or, when poller_threads is given, that many poller threads
  // with an epoll set each (`detail/poller.h`).
  explicit Reactor(int threads = 2, int poller_threads = 0);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // A process-wide reactor made on first use (two io_context threads, poller threads
  // up to one per core, at most 16); for callers that were not handed one. It lives
  // until the process exits.
  static Reactor& Default();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
