#pragma once
// Envoy's fixed start-up configuration: node "qx", the admin interface on a unix socket,
// one static cluster to the controller, and cluster and listener discovery from it.
// Everything else reaches Envoy through discovery.
#include <string>

#include "envoy/config/bootstrap/v3/bootstrap.pb.h"
#include "platform/base/error.h"

namespace qx::envoy::proxy {

// The bootstrap with the admin interface on `admin_socket` and the controller cluster on
// `control_socket`. Cannot fail.
::envoy::config::bootstrap::v3::Bootstrap Bootstrap(const std::string& admin_socket, const std::string& control_socket);

// The bootstrap of this instance (the "envoy" and "control" sockets of the run directory)
// in the protobuf JSON mapping without indentation. Requires base::Setup.
platform::Result<std::string> BootstrapJson();

}  // namespace qx::envoy::proxy
