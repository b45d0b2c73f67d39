/*
 * Sends HTTP/2 requests over TCP, TLS or a Unix socket, with a blocking interface on top of
 * Boost.Asio coroutines. Open and Do go through OpenStream, which parses the URL, takes a pooled
 * connection or makes one with Connect, and submits a StreamState to it. That state is shared by
 * the caller's ClientStream and the connection under its own mutex; cancelling sets a flag there
 * and calls its kick hook. Open does not wait for the response head, so WaitHead has to succeed
 * before status and headers are filled in, while Do waits itself.
 */
#include "platform/http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <mutex>

#include "platform/base/format.h"
#include "platform/http/detail/h2_conn.h"
#include "platform/http/detail/reactor_impl.h"
#include "platform/http/server.h"

namespace platform::http {

using detail::error_code;
using detail::H2Conn;
using detail::kUseTuple;
using detail::Strand;
using detail::StreamState;
using detail::Transport;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using UnixSocket = asio::local::stream_protocol::socket;
using TcpSocket = asio::ip::tcp::socket;
using TlsStream = ssl::stream<TcpSocket>;

class UnixClientTransport : public detail::StreamTransport<UnixSocket> {
 public:
  using StreamTransport::StreamTransport;
  void Close() override {
    error_code ec;
    s_.shutdown(UnixSocket::shutdown_both, ec);
    s_.close(ec);
  }
  int NativeHandle() override { return s_.native_handle(); }
  std::string RemoteAddr() const override { return "@"; }
  bool IsUnix() const override { return true; }
};

class TcpClientTransport : public detail::StreamTransport<TcpSocket> {
 public:
  using StreamTransport::StreamTransport;
  void Close() override {
    error_code ec;
    s_.shutdown(TcpSocket::shutdown_both, ec);
    s_.close(ec);
  }
  int NativeHandle() override { return s_.native_handle(); }
  std::string RemoteAddr() const override { return ""; }
};

class TlsClientTransport : public detail::StreamTransport<TlsStream> {
 public:
  TlsClientTransport(TlsStream s, std::shared_ptr<ssl::context> ctx)
      : StreamTransport(std::move(s)), ctx_(std::move(ctx)) {}
  void Close() override {
    error_code ec;
    s_.lowest_layer().shutdown(TcpSocket::shutdown_both, ec);
    s_.lowest_layer().close(ec);
  }
  std::string RemoteAddr() const override { return ""; }

 private:
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that uses it
};

struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::string port;
  std::string authority;  // host[:port] as written
  std::string path;       // path and query, "/" when empty
  // Requests with the same key may share a connection. Default ports are already filled in, so an
  // http URL without a port and one with `:80` get the same key. With a Unix socket its path alone
  // decides, whatever host the URL names.
  std::string Key(const ClientOptions& o) const {
    return o.unix_socket.empty() ? scheme + "://" + host + ":" + port : "unix:" + o.unix_socket;
  }
};

Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(Sprintf("http: invalid URL %q: %s", url, u.error().message()), ErrorKind::kInvalidArgument);
  Target t;
  t.scheme = std::string(u->scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    return Fail(Sprintf("http: unsupported protocol scheme %q", t.scheme), ErrorKind::kInvalidArgument);
  }
  t.host = std::string(u->encoded_host());
  // `[::1]` becomes `::1`, as the resolver and the address checks in Dial take the bare address;
  // authority keeps the brackets.
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = u->has_port() ? std::string(u->port()) : (t.scheme == "https" ? "443" : "80");
  t.authority = std::string(u->encoded_authority());
  t.path = std::string(u->encoded_path());
  // A request path may not be empty: a URL with only the query `q=1` after its host gives `/?q=1`.
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

Error NetError(std::string what, const error_code& ec) {
  return Error(Sprintf("%s: %s", what, ec.message()), ErrorKind::kNetwork, ec.value());
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(Reactor& r, ClientOptions o) : io(IoContext(r)), poller(r.impl().poller), options(std::move(o)) {}

  asio::io_context& io;
  std::shared_ptr<detail::Poller> poller;
  ClientOptions options;
  std::mutex mu;  // guards pool; held by caller threads only, also while connecting
  std::map<std::string, std::shared_ptr<H2Conn>> pool;
  std::mutex tls_mu;  // guards tls
  std::shared_ptr<ssl::context> tls;

  // The caller must hold tls_mu. Only a complete context is stored, so after a failure to load the
  // trust anchors the next connection tries again.
  Result<std::shared_ptr<ssl::context>> TlsContext() {
    if (tls) return tls;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    if (options.insecure_skip_verify) {
      ctx->set_verify_mode(ssl::verify_none);
    } else {
      if (options.ca_file.empty()) {
        ctx->set_default_verify_paths(ec);
      } else {
        ctx->load_verify_file(options.ca_file, ec);
      }
      if (ec) return std::unexpected(NetError("tls: load trust anchors", ec));
      ctx->set_verify_mode(ssl::verify_peer);
    }
    if (options.max_tls_version > 0) SSL_CTX_set_max_proto_version(ctx->native_handle(), options.max_tls_version);
    // ALPN wire format: a length byte before the protocol name, here 2 for `h2`.
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof(kAlpn));
    tls = ctx;
    return tls;
  }

  // Bounds `op` by the connect time-out when there is one.
  template <class Op>
  asio::awaitable<error_code> Bounded(Op op, const Strand& strand) {
    if (options.connect_timeout.count() <= 0) co_return co_await std::move(op);
    asio::steady_timer timer(strand, options.connect_timeout);
    // The first side to succeed cancels the other; index 1 is the timer. `op` has to report
    // failure as a returned error_code, because `||` waits for a success and an exception from
    // `op` would leave it waiting for the timer. Each call starts a new timer, so TCP connect and
    // TLS handshake each get the full time-out.
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(r);
  }

  // The arguments are taken by value so that they live in the coroutine frame across suspensions.
  // A configured Unix socket takes precedence over the URL: no name is resolved and no TLS is
  // used, even for https.
  asio::awaitable<Result<std::unique_ptr<Transport>>> Dial(Target t, Strand strand) {
    if (!options.unix_socket.empty()) {
      UnixSocket s(strand);
      auto connect = [&]() -> asio::awaitable<error_code> {
        auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(options.unix_socket), kUseTuple);
        co_return ec;
      };
      error_code ec = co_await Bounded(connect(), strand);
      if (ec) co_return std::unexpected(NetError(Sprintf("dial unix %s", options.unix_socket), ec));
      co_return std::make_unique<UnixClientTransport>(std::move(s));
    }
    asio::ip::tcp::resolver resolver(strand);
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, kUseTuple);
    if (rec) co_return std::unexpected(NetError(Sprintf("dial tcp %s:%s", t.host, t.port), rec));
    TcpSocket s(strand);
    auto connect = [&]() -> asio::awaitable<error_code> {
      auto [ec, ep] = co_await asio::async_connect(s, results, kUseTuple);
      co_return ec;
    };
    error_code ec = co_await Bounded(connect(), strand);
    if (ec) co_return std::unexpected(NetError(Sprintf("dial tcp %s:%s", t.host, t.port), ec));
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    if (t.scheme != "https") co_return std::make_unique<TcpClientTransport>(std::move(s));

    std::shared_ptr<ssl::context> ctx;
    {
      // This scope ends before the handshake: a std::mutex must not stay locked across a co_await,
      // where the coroutine may resume on another thread.
      std::lock_guard lock(tls_mu);
      auto c = TlsContext();
      if (!c) co_return std::unexpected(c.error());
      ctx = *c;
    }
    TlsStream tls_stream(std::move(s), *ctx);
    SSL* h = tls_stream.native_handle();
    error_code addr_ec;
    (void)asio::ip::make_address(t.host, addr_ec);
    // addr_ec is set when the host is a name and not an IP literal. Server name indication carries
    // only DNS names, so it is left out for literals.
    if (addr_ec) SSL_set_tlsext_host_name(h, t.host.c_str());
    // The expected identity has to be set before the handshake, which is where the certificate is
    // verified. If tls_names is given, it takes the place of the URL's host.
    if (!options.insecure_skip_verify && options.check_name) {
      X509_VERIFY_PARAM* param = SSL_get0_param(h);
      if (!options.tls_names.empty()) {
        // Host names are matched against the subject alternative names only, with no fallback to
        // the common name.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        for (const auto& name : options.tls_names) {
          error_code ip_ec;
          (void)asio::ip::make_address(name, ip_ec);
          if (ip_ec) {
            X509_VERIFY_PARAM_add1_host(param, name.c_str(), 0);
          } else {
            X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
          }
        }
      } else if (addr_ec) {
        X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
      }
    }
    auto handshake = [&]() -> asio::awaitable<error_code> {
      auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kUseTuple);
      co_return hec;
    };
    ec = co_await Bounded(handshake(), strand);
    if (ec) co_return std::unexpected(NetError(Sprintf("tls handshake with %s", t.authority), ec));
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(h, &proto, &len);
    // If the server picked no protocol, proto is null, which compares as an empty string and fails
    // as well; there is no fallback to HTTP/1.1.
    if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) != "h2") {
      co_return Fail(Sprintf("http2: %s did not negotiate h2", t.authority), ErrorKind::kNetwork);
    }
    co_return std::make_unique<TlsClientTransport>(std::move(tls_stream), ctx);
  }

  // Blocking: a new connection to the target.
  Result<std::shared_ptr<H2Conn>> Connect(const Target& t) {
    Strand strand = asio::make_strand(io);
    auto self = shared_from_this();
    auto fut = asio::co_spawn(
        strand,
        [self, t, strand]() -> asio::awaitable<Result<std::shared_ptr<H2Conn>>> {
          auto tr = co_await self->Dial(t, strand);
          if (!tr) co_return std::unexpected(tr.error());
          // A plain socket leaves the reactor for the poller (see detail/poller.h).
          const bool is_unix = (*tr)->IsUnix();
          const std::string remote = (*tr)->RemoteAddr();
          // The remote address and socket kind are read before this, because the new transport
          // takes them over. A negative result leaves the dialled transport in use.
          if (int fd = (*tr)->Release(); fd >= 0) {
            *tr = std::make_unique<detail::FdTransport>(self->poller, fd, remote, is_unix);
          }
          auto conn = std::make_shared<H2Conn>(strand, std::move(*tr), false, self->options.idle_timeout);
          conn->Start("");
          co_return conn;
        },
        asio::use_future);
    try {
      // Blocks until the io_context has run the coroutine, so a call from the only thread that
      // runs it would deadlock. An exception from the coroutine is rethrown here and becomes a
      // network error.
      return fut.get();
    } catch (const std::exception& e) {
      return Fail(Sprintf("http: connect: %s", e.what()), ErrorKind::kNetwork);
    }
  }
};

Client::Client(Reactor& reactor, ClientOptions options) : impl_(std::make_shared<Impl>(reactor, std::move(options))) {}

Client::~Client() { CloseIdleConnections(); }

const ClientOptions& Client::options() const { return impl_->options; }

// The pool is swapped out under the lock, and the connections are told to close after it is
// released. Later requests find an empty pool and connect anew. This call, and so the destructor,
// may have to wait for mu while another thread is connecting.
void Client::CloseIdleConnections() {
  std::map<std::string, std::shared_ptr<H2Conn>> pool;
  {
    std::lock_guard lock(impl_->mu);
    pool.swap(impl_->pool);
  }
  for (auto& [key, conn] : pool) conn->CloseWhenIdle();
}

namespace {

// Opens a stream; with `whole_body` the request body goes with the head and ends it.
Result<std::unique_ptr<ClientStream>> OpenStream(Client::Impl& impl, const Context& parent, const std::string& method,
                                                 const std::string& url, const Headers& header, bool has_body,
                                                 const std::string* whole_body, bool fresh = false) {
  Client::Impl* impl_ = &impl;
  auto target = ParseTarget(url);
  if (!target) return std::unexpected(target.error());
  Context ctx = parent;
  CancelFunc cancel_timeout;
  if (impl_->options.timeout.count() > 0) {
    auto c = Context::WithTimeout(parent, impl_->options.timeout);
    ctx = c.ctx;
    cancel_timeout = c.cancel;
  }
  if (auto e = ctx.Err()) return std::unexpected(*e);

  // Filled without locking its mutex, as no other thread can see it before Submit.
  auto st = std::make_shared<StreamState>();
  st->method = method;
  st->path = target->path;
  st->scheme = target->scheme;
  st->authority = target->authority;
  st->out_header = header;
  st->ctx = ctx;
  if (!has_body) st->out_end = true;
  if (whole_body) {
    st->out = *whole_body;
    st->out_end = true;
  }

  const std::string key = target->Key(impl_->options);
  std::shared_ptr<H2Conn> conn;
  for (;;) {
    {
      // mu stays locked during Connect, so threads that need the same new connection wait for it
      // and can then share it; requests to other targets wait as well. MaybeUsable is only a hint,
      // and the result of Submit decides.
      std::lock_guard lock(impl_->mu);
      if (!impl_->options.disable_keep_alives && !fresh) {
        auto it = impl_->pool.find(key);
        if (it != impl_->pool.end() && it->second->MaybeUsable()) conn = it->second;
      }
      if (!conn) {
        auto c = impl_->Connect(*target);
        if (!c) return std::unexpected(c.error());
        conn = *c;
        if (!impl_->options.disable_keep_alives) impl_->pool[key] = conn;
      }
    }
    if (conn->Submit(st, has_body)) break;
    // conn has to be null for the next pass to look in the pool or connect again.
    conn.reset();  // closed for being idle meanwhile
  }
  // Without keep-alives the connection is not pooled, so the stream owns it and its destructor
  // calls Goaway. The pointer must hold an H2Conn, since the destructor casts back to that type.
  std::shared_ptr<void> keep;
  if (impl_->options.disable_keep_alives) keep = conn;
  return std::make_unique<ClientStream>(st, keep, ctx);
}

}  // namespace

Result<std::unique_ptr<ClientStream>> Client::Open(const Context& ctx, const std::string& method,
                                                   const std::string& url, const Headers& header, bool has_body) {
  return OpenStream(*impl_, ctx, method, url, header, has_body, nullptr);
}

Result<std::unique_ptr<ClientStream>> Client::Do(const Context& ctx, const ClientRequest& req) {
  Headers h = req.header;
  if (!req.body.empty() && !h.Has("Content-Length")) h.Set("Content-Length", std::to_string(req.body.size()));
  for (int attempt = 0;; ++attempt) {
    // On the second attempt `fresh` is true, which skips the pool lookup; otherwise the connection
    // that refused the stream could be picked again.
    auto s = OpenStream(*impl_, ctx, req.method, req.url, h, !req.body.empty(), req.body.empty() ? nullptr : &req.body,
                        attempt > 0);
    if (!s) return s;
    Status sent = (*s)->WaitHead();
    if (sent) return s;
    // A stream the server refused (a GOAWAY raced with it) never reached a handler: it
    // is safe to send once more, on a new connection (which replaces the pooled one).
    if (attempt == 0 && sent.error().code() == NGHTTP2_REFUSED_STREAM && sent.error().kind() == ErrorKind::kNetwork) {
      continue;
    }
    return std::unexpected(sent.error());
  }
}

ClientStream::ClientStream(std::shared_ptr<StreamState> st, std::shared_ptr<void> keep, const Context& ctx)
    : st_(std::move(st)), keep_(std::move(keep)) {
  // A weak pointer, so that a registration on a long-lived context does not keep the stream's
  // state alive.
  std::weak_ptr<StreamState> weak = st_;
  reg_ = ctx.OnDone([weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      s->cancel = true;
      Notify(*s);
    }
    if (s->kick) s->kick();
  });
}

ClientStream::~ClientStream() {
  // Ends the context registration first, then cancels the stream if it is still open, so dropping
  // a partly read response also stops it.
  reg_.Reset();
  Cancel();
  if (keep_) {
    std::static_pointer_cast<H2Conn>(keep_)->Goaway();
  }
}

void ClientStream::Cancel() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return;
    st_->cancel = true;
    Notify(*st_);
  }
  if (st_->kick) st_->kick();
}

Status ClientStream::Write(std::string_view data) { return detail::WriteBody(*st_, data, true); }

void ClientStream::CloseSend() { detail::FinishBody(*st_); }

Status ClientStream::WaitHead() {
  std::unique_lock lock(st_->mu);
  // A context that ends wakes this wait through the constructor's callback, which notifies under
  // the same mutex.
  Await(*st_, lock, [&] { return st_->head_in || st_->closed || st_->ctx.Done(); });
  // A head that has arrived counts even if the stream has since closed or the context has ended.
  // Without one, the context's error goes first: a time-out also cancels the stream, and the
  // caller would otherwise see only the closing it caused.
  if (!st_->head_in) {
    if (auto e = st_->ctx.Err()) return std::unexpected(*e);
    return std::unexpected(st_->err ? *st_->err : Error("http2: stream closed", ErrorKind::kNetwork));
  }
  status_ = st_->in_status;
  header_ = st_->in_header;
  return {};
}

Result<size_t> ClientStream::Read(std::span<char> buf) { return detail::ReadBody(*st_, buf); }

Result<std::string> ClientStream::ReadAll(size_t max_bytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf);
    if (!n) {
      // The end of the body arrives as an error value and is the successful exit.
      if (IsEof(n.error())) return out;
      return std::unexpected(n.error());
    }
    // Checked before appending, so `out` never exceeds max_bytes: with a limit of 10 and 8 bytes
    // held, 2 more pass and 3 fail.
    if (out.size() + *n > max_bytes) return Fail("http: response body too large", ErrorKind::kInvalidArgument);
    out.append(buf, *n);
  }
}

Headers ClientStream::Trailer() const {
  // Returns a copy made under the lock. HTTP/2 sends trailers after the body, so read the body to
  // its end before relying on them.
  std::lock_guard lock(st_->mu);
  return st_->in_trailer;
}

}  // namespace platform::http
