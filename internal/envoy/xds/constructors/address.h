#pragma once
// Listener and endpoint addresses. Pure functions, safe from any thread.
#include <cstdint>
#include <string>

#include "envoy/config/core/v3/address.pb.h"

namespace qx::envoy::xds::constructors::address {

// A unix socket at `path` (a leading "@" names a Linux abstract socket); no mode is set.
::envoy::config::core::v3::Address Pipe(const std::string& path);

// TCP on every interface ("0.0.0.0") at `port`.
::envoy::config::core::v3::Address SocketAddress(uint32_t port);

// TCP on 127.0.0.1 at `port`: for listeners that add the operator's credentials to
// whatever reaches them and so must not be reachable from other hosts.
::envoy::config::core::v3::Address LoopbackSocketAddress(uint32_t port);

}  // namespace qx::envoy::xds::constructors::address
