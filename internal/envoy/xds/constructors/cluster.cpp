#include "internal/envoy/xds/constructors/cluster.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "envoy/extensions/upstreams/http/v3/http_protocol_options.pb.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/xds/constructors/address.h"
#include "internal/envoy/xds/constructors/names.h"
#include "platform/base/log.h"

namespace qx::envoy::constructors::cluster {
namespace {

namespace core = ::envoy::config::core::v3;
namespace tls = ::envoy::extensions::transport_sockets::tls::v3;
using ::envoy::extensions::upstreams::http::v3::HttpProtocolOptions;

std::mutex ca_mu;
std::string& CaBundle() {
  static std::string path(kDefaultCaBundle);
  return path;
}

void SetTimeout(Cluster& c, int64_t seconds, int32_t nanos) {
  c.mutable_connect_timeout()->set_seconds(seconds);
  c.mutable_connect_timeout()->set_nanos(nanos);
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
  SetTimeout(c, 60, 0);
  core::Address a;
  a.mutable_socket_address()->set_address(address);
  a.mutable_socket_address()->set_port_value(port);
  SetEndpoint(c, std::move(a));
  return c;
}

Cluster withHost(const std::string& name, const std::string& host, uint32_t port) {
  Cluster c = Base(name, Cluster::STRICT_DNS);
  c.set_dns_lookup_family(Cluster::V4_ONLY);
  SetTimeout(c, 600, 0);  // ten minutes, not 60 s
  core::Address a;
  a.mutable_socket_address()->set_address(host);
  a.mutable_socket_address()->set_port_value(port);
  SetEndpoint(c, std::move(a));
  return c;
}

Cluster withSocket(const std::string& name, const std::string& socket_path) {
  Cluster c = Base(name, Cluster::STATIC);
  SetTimeout(c, 2, 500000000);
  SetEndpoint(c, address::Pipe(socket_path));
  return c;
}

HttpProtocolOptions httpProtocolOptionsForHttp2() {
  HttpProtocolOptions o;
  o.mutable_explicit_http_config()->mutable_http2_protocol_options();
  return o;
}

void AddHttp2(Cluster& c) {
  (*c.mutable_typed_extension_protocol_options())[std::string(kHttpProtocolOptionsKey)] =
      encoders::any::MustWrap(httpProtocolOptionsForHttp2());
}

// True unless the bundle is known to be missing: a file that cannot be examined for
// another reason is still handed to Envoy, which reports the problem itself.
bool CaBundlePresent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

tls::UpstreamTlsContext TlsContext(const std::string& host, bool insecure) {
  tls::UpstreamTlsContext ctx;
  ctx.set_sni(host);
  if (insecure) return ctx;  // server certificates are not verified
  const std::string ca = CaBundlePath();
  if (!CaBundlePresent(ca)) {
    platform::log::Errorf("Unable to find certificates at %s, upstream TLS credentials will not be checked", ca);
    return ctx;
  }
  ctx.mutable_common_tls_context()->mutable_validation_context()->mutable_trusted_ca()->set_filename(ca);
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

Cluster WithHttpsHost(const std::string& name, const std::string& host, uint32_t port, bool insecure,
                      const std::string& protocol) {
  Cluster c = withHost(name, host, port == 0 ? 443 : port);
  if (protocol != "http1") AddHttp2(c);
  auto* socket = c.mutable_transport_socket();
  socket->set_name(std::string(kTlsTransportSocket));
  auto any = encoders::any::Wrap(TlsContext(host, insecure));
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
  CaBundle() = std::move(path);
}

std::string CaBundlePath() {
  std::lock_guard lock(ca_mu);
  return CaBundle();
}

}  // namespace qx::envoy::constructors::cluster
