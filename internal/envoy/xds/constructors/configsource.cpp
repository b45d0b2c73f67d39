/*
 * Builds the config source that has Envoy fetch its resources over a gRPC stream to a named
 * cluster.
 */
#include "internal/envoy/xds/constructors/configsource.h"

namespace qx::envoy::xds::constructors::configsource {

::envoy::config::core::v3::ConfigSource WithCluster(const std::string& cluster) {
  namespace core = ::envoy::config::core::v3;
  core::ConfigSource s;
  s.set_resource_api_version(core::V3);
  // Envoy waits at most this long for the first answer before it carries on initialising without
  // the resource.
  s.mutable_initial_fetch_timeout()->set_seconds(1);
  auto* api = s.mutable_api_config_source();
  api->set_api_type(core::ApiConfigSource::GRPC);
  api->set_transport_api_version(core::V3);
  api->add_grpc_services()->mutable_envoy_grpc()->set_cluster_name(cluster);
  api->set_set_node_on_first_message_only(true);
  return s;
}

}  // namespace qx::envoy::xds::constructors::configsource
