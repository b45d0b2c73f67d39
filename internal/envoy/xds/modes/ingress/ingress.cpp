#include "internal/envoy/xds/modes/ingress/ingress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "envoy/config/rbac/v3/rbac.pb.h"
#include "envoy/extensions/filters/http/rbac/v3/rbac.pb.h"
#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "internal/base/base.h"
#include "internal/config/host.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/xds/constructors/address.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/header.h"
#include "internal/envoy/xds/constructors/names.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/modes/standard.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::envoy::xds::modes::ingress {
namespace {

using config::IngressHost;
using ::envoy::config::cluster::v3::Cluster;
using ::envoy::config::route::v3::VirtualHost;
using ::envoy::extensions::filters::network::http_connection_manager::v3::LocalReplyConfig;
using ::envoy::extensions::transport_sockets::tls::v3::DownstreamTlsContext;
using RbacFilter = ::envoy::extensions::filters::http::rbac::v3::RBAC;
namespace cons = qx::envoy::xds::constructors;

constexpr std::string_view kAcmeCluster = ".builtin:acme";
constexpr std::string_view kAuthCluster = ".builtin:auth";
constexpr std::string_view kRouteName = "ingress:route";
constexpr std::string_view kReservedId = "qx";  // the certificate authority's record
constexpr int kMaxPort = 65535;

// The stored hosts in id order, without the reserved id (which no ingress host may take).
using Hosts = std::vector<const IngressHost*>;
platform::Result<Hosts> ListHosts(Reader& rx) {
  const auto& listed = rx.ListIngressHosts();
  if (!listed) return std::unexpected(listed.error());
  Hosts out;
  out.reserve(listed->size());
  for (const auto& h : *listed) {
    if (h.Id != kReservedId && !h.Id.empty()) out.push_back(&h);
  }
  return out;
}

Cluster ClusterForHost(const platform::Context& ctx, Reader& rx, const IngressHost& host) {
  const std::string name = "ingress:" + host.Id;
  const std::string& backend = host.Backend;
  if (backend.starts_with("@")) return cons::cluster::WithHTTP2Socket(name, backend);
  if (backend == "internal:echo" || backend == "internal:httpbin") {
    return cons::cluster::WithHTTP2Socket(name, base::WebEchoSocketName());
  }
  if (backend == "internal:trace") return cons::cluster::WithHTTP2Socket(name, base::WebTraceSocketName());
  if (backend == "internal:honeypot") return cons::cluster::WithHTTP2Socket(name, base::WebHoneyPotSocketName());
  auto resolved = rx.ResolveBackend(ctx, backend);
  // A port Envoy cannot connect to would get the whole cluster set rejected.
  if (resolved && resolved->socket_path.empty() && (resolved->port <= 0 || resolved->port > kMaxPort)) {
    resolved = std::unexpected(config::names::ResolutionError(platform::Sprintf("failed to resolve name %s", backend)));
  }
  if (!resolved) {
    // Served by the echo server until the next rebuild; the UI shows why.
    Cluster echo = cons::cluster::WithHTTP2Socket(name, base::WebEchoSocketName());
    rx.SendToProgram(resolved.error());
    return echo;
  }
  if (!resolved->socket_path.empty()) return cons::cluster::WithHTTP2Socket(name, resolved->socket_path);
  const auto port = static_cast<uint32_t>(resolved->port);
  if (host.Protocol.value_or("") == "http2") return cons::cluster::WithAddressOfHttp2Server(name, resolved->host, port);
  return cons::cluster::WithAddressOfHttp1Server(name, resolved->host, port);
}

// ---- listeners ----

// Hosts already reported as unusable for TLS, so that each is named once and not on
// every rebuild; a host leaves the set when it has a certificate again.
struct Reported {
  std::mutex mu;
  std::set<std::string, std::less<>> hosts;
};
Reported& ReportedHosts() {
  static Reported* r = new Reported();
  return *r;
}

void ReportOnce(const std::string& host, const std::string& why) {
  auto& r = ReportedHosts();
  std::lock_guard lock(r.mu);
  if (r.hosts.insert(host).second)
    platform::log::Warnf("ingress host %s: %s, left out of the HTTPS listener", host, why);
}

void Usable(const std::string& host) {
  auto& r = ReportedHosts();
  std::lock_guard lock(r.mu);
  if (!r.hosts.empty()) r.hosts.erase(host);
}

// The TLS context with the certificate of every host that has a usable one; none when no
// host has one (Envoy rejects a TLS context without certificates).
std::optional<DownstreamTlsContext> downstreamTlsContext(Reader& rx, const Hosts& hosts) {
  DownstreamTlsContext tls;
  auto* common = tls.mutable_common_tls_context();
  for (const IngressHost* host : hosts) {
    auto cert = rx.GetCertificate(host->Id);
    if (!cert) {
      ReportOnce(host->Id, cert.error().Is(platform::ErrorKind::kNotFound)
                               ? std::string("no certificate")
                               : platform::Sprintf("certificate cannot be read: %s", cert.error()));
      continue;
    }
    if (!cert->PrivateKey) {
      ReportOnce(host->Id, "certificate has no private key");
      continue;
    }
    Usable(host->Id);
    auto* entry = common->add_tls_certificates();
    entry->mutable_certificate_chain()->set_inline_bytes(cert->Contents);
    entry->mutable_private_key()->set_inline_bytes(*cert->PrivateKey);
  }
  if (common->tls_certificates_size() == 0) return std::nullopt;
  // One entry: Envoy splits it at the comma.
  common->add_alpn_protocols("h2,http/1.1");
  return tls;
}

// The prefix length a block denies, or none when the block cannot be expressed: an
// address Envoy would not parse would make it reject the whole listener.
std::optional<uint32_t> BlockPrefix(const config::Block& b) {
  unsigned char buf[16];
  int max = 0;
  if (::inet_pton(AF_INET, b.Id.c_str(), buf) == 1) {
    max = 32;
  } else if (::inet_pton(AF_INET6, b.Id.c_str(), buf) == 1) {
    max = 128;
  } else {
    return std::nullopt;
  }
  // Without a length the block is exactly that address.
  const int64_t len = b.PrefixLen.value_or(max);
  if (len < 0 || len > max) return std::nullopt;
  return static_cast<uint32_t>(len);
}

platform::Result<std::optional<RbacFilter>> ipAddressBlocker(Reader& rx) {
  const auto& blocks = rx.ListBlocks();
  if (!blocks) return std::unexpected(blocks.error());
  RbacFilter rbac;
  auto* rules = rbac.mutable_rules();
  rules->set_action(::envoy::config::rbac::v3::RBAC::DENY);
  auto& policy = (*rules->mutable_policies())["my-rules"];
  policy.add_permissions()->set_any(true);
  for (const auto& b : *blocks) {
    auto len = BlockPrefix(b);
    if (!len) continue;
    auto* ip = policy.add_principals()->mutable_remote_ip();
    ip->set_address_prefix(b.Id);
    ip->mutable_prefix_len()->set_value(*len);
  }
  if (policy.principals_size() == 0) return std::optional<RbacFilter>();
  return std::optional<RbacFilter>(std::move(rbac));
}

LocalReplyConfig badRequestLocalReplyConfig() {
  LocalReplyConfig config;
  auto* mapper = config.add_mappers();
  auto* status = mapper->mutable_filter()->mutable_status_code_filter()->mutable_comparison();
  status->set_op(::envoy::config::accesslog::v3::ComparisonFilter::EQ);
  status->mutable_value()->set_default_value(403);
  status->mutable_value()->set_runtime_key("key_b");
  mapper->mutable_status_code()->set_value(403);
  mapper->mutable_body()->set_inline_bytes("Nope.\n");
  return config;
}

void AddRoute(VirtualHost& vh, std::string prefix, std::string_view cluster) {
  auto* route = vh.add_routes();
  route->mutable_match()->set_prefix(std::move(prefix));
  route->mutable_route()->set_cluster(std::string(cluster));
}

RouteConfiguration makeRouteConfiguration(const Hosts& hosts, uint32_t port) {
  RouteConfiguration rc;
  rc.set_name(std::string(kRouteName));
  // Envoy rejects a route configuration that lists one domain twice; "*" belongs to the
  // catch-all.
  std::set<std::string> seen{"*"};
  for (const IngressHost* host : hosts) {
    const std::string key = config::HostKey(host->Id);
    if (!seen.insert(key).second) continue;
    auto* vh = rc.add_virtual_hosts();
    vh->set_name("ingress:" + host->Id);
    // Envoy compares domains without regard to case but keeps a trailing dot: the name
    // with one is listed too, as HostKey takes both for the same host.
    vh->add_domains(key);
    vh->add_domains(platform::Sprintf("%s:%d", key, port));
    vh->add_domains(key + ".");
    vh->add_domains(platform::Sprintf("%s.:%d", key, port));
    for (const auto& client : host->OAuthClients) AddRoute(*vh, "/@" + client.Id + "/", kAuthCluster);
    if (host->ATProtoClient) AddRoute(*vh, "/@/", kAuthCluster);
    AddRoute(*vh, "/.well-known/acme-challenge/", kAcmeCluster);
    AddRoute(*vh, "/", "ingress:" + host->Id);
  }
  auto* invalid = rc.add_virtual_hosts();
  invalid->set_name("ingress: invalid");
  invalid->add_domains("*");
  auto* route = invalid->add_routes();
  route->mutable_match()->set_prefix("/");
  route->mutable_direct_response()->set_status(404);
  route->mutable_direct_response()->mutable_body()->set_inline_string("Not Found\n");
  return rc;
}

// The connection manager both listeners share, without routes: each adds the route
// configuration of its port.
platform::Result<HttpConnectionManager> httpConnectionManager(Reader& rx) {
  const auto& common = Common();
  if (!common) return std::unexpected(common.error());
  std::vector<HttpFilter> filters;
  auto add = [&filters](std::string_view name, const google::protobuf::Message& config) -> platform::Status {
    auto f = Filter(name, config);
    if (!f) return std::unexpected(f.error());
    filters.push_back(std::move(*f));
    return {};
  };
  // A failed listing of the blocks leaves the filter out.
  if (auto rbac = ipAddressBlocker(rx); rbac && *rbac) {
    if (auto ok = add(cons::kRbacFilter, **rbac); !ok) return std::unexpected(ok.error());
  }
  if (auto ok =
          add(cons::kHeaderMutationFilter, cons::header::RemoveHeaders({"proxy-mode", "proxy-session", "proxy-provider",
                                                                        "user-did", "user-handle", "user-name"}));
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = add(cons::kHeaderMutationFilter, cons::header::AddHeaders({{"proxy-mode", "ingress"}})); !ok) {
    return std::unexpected(ok.error());
  }
  filters.push_back(common->ext_proc);
  filters.push_back(common->router);
  auto log = MakeAccessLog("ingress", "ingress");
  if (!log) return std::unexpected(log.error());
  auto hcm = ConnectionManager(std::move(filters), RouteConfiguration(), *log);
  hcm.set_codec_type(HttpConnectionManager::AUTO);
  DropHeadersWithUnderscores(hcm);
  hcm.add_upgrade_configs()->set_upgrade_type("websocket");
  *hcm.mutable_local_reply_config() = badRequestLocalReplyConfig();
  return hcm;
}

// Envoy rejects every listener of an update that holds one it cannot bind.
platform::Status CheckPort(std::string_view setting, uint32_t port) {
  if (port <= static_cast<uint32_t>(kMaxPort)) return {};
  return platform::Fail(platform::Sprintf("%s %d is out of range", setting, port),
                        platform::ErrorKind::kInvalidArgument);
}

platform::Result<Listener> ListenerOn(std::string_view name, uint32_t port,
                                      const platform::Result<HttpConnectionManager>& shared, const Hosts& hosts) {
  if (!shared) return std::unexpected(shared.error());
  HttpConnectionManager hcm = *shared;
  *hcm.mutable_route_config() = makeRouteConfiguration(hosts, port);
  return StandardListener(name, cons::address::SocketAddress(port), hcm);
}

// None when no host has a usable certificate.
platform::Result<std::optional<Listener>> httpsListener(Reader& rx, const Hosts& hosts,
                                                        const platform::Result<HttpConnectionManager>& hcm) {
  const uint32_t port = rx.PortValue("https-port");
  if (auto ok = CheckPort("https-port", port); !ok) return std::unexpected(ok.error());
  auto context = downstreamTlsContext(rx, hosts);
  if (!context) return std::nullopt;
  auto listener = ListenerOn("ingress:https", port, hcm, hosts);
  if (!listener) return std::unexpected(listener.error());
  auto tls = encoders::any::Wrap(*context);
  if (!tls) return std::unexpected(tls.error());
  auto* socket = listener->mutable_filter_chains(0)->mutable_transport_socket();
  socket->set_name(std::string(cons::kTlsTransportSocket));
  *socket->mutable_typed_config() = std::move(*tls);
  return std::optional<Listener>(std::move(*listener));
}

platform::Result<Listener> httpListener(Reader& rx, const Hosts& hosts,
                                        const platform::Result<HttpConnectionManager>& hcm) {
  const uint32_t port = rx.PortValue("http-port");
  if (auto ok = CheckPort("http-port", port); !ok) return std::unexpected(ok.error());
  return ListenerOn("ingress:http", port, hcm, hosts);
}

}  // namespace

void Clusters(const platform::Context& ctx, Reader& rx, const std::function<void(Cluster&&)>& emit) {
  auto hosts = ListHosts(rx);
  if (!hosts || hosts->empty()) return;
  for (const IngressHost* host : *hosts) emit(ClusterForHost(ctx, rx, *host));
  emit(cons::cluster::WithHTTP1Socket(std::string(kAcmeCluster), base::ACMESocketName()));
  emit(cons::cluster::WithHTTP1Socket(std::string(kAuthCluster), base::WebSocketName()));
}

void Listeners(Reader& rx, const std::function<void(Listener&&)>& emit) {
  auto hosts = ListHosts(rx);
  if (!hosts || hosts->empty()) return;
  const auto hcm = httpConnectionManager(rx);
  if (auto l = httpsListener(rx, *hosts, hcm); l && *l) emit(std::move(**l));
  if (auto l = httpListener(rx, *hosts, hcm)) emit(std::move(*l));
}

}  // namespace qx::envoy::xds::modes::ingress
