#pragma once
// Test-only resets and overrides, for tests and benchmarks: code that ships never includes
// this header. Each is defined beside the state it touches.
#include <string>

namespace qx::envoy::xds::constructors::cluster {

// The CA bundle path WithHttpsHost looks for (kDefaultCaBundle unless changed).
void SetCaBundlePathForTest(std::string path);

}  // namespace qx::envoy::xds::constructors::cluster
