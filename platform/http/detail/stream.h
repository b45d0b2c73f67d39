#pragma once
// StreamState: one HTTP exchange as seen from both sides of the thread boundary. The
// connection fills the inbound side and drains the outbound side (HTTP/2: under the
// connection's lock, on whichever thread runs the session; HTTP/1.1: on its strand); a
// handler or caller thread reads and writes through the blocking functions below.
// Everything under `mu` except the fields marked "connection only". Lock order: the
// connection's lock before `mu`; never call kick or consumed with `mu` held.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/headers.h"

namespace platform::http::detail {

// Bytes a writer may queue before Write waits for the connection to send them.
inline constexpr size_t kWriteHighWater = 256 * 1024;
// HTTP/2 server: bytes all streams of one connection may hold unsent before their writers
// wait; each stream may still queue kStreamFloor, so a stream its peer reads is never held
// up by one it does not.
inline constexpr size_t kConnectionUnsent = 1 << 20;
inline constexpr size_t kStreamFloor = 16 * 1024;

// Bytes waiting to be sent. Taking from the front costs what is taken, not what is left,
// so a large body goes out in linear time.
class OutBuffer {
 public:
  OutBuffer& operator=(std::string bytes) {
    buf_ = std::move(bytes);
    off_ = 0;
    return *this;
  }
  void append(std::string_view bytes) { buf_.append(bytes); }
  size_t size() const { return buf_.size() - off_; }
  bool empty() const { return size() == 0; }
  const char* data() const { return buf_.data() + off_; }
  void clear() {
    buf_.clear();
    off_ = 0;
  }
  // Drops the first n bytes.
  void consume(size_t n) {
    off_ += n;
    if (off_ == buf_.size()) {
      clear();
    } else if (off_ >= kCompactBytes && off_ >= size()) {
      buf_.erase(0, off_);  // moves no more than was taken since the last time
      off_ = 0;
    }
  }
  // Everything waiting, which leaves the buffer.
  std::string take() {
    buf_.erase(0, off_);
    off_ = 0;
    return std::exchange(buf_, {});
  }

 private:
  static constexpr size_t kCompactBytes = 64 * 1024;
  std::string buf_;
  size_t off_ = 0;
};

struct StreamState {
  std::mutex mu;
  std::condition_variable cv;

  // Inbound: the request body on a server, the response on a client.
  std::deque<std::string> in_chunks;
  size_t in_offset = 0;  // bytes already taken from in_chunks.front()
  bool in_end = false;   // the peer ended its side cleanly
  std::optional<Error> in_err;
  bool head_in = false;  // client: the response head has arrived
  int in_status = 0;
  Headers in_header;
  Headers in_trailer;

  // Outbound: the response on a server, the request body on a client.
  bool head_committed = false;  // server: WriteHeader happened
  int out_status = 200;
  Headers out_header;
  OutBuffer out;         // bytes waiting to be sent
  bool out_end = false;  // no more bytes will be written
  Headers out_trailer;
  bool flush = false;   // HTTP/1.1: send what is buffered now
  bool cancel = false;  // client: reset the stream

  size_t consumed_pending = 0;  // read but not yet returned to the flow-control window
  bool closed = false;          // the stream or its connection ended; writes fail
  std::optional<Error> err;     // why it ended, when not cleanly

  Context ctx = Context::Background();
  CancelFunc cancel_ctx;

  // Asks the connection to look at this stream again (thread-safe, never blocks).
  std::function<void()> kick;
  // HTTP/2: returns n bytes of flow-control window once the reader has taken them.
  std::function<void(size_t)> consumed;
  // HTTP/2 on a plain socket: with `mu` held through the lock, waits until ready() holds,
  // reading the connection on the calling thread when that saves a hand-over (see H2Conn).
  std::function<void(StreamState&, std::unique_lock<std::mutex>&, const std::function<bool()>&)> wait;
  // While a thread reads the connection for this stream: Notify signals this descriptor.
  int wake_fd = -1;
  // Server, an exchange served without a thread (AsyncExchange): called (on the thread that
  // read them, with no lock held) once body bytes, the body's end or the stream's end have
  // arrived; `signalled` folds repeated calls into one. Writes never wait for room.
  std::function<void()> on_input;
  std::atomic<bool> signalled{false};
  bool nowait = false;
  // HTTP/2 server: what the connection's streams hold unsent, shared by them; `counted`
  // is this stream's part of it, `room_wait` set while its writer waits for the total to fall.
  std::shared_ptr<std::atomic<size_t>> conn_unsent;
  size_t counted = 0;
  bool room_wait = false;
  // Server, HTTP/2: the connection's count of handlers not yet returned, which this
  // exchange's handler holds one of (decremented when it returns).
  std::shared_ptr<std::atomic<int>> handler_slots;

  // Connection only (HTTP/2: under the connection's lock).
  int32_t id = 0;
  bool head_sent = false;
  bool deferred = false;
  size_t unconsumed = 0;
  Headers building;
  std::string method, path, authority, scheme;
};

// With `mu` held: wakes the waiters (also a thread that reads the connection for this
// stream, see wait).
void Notify(StreamState& s);
// Marks the calling thread as the reader for `s` (nullptr: for none).
void SetReadingFor(const StreamState* s);

// With `mu` held through `lock`: waits until `ready()` (checked under `mu`). On a
// connection that lets waiters read it, the waiting thread may read the socket itself, so
// a message needs no hand-over from a reactor thread.
template <class Pred>
void Await(StreamState& s, std::unique_lock<std::mutex>& lock, Pred ready) {
  if (ready()) return;
  if (s.wait) {
    s.wait(s, lock, std::function<bool()>(std::ref(ready)));
    return;
  }
  s.cv.wait(lock, ready);
}

// Called with `mu` held by the connection: the stream ended.
void CloseLocked(StreamState& s, std::optional<Error> err);

// Blocking operations for the thread side.
Result<size_t> ReadBody(StreamState& s, std::span<char> buf);
// As ReadBody, but returns 0 at once when no byte has arrived yet.
Result<size_t> TryReadBody(StreamState& s, std::span<char> buf);
Status WriteBody(StreamState& s, std::string_view data, bool flush);
Status FlushBody(StreamState& s);
// Ends the outbound side; trailers go with it.
void FinishBody(StreamState& s);

// The end of a body: kind kClosed, text "EOF".
Error EofError();

}  // namespace platform::http::detail
