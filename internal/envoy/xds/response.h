#pragma once
// The encoded DiscoveryResponse of one set, written in one pass: each resource is
// serialized straight into its Any inside the response, without an intermediate list of
// Any values. The bytes are what WrapArray plus serializing a DiscoveryResponse with
// `version_info`, `resources`, `type_url` and `control_plane` {identifier "qx"} give.
// Pure; any thread.
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace qx::envoy::xds {

// Every resource is of the type that `type_url` names. Fails (kInvalidArgument) when the
// response would pass the 2 GiB a protobuf message can hold.
platform::Result<std::string> EncodeResponse(std::string_view version_info, std::string_view type_url,
                                             std::span<const google::protobuf::MessageLite* const> resources);

}  // namespace qx::envoy::xds
