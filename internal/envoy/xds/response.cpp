#include "internal/envoy/xds/response.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include <limits>

#include "internal/envoy/xds/constructors/controlplane.h"

namespace qx::envoy::xds {
namespace {

namespace io = google::protobuf::io;

// Field numbers of DiscoveryResponse and Any.
constexpr uint32_t kVersionInfo = 1, kResources = 2, kTypeUrl = 4, kControlPlane = 6;
constexpr uint32_t kAnyTypeUrl = 1, kAnyValue = 2;
constexpr uint32_t kLengthDelimited = 2;
constexpr size_t kMax = std::numeric_limits<int32_t>::max();

constexpr uint32_t Tag(uint32_t field) { return (field << 3) | kLengthDelimited; }

size_t FieldSize(uint32_t field, size_t len) {
  return io::CodedOutputStream::VarintSize32(Tag(field)) + io::CodedOutputStream::VarintSize64(len) + len;
}

void WriteBytes(io::CodedOutputStream& out, uint32_t field, std::string_view bytes) {
  out.WriteTag(Tag(field));
  out.WriteVarint64(bytes.size());
  out.WriteRaw(bytes.data(), static_cast<int>(bytes.size()));
}

const std::string& ControlPlane() {
  static const std::string* const bytes = new std::string(constructors::controlplane::Default().SerializeAsString());
  return *bytes;
}

}  // namespace

platform::Result<EncodedResources> EncodeResources(std::string_view type_url,
                                                   std::span<const google::protobuf::MessageLite* const> resources) {
  // 1. Sizes (each resource caches its own for step 2).
  size_t total = 0;
  const size_t any_type_url = FieldSize(kAnyTypeUrl, type_url.size());
  for (const auto* r : resources) {
    const size_t n = r->ByteSizeLong();
    if (n > kMax)
      return platform::Fail(r->GetTypeName() + " is too large to encode", platform::ErrorKind::kInvalidArgument);
    total += FieldSize(kResources, any_type_url + FieldSize(kAnyValue, n));
    if (total > kMax)
      return platform::Fail("discovery response is too large to encode", platform::ErrorKind::kInvalidArgument);
  }

  // 2. Bytes.
  EncodedResources out;
  out.type_url = std::string(type_url);
  out.count = resources.size();
  out.bytes.reserve(total);
  {
    io::StringOutputStream stream(&out.bytes);
    io::CodedOutputStream coded(&stream);
    for (const auto* r : resources) {
      const size_t n = r->GetCachedSize();
      coded.WriteTag(Tag(kResources));
      coded.WriteVarint64(any_type_url + FieldSize(kAnyValue, n));
      WriteBytes(coded, kAnyTypeUrl, type_url);
      coded.WriteTag(Tag(kAnyValue));
      coded.WriteVarint64(n);
      r->SerializeWithCachedSizes(&coded);
    }
  }
  return out;
}

platform::Result<std::string> EncodeResponse(std::string_view version_info, const EncodedResources& resources) {
  const std::string& control_plane = ControlPlane();
  size_t total = resources.bytes.size();
  if (!version_info.empty()) total += FieldSize(kVersionInfo, version_info.size());
  if (!resources.type_url.empty()) total += FieldSize(kTypeUrl, resources.type_url.size());
  total += FieldSize(kControlPlane, control_plane.size());
  if (total > kMax) return platform::Fail("discovery response is too large to encode", platform::ErrorKind::kInvalidArgument);

  // In field order.
  std::string bytes;
  bytes.reserve(total);
  {
    io::StringOutputStream stream(&bytes);
    io::CodedOutputStream out(&stream);
    if (!version_info.empty()) WriteBytes(out, kVersionInfo, version_info);
    out.WriteRaw(resources.bytes.data(), static_cast<int>(resources.bytes.size()));
    if (!resources.type_url.empty()) WriteBytes(out, kTypeUrl, resources.type_url);
    WriteBytes(out, kControlPlane, control_plane);
  }
  return bytes;
}

platform::Result<std::string> EncodeResponse(std::string_view version_info, std::string_view type_url,
                                             std::span<const google::protobuf::MessageLite* const> resources) {
  auto encoded = EncodeResources(type_url, resources);
  if (!encoded) return std::unexpected(encoded.error());
  return EncodeResponse(version_info, *encoded);
}

}  // namespace qx::envoy::xds
