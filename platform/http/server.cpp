#include "platform/http/server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/sync.h"
#include "platform/http/detail/h2_conn.h"
#include "platform/http/detail/handler_pool.h"
#include "platform/http/detail/limits.h"
#include "platform/http/detail/reactor_impl.h"

namespace platform::http {

using detail::Admission;
using detail::error_code;
using detail::H2Conn;
using detail::kUseTuple;
using detail::Strand;
using detail::StreamState;
using detail::Transport;
namespace asio = boost::asio;
namespace beast = boost::beast;
using UnixSocket = asio::local::stream_protocol::socket;
using TcpSocket = asio::ip::tcp::socket;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// HTTP/1.1 request bodies are read whole before the handler runs; this bounds them.
constexpr uint64_t kMaxHttp1Body = 64 << 20;
// After an accept fails for want of descriptors or memory, the next try waits this long,
// doubling up to the maximum.
constexpr auto kAcceptPauseMin = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);
// Shutdown waits this long for connections to say goodbye after the handlers ended.
constexpr auto kCloseWait = std::chrono::seconds(6);
// Handler threads of one server at most; further exchanges wait for one in a queue.
constexpr int kHandlerThreads = 1024;

class UnixTransport : public detail::StreamTransport<UnixSocket> {
 public:
  using StreamTransport::StreamTransport;
  void Close() override {
    error_code ec;
    s_.shutdown(UnixSocket::shutdown_both, ec);
    s_.close(ec);
  }
  void CancelRead() override {
    error_code ec;
    s_.cancel(ec);
  }
  int NativeHandle() override { return s_.native_handle(); }
  std::string RemoteAddr() const override { return "@"; }
  bool IsUnix() const override { return true; }
};

class TcpTransport : public detail::StreamTransport<TcpSocket> {
 public:
  explicit TcpTransport(TcpSocket s) : StreamTransport(std::move(s)) {
    error_code ec;
    s_.set_option(asio::ip::tcp::no_delay(true), ec);
    auto ep = s_.remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                     : ep.address().to_string() + ":" + std::to_string(ep.port());
    }
  }
  void Close() override {
    error_code ec;
    s_.shutdown(TcpSocket::shutdown_both, ec);
    s_.close(ec);
  }
  void CancelRead() override {
    error_code ec;
    s_.cancel(ec);
  }
  int NativeHandle() override { return s_.native_handle(); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::string remote_;
};

// A transport shared between the sniffing code and the HTTP/2 connection that takes it over.
struct SharedTransport : Transport {
  std::shared_ptr<Transport> t;
  explicit SharedTransport(std::shared_ptr<Transport> x) : t(std::move(x)) {}
  asio::awaitable<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer b) override { return t->ReadSome(b); }
  asio::awaitable<std::tuple<error_code, size_t>> WriteAll(asio::const_buffer b) override { return t->WriteAll(b); }
  void AsyncWrite(asio::const_buffer b, std::function<void(error_code)> done) override {
    t->AsyncWrite(b, std::move(done));
  }
  void Close() override { t->Close(); }
  void CancelRead() override { t->CancelRead(); }
  void AsyncWaitReadable(std::function<void(error_code)> done) override { t->AsyncWaitReadable(std::move(done)); }
  void CancelWaitReadable() override { t->CancelWaitReadable(); }
  int Release() override { return t->Release(); }
  detail::Poller* GetPoller() override { return t->GetPoller(); }
  int NativeHandle() override { return t->NativeHandle(); }
  std::string RemoteAddr() const override { return t->RemoteAddr(); }
  bool IsUnix() const override { return t->IsUnix(); }
};

// The HTTP2-Settings value (base64url, padding optional); nullopt when malformed.
std::optional<std::string> DecodeBase64Url(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-' || c == '+')
      v = 62;
    else if (c == '_' || c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

bool HasToken(std::string_view list, std::string_view token) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view item = list.substr(i, j - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    i = j + 1;
  }
  return false;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ReasonPhrase(int status) {
  auto r = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  return r.empty() ? "status code " + std::to_string(status) : std::string(r);
}

using Http1Parser = beast::http::request_parser<beast::http::string_body>;
using Http1Request = beast::http::request<beast::http::string_body>;

// One HTTP/1.1 connection, shared with its shutdown hook, its timers and its peer watch;
// all on the connection's strand.
struct Http1Conn {
  Http1Conn(std::shared_ptr<Transport> transport, const Strand& s)
      : t(std::move(transport)), strand(s), wake(s), idle_timer(s) {}
  const std::shared_ptr<Transport> t;
  const Strand strand;
  asio::steady_timer wake;        // the handler wrote or finished
  asio::steady_timer idle_timer;  // no request for the idle time-out
  beast::flat_buffer buf;         // read, not yet parsed
  uint64_t id = 0;                // in Server::Impl::conns
  bool idle = true;
  bool closing = false;
  uint64_t gen = 0;
};

// What the one-byte read beside a running handler saw.
struct PeerWatch {
  bool done = false;
  bool gone = false;
  int byte = -1;
};

// Closes the connection unless a request begins within `timeout` (none when not positive).
void ArmIdle(const std::shared_ptr<Http1Conn>& conn, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return;
  uint64_t gen = ++conn->gen;
  conn->idle_timer.expires_after(timeout);
  conn->idle_timer.async_wait([conn, gen](error_code ec) {
    if (!ec && conn->gen == gen && conn->idle) conn->t->Close();
  });
}

// Reads one request's head and body into `parser`, answering "Expect: 100-continue". A
// malformed request is answered with 400. False when the connection is to end.
asio::awaitable<bool> ReadHttp1Request(std::shared_ptr<Http1Conn> conn, Http1Parser& parser,
                                       std::chrono::milliseconds idle_timeout) {
  auto& t = *conn->t;
  auto& buf = conn->buf;
  parser.header_limit(static_cast<uint32_t>(detail::kMaxHeaderBytes));
  parser.body_limit(kMaxHttp1Body);
  parser.eager(true);
  conn->idle = true;
  if (buf.size() == 0) ArmIdle(conn, idle_timeout);
  bool sent_continue = false;
  bool failed = false;
  while (!parser.is_done()) {
    if (buf.size() > 0) {
      error_code ec;
      size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != beast::http::error::need_more) {
        failed = true;
        std::string_view bad =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad "
            "Request";
        co_await t.WriteAll(asio::buffer(bad));
        break;
      }
      if (!ec && used > 0) continue;
    }
    if (parser.is_header_done()) {
      conn->idle = false;
      ++conn->gen;
      if (!sent_continue && beast::iequals(parser.get()[beast::http::field::expect], "100-continue")) {
        sent_continue = true;
        std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await t.WriteAll(asio::buffer(cont));
        if (ec) {
          failed = true;
          break;
        }
      }
    }
    auto mb = buf.prepare(16384);
    auto [ec, n] = co_await t.ReadSome(mb);
    if (ec) {
      failed = true;
      break;
    }
    buf.commit(n);
    if (conn->idle && buf.size() > 0) ++conn->gen;  // a request began: no longer idle
  }
  conn->idle = false;
  ++conn->gen;
  co_return !failed;
}

// The exchange's stream: the request's head, and its whole body moved out of `msg`.
std::shared_ptr<StreamState> Http1Stream(Http1Request& msg) {
  auto st = std::make_shared<StreamState>();
  st->method = std::string(msg.method_string());
  st->path = std::string(msg.target());
  for (const auto& f : msg) st->in_header.Add(f.name_string(), f.value());
  st->authority = std::string(msg[beast::http::field::host]);
  if (!msg.body().empty()) st->in_chunks.push_back(std::move(msg.body()));
  st->in_end = true;
  return st;
}

// The HTTP/2 settings of an "Upgrade: h2c" request with one well-formed HTTP2-Settings.
std::optional<std::string> H2cSettings(const Http1Request& msg) {
  if (!HasToken(std::string(msg[beast::http::field::upgrade]), "h2c") || msg.count("HTTP2-Settings") != 1) {
    return std::nullopt;
  }
  return DecodeBase64Url(std::string(msg["HTTP2-Settings"]));
}

// While the handler runs, a one-byte read notices a peer that goes away (the exchange's
// context then ends); a byte that arrives starts the next request. There is nothing to
// watch when the next request's bytes are here already.
std::shared_ptr<PeerWatch> WatchPeer(const std::shared_ptr<Http1Conn>& conn, const std::shared_ptr<StreamState>& st) {
  auto watch = std::make_shared<PeerWatch>();
  if (conn->buf.size() > 0) {
    watch->done = true;
    return watch;
  }
  asio::co_spawn(
      conn->strand,
      [t = conn->t, watch, st, conn]() -> asio::awaitable<void> {
        char b[1];
        auto [ec, n] = co_await t->ReadSome(asio::buffer(b));
        watch->done = true;
        if (n == 1) {
          watch->byte = static_cast<unsigned char>(b[0]);
        } else if (ec != asio::error::operation_aborted) {
          watch->gone = true;
          st->cancel_ctx();
        }
        conn->wake.cancel();
      },
      asio::detached);
  return watch;
}

// Stops the peer watch and keeps the byte it read for the next request.
asio::awaitable<void> StopWatch(Http1Conn& conn, const PeerWatch& watch) {
  if (!watch.done) conn.t->CancelRead();
  while (!watch.done) {
    conn.wake.expires_at(asio::steady_timer::time_point::max());
    co_await conn.wake.async_wait(kUseTuple);
  }
  if (watch.byte >= 0) {
    auto mb = conn.buf.prepare(1);
    static_cast<char*>(mb.data())[0] = static_cast<char>(watch.byte);
    conn.buf.commit(1);
  }
}

// What the handler has written since the last take, once its head is committed.
struct Http1Output {
  int status = 200;
  Headers header;
  std::string data;
  bool end = false;
  Headers trailer;
};

// Takes what the handler wrote and flushed (or all of it at its end); none while there
// is nothing to send yet.
std::optional<Http1Output> TakeOutput(StreamState& st) {
  std::lock_guard lock(st.mu);
  if (!st.head_committed || !(st.flush || st.out_end)) return std::nullopt;
  Http1Output o;
  o.data = st.out.take();
  st.flush = false;
  o.end = st.out_end;
  o.trailer = st.out_trailer;
  o.status = st.out_status;
  o.header = st.out_header;
  Notify(st);
  return o;
}

// The response head for the handler's first output. Without a Content-Length the body is
// framed by its length when the handler ended with this output and no trailer, else it
// is chunked (`chunked` is set).
std::string Http1Head(Http1Output& o, bool close, bool& chunked) {
  bool no_body = o.status == 204 || o.status == 304 || (o.status >= 100 && o.status < 200);
  if (!o.header.Has("Content-Length") && !no_body) {
    if (o.end && o.trailer.empty()) {
      o.header.Set("Content-Length", std::to_string(o.data.size()));
    } else {
      chunked = true;
      o.header.Set("Transfer-Encoding", "chunked");
    }
  }
  if (close) o.header.Set("Connection", "close");
  if (!o.header.Has("Content-Type") && !o.data.empty()) o.header.Set("Content-Type", "text/plain; charset=utf-8");
  std::string out = "HTTP/1.1 " + std::to_string(o.status) + " " + ReasonPhrase(o.status) + "\r\n";
  for (const auto& [k, v] : o.header.entries()) out += k + ": " + WireHeaderValue(v) + "\r\n";
  out += "\r\n";
  return out;
}

// Appends the output's body bytes to `out`, as a chunk when `chunked`, and the last chunk
// with the trailer at the end.
void AppendHttp1Body(std::string& out, const Http1Output& o, bool chunked) {
  if (chunked && !o.data.empty()) {
    out += Sprintf("%x\r\n", o.data.size());
    out += o.data;
    out += "\r\n";
  } else if (!chunked) {
    out += o.data;
  }
  if (o.end && chunked) {
    out += "0\r\n";
    for (const auto& [k, v] : o.trailer.entries()) out += k + ": " + WireHeaderValue(v) + "\r\n";
    out += "\r\n";
  }
}

// Sends what the handler writes until it has finished, then ends the stream. False when
// the peer could not be written to (the stream then ends with that error).
asio::awaitable<bool> WriteHttp1Response(Http1Conn& conn, StreamState& st, bool keep_alive, bool head_only) {
  bool head_written = false, chunked = false;
  for (;;) {
    std::optional<Http1Output> o = TakeOutput(st);
    if (!o) {
      conn.wake.expires_at(asio::steady_timer::time_point::max());
      co_await conn.wake.async_wait(kUseTuple);
      continue;
    }
    std::string out;
    if (!head_written) {
      head_written = true;
      out = Http1Head(*o, !keep_alive || conn.closing, chunked);
    }
    if (!head_only) AppendHttp1Body(out, *o, chunked);
    if (!out.empty()) {
      auto [ec, n] = co_await conn.t->WriteAll(asio::buffer(out));
      if (ec) {
        {
          std::lock_guard lock(st.mu);
          detail::CloseLocked(st, Error(Sprintf("http: write: %s", ec.message()), ErrorKind::kNetwork));
        }
        st.cancel_ctx();
        co_return false;
      }
    }
    if (o->end) break;
  }
  std::lock_guard lock(st.mu);
  detail::CloseLocked(st, std::nullopt);
  co_return true;
}
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Reactor& r, Handler h, ServerOptions o)
      : io(IoContext(r)),
        poller(r.impl().poller),
        pool(std::make_shared<detail::HandlerPool>(kHandlerThreads)),
        handler(std::move(h)),
        options(o) {}

  uint32_t MaxThreadedStreams() const {
    return options.max_threaded_streams ? options.max_threaded_streams : detail::kMaxThreadedStreams;
  }

  asio::io_context& io;
  std::shared_ptr<detail::Poller> poller;
  std::shared_ptr<detail::HandlerPool> pool;
  Handler handler;
  ServerOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<asio::local::stream_protocol::acceptor>> unix_acceptors;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> tcp_acceptors;
  std::vector<std::string> unix_paths;
  std::map<uint64_t, std::function<void()>> conns;  // id -> begins that connection's shutdown
  std::set<std::shared_ptr<StreamState>> active;    // exchanges whose handler runs
  // Exchanges served without a thread, with their streams.
  std::map<std::shared_ptr<AsyncExchange>, std::shared_ptr<StreamState>> async_active;
  uint64_t next_conn = 1;
  bool started = false;
  bool shutting_down = false;
  std::chrono::steady_clock::time_point stop_began;
  bool closed = false;
  WaitGroup handlers;

  uint64_t AddConn(std::function<void()> shutdown) {
    std::lock_guard lock(mu);
    uint64_t id = next_conn++;
    conns[id] = std::move(shutdown);
    return id;
  }
  void RemoveConn(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }

  // Hands the exchange to its AsyncHandler or to a pool thread; refused (and left
  // unanswered) when `threaded`, the connection's count of running handlers, is at its
  // bound, or when no thread can be had.
  Admission Dispatch(const std::shared_ptr<StreamState>& st, Transport& t, bool h2, bool async_ok = false,
                     const std::shared_ptr<std::atomic<int>>& threaded = nullptr);
  void RunHandler(const std::shared_ptr<StreamState>& st, Request& req);
  // Answers 503 on a stream refused before any handler ran.
  void AnswerUnavailable(const std::shared_ptr<StreamState>& st);
  template <class Acceptor, class TransportT>
  // Both hold the server by their first argument from the moment they are made, not from
  // when they first run (the server may be gone by then).
  asio::awaitable<void> AcceptLoop(std::shared_ptr<Impl> self, std::shared_ptr<Acceptor> acc);
  asio::awaitable<void> ServeConn(std::shared_ptr<Impl> self, std::shared_ptr<Transport> t, Strand strand);
  // HTTP/1.1 on `t`, `initial` read already: one exchange after another, or an upgrade to h2c.
  asio::awaitable<void> ServeHttp1(std::shared_ptr<Transport> t, Strand strand, std::string initial);
  // The connection's state, registered for shutdown, with `initial` as its first bytes.
  std::shared_ptr<Http1Conn> OpenHttp1(std::shared_ptr<Transport> t, const Strand& strand, std::string_view initial);
  // Answers the request over HTTP/2 as its stream 1 and hands the connection, with the
  // bytes read after the request, to HTTP/2. False when the upgrade failed.
  asio::awaitable<bool> UpgradeToH2c(Http1Conn& conn, const std::string& settings,
                                     const std::shared_ptr<StreamState>& st, bool head_only);
  // Runs the handler on its own thread with the body already in hand; what it writes wakes
  // the connection.
  void StartHttp1Handler(const std::shared_ptr<Http1Conn>& conn, const std::shared_ptr<StreamState>& st);
  void CloseHttp1(Http1Conn& conn);
  std::shared_ptr<H2Conn> MakeHttp2(std::shared_ptr<Transport> t, Strand strand);
};

// Gives back the connection's slot the exchange holds for its handler, if any.
static void ReleaseHandlerSlot(StreamState& st) {
  if (auto slots = std::exchange(st.handler_slots, nullptr)) slots->fetch_sub(1);
}

Admission Server::Impl::Dispatch(const std::shared_ptr<StreamState>& st, Transport& t, bool h2, bool async_ok,
                                 const std::shared_ptr<std::atomic<int>>& threaded) {
  const AsyncHandler* async = nullptr;
  if (async_ok && options.async_route) {
    std::string_view target = st->path;
    async = options.async_route(target.substr(0, target.find('?')));
  }
  if (!async && threaded) {
    // Only the connection's reader adds to the count: checked and taken in one step.
    if (threaded->load() >= static_cast<int>(MaxThreadedStreams())) return Admission::kRefused;
    threaded->fetch_add(1);
    st->handler_slots = threaded;
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto req = std::make_shared<Request>(st, ctx);
  {
    std::lock_guard lock(st->mu);
    st->ctx = ctx;
    st->cancel_ctx = cancel;
    req->method = st->method;
    std::string_view target = st->path;
    size_t q = target.find('?');
    const std::string_view raw = target.substr(0, q);
    if (raw.find('%') == std::string_view::npos) {
      req->path = std::string(raw);
      if (q + 1 == target.size()) req->raw_target = std::string(target);
    } else {
      req->path = PercentDecode(raw);
      req->raw_target = std::string(target);
    }
    if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
    req->proto = h2 ? "HTTP/2.0" : "HTTP/1.1";
    req->host = st->authority;
    req->header = std::move(st->in_header);
    if (req->host.empty()) req->host = req->header.Get("Host");
    req->header.Del("Host");
  }
  req->remote_addr = t.RemoteAddr();
  req->unix_peer = t.IsUnix();
  std::shared_ptr<AsyncExchange> ex;
  if (async) ex = std::make_shared<AsyncExchange>(st, req);
  bool stop_now;
  {
    std::lock_guard lock(mu);
    if (ex) {
      async_active.emplace(ex, st);
    } else {
      active.insert(st);
    }
    stop_now = shutting_down;
  }
  if (stop_now) cancel();
  handlers.Add();
  auto self = shared_from_this();
  if (ex) {
    // Called with the connection locked: the handler's first call comes once it is not.
    st->nowait = true;
    std::weak_ptr<AsyncExchange> wex = ex;
    std::weak_ptr<Impl> wself = self;
    auto cb = (*async)(ex);
    ex->SetCallback(std::move(cb), [wself, wex] {
      auto s = wself.lock();
      if (!s) return;
      if (auto e = wex.lock()) {
        std::lock_guard lock(s->mu);
        s->async_active.erase(e);
      }
      s->handlers.Done();
    });
    st->on_input = [wex] {
      if (auto e = wex.lock()) e->Signal();
    };
    return Admission::kAsync;
  }
  if (pool->Submit([self, st, req] { self->RunHandler(st, *req); })) return Admission::kThreaded;
  log::Warnf("http: no thread for %s %s", req->method, req->path);
  ReleaseHandlerSlot(*st);
  {
    std::lock_guard lock(mu);
    active.erase(st);
  }
  handlers.Done();
  return Admission::kRefused;
}

void Server::Impl::AnswerUnavailable(const std::shared_ptr<StreamState>& st) {
  {
    std::lock_guard lock(st->mu);
    st->head_committed = true;
    st->out_status = 503;
    st->out_header.Set("Content-Type", "text/plain; charset=utf-8");
    st->out = std::string("Service Unavailable\n");
    st->out_end = true;
    st->flush = true;
  }
  // The caller may hold the connection: its writer is woken from a reactor thread.
  asio::post(io, [st] {
    if (st->kick) st->kick();
  });
}

void Server::Impl::RunHandler(const std::shared_ptr<StreamState>& st, Request& req) {
  bool gone;
  {
    std::lock_guard lock(st->mu);
    gone = st->closed;  // reset while it waited for a thread: nobody to answer
  }
  if (!gone) {
    ResponseWriter w(st);
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      log::Errorf("http: handler for %s panicked: %s", req.path, e.what());
      if (!w.wrote_header()) WriteError(w, "Internal Server Error", 500);
    }
    // The slot is free before the stream ends: a client that opens its next stream as soon
    // as this one closes stays within the advertised bound.
    ReleaseHandlerSlot(*st);
    w.Finish();
  } else {
    ReleaseHandlerSlot(*st);
  }
  {
    std::lock_guard lock(mu);
    active.erase(st);
  }
  handlers.Done();
}

template <class Acceptor, class TransportT>
asio::awaitable<void> Server::Impl::AcceptLoop(std::shared_ptr<Impl> self, std::shared_ptr<Acceptor> acc) {
  // Out of descriptors or memory: wait before the next try, longer each time, and log the
  // first failure of a run and, once accepting again, how many there were.
  auto pause = kAcceptPauseMin;
  uint64_t failures = 0;
  asio::steady_timer timer(acc->get_executor());
  for (;;) {
    Strand strand = asio::make_strand(io);
    typename Acceptor::protocol_type::socket sock(strand);
    auto [ec] = co_await acc->async_accept(sock, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->is_open() || ShuttingDown()) co_return;
      const int e = ec.value();
      if (ec.category() != asio::error::get_system_category() ||
          (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM)) {
        log::Warnf("http: accept: %s", ec.message());
        continue;
      }
      if (failures++ == 0) log::Warnf("http: accept: %s; pausing", ec.message());
      timer.expires_after(pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min(pause * 2, kAcceptPauseMax);
      continue;
    }
    if (failures > 0) {
      log::Warnf("http: accept: resumed after %d failures", failures);
      failures = 0;
      pause = kAcceptPauseMin;
    }
    std::shared_ptr<void> place;
    if (options.admit && !(place = options.admit())) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    std::shared_ptr<Transport> t = std::make_shared<TransportT>(std::move(sock));
    t->hold = std::move(place);
    asio::co_spawn(strand, ServeConn(self, t, strand), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::ServeConn([[maybe_unused]] std::shared_ptr<Impl> self, std::shared_ptr<Transport> t,
                                              Strand strand) {
  // 1. Read until the bytes either are the HTTP/2 preface or cannot be (bounded by the
  //    idle time-out, like any connection without a request).
  std::string initial;
  auto timer = std::make_shared<asio::steady_timer>(strand);
  if (options.idle_timeout.count() > 0) {
    timer->expires_after(options.idle_timeout);
    timer->async_wait([t](error_code ec) {
      if (!ec) t->Close();
    });
  }
  uint64_t id = AddConn([t, strand] { asio::post(strand, [t] { t->Close(); }); });
  char buf[64];
  bool h2 = true;
  while (initial.size() < kPreface.size()) {
    auto [ec, n] = co_await t->ReadSome(asio::buffer(buf, kPreface.size() - initial.size()));
    if (ec) {
      timer->cancel();
      RemoveConn(id);
      t->Close();
      co_return;
    }
    initial.append(buf, n);
    if (kPreface.substr(0, initial.size()) != initial) {
      h2 = false;
      break;
    }
  }
  timer->cancel();
  RemoveConn(id);
  if (!h2 && !options.http1) {
    t->Close();
    co_return;
  }
  if (!h2) {
    co_await ServeHttp1(t, strand, std::move(initial));
    co_return;
  }
  // 2. HTTP/2: the connection lives on in its own loops. A plain socket leaves the
  //    reactor for the poller (see detail/poller.h).
  const std::string remote = t->RemoteAddr();
  const bool is_unix = t->IsUnix();
  if (int fd = t->Release(); fd >= 0) {
    auto hold = std::move(t->hold);
    t = std::make_shared<detail::FdTransport>(poller, fd, remote, is_unix);
    t->hold = std::move(hold);
  }
  auto conn = MakeHttp2(t, strand);
  conn->Start(std::move(initial));
  if (ShuttingDown()) conn->Goaway();
}

std::shared_ptr<H2Conn> Server::Impl::MakeHttp2(std::shared_ptr<Transport> t, Strand strand) {
  auto conn = std::make_shared<H2Conn>(strand, std::make_unique<SharedTransport>(t), true, options.idle_timeout);
  std::weak_ptr<H2Conn> weak = conn;
  uint64_t cid = AddConn([weak] {
    if (auto c = weak.lock()) c->Goaway();
  });
  std::weak_ptr<Impl> wself = shared_from_this();
  H2Conn* raw = conn.get();
  // Without thread-free routes every stream may need a thread: the peer is told the bound.
  if (!options.async_route) conn->max_concurrent_streams = MaxThreadedStreams();
  conn->on_request = [wself, raw](const std::shared_ptr<StreamState>& st,
                                  const std::shared_ptr<std::atomic<int>>& threaded) {
    auto s = wself.lock();
    if (!s) return Admission::kRefused;
    return s->Dispatch(st, raw->transport(), true, true, threaded);
  };
  conn->on_closed = [wself, cid] {
    if (auto s = wself.lock()) s->RemoveConn(cid);
  };
  return conn;
}

asio::awaitable<void> Server::Impl::ServeHttp1(std::shared_ptr<Transport> t, Strand strand, std::string initial) {
  auto self = shared_from_this();
  auto conn = OpenHttp1(std::move(t), strand, initial);
  // Each step is awaited at once: what it takes by reference lives in this frame.
  while (!conn->closing) {
    Http1Parser parser;
    if (!co_await ReadHttp1Request(conn, parser, options.idle_timeout)) break;
    auto& msg = parser.get();
    const bool keep_alive = msg.keep_alive();
    const bool head_only = msg.method() == beast::http::verb::head;
    auto st = Http1Stream(msg);
    if (auto settings = H2cSettings(msg); settings && !conn->closing) {
      if (co_await UpgradeToH2c(*conn, *settings, st, head_only)) co_return;
      break;
    }
    StartHttp1Handler(conn, st);
    auto watch = WatchPeer(conn, st);
    const bool ok = co_await WriteHttp1Response(*conn, *st, keep_alive, head_only);
    co_await StopWatch(*conn, *watch);
    if (!ok || !keep_alive || watch->gone) break;
  }
  CloseHttp1(*conn);
}

std::shared_ptr<Http1Conn> Server::Impl::OpenHttp1(std::shared_ptr<Transport> t, const Strand& strand,
                                                   std::string_view initial) {
  auto conn = std::make_shared<Http1Conn>(std::move(t), strand);
  // Shutdown closes an idle connection now and a busy one after its exchange.
  conn->id = AddConn([conn] {
    asio::post(conn->strand, [conn] {
      conn->closing = true;
      if (conn->idle) conn->t->Close();
    });
  });
  auto mb = conn->buf.prepare(initial.size());
  std::memcpy(mb.data(), initial.data(), initial.size());
  conn->buf.commit(initial.size());
  return conn;
}

asio::awaitable<bool> Server::Impl::UpgradeToH2c(Http1Conn& conn, const std::string& settings,
                                                 const std::shared_ptr<StreamState>& st, bool head_only) {
  std::string_view switching = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  auto [ec, n] = co_await conn.t->WriteAll(asio::buffer(switching));
  if (ec) co_return false;
  auto h2 = MakeHttp2(conn.t, conn.strand);
  if (auto up = h2->Upgrade(settings, head_only, st); !up) {
    log::Debugf("http: h2c upgrade: %v", up.error());
    co_return false;
  }
  std::string rest(static_cast<const char*>(conn.buf.data().data()), conn.buf.size());
  conn.idle_timer.cancel();
  RemoveConn(conn.id);
  // The request is answered once the client's preface has arrived: a client that takes the
  // 101 and what follows it in one read (curl) fails when a large answer is there already.
  std::weak_ptr<Impl> wself = shared_from_this();
  h2->on_client_settings = [wself, raw = h2.get(), st] {
    auto s = wself.lock();
    if (s && s->Dispatch(st, raw->transport(), true) == Admission::kRefused) s->AnswerUnavailable(st);
  };
  h2->Start(std::move(rest));
  co_return true;
}

void Server::Impl::StartHttp1Handler(const std::shared_ptr<Http1Conn>& conn, const std::shared_ptr<StreamState>& st) {
  st->kick = [strand = conn->strand, alive = std::weak_ptr<Http1Conn>(conn)] {
    asio::post(strand, [alive] {
      if (auto c = alive.lock()) c->wake.cancel();
    });
  };
  if (Dispatch(st, *conn->t, false) == Admission::kRefused) AnswerUnavailable(st);
}

void Server::Impl::CloseHttp1(Http1Conn& conn) {
  conn.idle_timer.cancel();
  conn.t->Close();
  RemoveConn(conn.id);
}

Server::Server(Reactor& reactor, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(reactor, std::move(handler), options)) {}

Server::~Server() {
  bool need;
  {
    std::lock_guard lock(impl_->mu);
    need = !impl_->closed && (impl_->started || !impl_->unix_acceptors.empty() || !impl_->tcp_acceptors.empty());
  }
  if (need) (void)Shutdown();
  impl_->pool->Close();
}

Status Server::ListenUnix(const std::string& path) {
  auto acc = std::make_shared<asio::local::stream_protocol::acceptor>(asio::make_strand(impl_->io));
  error_code ec;
  acc->open(asio::local::stream_protocol(), ec);
  if (!ec) acc->bind(asio::local::stream_protocol::endpoint(path), ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Sprintf("listen unix %s: %s", path, ec.message()), ErrorKind::kListen, ec.value());
  std::lock_guard lock(impl_->mu);
  impl_->unix_acceptors.push_back(acc);
  impl_->unix_paths.push_back(path);
  return {};
}

Result<int> Server::ListenTcp(const std::string& host, int port) {
  error_code ec;
  asio::ip::tcp::endpoint ep;
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) {
    asio::ip::tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return Fail(Sprintf("listen tcp %s:%d: %s", host, port, ec ? ec.message() : "no address"), ErrorKind::kListen);
    }
    ep = results.begin()->endpoint();
  } else {
    ep = asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(port));
  }
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(impl_->io));
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Sprintf("listen tcp %s:%d: %s", host, port, ec.message()), ErrorKind::kListen, ec.value());
  int bound = acc->local_endpoint(ec).port();
  std::lock_guard lock(impl_->mu);
  impl_->tcp_acceptors.push_back(acc);
  return bound;
}

Status Server::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->shutting_down) return Fail("http: Server closed", ErrorKind::kServerClosed);
  if (impl_->started) return {};
  impl_->started = true;
  for (auto& acc : impl_->unix_acceptors) {
    asio::co_spawn(acc->get_executor(),
                   impl_->AcceptLoop<asio::local::stream_protocol::acceptor, UnixTransport>(impl_, acc),
                   asio::detached);
  }
  for (auto& acc : impl_->tcp_acceptors) {
    asio::co_spawn(acc->get_executor(), impl_->AcceptLoop<asio::ip::tcp::acceptor, TcpTransport>(impl_, acc),
                   asio::detached);
  }
  return {};
}

Status Server::Serve() {
  if (auto s = Start(); !s) return s;
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->shutting_down; });
  // The exchanges begun are finished first (bounded: a handler may never return).
  impl_->cv.wait_until(lock, impl_->stop_began + kCloseWait, [&] { return impl_->closed; });
  return Fail("http: Server closed", ErrorKind::kServerClosed);
}

Status Server::Shutdown() {
  auto& im = *impl_;
  std::vector<std::function<void()>> conn_hooks;
  std::vector<std::shared_ptr<StreamState>> active;
  std::vector<std::pair<std::shared_ptr<AsyncExchange>, std::shared_ptr<StreamState>>> async_active;
  {
    std::lock_guard lock(im.mu);
    if (im.shutting_down) {
      // A second caller waits like the first.
    } else {
      im.shutting_down = true;
      im.stop_began = std::chrono::steady_clock::now();
      im.cv.notify_all();
      // 1. Stop accepting.
      for (auto& acc : im.unix_acceptors)
        asio::post(acc->get_executor(), [acc] {
          error_code ec;
          acc->close(ec);
        });
      for (auto& acc : im.tcp_acceptors)
        asio::post(acc->get_executor(), [acc] {
          error_code ec;
          acc->close(ec);
        });
      for (const auto& p : im.unix_paths) ::unlink(p.c_str());
      for (auto& [id, hook] : im.conns) conn_hooks.push_back(hook);
      active.assign(im.active.begin(), im.active.end());
      async_active.assign(im.async_active.begin(), im.async_active.end());
    }
  }
  // 2. Refuse new exchanges and end the contexts of running ones.
  for (auto& hook : conn_hooks) hook();
  for (auto& st : active) {
    st->cancel_ctx();
    std::lock_guard lock(st->mu);
    Notify(*st);
  }
  for (auto& [ex, st] : async_active) {
    st->cancel_ctx();
    ex->Signal();
  }
  // 3. Wait for the handlers, then for the connections to close.
  im.handlers.Wait();
  {
    std::unique_lock lock(im.mu);
    im.cv.wait_for(lock, kCloseWait, [&] { return im.conns.empty(); });
    im.closed = true;
    im.cv.notify_all();
  }
  return {};
}

AsyncExchange::AsyncExchange(std::shared_ptr<StreamState> stream, std::shared_ptr<Request> request)
    : stream_(stream), request_(std::move(request)), writer_(std::move(stream)) {}

AsyncExchange::~AsyncExchange() = default;

Result<size_t> AsyncExchange::TryRead(std::span<char> buf) { return detail::TryReadBody(*stream_, buf); }

void AsyncExchange::SetCallback(std::function<void()> cb, std::function<void()> on_finish) {
  std::lock_guard lock(mu_);
  cb_ = std::move(cb);
  on_finish_ = std::move(on_finish);
}

void AsyncExchange::Signal() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    cb = cb_;
  }
  if (cb) cb();
}

void AsyncExchange::Finish() {
  std::function<void()> cb, on_finish;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    cb = std::move(cb_);
    on_finish = std::move(on_finish_);
    cb_ = nullptr;
    on_finish_ = nullptr;
  }
  writer_.Finish();
  if (on_finish) on_finish();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace platform::http
