#pragma once
// Reactor: the process's I/O loop (an asio io_context run by a few threads). Every
// socket, timer and server of platform::http lives on it. The program makes one at
// start-up; tests make their own. Destruction stops the loop and joins its threads, so
// servers and clients made on a reactor must be destroyed first.
#include <memory>

namespace platform::http {

class Reactor {
 public:
  explicit Reactor(int threads = 2);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // A process-wide reactor made on first use (two threads); for callers that were not
  // handed one. It lives until the process exits.
  static Reactor& Default();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
