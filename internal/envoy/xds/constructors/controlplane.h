#pragma once
// The control-plane identity carried in every discovery response.
#include "envoy/config/core/v3/base.pb.h"

namespace qx::envoy::xds::constructors::controlplane {

// Identifier "qx".
::envoy::config::core::v3::ControlPlane Default();

}  // namespace qx::envoy::xds::constructors::controlplane
