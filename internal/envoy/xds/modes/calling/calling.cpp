#include "internal/envoy/xds/modes/calling/calling.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "envoy/extensions/filters/http/jwt_authn/v3/config.pb.h"
#include "internal/base/base.h"
#include "internal/envoy/xds/constructors/address.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/header.h"
#include "internal/envoy/xds/constructors/names.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/modes/standard.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::envoy::xds::modes::calling {
namespace {

using config::CallingApi;
using ::envoy::config::cluster::v3::Cluster;
using ::envoy::config::route::v3::VirtualHost;
namespace cons = qx::envoy::xds::constructors;

constexpr uint32_t kHttpsPort = 443;
constexpr uint32_t kHttpPort = 80;
constexpr uint32_t kMaxPort = 65535;
constexpr int kRetries = 5;
constexpr std::chrono::milliseconds kRetryBaseInterval{100};
constexpr std::chrono::seconds kJwksTimeout{10};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An address as the builders need it. `host` is the authority's host and port as written
// (names and Host rewrites use it); `hostname` and `port` are what Envoy connects to.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string hostname;
  std::optional<uint32_t> port;
};

// Absent when the text is not an absolute URL or names no host: a cluster without a host
// would make Envoy reject the whole set.
std::optional<ParsedUrl> ParseUrl(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u || u->encoded_host().empty()) return std::nullopt;
  ParsedUrl out;
  out.scheme = Lower(u->scheme());
  out.host = std::string(u->encoded_host_and_port());
  out.hostname = std::string(u->encoded_host());
  if (u->has_port()) {
    if (u->port().empty() || u->port_number() == 0) return std::nullopt;
    out.port = u->port_number();
  }
  return out;
}

std::optional<ParsedUrl> parsepdsurl(std::string_view text) { return ParseUrl(text); }
std::optional<ParsedUrl> parseJwks(std::string_view text) { return ParseUrl(text); }

std::string PdsClusterName(const ParsedUrl& pds) { return "calling:@" + Lower(pds.host); }

std::string jwksClusterName(const ParsedUrl& jwks) {
  std::string host = jwks.host;
  std::replace(host.begin(), host.end(), '.', '-');
  return "auth:jwks:" + host;
}

// The JWKS cluster name of an API with a usable RequireJwt block.
std::optional<std::string> JwksClusterNameForApi(const CallingApi& api) {
  if (!api.RequireJwt || !api.RequireJwt->JwksUrl) return std::nullopt;
  auto parsed = parseJwks(*api.RequireJwt->JwksUrl);
  if (!parsed) return std::nullopt;
  return jwksClusterName(*parsed);
}

// The PDS addresses of all sessions that carry an ATProto credential, each text once.
platform::Result<std::set<std::string>> PdsAddresses(Reader& rx) {
  const auto& sessions = rx.ListOAuthSessions();
  if (!sessions) return std::unexpected(sessions.error());
  std::set<std::string> out;
  for (const auto& s : *sessions) {
    if (s.ATProtoCredential) out.insert(s.ATProtoCredential->Pds);
  }
  return out;
}

// One entry per distinct cluster name, in order of the address text: two texts that share
// a lower-cased host would otherwise make two clusters of one name.
struct Pds {
  std::string name;
  ParsedUrl url;
};
std::vector<Pds> DistinctPds(const std::set<std::string>& addresses) {
  std::vector<Pds> out;
  std::set<std::string> names;
  for (const auto& text : addresses) {
    auto parsed = parsepdsurl(text);
    if (!parsed) continue;
    std::string name = PdsClusterName(*parsed);
    if (!names.insert(name).second) continue;
    out.push_back({std::move(name), std::move(*parsed)});
  }
  return out;
}

Cluster localClusterForCallingApi(const CallingApi& api) {
  Cluster c = cons::cluster::WithHTTP2Socket(".calling:" + api.Id, base::CallingSocketName(api.Id));
  // The retrier's resends go through this cluster. Envoy allows 3 retries in flight per
  // cluster unless told otherwise, so most of many concurrent 409s would not be resent.
  c.mutable_circuit_breakers()->add_thresholds()->mutable_max_retries()->set_value(cons::cluster::kUnlimited);
  return c;
}

platform::Result<Cluster> remoteClusterForCallingApi(const CallingApi& api, const cons::cluster::CaBundle& ca) {
  const std::string name = "calling:" + api.Id;
  std::vector<std::string_view> parts;
  std::string_view rest = api.Target;
  for (;;) {
    auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() == 2) {
    uint32_t port = 0;
    auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), port);
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || parts[1].empty()) {
      return platform::Fail(platform::Sprintf("parsing %q: invalid syntax", parts[1]),
                            platform::ErrorKind::kInvalidArgument);
    }
    // Envoy refuses the whole cluster update for a port it cannot use.
    if (port == 0 || port > kMaxPort) {
      return platform::Fail(platform::Sprintf("calling API %s: port %d is out of range", api.Id, port),
                            platform::ErrorKind::kInvalidArgument);
    }
    const std::string host = parts[0] == "localhost" ? "127.0.0.1" : std::string(parts[0]);
    const bool http2 = api.Protocol.value_or("") == "http2";
    // Without TLS, whatever Insecure says: a static cluster at a numeric address, a DNS
    // cluster at a host name (Envoy refuses a static cluster at a name).
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) != 1) {
      return http2 ? cons::cluster::WithHostOfHttp2Server(name, host, port)
                   : cons::cluster::WithHostOfHttp1Server(name, host, port);
    }
    return http2 ? cons::cluster::WithAddressOfHttp2Server(name, host, port)
                 : cons::cluster::WithAddressOfHttp1Server(name, host, port);
  }
  if (parts.size() == 1) {
    return cons::cluster::WithHttpsHost(name, api.Target, kHttpsPort, api.Insecure.value_or(false),
                                        api.Protocol.value_or(""), ca);
  }
  return platform::Fail(platform::Sprintf("unparseable target %s", api.Target), platform::ErrorKind::kInvalidArgument);
}

Cluster remoteClusterForPds(const Pds& pds, const cons::cluster::CaBundle& ca) {
  return cons::cluster::WithHttpsHost(pds.name, pds.url.hostname, pds.url.port.value_or(kHttpsPort), false, "http1",
                                      ca);
}

Cluster remoteClusterForJwksUrl(const std::string& name, const ParsedUrl& jwks, const cons::cluster::CaBundle& ca) {
  // A JWKS address that is not https still gets TLS (on port 80 unless it names one):
  // keys fetched in the clear could be forged, so such an address fails closed.
  const uint32_t port = jwks.port.value_or(jwks.scheme == "https" ? kHttpsPort : kHttpPort);
  return cons::cluster::WithHttpsHost(name, jwks.hostname, port, false, "http1", ca);
}

// ---- listeners ----

VirtualHost CatchAllHost(const std::string& id) {
  VirtualHost vh;
  vh.set_name(id);
  vh.add_domains("*");
  return vh;
}

RouteConfiguration routeConfigurationForApiRetrier(const CallingApi& api) {
  RouteConfiguration rc;
  rc.set_name(api.Id);
  VirtualHost vh = CatchAllHost(api.Id);
  // The retry policy sits on the virtual host, not on its route.
  auto* retry = vh.mutable_retry_policy();
  retry->set_retry_on("retriable-4xx");
  retry->mutable_num_retries()->set_value(kRetries);
  retry->mutable_retry_back_off()->mutable_base_interval()->set_nanos(
      static_cast<int32_t>(std::chrono::nanoseconds(kRetryBaseInterval).count()));
  auto* route = vh.add_routes();
  route->set_name(api.Id + "-retry");
  route->mutable_match()->set_prefix("/");
  route->mutable_route()->set_cluster(".calling:" + api.Id);
  route->mutable_route()->mutable_timeout();  // 0 s: no route time-out
  *rc.add_virtual_hosts() = std::move(vh);
  return rc;
}

// What every listener of one rebuild shares: the fixed filters and the access-log entries.
struct Shared {
  const CommonFilters& filters;
  AccessLog calling_log;
  AccessLog retrier_log;
};

platform::Result<Shared> MakeShared() {
  const auto& filters = Common();
  if (!filters) return std::unexpected(filters.error());
  auto calling_log = MakeAccessLog("calling", "calling");
  if (!calling_log) return std::unexpected(calling_log.error());
  auto retrier_log = MakeAccessLog("calling", "retrier");
  if (!retrier_log) return std::unexpected(retrier_log.error());
  return Shared{*filters, std::move(*calling_log), std::move(*retrier_log)};
}

HttpConnectionManager httpConnectionManagerForApiRetrier(const CallingApi& api, const Shared& shared) {
  auto hcm = ConnectionManager({shared.filters.router}, routeConfigurationForApiRetrier(api), shared.retrier_log);
  // The application's address stays off the request that goes on to the remote API.
  hcm.set_skip_xff_append(true);
  return hcm;
}

platform::Result<Listener> listenerForApiRetrier(const CallingApi& api, const Shared& shared) {
  // Envoy refuses the whole listener update for a port it cannot use: this API's
  // listeners are left out instead.
  if (api.Port && *api.Port > kMaxPort) {
    return platform::Fail(platform::Sprintf("calling API %s: port %d is out of range", api.Id, *api.Port),
                          platform::ErrorKind::kInvalidArgument);
  }
  const auto hcm = httpConnectionManagerForApiRetrier(api, shared);
  // Loopback only: this listener adds the operator's credentials to whatever reaches it.
  auto address = api.Port && *api.Port != 0 ? cons::address::LoopbackSocketAddress(*api.Port)
                                            : cons::address::Pipe(base::RetrierSocketName(api.Id));
  return StandardListener("retrier:" + api.Id, std::move(address), hcm);
}

// The PDS list is read at most once per rebuild, and only for "@" targets.
struct SessionCache {
  Reader& rx;
  std::optional<platform::Result<std::vector<Pds>>> pds;

  const platform::Result<std::vector<Pds>>& Get() {
    if (!pds) {
      auto addresses = PdsAddresses(rx);
      if (addresses) {
        pds = DistinctPds(*addresses);
      } else {
        pds = platform::Result<std::vector<Pds>>(std::unexpected(addresses.error()));
      }
    }
    return *pds;
  }
};

RouteConfiguration makeRouteConfigurationForApi(const CallingApi& api, SessionCache& sessions) {
  RouteConfiguration rc;
  rc.set_name(api.Id);
  VirtualHost vh = CatchAllHost(api.Id);
  if (api.Target != "@") {
    auto* route = vh.add_routes();
    route->set_name(api.Id);
    route->mutable_match()->set_prefix("/");
    auto* action = route->mutable_route();
    action->set_cluster("calling:" + api.Id);
    action->set_host_rewrite_literal(api.Target);
    action->mutable_timeout();  // 0 s: no route time-out
  } else if (const auto& pds = sessions.Get(); pds) {
    // The processor names the session's PDS in "proxy-upstream" and clears the route cache.
    for (const auto& p : *pds) {
      auto* route = vh.add_routes();
      route->set_name(p.name);
      route->mutable_match()->set_prefix("/");
      auto* header = route->mutable_match()->add_headers();
      header->set_name("proxy-upstream");
      header->mutable_string_match()->set_exact(p.name);
      route->mutable_route()->set_cluster(p.name);
      route->mutable_route()->set_host_rewrite_literal(p.url.host);
    }
    // Without "proxy-upstream" the answer is 409, which the retrier resends.
    auto* none = vh.add_routes();
    none->set_name("no match");
    none->mutable_match()->set_prefix("/");
    none->mutable_direct_response()->set_status(409);
  }
  *rc.add_virtual_hosts() = std::move(vh);
  return rc;
}

platform::Result<HttpConnectionManager> httpConnectionManagerForApiCalling(const CallingApi& api,
                                                                           SessionCache& sessions,
                                                                           const Shared& shared) {
  std::vector<HttpFilter> filters;
  filters.reserve(5);
  if (auto jwks = JwksClusterNameForApi(api)) {
    ::envoy::extensions::filters::http::jwt_authn::v3::JwtAuthentication jwt;
    auto& provider = (*jwt.mutable_providers())[*jwks];
    auto* uri = provider.mutable_remote_jwks()->mutable_http_uri();
    uri->set_uri(*api.RequireJwt->JwksUrl);
    uri->set_cluster(*jwks);
    uri->mutable_timeout()->set_seconds(kJwksTimeout.count());
    auto* rule = jwt.add_rules();
    rule->mutable_match()->set_prefix("/");
    rule->mutable_requires_()->set_provider_name(*jwks);
    auto f = Filter(cons::kJwtAuthnFilter, jwt);
    if (!f) return std::unexpected(f.error());
    filters.push_back(std::move(*f));
  }
  filters.push_back(shared.filters.remove_mode_headers);
  auto add =
      Filter(cons::kHeaderMutationFilter, cons::header::AddHeaders({{"proxy-mode", "calling"}, {"proxy-api", api.Id}}));
  if (!add) return std::unexpected(add.error());
  filters.push_back(std::move(*add));
  filters.push_back(shared.filters.ext_proc);
  filters.push_back(shared.filters.router);
  return ConnectionManager(std::move(filters), makeRouteConfigurationForApi(api, sessions), shared.calling_log);
}

platform::Result<Listener> listenerForApiCalling(const CallingApi& api, SessionCache& sessions, const Shared& shared) {
  auto hcm = httpConnectionManagerForApiCalling(api, sessions, shared);
  if (!hcm) return std::unexpected(hcm.error());
  return StandardListener("calling:" + api.Id, cons::address::Pipe(base::CallingSocketName(api.Id)), *hcm);
}

}  // namespace

void Clusters(const platform::Context&, Reader& rx, const std::function<void(Cluster&&)>& emit) {
  const auto& apis = rx.ListCallingApis();
  if (!apis) return;
  const auto ca = cons::cluster::CheckCaBundle();
  for (const auto& api : *apis) {
    emit(localClusterForCallingApi(api));
    if (api.Target == "@") continue;
    // A target that cannot be built is left out; Envoy answers its requests itself.
    if (auto remote = remoteClusterForCallingApi(api, ca)) emit(std::move(*remote));
  }
  if (auto addresses = PdsAddresses(rx)) {
    for (const auto& pds : DistinctPds(*addresses)) emit(remoteClusterForPds(pds, ca));
  }
  std::set<std::string_view> jwks_urls;
  for (const auto& api : *apis) {
    if (api.RequireJwt && api.RequireJwt->JwksUrl) jwks_urls.insert(*api.RequireJwt->JwksUrl);
  }
  std::set<std::string> names;
  for (const auto& text : jwks_urls) {
    auto parsed = parseJwks(text);
    if (!parsed) continue;
    std::string name = jwksClusterName(*parsed);
    if (!names.insert(name).second) continue;  // one cluster per host
    emit(remoteClusterForJwksUrl(name, *parsed, ca));
  }
}

void Listeners(Reader& rx, const std::function<void(Listener&&)>& emit) {
  const auto& apis = rx.ListCallingApis();
  if (!apis || apis->empty()) return;
  auto shared = MakeShared();
  if (!shared) {
    platform::log::Errorf("%s", shared.error());
    return;
  }
  SessionCache sessions{rx, std::nullopt};
  for (const auto& api : *apis) {
    if (auto l = listenerForApiRetrier(api, *shared)) {
      emit(std::move(*l));
    } else {
      platform::log::Errorf("%s", l.error());
    }
    if (auto l = listenerForApiCalling(api, sessions, *shared)) emit(std::move(*l));
  }
}

}  // namespace qx::envoy::xds::modes::calling
