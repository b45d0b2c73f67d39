#pragma once
// The names Envoy selects filters, sockets and clusters by. Envoy takes them literally.
#include <string_view>

namespace qx::envoy::xds::constructors {

// HTTP filters. Three lack the usual "envoy." prefix; Envoy picks the filter by the type
// of its typed_config, so the names only label them.
inline constexpr std::string_view kJwtAuthnFilter = "envoy.filters.http.jwt_authn";
inline constexpr std::string_view kRbacFilter = "extensions.filters.http.rbac";
inline constexpr std::string_view kHeaderMutationFilter = "extensions.filters.http.header_mutation";
inline constexpr std::string_view kGrpcJsonTranscoderFilter = "envoy.filters.http.grpc_json_transcoder";
inline constexpr std::string_view kBasicAuthFilter = "basicauth";
inline constexpr std::string_view kExtProcFilter = "envoy.filters.http.ext_proc";
inline constexpr std::string_view kRouterFilter = "envoy.filters.http.router";

inline constexpr std::string_view kHttpConnectionManagerFilter = "envoy.filters.network.http_connection_manager";
inline constexpr std::string_view kTlsTransportSocket = "envoy.transport_sockets.tls";
inline constexpr std::string_view kHttpProtocolOptionsKey = "envoy.extensions.upstreams.http.v3.HttpProtocolOptions";

// The controller cluster: xDS, external processing and the other callouts.
inline constexpr std::string_view kControllerCluster = ".builtin:controller";

}  // namespace qx::envoy::xds::constructors
