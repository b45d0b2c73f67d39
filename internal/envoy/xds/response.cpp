#include "internal/envoy/xds/response.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <cstring>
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

uint8_t* WriteBytesToArray(uint32_t field, std::string_view bytes, uint8_t* p) {
  p = io::CodedOutputStream::WriteTagToArray(Tag(field), p);
  p = io::CodedOutputStream::WriteVarint64ToArray(bytes.size(), p);
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

const std::string& ControlPlane() {
  static const std::string* const bytes =
      new std::string(xds::constructors::controlplane::Default().SerializeAsString());
  return *bytes;
}

}  // namespace

platform::Result<EncodedResources> EncodeResources(std::string_view type_url,
                                                   std::span<const google::protobuf::MessageLite* const> resources,
                                                   std::string buffer) {
  EncodedResources out;
  out.type_url = std::string(type_url);
  out.count = resources.size();
  out.bytes = std::move(buffer);
  out.bytes.clear();
  // Each resource is sized and then written at once, while its objects are still in the
  // cache: a set of tens of megabytes read twice in two passes comes from memory twice.
  // The buffer keeps its length at its capacity while it is written (the bytes past
  // `used` are scratch). A reused buffer of the last set rarely has to grow; a new one is
  // sized for the rest of the set at the average entry so far, so it grows about once.
  size_t used = 0;
  const size_t any_type_url = FieldSize(kAnyTypeUrl, type_url.size());
  auto grow = [&](size_t need, size_t written) {
    const size_t rest = need / written * (resources.size() - written);
    const size_t wanted = std::max({need + rest + rest / 8, 2 * out.bytes.size(), size_t{64} << 10});
    out.bytes.resize_and_overwrite(std::max(need, std::min(wanted, kMax)), [](char*, size_t n) { return n; });
  };
  out.bytes.resize_and_overwrite(out.bytes.capacity(), [](char*, size_t n) { return n; });
  size_t written = 0;
  for (const auto* r : resources) {
    ++written;
    const size_t n = r->ByteSizeLong();
    if (n > kMax)
      return platform::Fail(r->GetTypeName() + " is too large to encode", platform::ErrorKind::kInvalidArgument);
    const size_t any = any_type_url + FieldSize(kAnyValue, n);
    const size_t entry = FieldSize(kResources, any);
    if (used + entry > kMax)
      return platform::Fail("discovery response is too large to encode", platform::ErrorKind::kInvalidArgument);
    if (used + entry > out.bytes.size()) grow(used + entry, written);
    auto* const begin = reinterpret_cast<uint8_t*>(out.bytes.data()) + used;
    auto* p = io::CodedOutputStream::WriteTagToArray(Tag(kResources), begin);
    p = io::CodedOutputStream::WriteVarint64ToArray(any, p);
    p = WriteBytesToArray(kAnyTypeUrl, type_url, p);
    p = io::CodedOutputStream::WriteTagToArray(Tag(kAnyValue), p);
    p = io::CodedOutputStream::WriteVarint64ToArray(n, p);
    p = r->SerializeWithCachedSizesToArray(p);
    if (static_cast<size_t>(p - begin) != entry)
      return platform::Fail("discovery response changed while it was encoded");
    used += entry;
  }
  out.bytes.resize(used);
  return out;
}

platform::Result<std::string> EncodeResponse(std::string_view version_info, const EncodedResources& resources) {
  const std::string& control_plane = ControlPlane();
  size_t total = resources.bytes.size();
  if (!version_info.empty()) total += FieldSize(kVersionInfo, version_info.size());
  if (!resources.type_url.empty()) total += FieldSize(kTypeUrl, resources.type_url.size());
  total += FieldSize(kControlPlane, control_plane.size());
  if (total > kMax)
    return platform::Fail("discovery response is too large to encode", platform::ErrorKind::kInvalidArgument);

  // In field order.
  std::string bytes;
  bytes.resize_and_overwrite(total, [&](char* data, size_t) {
    auto* p = reinterpret_cast<uint8_t*>(data);
    if (!version_info.empty()) p = WriteBytesToArray(kVersionInfo, version_info, p);
    std::memcpy(p, resources.bytes.data(), resources.bytes.size());
    p += resources.bytes.size();
    if (!resources.type_url.empty()) p = WriteBytesToArray(kTypeUrl, resources.type_url, p);
    p = WriteBytesToArray(kControlPlane, control_plane, p);
    return static_cast<size_t>(reinterpret_cast<char*>(p) - data);
  });
  return bytes;
}

platform::Result<std::string> EncodeResponse(std::string_view version_info, std::string_view type_url,
                                             std::span<const google::protobuf::MessageLite* const> resources) {
  auto encoded = EncodeResources(type_url, resources);
  if (!encoded) return std::unexpected(encoded.error());
  return EncodeResponse(version_info, *encoded);
}

}  // namespace qx::envoy::xds
