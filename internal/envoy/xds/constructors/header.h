#pragma once
// Header-mutation filter configurations; only request headers are touched.
#include <string>
#include <vector>

#include "envoy/extensions/filters/http/header_mutation/v3/header_mutation.pb.h"

namespace qx::envoy::xds::constructors::header {

// One header to add.
struct Header {
  std::string Name;
  std::string Value;
};

// One `remove` request mutation per name, in order.
::envoy::extensions::filters::http::header_mutation::v3::HeaderMutation RemoveHeaders(
    const std::vector<std::string>& names);

// One `append` request mutation per header, in order; the append action keeps Envoy's
// default.
::envoy::extensions::filters::http::header_mutation::v3::HeaderMutation AddHeaders(const std::vector<Header>& headers);

}  // namespace qx::envoy::xds::constructors::header
