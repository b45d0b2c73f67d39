/*
 * Builds the constant identity message afresh on each call, so every caller owns its copy.
 */
#include "internal/envoy/xds/constructors/controlplane.h"

namespace qx::envoy::xds::constructors::controlplane {

::envoy::config::core::v3::ControlPlane Default() {
  ::envoy::config::core::v3::ControlPlane c;
  c.set_identifier("qx");
  return c;
}

}  // namespace qx::envoy::xds::constructors::controlplane
