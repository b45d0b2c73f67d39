#pragma once
// The list form of a configuration builder, for tests: what the builder hands to its
// `emit`, in order. Test code only.
#include <utility>
#include <vector>

namespace qx::envoy::xds::testing {

// Runs `build` with an emit that keeps every resource of type T it is handed.
template <class T, class Build>
std::vector<T> Collect(Build&& build) {
  std::vector<T> out;
  build([&out](T&& resource) { out.push_back(std::move(resource)); });
  return out;
}

}  // namespace qx::envoy::xds::testing
