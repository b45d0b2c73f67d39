/*
 * Turns a list of names or key/value pairs into request mutations; an empty list gives a
 * configuration that changes nothing.
 */
#include "internal/envoy/xds/constructors/header.h"

namespace qx::envoy::xds::constructors::header {

using ::envoy::extensions::filters::http::header_mutation::v3::HeaderMutation;

HeaderMutation RemoveHeaders(const std::vector<std::string>& names) {
  HeaderMutation m;
  auto* mutations = m.mutable_mutations();
  for (const auto& name : names) mutations->add_request_mutations()->set_remove(name);
  return m;
}

HeaderMutation AddHeaders(const std::vector<Header>& headers) {
  HeaderMutation m;
  auto* mutations = m.mutable_mutations();
  for (const auto& h : headers) {
    // Envoy's default action appends: a header already present keeps its old value beside the new
    // one, so replacing needs a removal first.
    auto* header = mutations->add_request_mutations()->mutable_append()->mutable_header();
    header->set_key(h.Name);
    header->set_value(h.Value);
  }
  return m;
}

}  // namespace qx::envoy::xds::constructors::header
