/*
 * Fills the message by appending one entry per pair, so repeated names stay separate entries.
 */
#include "internal/envoy/ext_proc/testing/messages.h"

namespace qx::envoy::ext_proc::testing {

::envoy::service::ext_proc::v3::ProcessingRequest HeadersMessage(
    const std::vector<std::pair<std::string, std::string>>& pairs, bool response) {
  ::envoy::service::ext_proc::v3::ProcessingRequest m;
  // Taking the mutable field also selects the message's kind, so an empty `pairs` still gives a
  // headers message of the chosen direction.
  auto* h = response ? m.mutable_response_headers()->mutable_headers() : m.mutable_request_headers()->mutable_headers();
  for (const auto& [k, v] : pairs) {
    auto* e = h->add_headers();
    e->set_key(k);
    e->set_raw_value(v);
  }
  return m;
}

}  // namespace qx::envoy::ext_proc::testing
