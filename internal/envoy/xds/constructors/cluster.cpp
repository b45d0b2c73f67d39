#include "internal/envoy/xds/constructors/cluster.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "envoy/extensions/upstreams/http/v3/http_protocol_options.pb.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/xds/constructors/address.h"
#include "internal/envoy/xds/constructors/names.h"
#include "platform/base/log.h"

namespace qx::envoy::xds::constructors::cluster {
namespace {

namespace core = ::envoy::config::core::v3;
namespace tls = ::envoy::extensions::transport_sockets::tls::v3;
using ::envoy::extensions::upstreams::http::v3::HttpProtocolOptions;
using namespace std::chrono_literals;

std::mutex ca_mu;
std::string& CaBundleSetting() {
  static std::string path(kDefaultCaBundle);
  return path;
}

void SetDuration(google::protobuf::Duration* d, std::chrono::nanoseconds value) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(value);
  d->set_seconds(seconds.count());
  d->set_nanos(static_cast<int32_t>((value - seconds).count()));
}

void SetTimeout(Cluster& c, std::chrono::nanoseconds timeout) { SetDuration(c.mutable_connect_timeout(), timeout); }

// The cluster's one locality with its one endpoint.
void SetEndpoint(Cluster& c, core::Address address) {
  auto* la = c.mutable_load_assignment();
  la->set_cluster_name(c.name());
  *la->add_endpoints()->add_lb_endpoints()->mutable_endpoint()->mutable_address() = std::move(address);
}

Cluster Base(const std::string& name, Cluster::DiscoveryType type) {
  Cluster c;
  c.set_name(name);
  c.set_type(type);
  c.set_lb_policy(Cluster::ROUND_ROBIN);
  return c;
}

Cluster withAddress(const std::string& name, const std::string& address, uint32_t port) {
  Cluster c = Base(name, Cluster::STATIC);
  SetTimeout(c, 60s);
  core::Address a;
  a.mutable_socket_address()->set_address(address);
  a.mutable_socket_address()->set_port_value(port);
  SetEndpoint(c, std::move(a));
  return c;
}

// A web service reached by name: Envoy keeps one address per resolution and its
// connections across resolutions (LOGICAL_DNS), which suits hosts behind rotating DNS.
Cluster withHost(const std::string& name, const std::string& host, uint32_t port, std::chrono::seconds timeout) {
  Cluster c = Base(name, Cluster::LOGICAL_DNS);
  c.set_dns_lookup_family(Cluster::V4_ONLY);
  SetTimeout(c, timeout);
  core::Address a;
  a.mutable_socket_address()->set_address(host);
  a.mutable_socket_address()->set_port_value(port);
  SetEndpoint(c, std::move(a));
  return c;
}

Cluster withSocket(const std::string& name, const std::string& socket_path) {
  Cluster c = Base(name, Cluster::STATIC);
  SetTimeout(c, 2500ms);
  SetEndpoint(c, address::Pipe(socket_path));
  return c;
}

HttpProtocolOptions httpProtocolOptionsForHttp2() {
  HttpProtocolOptions o;
  o.mutable_explicit_http_config()->mutable_http2_protocol_options();
  return o;
}

void AddHttp2(Cluster& c) {
  // The same bytes for every cluster: encoded once.
  static const google::protobuf::Any* const kHttp2 =
      new google::protobuf::Any(encoders::any::MustWrap(httpProtocolOptionsForHttp2()));
  (*c.mutable_typed_extension_protocol_options())[std::string(kHttpProtocolOptionsKey)] = *kHttp2;
}

// True unless the bundle is known to be missing: a file that cannot be examined for
// another reason is still handed to Envoy, which reports the problem itself.
bool CaBundlePresent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// TLS 1.2 or 1.3 (Envoy's client default stops at 1.2). A verified server must present a
// certificate chain to the bundle and, among its subject alternative names, `host` (a
// wildcard DNS name covers it); a trusted chain alone would accept any name.
tls::UpstreamTlsContext TlsContext(const std::string& host, bool insecure, const CaBundle& ca) {
  tls::UpstreamTlsContext ctx;
  ctx.set_sni(host);
  auto* common = ctx.mutable_common_tls_context();
  common->mutable_tls_params()->set_tls_maximum_protocol_version(tls::TlsParameters::TLSv1_3);
  if (insecure || !ca.present) return ctx;  // server certificates are not verified
  auto* validation = common->mutable_validation_context();
  validation->mutable_trusted_ca()->set_filename(ca.path);
  auto* san = validation->add_match_typed_subject_alt_names();
  san->set_san_type(IsIpLiteral(host) ? tls::SubjectAltNameMatcher::IP_ADDRESS : tls::SubjectAltNameMatcher::DNS);
  san->mutable_matcher()->set_exact(host);
  return ctx;
}

HttpProtocolOptions controllerProtocolOptions() {
  HttpProtocolOptions o = httpProtocolOptionsForHttp2();
  SetDuration(o.mutable_common_http_protocol_options()->mutable_idle_timeout(), kControllerIdleTimeout);
  return o;
}

}  // namespace

Cluster WithAddressOfHttp1Server(const std::string& name, const std::string& address, uint32_t port) {
  return withAddress(name, address, port);
}

Cluster WithAddressOfHttp2Server(const std::string& name, const std::string& address, uint32_t port) {
  Cluster c = withAddress(name, address, port);
  AddHttp2(c);
  return c;
}

Cluster WithHostOfHttp1Server(const std::string& name, const std::string& host, uint32_t port) {
  return withHost(name, host, port, 60s);
}

Cluster WithHostOfHttp2Server(const std::string& name, const std::string& host, uint32_t port) {
  Cluster c = withHost(name, host, port, 60s);
  AddHttp2(c);
  return c;
}

CaBundle CheckCaBundle() {
  CaBundle ca{CaBundlePath(), true};
  ca.present = CaBundlePresent(ca.path);
  if (!ca.present) {
    platform::log::Errorf("Unable to find certificates at %s, upstream TLS credentials will not be checked", ca.path);
  }
  return ca;
}

Cluster WithHttpsHost(const std::string& name, const std::string& host, uint32_t port, bool insecure,
                      const std::string& protocol) {
  return WithHttpsHost(name, host, port, insecure, protocol, insecure ? CaBundle{} : CheckCaBundle());
}

Cluster WithHttpsHost(const std::string& name, const std::string& host, uint32_t port, bool insecure,
                      const std::string& protocol, const CaBundle& ca) {
  Cluster c = withHost(name, host, port == 0 ? 443 : port, 10min);  // not 60 s
  if (protocol != "http1") AddHttp2(c);
  auto* socket = c.mutable_transport_socket();
  socket->set_name(std::string(kTlsTransportSocket));
  auto any = encoders::any::Wrap(TlsContext(host, insecure, ca));
  if (any) {
    *socket->mutable_typed_config() = *std::move(any);
  } else {
    platform::log::Errorf("%s", any.error());
  }
  return c;
}

Cluster Controller(const std::string& name, const std::string& socket_path) {
  Cluster c = withSocket(name, socket_path);
  static const google::protobuf::Any* const kOptions =
      new google::protobuf::Any(encoders::any::MustWrap(controllerProtocolOptions()));
  (*c.mutable_typed_extension_protocol_options())[std::string(kHttpProtocolOptionsKey)] = *kOptions;
  // Far above anything the controller serves at once: Envoy's default of 1,024 requests
  // per cluster would otherwise fail the 1,025th proxied request (each holds a stream).
  auto* t = c.mutable_circuit_breakers()->add_thresholds();  // the default priority
  t->mutable_max_connections()->set_value(kUnlimited);
  t->mutable_max_pending_requests()->set_value(kUnlimited);
  t->mutable_max_requests()->set_value(kUnlimited);
  t->mutable_max_retries()->set_value(kUnlimited);
  return c;
}

Cluster WithHTTP1Socket(const std::string& name, const std::string& socket_path) {
  return withSocket(name, socket_path);
}

Cluster WithHTTP2Socket(const std::string& name, const std::string& socket_path) {
  Cluster c = withSocket(name, socket_path);
  AddHttp2(c);
  return c;
}

void SetCaBundlePathForTest(std::string path) {
  std::lock_guard lock(ca_mu);
  CaBundleSetting() = std::move(path);
}

std::string CaBundlePath() {
  std::lock_guard lock(ca_mu);
  return CaBundleSetting();
}

}  // namespace qx::envoy::xds::constructors::cluster
