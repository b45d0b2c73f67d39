#pragma once
// The encoded DiscoveryResponse of one set, written in one pass: each resource is
// serialized straight into its Any inside the response, without an intermediate list of
// Any values. The bytes are what WrapArray plus serializing a DiscoveryResponse with
// `version_info`, `resources`, `type_url` and `control_plane` {identifier "qx"} give.
// The resources are encoded once (a ResourceEncoder fed as they are built) and then put
// into the response of every version and stream that sends them. Pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace qx::envoy::xds {

// The `resources` entries of a response, encoded.
struct EncodedResources {
  std::string type_url;
  std::string bytes;
  size_t count = 0;
};

// Writes the `resources` entries one resource at a time, each as soon as it is handed
// over: a resource is encoded while its objects are still in the cache, and it can be
// destroyed right after. Every resource is of the type that `type_url` names.
class ResourceEncoder {
 public:
  // The bytes are written into `buffer` (its contents are overwritten; it grows when its
  // capacity does not suffice).
  explicit ResourceEncoder(std::string_view type_url, std::string buffer = {});

  // Fails (kInvalidArgument) when the response would pass the 2 GiB a protobuf message can
  // hold; the encoder then takes nothing more and Finish reports the same error.
  platform::Status Add(const google::protobuf::MessageLite& resource);
  platform::Result<EncodedResources> Finish() &&;

 private:
  void Grow(size_t need);

  EncodedResources out_;
  size_t used_ = 0;
  size_t any_type_url_ = 0;
  platform::Status failed_;
};

// The response of `version_info` around encoded resources.
platform::Result<std::string> EncodeResponse(std::string_view version_info, const EncodedResources& resources);

}  // namespace qx::envoy::xds
