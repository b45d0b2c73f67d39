#pragma once
// The external-processing filter placed before the router of every listener.
#include <string>

#include "envoy/extensions/filters/http/ext_proc/v3/ext_proc.pb.h"

namespace qx::envoy::xds::constructors::ext_proc {

// Headers and trailers sent both ways, bodies streamed, the attribute "source.address",
// 60 s time-outs, all routing headers mutable; failure not allowed (Envoy's default).
::envoy::extensions::filters::http::ext_proc::v3::ExternalProcessor Config(const std::string& cluster);

}  // namespace qx::envoy::xds::constructors::ext_proc
