#pragma once
// Cluster builders. Every cluster is ROUND_ROBIN with one locality holding one endpoint
// and nothing else (no health checks or DNS refresh settings; circuit breakers and an idle
// time-out on the controller's cluster only). They cannot fail. Pure functions safe from any thread, except that
// CheckCaBundle (and the WithHttpsHost form without a CaBundle) examines the CA bundle file and may log.
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "envoy/config/cluster/v3/cluster.pb.h"

namespace qx::envoy::xds::constructors::cluster {

using ::envoy::config::cluster::v3::Cluster;

// The CA bundle that upstream TLS certificates are checked against.
inline constexpr std::string_view kDefaultCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// A circuit-breaker threshold far above anything QX has in flight at once: Envoy's
// defaults (1,024 requests per cluster, 3 retries) would otherwise fail or drop the excess.
inline constexpr uint32_t kUnlimited = std::numeric_limits<uint32_t>::max();

// Static cluster at a numeric address and port; HTTP/1.1; 60 s connect time-out.
Cluster WithAddressOfHttp1Server(const std::string& name, const std::string& address, uint32_t port);
// As above, speaking HTTP/2.
Cluster WithAddressOfHttp2Server(const std::string& name, const std::string& address, uint32_t port);

// Envoy closes an idle connection to the controller after this long, before the
// controller's own idle close (200 ms), so that no stream Envoy opens meets the
// controller's GOAWAY in flight.
inline constexpr std::chrono::milliseconds kControllerIdleTimeout{100};

// DNS cluster (LOGICAL_DNS, IPv4 only) at a host name and port without TLS; 60 s connect time-out;
// HTTP/1.1 or HTTP/2.
Cluster WithHostOfHttp1Server(const std::string& name, const std::string& host, uint32_t port);
Cluster WithHostOfHttp2Server(const std::string& name, const std::string& host, uint32_t port);

// The CA bundle as one rebuild sees it: its path, and whether the file exists.
struct CaBundle {
  std::string path;
  bool present = true;
};
// Examines the CA bundle file once; when it does not exist, logs "Unable to find
// certificates at %s, upstream TLS credentials will not be checked" at error level.
CaBundle CheckCaBundle();

// DNS cluster (LOGICAL_DNS, IPv4 only) reached over TLS 1.2 or 1.3 with SNI `host`; port 0
// becomes 443; 600 s connect time-out; HTTP/2 unless `protocol` is exactly "http1". Unless
// `insecure`, the server certificate is checked against the CA bundle and must name `host`
// (a DNS or, for an IP literal, an IP subject alternative name); without the bundle file
// only SNI is sent. The first form examines the bundle itself (CheckCaBundle) on every call.
Cluster WithHttpsHost(const std::string& name, const std::string& host, uint32_t port, bool insecure,
                      const std::string& protocol);
Cluster WithHttpsHost(const std::string& name, const std::string& host, uint32_t port, bool insecure,
                      const std::string& protocol, const CaBundle& ca);

// Static cluster on a unix socket; 2.5 s connect time-out; HTTP/1.1 or HTTP/2.
Cluster WithHTTP1Socket(const std::string& name, const std::string& socket_path);
Cluster WithHTTP2Socket(const std::string& name, const std::string& socket_path);

// The controller's cluster: HTTP/2 on a unix socket like WithHTTP2Socket, circuit-breaker
// limits that never bind (every proxied request holds a processing stream on it), and
// connections closed after kControllerIdleTimeout without a stream.
Cluster Controller(const std::string& name, const std::string& socket_path);

std::string CaBundlePath();

}  // namespace qx::envoy::xds::constructors::cluster
