/*
 * Once a rejection is ruled out, versions are compared as text, so for version 7 only "7" waits,
 * while "07" or an empty string is answered at once.
 */
#include "internal/envoy/xds/stream_policy.h"

#include <string>

namespace qx::envoy::xds {

Answer Decide(std::string_view version_info, bool has_error_detail, uint64_t current_version) {
  if (has_error_detail) return Answer::kWaitForNewer;
  if (version_info == std::to_string(current_version)) return Answer::kWaitForNewer;
  return Answer::kNow;
}

}  // namespace qx::envoy::xds
