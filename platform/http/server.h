#pragma once
// HTTP server on unix sockets and TCP: HTTP/1.1 and cleartext HTTP/2 with prior
// knowledge on one listener, or HTTP/2 only. Each exchange runs its Handler on a thread
// of the server's bounded pool (an exchange waits in a queue, holding no thread, while
// every pool thread is busy), so a handler may block (on its body, on SQLite, on a
// channel). An HTTP/2 connection may have 100 such exchanges at a time; more are refused
// (REFUSED_STREAM). Request bodies are read as a stream while the response is written;
// every HTTP/2 write leaves at once; trailers follow the body. HTTP/2 exchanges whose path
// has an AsyncHandler (ServerOptions::async_route) hold no thread: the handler is told as
// their body arrives.
//
// Use: make a Server on a Reactor, Listen, then Serve (blocks until Shutdown has ended,
// returns the kServerClosed error) or Start (returns at once). Shutdown closes the
// listeners, ends every request context (so streaming handlers see their body end), waits
// for running handlers, and then closes the connections.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/headers.h"

namespace platform::http {

class Reactor;
namespace detail {
struct StreamState;
}

// True for the end-of-body error ("EOF", kind kClosed).
bool IsEof(const Error& err);

// The request as a handler sees it. The body is read with Read; it ends with the EOF
// error. The context ends when the peer goes away, the exchange ends or the server shuts
// down. Only the handler's thread may read.
class Request {
 public:
  Request(std::shared_ptr<detail::StreamState> stream, const Context& ctx);
  ~Request();

  std::string method;
  std::string path;         // decoded path, without the query
  std::string raw_query;    // without "?"
  std::string proto;        // "HTTP/1.1" or "HTTP/2.0"
  std::string host;         // Host header or :authority
  std::string remote_addr;  // "@" for a unix-socket peer, else "ip:port"
  bool unix_peer = false;
  Headers header;  // without Host
  // The target as sent (path and query) when path and raw_query do not give it back (the
  // path holds a "%" escape, or "?" ends it); else empty.
  std::string raw_target;

  const Context& context() const { return ctx_; }
  // Reads up to buf.size() bytes; at least one unless the body ended (EOF error) or failed.
  Result<size_t> Read(std::span<char> buf);
  // Reads the rest of the body (bounded by max_bytes; more fails).
  Result<std::string> ReadAll(size_t max_bytes = 64 << 20);

  // Path variables set by the router.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::shared_ptr<detail::StreamState> stream_;
  Context ctx_;
  std::map<std::string, std::string, std::less<>> vars_;
};

// The response writer. Header() is sent with WriteHeader (or the first Write, as 200).
// On HTTP/2 every Write leaves at once; on HTTP/1.1 writes are buffered until Flush, a
// large buffer or the handler's end (then sent with Content-Length when it all fits).
// Trailer() values set before the handler returns follow the body. Writes fail once the
// peer is gone. Only the handler's thread may write.
class ResponseWriter {
 public:
  explicit ResponseWriter(std::shared_ptr<detail::StreamState> stream);
  ~ResponseWriter();

  Headers& Header() { return header_; }
  Headers& Trailer() { return trailer_; }
  void WriteHeader(int status);
  Status Write(std::string_view data);
  Status Flush();
  bool wrote_header() const { return wrote_header_; }

  // Called by the server when the handler returns.
  void Finish();

 private:
  std::shared_ptr<detail::StreamState> stream_;
  Headers header_;
  Headers trailer_;
  bool wrote_header_ = false;
  bool finished_ = false;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// An exchange served without a thread of its own. The request head is in request(); the
// body is taken with TryRead as it arrives; the response goes through writer(), whose
// writes queue the bytes and return at once (they leave at the end of the current read
// turn, or at once from any other thread). Finish ends the exchange as a Handler's return
// does. Thread-safe; the handler keeps its own calls in order.
class AsyncExchange {
 public:
  AsyncExchange(std::shared_ptr<detail::StreamState> stream, std::shared_ptr<Request> request);
  ~AsyncExchange();

  Request& request() { return *request_; }
  ResponseWriter& writer() { return writer_; }
  // The body bytes that have arrived, without waiting: 0 when none is there yet; the EOF
  // error after the last; the stream's or the context's error once it ended otherwise.
  Result<size_t> TryRead(std::span<char> buf);
  // Ends the response (trailers follow) and lets go of the handler's callback. Once.
  void Finish();

  // Server side.
  void SetCallback(std::function<void()> cb, std::function<void()> on_finish);
  void Signal();

 private:
  std::shared_ptr<detail::StreamState> stream_;
  std::shared_ptr<Request> request_;
  ResponseWriter writer_;
  std::mutex mu_;
  std::function<void()> cb_;
  std::function<void()> on_finish_;
  bool finished_ = false;
};

// Starts an exchange served without a thread; returns the callback the server calls
// whenever body bytes, the body's end or the exchange's end (a reset, the connection's
// end, the server's shutdown: see TryRead) may be taken. Called on the reading thread;
// the callback too, or on whichever thread ended the exchange. Neither may block: work
// that can block goes elsewhere (RunBlocking). Calls may overlap.
using AsyncHandler = std::function<std::function<void()>(std::shared_ptr<AsyncExchange>)>;

// Writes `text` and a line feed with `status` as plain text (the plain-text error form).
void WriteError(ResponseWriter& w, std::string_view text, int status);

struct ServerOptions {
  bool http1 = true;  // false: cleartext HTTP/2 with prior knowledge only
  // A connection with no open stream (no request in progress) for this long is closed;
  // zero: never.
  std::chrono::milliseconds idle_timeout{0};
  // The AsyncHandler for an HTTP/2 request's path, or nullptr (the Handler serves it).
  std::function<const AsyncHandler*(std::string_view path)> async_route;
  // Streams of one HTTP/2 connection whose Handler runs on (or waits for) a handler thread;
  // past it a request is refused with REFUSED_STREAM. Zero: the default (100).
  uint32_t max_threaded_streams = 0;
  // Called for each accepted connection; a null result closes it at once, any other is
  // kept until the connection has closed. Unset: every connection is taken.
  std::function<std::shared_ptr<void>()> admit;
};

class Server {
 public:
  Server(Reactor& reactor, Handler handler, ServerOptions options = {});
  ~Server();  // shuts down when still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a unix socket (an existing file is an error: another server may own it) or a
  // TCP address ("127.0.0.1", port 0 = ephemeral). Failures have kind kListen.
  Status ListenUnix(const std::string& path);
  Result<int> ListenTcp(const std::string& host, int port);

  // Starts accepting on every listener; returns at once.
  Status Start();
  // Start, then block until a Shutdown has finished (at most 6 s after it began); the
  // result is the kServerClosed error "http: Server closed".
  Status Serve();
  // Graceful stop (see above); returns when every handler has returned and the
  // connections have said goodbye (a peer that keeps a stream open is cut after 5 s).
  // Blocks: never call it from a handler or a reactor thread. Safe to call more than
  // once and before Serve.
  Status Shutdown();

  // Number of open connections (tests).
  size_t ConnectionCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
