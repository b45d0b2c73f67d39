/*
 * Writes protobuf wire format by hand, computing every size first because a length prefix stands
 * before its content. ResourceEncoder::Add appends one entry at a time to a buffer, Finish cuts
 * that buffer to the used part, and EncodeResponse copies the entries unchanged between the
 * version and the type URL. The first failure in Add is kept and comes out of Finish, so a caller
 * may ignore the results of Add.
 */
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

// The field number sits above three bits of wire type: Tag(2) is (2 << 3) | 2 = 18.
constexpr uint32_t Tag(uint32_t field) { return (field << 3) | kLengthDelimited; }

// Tag, length prefix and content together: 300 bytes in field 2 take 1 + 2 + 300 = 303, as 300
// needs a two-byte varint.
size_t FieldSize(uint32_t field, size_t len) {
  return io::CodedOutputStream::VarintSize32(Tag(field)) + io::CodedOutputStream::VarintSize64(len) + len;
}

// The caller must have FieldSize(field, bytes.size()) bytes free at `p`; the result points just
// past the field.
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

// `any_type_url_` is a size, not the URL: that field is equally long in every Any, so it is
// computed once.
ResourceEncoder::ResourceEncoder(std::string_view type_url, std::string buffer)
    : any_type_url_(FieldSize(kAnyTypeUrl, type_url.size())) {
  out_.type_url = std::string(type_url);
  out_.bytes = std::move(buffer);
  // The buffer keeps its length at its capacity while it is written (the bytes past
  // `used_` are scratch), so writing an entry never touches the string's bookkeeping.
  out_.bytes.resize_and_overwrite(out_.bytes.capacity(), [](char*, size_t n) { return n; });
}

// A buffer reused from the last set, or sized from it, rarely has to grow; otherwise it
// doubles.
void ResourceEncoder::Grow(size_t need) {
  // For a 100 KiB buffer and a need of 150 KiB this gives 200 KiB. The cap at kMax limits only the
  // doubling; Add has already checked that `need` itself fits. Entries written so far survive the
  // resize.
  const size_t wanted = std::max({need, 2 * out_.bytes.size(), size_t{64} << 10});
  out_.bytes.resize_and_overwrite(std::max(need, std::min(wanted, kMax)), [](char*, size_t n) { return n; });
}

platform::Status ResourceEncoder::Add(const google::protobuf::MessageLite& r) {
  // A Status tests false when it holds an error, so this repeats the first failure.
  if (!failed_) return failed_;
  // This call also caches the nested sizes that SerializeWithCachedSizesToArray relies on below,
  // so the resource must not change in between.
  const size_t n = r.ByteSizeLong();
  if (n > kMax) {
    failed_ = platform::Fail(r.GetTypeName() + " is too large to encode", platform::ErrorKind::kInvalidArgument);
    return failed_;
  }
  // Sizes are built from the inside out. For n = 10 and a 60-byte type URL field, the value field
  // takes 12 bytes, `any` is 72 and `entry` is 1 + 1 + 72 = 74.
  const size_t any = any_type_url_ + FieldSize(kAnyValue, n);
  const size_t entry = FieldSize(kResources, any);
  if (used_ + entry > kMax) {
    failed_ = platform::Fail("discovery response is too large to encode", platform::ErrorKind::kInvalidArgument);
    return failed_;
  }
  if (used_ + entry > out_.bytes.size()) Grow(used_ + entry);
  auto* const begin = reinterpret_cast<uint8_t*>(out_.bytes.data()) + used_;
  auto* p = io::CodedOutputStream::WriteTagToArray(Tag(kResources), begin);
  p = io::CodedOutputStream::WriteVarint64ToArray(any, p);
  p = WriteBytesToArray(kAnyTypeUrl, out_.type_url, p);
  p = io::CodedOutputStream::WriteTagToArray(Tag(kAnyValue), p);
  p = io::CodedOutputStream::WriteVarint64ToArray(n, p);
  p = r.SerializeWithCachedSizesToArray(p);
  if (static_cast<size_t>(p - begin) != entry) {
    failed_ = platform::Fail("discovery response changed while it was encoded");
    return failed_;
  }
  // Advanced only after the size check, so a mismatched entry stays scratch and is not counted.
  used_ += entry;
  ++out_.count;
  return {};
}

platform::Result<EncodedResources> ResourceEncoder::Finish() && {
  if (!failed_) return std::unexpected(failed_.error());
  out_.bytes.resize(used_);
  return std::move(out_);
}

platform::Result<std::string> EncodeResponse(std::string_view version_info, const EncodedResources& resources) {
  const std::string& control_plane = ControlPlane();
  size_t total = resources.bytes.size();
  // Empty strings are left out, as proto3 serialization does. The conditions here must match those
  // in the writing step, or `total` would not be the number of bytes written.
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

}  // namespace qx::envoy::xds
