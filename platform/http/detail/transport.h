#pragma once
// Transport: a byte stream (unix socket, TCP socket or TLS over TCP) behind one interface,
// so the HTTP/1.1 and HTTP/2 connection code is written once. All calls on the
// connection's strand.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

namespace platform::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

class Poller;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<std::tuple<error_code, size_t>> WriteAll(asio::const_buffer buf) = 0;
  // Writes all of `buf` (which must stay alive) and calls `done` on the strand.
  virtual void AsyncWrite(asio::const_buffer buf, std::function<void(error_code)> done) = 0;
  virtual void Close() = 0;
  // The socket descriptor when bytes may be written to it directly (plain sockets), else -1.
  virtual int NativeHandle() { return -1; }
  // Plain sockets: calls `done` (on a reactor thread) once the socket has bytes to read.
  // Any thread.
  virtual void AsyncWaitReadable(std::function<void(error_code)> done) { done(asio::error::operation_not_supported); }
  // Takes back a wait of AsyncWaitReadable that has not fired, where the transport can
  // (poller transports); the caller arms it again later.
  virtual void CancelWaitReadable() {}
  // Cancels a pending read (it completes with operation_aborted).
  virtual void CancelRead() {}
  // Plain sockets: takes the descriptor out of the reactor and hands it over (the
  // transport is then unusable); -1 when it cannot.
  virtual int Release() { return -1; }
  // The poller that reports this transport's readiness (nullptr: the reactor does).
  virtual Poller* GetPoller() { return nullptr; }
  // "@" for a unix peer, "ip:port" for TCP.
  virtual std::string RemoteAddr() const = 0;
  virtual bool IsUnix() const { return false; }

  // Kept as long as the connection's transport lives (a server's admission place).
  std::shared_ptr<void> hold;
};

template <class Stream>
class StreamTransport : public Transport {
 public:
  explicit StreamTransport(Stream s) : s_(std::move(s)) {}
  asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer buf) override {
    co_return co_await s_.async_read_some(buf, kUseTuple);
  }
  asio::awaitable<std::tuple<error_code, size_t>> WriteAll(asio::const_buffer buf) override {
    co_return co_await asio::async_write(s_, buf, kUseTuple);
  }
  void AsyncWrite(asio::const_buffer buf, std::function<void(error_code)> done) override {
    asio::async_write(s_, buf, [done = std::move(done)](error_code ec, size_t) { done(ec); });
  }
  void AsyncWaitReadable(std::function<void(error_code)> done) override {
    if constexpr (std::is_base_of_v<asio::socket_base, Stream>) {
      s_.async_wait(asio::socket_base::wait_read, std::move(done));
    } else {
      done(asio::error::operation_not_supported);
    }
  }
  int Release() override {
    if constexpr (std::is_base_of_v<asio::socket_base, Stream>) {
      error_code ec;
      auto fd = s_.release(ec);
      return ec ? -1 : fd;
    } else {
      return -1;
    }
  }
  Stream& stream() { return s_; }

 protected:
  Stream s_;
};

}  // namespace platform::http::detail
