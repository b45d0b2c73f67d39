#include "internal/envoy/xds/constructors/cluster.h"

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

void SetTimeout(Cluster& c, std::chrono::nanoseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  c.mutable_connect_timeout()->set_seconds(seconds.count());
  c.mutable_connect_timeout()->set_nanos(static_cast<int32_t>((timeout - seconds).count()));
}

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

Cluster withHost(const std::string& name, const std::string& host, uint32_t port, std::chrono::seconds timeout) {
  Cluster c = Base(name, Cluster::STRICT_DNS);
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

tls::UpstreamTlsContext TlsContext(const std::string& host, bool insecure, const CaBundle& ca) {
  tls::UpstreamTlsContext ctx;
  ctx.set_sni(host);
  if (insecure || !ca.present) return ctx;  // server certificates are not verified
  ctx.mutable_common_tls_context()->mutable_validation_context()->mutable_trusted_ca()->set_filename(ca.path);
  return ctx;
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
