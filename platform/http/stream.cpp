#include "platform/http/detail/stream.h"

#include <unistd.h>

#include <cstring>

#include "platform/base/format.h"
#include "platform/http/server.h"

namespace platform::http {
namespace detail {

// HTTP/1.1 responses are sent once this much is buffered, flush or not.
constexpr size_t kHttp1FlushBytes = 32 * 1024;
// Read bytes are handed back to the flow-control window in batches of this size; with
// 4096 streams at most 8 MiB is held back, below the 16 MiB connection window.
constexpr size_t kWindowReturnBytes = 2048;

namespace {
// The stream whose reader this thread is while it runs a connection's session: its own
// deliveries need no wake-up.
thread_local const StreamState* reading_for = nullptr;
}  // namespace

void SetReadingFor(const StreamState* s) { reading_for = s; }

void Notify(StreamState& s) {
  s.cv.notify_all();
  if (s.wake_fd >= 0 && reading_for != &s) {
    uint64_t one = 1;
    (void)!::write(s.wake_fd, &one, sizeof one);
  }
}

Error EofError() { return Error("EOF", ErrorKind::kClosed); }

void CloseLocked(StreamState& s, std::optional<Error> err) {
  if (s.closed) return;
  s.closed = true;
  if (err && !s.err) s.err = err;
  if (!s.in_end && !s.in_err) {
    if (err) {
      s.in_err = err;
    } else {
      s.in_end = true;
    }
  }
  Notify(s);
}

namespace {
Result<size_t> TakeBody(StreamState& s, std::span<char> buf, bool wait) {
  size_t n = 0;
  size_t give_back = 0;
  {
    std::unique_lock lock(s.mu);
    auto ready = [&] { return !s.in_chunks.empty() || s.in_end || s.in_err || s.closed || s.ctx.Done(); };
    if (wait) {
      Await(s, lock, ready);
    } else if (!ready()) {
      return 0;
    }
    if (s.in_chunks.empty()) {
      if (s.in_err) return std::unexpected(*s.in_err);
      if (s.in_end) return std::unexpected(EofError());
      if (auto e = s.ctx.Err()) return std::unexpected(*e);
      return std::unexpected(s.err ? *s.err : Error("http: stream closed", ErrorKind::kClosed));
    }
    while (n < buf.size() && !s.in_chunks.empty()) {
      const std::string& front = s.in_chunks.front();
      size_t take = std::min(buf.size() - n, front.size() - s.in_offset);
      std::memcpy(buf.data() + n, front.data() + s.in_offset, take);
      n += take;
      s.in_offset += take;
      if (s.in_offset == front.size()) {
        s.in_chunks.pop_front();
        s.in_offset = 0;
      }
    }
    s.consumed_pending += n;
    if (s.consumed_pending >= kWindowReturnBytes) {
      give_back = s.consumed_pending;
      s.consumed_pending = 0;
    }
  }
  if (give_back > 0 && s.consumed) s.consumed(give_back);
  return n;
}
}  // namespace

Result<size_t> ReadBody(StreamState& s, std::span<char> buf) { return TakeBody(s, buf, true); }

Result<size_t> TryReadBody(StreamState& s, std::span<char> buf) {
  if (buf.empty()) return 0;
  return TakeBody(s, buf, false);
}

Status WriteBody(StreamState& s, std::string_view data, bool flush) {
  {
    std::lock_guard lock(s.mu);
    if (s.closed || s.out_end) {
      return std::unexpected(s.err ? *s.err : Error("http: stream closed", ErrorKind::kClosed));
    }
    s.out.append(data);
    if (s.conn_unsent) {
      s.conn_unsent->fetch_add(data.size());
      s.counted += data.size();
    }
    if (flush || s.out.size() >= kHttp1FlushBytes) s.flush = true;
  }
  if (s.kick) s.kick();
  if (s.nowait) return {};
  // Wait for room (in the stream, and in the connection beyond the stream's floor); a peer
  // that stops reading holds the writer only until the context ends (a server shutdown,
  // the caller's deadline).
  std::unique_lock lock(s.mu);
  auto room = [&] {
    if (s.out.size() >= kWriteHighWater) return false;
    s.room_wait = s.conn_unsent && s.out.size() >= kStreamFloor && s.conn_unsent->load() >= kConnectionUnsent;
    return !s.room_wait;
  };
  bool has_room = false;
  Await(s, lock, [&] {
    has_room = room();
    return has_room || s.closed || s.ctx.Done();
  });
  s.room_wait = false;
  if (!has_room && !s.closed) {
    if (auto e = s.ctx.Err()) return std::unexpected(*e);
  }
  if (s.closed && !s.out.empty()) {
    return std::unexpected(s.err ? *s.err : Error("http: stream closed", ErrorKind::kClosed));
  }
  return {};
}

Status FlushBody(StreamState& s) {
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return std::unexpected(s.err ? *s.err : Error("http: stream closed", ErrorKind::kClosed));
    s.flush = true;
  }
  if (s.kick) s.kick();
  return {};
}

void FinishBody(StreamState& s) {
  {
    std::lock_guard lock(s.mu);
    s.out_end = true;
    s.flush = true;
  }
  if (s.kick) s.kick();
}

}  // namespace detail

bool IsEof(const Error& err) { return err.kind() == ErrorKind::kClosed && err.message() == "EOF"; }

Request::Request(std::shared_ptr<detail::StreamState> stream, const Context& ctx)
    : stream_(std::move(stream)), ctx_(ctx) {}
Request::~Request() = default;

Result<size_t> Request::Read(std::span<char> buf) { return detail::ReadBody(*stream_, buf); }

Result<std::string> Request::ReadAll(size_t max_bytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf);
    if (!n) {
      if (IsEof(n.error())) return out;
      return std::unexpected(n.error());
    }
    if (out.size() + *n > max_bytes) return Fail("http: request body too large", ErrorKind::kInvalidArgument);
    out.append(buf, *n);
  }
}

std::string Request::PathValue(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? "" : it->second;
}

ResponseWriter::ResponseWriter(std::shared_ptr<detail::StreamState> stream) : stream_(std::move(stream)) {}
ResponseWriter::~ResponseWriter() = default;

void ResponseWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  {
    std::lock_guard lock(stream_->mu);
    stream_->head_committed = true;
    stream_->out_status = status;
    stream_->out_header = header_;
  }
  // An exchange served without a thread sends its head with the first write or its end,
  // in one go.
  if (stream_->kick && !stream_->nowait) stream_->kick();
}

Status ResponseWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (data.empty()) return {};
  // A HEAD response has no body; HTTP/2 peers treat DATA on it as a protocol error.
  if (stream_->consumed && stream_->method == "HEAD") return {};
  return detail::WriteBody(*stream_, data, stream_->consumed != nullptr);
}

Status ResponseWriter::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (stream_->consumed) return {};  // HTTP/2 writes leave at once
  return detail::FlushBody(*stream_);
}

void ResponseWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!wrote_header_) WriteHeader(200);
  {
    std::lock_guard lock(stream_->mu);
    stream_->out_trailer = trailer_;
  }
  detail::FinishBody(*stream_);
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace platform::http
