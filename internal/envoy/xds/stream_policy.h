#pragma once
// What a discovery stream does with one request from Envoy. Pure; any thread.
#include <cstdint>
#include <string_view>

namespace qx::envoy::xds {

enum class Answer {
  kNow,           // answer at once with the newest set
  kWaitForNewer,  // Envoy holds (or refused) the current set: wait for a newer one
};

// An acknowledgement of the current version, or any rejection (error detail set, whatever
// its version), waits for a newer set; anything else (the first request of a stream, with
// an empty version, or one naming another version) is answered at once.
Answer Decide(std::string_view version_info, bool has_error_detail, uint64_t current_version);

}  // namespace qx::envoy::xds
