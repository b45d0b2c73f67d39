/*
 * Turns every listed serving API into a cluster and, in a second pass over the same listing, into
 * a listener. The passes share no data; a listener's route finds its cluster only because both
 * spell the name through Name. The cluster pass picks an endpoint from the backend string and
 * falls back to the echo server, so a listed API still gets a cluster when its backend fails. The
 * listener pass first builds one Shared, then for each API the filter chain, the connection
 * manager and the address, and skips an API whose listener cannot be built.
 */
#include "internal/envoy/xds/modes/serving/serving.h"

#include <optional>
#include <string>
#include <utility>

#include "envoy/extensions/filters/http/basic_auth/v3/basic_auth.pb.h"
#include "envoy/extensions/filters/http/grpc_json_transcoder/v3/transcoder.pb.h"
#include "internal/base/base.h"
#include "internal/config/names/names.h"
#include "internal/encoders/protodescriptor/descriptor_set.h"
#include "internal/envoy/xds/constructors/address.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/header.h"
#include "internal/envoy/xds/constructors/names.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/modes/standard.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::envoy::xds::modes::serving {
namespace {

using config::ServingApi;
using ::envoy::config::cluster::v3::Cluster;
using ::envoy::config::route::v3::Route;
using Transcoder = ::envoy::extensions::filters::http::grpc_json_transcoder::v3::GrpcJsonTranscoder;
namespace cons = qx::envoy::xds::constructors;

// Highest TCP port. Both checks use "greater than", so 65535 itself is accepted, for a resolved
// backend as well as for an API's own port.
constexpr int kMaxPort = 65535;

// The cluster, listener, route configuration and virtual host of an API all carry this string; id
// "app" gives "serving:app". A change here must reach all of them, or routes point at a cluster
// that does not exist.
std::string Name(const ServingApi& api) { return "serving:" + api.Id; }

// Keeps the API's own cluster name on the shared echo socket, so its route stays valid whether
// echo was configured or is the fallback.
Cluster EchoCluster(const ServingApi& api) {
  return cons::cluster::WithHTTP2Socket(Name(api), base::WebEchoSocketName());
}

// The literal forms are tested first, so "@" names and the three built-in backends never reach the
// resolver, which may block. Any other "internal:" name is resolved like an ordinary backend.
Cluster ClusterForApiServing(const platform::Context& ctx, Reader& rx, const ServingApi& api) {
  const std::string& backend = api.Backend;
  if (backend.starts_with("@")) return cons::cluster::WithHTTP2Socket(Name(api), backend);
  if (backend == "internal:echo" || backend == "internal:httpbin") return EchoCluster(api);
  if (backend == "internal:trace") return cons::cluster::WithHTTP2Socket(Name(api), base::WebTraceSocketName());
  auto resolved = rx.ResolveBackend(ctx, backend);
  // A port Envoy cannot connect to would get the whole cluster set rejected.
  if (resolved && resolved->socket_path.empty() && (resolved->port <= 0 || resolved->port > kMaxPort)) {
    // Overwriting the result with an error sends a bad port, such as 0 or 70000, down the same
    // fallback as a failed lookup. Results with a socket path skip the check because their port is
    // not used.
    resolved = std::unexpected(config::names::ResolutionError(platform::Sprintf("failed to resolve name %s", backend)));
  }
  if (!resolved) {
    // The API keeps answering, from the echo server, until the next rebuild; the terminal
    // UI shows why.
    Cluster echo = EchoCluster(api);
    rx.SendToProgram(resolved.error());
    return echo;
  }
  // A socket path wins over host and port, and is spoken to in HTTP/2 whatever api.Protocol says.
  if (!resolved->socket_path.empty()) return cons::cluster::WithHTTP2Socket(Name(api), resolved->socket_path);
  // The range check above leaves only 1 to 65535 here, so the cast keeps the value.
  const auto port = static_cast<uint32_t>(resolved->port);
  // Only the exact text "http2" selects HTTP/2; an unset protocol or any other spelling gives
  // HTTP/1.
  if (api.Protocol.value_or("") == "http2")
    return cons::cluster::WithAddressOfHttp2Server(Name(api), resolved->host, port);
  return cons::cluster::WithAddressOfHttp1Server(Name(api), resolved->host, port);
}

// ---- listeners ----

// What every listener of one rebuild shares: the fixed filters, the access-log entry, and
// the stored descriptors as one encoded set, read and encoded at most once.
struct Shared {
  // A reference, not a copy: the object it names has to outlive this struct.
  const CommonFilters& filters;
  AccessLog log;
  std::optional<std::optional<std::string>> descriptor_set;  // outer: not yet read; inner: none usable
};

// An error from either step costs the whole pass its listeners, since Listeners stops on it. The
// descriptor set starts out as not yet read, so a rebuild without any `grpc_json` block never
// lists the descriptors.
platform::Result<Shared> MakeShared() {
  const auto& filters = Common();
  if (!filters) return std::unexpected(filters.error());
  auto log = MakeAccessLog("serving", "serving");
  if (!log) return std::unexpected(log.error());
  return Shared{*filters, std::move(*log), std::nullopt};
}

// The encoded descriptor set, or none when the stored descriptors cannot be read or do not
// form a set.
platform::Result<const std::optional<std::string>*> DescriptorSet(Reader& rx, Shared& shared) {
  // Tests the outer optional only. A failed read is stored as "none usable", so later APIs do not
  // repeat it; a failed encoding returns before the store and is tried again by the next API that
  // needs it.
  if (!shared.descriptor_set) {
    std::optional<std::string> bytes;
    const auto& rows = rx.ListDescriptors();
    if (rows) {
      if (auto set = encoders::protodescriptor::GetDescriptorSet(*rows)) {
        // The string must exist before it is written through the pointer. It may stay empty and
        // still count as usable: no stored rows give a transcoder with empty descriptor bytes.
        bytes.emplace();
        if (!set->SerializeToString(&*bytes)) return platform::Fail("cannot encode the descriptor set");
      }
    }
    shared.descriptor_set = std::move(bytes);
  }
  // Points into `shared`, so the caller must not keep it beyond that object.
  return &*shared.descriptor_set;
}

// None without a `grpc_json` block, or when the stored descriptors cannot be read.
platform::Result<std::optional<Transcoder>> grpcJsonTranscoder(Reader& rx, const ServingApi& api, Shared& shared) {
  if (!api.GrpcJsonTranscoder) return std::nullopt;
  auto set = DescriptorSet(rx, shared);
  if (!set) return std::unexpected(set.error());
  // Three layers: *set is the pointer, **set the optional, ***set the bytes.
  if (!**set) return std::nullopt;
  Transcoder t;
  t.set_proto_descriptor_bin(***set);
  for (const auto& s : api.GrpcJsonTranscoder->Services.value_or(std::vector<std::string>{})) t.add_services(s);
  t.set_auto_mapping(true);
  t.set_convert_grpc_status(true);
  t.set_query_param_unescape_plus(true);
  // Envoy does not transcode a request with a query parameter it cannot match to a message field;
  // these two are exempt from that.
  t.add_ignored_query_parameters("api_key");
  t.add_ignored_query_parameters("key");
  return t;
}

Route makeRoute(const ServingApi& api) {
  Route route;
  route.mutable_match()->set_prefix("/");
  route.mutable_route()->set_cluster(Name(api));
  return route;
}

RouteConfiguration RoutesForApi(const ServingApi& api) {
  RouteConfiguration rc;
  rc.set_name(Name(api));
  auto* vh = rc.add_virtual_hosts();
  vh->set_name(Name(api));
  vh->add_domains("*");
  *vh->add_routes() = makeRoute(api);
  return rc;
}

// Filters run on a request in the order they are added. Removing the mode headers must precede
// setting them, or the values set here would be lost. Transcoding and basic authentication come
// before the processor, and the router comes last because Envoy wants a terminal filter there.
platform::Result<HttpConnectionManager> httpConnectionManager(Reader& rx, const ServingApi& api, Shared& shared) {
  std::vector<HttpFilter> filters;
  // Six is the longest chain: two header mutations, transcoder, basic authentication, processor
  // and router.
  filters.reserve(6);
  auto add = [&filters](std::string_view name, const google::protobuf::Message& config) -> platform::Status {
    auto f = Filter(name, config);
    if (!f) return std::unexpected(f.error());
    filters.push_back(std::move(*f));
    return {};
  };
  // Only the mode headers are replaced; user-did, user-handle, user-name and the session
  // header reach the processor as the caller sent them, and the processor believes them
  // only from a local hop.
  filters.push_back(shared.filters.remove_mode_headers);
  if (auto ok = add(cons::kHeaderMutationFilter,
                    cons::header::AddHeaders({{"proxy-mode", "serving"}, {"proxy-api", api.Id}}));
      !ok) {
    return std::unexpected(ok.error());
  }
  auto transcoder = grpcJsonTranscoder(rx, api, shared);
  if (!transcoder) return std::unexpected(transcoder.error());
  if (*transcoder) {
    if (auto ok = add(cons::kGrpcJsonTranscoderFilter, **transcoder); !ok) {
      platform::log::Errorf("%+v", ok.error());
      return std::unexpected(ok.error());
    }
  }
  if (api.RequireBasic && !api.RequireBasic->Users.value_or("").empty()) {
    ::envoy::extensions::filters::http::basic_auth::v3::BasicAuth basic;
    basic.mutable_users()->set_inline_string(*api.RequireBasic->Users);
    // Envoy puts the verified user name in this header, which the processor later in the chain can
    // then read.
    basic.set_forward_username_header("User-Name");
    if (auto ok = add(cons::kBasicAuthFilter, basic); !ok) return std::unexpected(ok.error());
  }
  filters.push_back(shared.filters.ext_proc);
  filters.push_back(shared.filters.router);
  auto hcm = ConnectionManager(std::move(filters), RoutesForApi(api), shared.log);
  DropHeadersWithUnderscores(hcm);
  return hcm;
}

platform::Result<Listener> listenerForApiServing(Reader& rx, const ServingApi& api, Shared& shared) {
  // Envoy rejects every listener of an update that holds one it cannot bind.
  if (api.Port && *api.Port > static_cast<uint32_t>(kMaxPort)) {
    return platform::Fail(platform::Sprintf("serving API %s: port %d is out of range", api.Id, *api.Port),
                          platform::ErrorKind::kInvalidArgument);
  }
  auto hcm = httpConnectionManager(rx, api, shared);
  if (!hcm) return std::unexpected(hcm.error());
  // An unset port and port 0 both select the serving socket.
  auto address = api.Port && *api.Port != 0 ? cons::address::SocketAddress(*api.Port)
                                            : cons::address::Pipe(base::ServingSocketName(api.Id));
  return StandardListener(Name(api), std::move(address), *hcm);
}

}  // namespace

void Clusters(const platform::Context& ctx, Reader& rx, const std::function<void(Cluster&&)>& emit) {
  const auto& apis = rx.ListServingApis();
  if (!apis) return;
  for (const auto& api : *apis) emit(ClusterForApiServing(ctx, rx, api));
}

void Listeners(Reader& rx, const std::function<void(Listener&&)>& emit) {
  const auto& apis = rx.ListServingApis();
  // An empty listing returns before the shared parts are built.
  if (!apis || apis->empty()) return;
  auto shared = MakeShared();
  if (!shared) {
    platform::log::Errorf("ERROR %s", shared.error());
    return;
  }
  // All APIs use the same Shared, so the first one with a `grpc_json` block pays for reading the
  // descriptors and the rest reuse the bytes.
  for (const auto& api : *apis) {
    auto l = listenerForApiServing(rx, api, *shared);
    if (!l) {
      platform::log::Errorf("ERROR %s", l.error());
      continue;
    }
    emit(std::move(*l));
  }
}

}  // namespace qx::envoy::xds::modes::serving
