/*
 * Carries out request/response exchanges with one cluster and blocks the calling thread until the
 * answer is complete. Exchange sends HTTP/2 clusters through the long-lived client built in the
 * constructor; for the others it first takes a connection place, then runs a coroutine on a
 * private io_context that connects, does TLS if configured, and makes one round trip. Both paths
 * strip connection-level headers, rebuild the length from the body and return a Message with
 * lower-case names and ":status" first. The header helpers compare names exactly, so they rely on
 * that lower case.
 */
#include "tools/standin/upstream.h"

#include <algorithm>
#include <optional>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/base/format.h"
#include "platform/http/client.h"
#include "platform/http/reactor.h"
#include "tools/standin/place.h"

namespace tools::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using platform::Fail;
using platform::Sprintf;
// Makes awaited operations return the error code in a tuple instead of throwing, so each step can
// turn it into its own error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 67,108,864 bytes (64 MiB), the limit for a response body on both protocols.
constexpr size_t kMaxBodyBytes = 64 << 20;

// Expects lower case. "host" and "content-length" are here because they are set anew from the
// authority and the actual body.
bool HopByHop(std::string_view k) {
  return k == "connection" || k == "keep-alive" || k == "proxy-connection" || k == "transfer-encoding" ||
         k == "upgrade" || k == "host" || k == "content-length";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Steps up to and including the TLS handshake pass code 1; failures during the round trip keep 0,
// which tells callers whether the request could have been sent.
platform::Error NetErr(std::string what, const boost::system::error_code& ec, int code = 0) {
  return platform::Error(Sprintf("%s: %s", what, ec.message()), platform::ErrorKind::kNetwork, code);
}

// One request and its answer on a stream that is already connected; the same code serves pipes,
// TCP and TLS. The caller arms the timer.
template <class Stream>
asio::awaitable<platform::Result<Message>> H1Roundtrip(Stream& stream, const Message& req) {
  bhttp::request<bhttp::string_body> r;
  r.method_string(GetHeader(req.headers, ":method"));
  r.target(GetHeader(req.headers, ":path"));
  r.version(11);
  r.set(bhttp::field::host, GetHeader(req.headers, ":authority"));
  for (const auto& [k, v] : req.headers) {
    if (k.starts_with(':') || HopByHop(k) || k == "te") continue;
    // insert keeps repeated fields, where set would leave just the last one.
    r.insert(k, v);
  }
  r.body() = req.body;
  // An empty POST or PUT still needs "Content-Length: 0"; an empty GET is sent without a length.
  if (!req.body.empty() || GetHeader(req.headers, ":method") == "POST" || GetHeader(req.headers, ":method") == "PUT") {
    r.prepare_payload();
  }
  auto [wec, wn] = co_await bhttp::async_write(stream, r, kTuple);
  (void)wn;
  if (wec) co_return std::unexpected(NetErr("write request", wec));
  // Interim 1xx answers (100 Continue, 103 Early Hints, ...) precede the final one and
  // are dropped; the body was sent whole, so none of them is awaited.
  beast::flat_buffer buf;
  // A parser handles a single message, so each round makes a new one. The buffer stays, since one
  // read may bring a 103 together with the start of the final answer.
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(kMaxBodyBytes);
    // A HEAD answer may announce a length but has no body; without the skip the read would wait
    // for one.
    if (GetHeader(req.headers, ":method") == "HEAD") parser->skip(true);
    auto [rec, rn] = co_await bhttp::async_read(stream, buf, *parser, kTuple);
    (void)rn;
    if (rec) co_return std::unexpected(NetErr("read response", rec));
    const unsigned status = parser->get().result_int();
    // 103 goes round again; 200 ends the loop, and so does 101, after which no further HTTP/1.1
    // answer follows.
    if (status < 100 || status >= 200 || status == 101) break;
  }
  auto& res = parser->get();
  Message out;
  out.headers.emplace_back(":status", std::to_string(res.result_int()));
  for (const auto& f : res) {
    std::string k = Lower(f.name_string());
    if (HopByHop(k)) continue;
    out.headers.emplace_back(k, std::string(f.value()));
  }
  out.body = std::move(res.body());
  co_return out;
}

// TlsParameters.TlsProtocol as an OpenSSL version; TLS_AUTO is Envoy's client default, 1.2.
int TlsVersion(int protocol) {
  // Serves for both the lower and the upper bound, so a value not listed here, such as 0 or 3,
  // means 1.2 in either place.
  switch (protocol) {
    case 1:
      return TLS1_VERSION;
    case 2:
      return TLS1_1_VERSION;
    case 4:
      return TLS1_3_VERSION;
    default:
      return TLS1_2_VERSION;
  }
}

// Replaces the connect deadline still set on the stream. Without a request deadline it must be
// cleared explicitly, or the connect timeout would cut off a slow answer.
template <class Stream>
void ArmTimer(Stream& s, const platform::Context& ctx) {
  if (auto d = ctx.Deadline()) {
    beast::get_lowest_layer(s).expires_at(std::chrono::steady_clock::time_point(*d));
  } else {
    beast::get_lowest_layer(s).expires_never();
  }
}

}  // namespace

// Returns the first match. A missing header and an empty one look alike here; HasHeader tells them
// apart.
std::string GetHeader(const HeaderList& h, std::string_view key) {
  for (const auto& [k, v] : h)
    if (k == key) return v;
  return "";
}
bool HasHeader(const HeaderList& h, std::string_view key) {
  return std::any_of(h.begin(), h.end(), [&](const auto& e) { return e.first == key; });
}
// Removes all fields of that name, then appends one. Setting ":path" on :method, accept gives
// :method, :path, accept, as the partition keeps the order within both groups.
void SetHeader(HeaderList& h, std::string_view key, std::string_view value) {
  RemoveHeader(h, key);
  h.emplace_back(std::string(key), std::string(value));
  // Keep pseudo-headers in front.
  std::stable_partition(h.begin(), h.end(), [](const auto& e) { return e.first.starts_with(':'); });
}
void RemoveHeader(HeaderList& h, std::string_view key) {
  std::erase_if(h, [&](const auto& e) { return e.first == key; });
}

// Only HTTP/2 clusters get a client; h2_ stays null for the others, which OpenGrpc checks.
Upstream::Upstream(platform::http::Reactor& reactor, std::shared_ptr<const ClusterSpec> spec) : spec_(std::move(spec)) {
  if (spec_->http2) {
    platform::http::ClientOptions o;
    if (spec_->endpoint.pipe) o.unix_socket = spec_->endpoint.path;
    o.connect_timeout = spec_->connect_timeout;
    o.idle_timeout = spec_->idle_timeout;
    if (spec_->tls) {
      o.ca_file = spec_->ca_file;
      // Without a CA file the peer's certificate is not verified, the same rule ExchangeH1
      // follows.
      o.insecure_skip_verify = spec_->ca_file.empty();
      o.tls_names = spec_->san_names;
      o.check_name = !spec_->san_names.empty();
      o.max_tls_version = TlsVersion(spec_->tls_max);
    }
    h2_ = std::make_unique<platform::http::Client>(reactor, o);
  }
}

// Defined here because the header only forward-declares Client, and destroying the unique_ptr
// needs the full type.
Upstream::~Upstream() = default;

std::string Upstream::HostString() const { return spec_->endpoint.String(); }

// For a pipe the connection goes to the socket path, so the URL's host serves only to carry the
// authority. For TCP the argument is ignored and the endpoint is used.
std::string Upstream::BaseUrl(const std::string& authority) const {
  if (spec_->endpoint.pipe) {
    // The authority travels in the URL; one that is not a plain host[:port] is not sent.
    bool plain = !authority.empty() && std::all_of(authority.begin(), authority.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    });
    return "http://" + (plain ? authority : std::string("localhost"));
  }
  std::string host = spec_->endpoint.host;
  // An IPv6 literal needs brackets to set its colons apart from the port: "::1" with port 80 gives
  // "[::1]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(spec_->tls ? "https://" : "http://") + host + ":" + std::to_string(spec_->endpoint.port);
}

std::shared_ptr<void> Upstream::TryAcquire() { return TakePlace(active_, spec_->max_requests); }

std::shared_ptr<void> Upstream::TryAcquireRetry() { return TakePlace(retries_, spec_->max_retries); }

// With max_connections 2 and max_pending_requests 1, the third caller waits and the fourth fails
// at once with kOverflow.
platform::Result<std::shared_ptr<void>> Upstream::TakeConnection(const platform::Context& ctx) {
  std::unique_lock lock(conn_mu_);
  if (connections_ >= spec_->max_connections) {
    if (pending_ >= spec_->max_pending_requests) {
      return std::unexpected(platform::Error("upstream overflow", platform::ErrorKind::kNetwork, kOverflow));
    }
    ++pending_;
    // A finished context does not signal the condition variable, so the wait is cut into 20 ms
    // slices to notice it. A returned place wakes one waiter sooner.
    while (connections_ >= spec_->max_connections && !ctx.Done())
      conn_cv_.wait_for(lock, std::chrono::milliseconds(20));
    --pending_;
    // Tests the count and not the context, so a place that came free just as the context ended is
    // still used.
    if (connections_ >= spec_->max_connections) {
      return std::unexpected(platform::Error("waiting for an upstream connection", platform::ErrorKind::kDeadline));
    }
  }
  ++connections_;
  // The pointer owns nothing; its deleter only gives the place back. It refers to this Upstream,
  // which must therefore outlive it.
  return std::shared_ptr<void>(this, [](Upstream* u) {
    std::lock_guard l(u->conn_mu_);
    --u->connections_;
    u->conn_cv_.notify_one();
  });
}

platform::Result<Message> Upstream::Exchange(const platform::Context& ctx, const Message& req) {
  if (spec_->http2) return ExchangeH2(ctx, req);
  // Stays in scope until ExchangeH1 has returned, so the place is held for the whole exchange.
  auto conn = TakeConnection(ctx);
  if (!conn) return std::unexpected(conn.error());
  return ExchangeH1(ctx, req);
}

platform::Result<Message> Upstream::ExchangeH2(const platform::Context& ctx, const Message& req) {
  platform::http::Headers h;
  for (const auto& [k, v] : req.headers) {
    if (k.starts_with(':') || HopByHop(k)) continue;
    // HTTP/2 allows "te" only with the value "trailers".
    if (k == "te" && v != "trailers") continue;
    h.Add(k, v);
  }
  if (!req.body.empty()) h.Set("content-length", std::to_string(req.body.size()));
  const std::string url = BaseUrl(GetHeader(req.headers, ":authority")) + GetHeader(req.headers, ":path");
  auto s = h2_->Open(ctx, GetHeader(req.headers, ":method"), url, h, !req.body.empty());
  if (!s)
    return std::unexpected(platform::Error::Wrap("upstream connect", s.error(), platform::ErrorKind::kNetwork, 1));
  auto& st = **s;
  if (!req.body.empty()) {
    if (auto w = st.Write(req.body); !w) return std::unexpected(w.error());
    // Ends the request side before waiting for the head, as a server may answer only once it has
    // the whole body.
    st.CloseSend();
  }
  if (auto w = st.WaitHead(); !w) return std::unexpected(w.error());
  Message out;
  out.headers.emplace_back(":status", std::to_string(st.status()));
  for (const auto& [k, v] : st.header().entries()) {
    std::string lk = Lower(k);
    if (HopByHop(lk)) continue;
    out.headers.emplace_back(lk, v);
  }
  auto body = st.ReadAll(kMaxBodyBytes);
  if (!body) return std::unexpected(body.error());
  out.body = std::move(*body);
  // Read after the body, because trailers arrive behind it.
  const platform::http::Headers trailer = st.Trailer();  // returned by value
  for (const auto& [k, v] : trailer.entries()) out.trailers.emplace_back(Lower(k), v);
  return out;
}

// Runs everything on the calling thread. The coroutine uses locals by reference, which holds
// because ioc.run() returns before this frame ends. `run` must stay a named variable, since the
// coroutine reaches its captures through that closure.
platform::Result<Message> Upstream::ExchangeH1(const platform::Context& ctx, const Message& req) {
  asio::io_context ioc;
  std::optional<platform::Result<Message>> result;
  const ClusterSpec& c = *spec_;
  auto run = [&]() -> asio::awaitable<platform::Result<Message>> {
    // Fixed before name resolution, so the time spent there comes off what is left for the connect
    // and the TLS handshake.
    const auto connect_deadline = std::chrono::steady_clock::now() + c.connect_timeout;
    if (c.endpoint.pipe) {
      beast::basic_stream<asio::local::stream_protocol> s(ioc);
      s.expires_at(connect_deadline);
      std::string path = c.endpoint.path;
      // "@name" stands for a Linux abstract socket, whose address starts with a zero byte instead
      // of a file path.
      if (!path.empty() && path[0] == '@') path[0] = '\0';
      auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(path), kTuple);
      if (ec) co_return std::unexpected(NetErr("connect " + c.endpoint.path, ec, 1));
      ArmTimer(s, ctx);
      co_return co_await H1Roundtrip(s, req);
    }
    asio::ip::tcp::resolver resolver(ioc);
    auto [rec, eps] = co_await resolver.async_resolve(c.endpoint.host, std::to_string(c.endpoint.port), kTuple);
    if (rec) co_return std::unexpected(NetErr("resolve " + c.endpoint.host, rec, 1));
    beast::tcp_stream tcp(ioc);
    tcp.expires_at(connect_deadline);
    auto [cec, ep] = co_await tcp.async_connect(eps, kTuple);
    (void)ep;
    if (cec) co_return std::unexpected(NetErr("connect " + c.endpoint.String(), cec, 1));
    if (!c.tls) {
      ArmTimer(tcp, ctx);
      co_return co_await H1Roundtrip(tcp, req);
    }
    asio::ssl::context sctx(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(sctx.native_handle(), TlsVersion(c.tls_min));
    SSL_CTX_set_max_proto_version(sctx.native_handle(), TlsVersion(c.tls_max));
    if (!c.ca_file.empty()) {
      boost::system::error_code ec;
      sctx.load_verify_file(c.ca_file, ec);
      if (ec) co_return std::unexpected(NetErr("load CA file " + c.ca_file, ec, 1));
      sctx.set_verify_mode(asio::ssl::verify_peer);
    }
    beast::ssl_stream<beast::tcp_stream> s(std::move(tcp), sctx);
    const std::string sni = c.sni.empty() ? c.endpoint.host : c.sni;
    // Must precede the handshake, since the name is sent in the first client message.
    SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
    if (!c.ca_file.empty() && !c.san_names.empty()) {
      // Subject alternative names only, as Envoy matches them (wildcards cover one label).
      X509_VERIFY_PARAM* param = SSL_get0_param(s.native_handle());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      for (const auto& name : c.san_names) {
        boost::system::error_code ip_ec;
        (void)asio::ip::make_address(name, ip_ec);
        // A name that does not parse as an IP address is matched as a DNS name; several DNS names
        // are alternatives, and one match is enough.
        if (ip_ec) {
          X509_VERIFY_PARAM_add1_host(param, name.c_str(), 0);
        } else {
          X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        }
      }
    }
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return std::unexpected(NetErr("tls handshake with " + sni, hec, 1));
    ArmTimer(s, ctx);
    co_return co_await H1Roundtrip(s, req);
  };
  // Runs only when the coroutine finishes. If the context stops the loop first, `result` stays
  // empty and is reported as cancelled below.
  asio::co_spawn(ioc, run(), [&](std::exception_ptr e, platform::Result<Message> r) {
    if (e)
      result = Fail("upstream exchange failed", platform::ErrorKind::kNetwork);
    else
      result = std::move(r);
  });
  // The request's context (peer gone, shutdown) stops the exchange.
  auto reg = ctx.OnDone([&ioc] { ioc.stop(); });
  ioc.run();
  if (!result) return Fail("upstream exchange cancelled", platform::ErrorKind::kCancelled);
  // An error at or after the deadline is reported as a timeout, whatever step it came from. A
  // complete answer is returned even if the deadline has since passed.
  if (!*result && ctx.Deadline() && std::chrono::steady_clock::now() >= *ctx.Deadline()) {
    return Fail("upstream request timeout", platform::ErrorKind::kDeadline);
  }
  return std::move(*result);
}

// Returns the stream with its sending side open, for the caller to write messages and close. It
// takes no place from TryAcquire; that is up to the caller.
platform::Result<std::unique_ptr<platform::http::ClientStream>> Upstream::OpenGrpc(const platform::Context& ctx,
                                                                                   const std::string& path) {
  if (!h2_) return Fail(Sprintf("cluster %s is not an HTTP/2 cluster", spec_->name));
  platform::http::Headers h;
  h.Set("content-type", "application/grpc");
  h.Set("te", "trailers");
  return h2_->Open(ctx, "POST", BaseUrl("localhost") + path, h, true);
}

}  // namespace tools::standin
