#pragma once
// The discovery config source that points Envoy at a gRPC cluster.
#include <string>

#include "envoy/config/core/v3/config_source.pb.h"

namespace qx::envoy::xds::constructors::configsource {

// V3 over gRPC to `cluster`, node on the first message only, 1 s initial fetch time-out.
::envoy::config::core::v3::ConfigSource WithCluster(const std::string& cluster);

}  // namespace qx::envoy::xds::constructors::configsource
