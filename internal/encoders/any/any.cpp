/*
 * Packs protobuf messages into Any values. Wrap pairs the type URL with the serialized bytes, and
 * the others build on it: MustWrap turns its error into an abort, WrapPointers into an early
 * return.
 */
#include "internal/encoders/any/any.h"

#include <google/protobuf/message.h>

#include <cstdlib>

#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::encoders::any {

std::string TypeUrl(const google::protobuf::Message& message) {
  return std::string(kTypeUrlPrefix) + message.GetDescriptor()->full_name();
}

platform::Result<google::protobuf::Any> Wrap(const google::protobuf::Message& message) {
  google::protobuf::Any any;
  any.set_type_url(TypeUrl(message));
  // Serialization fails only for messages past protobuf's 2 GiB limit.
  if (!message.SerializeToString(any.mutable_value())) {
    return platform::Fail(platform::Sprintf("failed to encode %s", message.GetDescriptor()->full_name()),
                          platform::ErrorKind::kInvalidArgument);
  }
  return any;
}

google::protobuf::Any MustWrap(const google::protobuf::Message& message) {
  auto any = Wrap(message);
  if (!any) {
    platform::log::Fatalf("any: %v", any.error());
    // Keeps control from reaching the dereference below with no value, even if the log call
    // returns.
    std::abort();
  }
  return *std::move(any);
}

platform::Result<std::vector<google::protobuf::Any>> WrapPointers(
    const std::vector<const google::protobuf::Message*>& messages) {
  std::vector<google::protobuf::Any> out;
  out.reserve(messages.size());
  // Pointers are dereferenced unchecked, so the list must hold no null. A failure drops the values
  // already wrapped.
  for (const auto* m : messages) {
    auto any = Wrap(*m);
    if (!any) return std::unexpected(any.error());
    out.push_back(*std::move(any));
  }
  return out;
}

}  // namespace qx::encoders::any
