#pragma once
// The overload manager of the bootstrap.
#include "envoy/config/overload/v3/overload.pb.h"

namespace qx::envoy::xds::constructors::overload {

// One monitor, "envoy.resource_monitors.global_downstream_max_connections", limiting
// active downstream connections to 1000; no overload actions.
::envoy::config::overload::v3::OverloadManager Manager();

}  // namespace qx::envoy::xds::constructors::overload
