#pragma once
// Callout messages as Envoy sends them, for tests and benchmarks.
#include <string>
#include <utility>
#include <vector>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"

namespace qx::envoy::ext_proc::testing {

// A request_headers message (response_headers with `response`) holding `pairs` in order,
// each value as a raw value.
::envoy::service::ext_proc::v3::ProcessingRequest HeadersMessage(
    const std::vector<std::pair<std::string, std::string>>& pairs, bool response = false);

}  // namespace qx::envoy::ext_proc::testing
