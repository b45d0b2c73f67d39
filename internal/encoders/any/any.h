#pragma once
// Wrapping of protobuf messages into google.protobuf.Any values: the standard type URL
// ("type.googleapis.com/" + the message's full name) and the binary encoding. Pure
// functions, safe from any thread. Used by the Envoy resource builders and the xDS server.
#include <google/protobuf/any.pb.h>

#include <vector>

#include "platform/base/error.h"

namespace google::protobuf {
class Message;
}

namespace qx::encoders::any {

inline constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

// "type.googleapis.com/" + the message type's full name.
std::string TypeUrl(const google::protobuf::Message& message);

// The Any of the message, or the encoding error (kInvalidArgument).
platform::Result<google::protobuf::Any> Wrap(const google::protobuf::Message& message);

// For fixed messages whose encoding cannot fail; a failure aborts (a programming error).
google::protobuf::Any MustWrap(const google::protobuf::Message& message);

// The error of `message` unchanged when it holds one, else Wrap of its value.
template <class M>
platform::Result<google::protobuf::Any> WrapOrErr(const platform::Result<M>& message) {
  if (!message) return std::unexpected(message.error());
  return Wrap(*message);
}

// Wraps each message in order; the first failure is returned and no list.
platform::Result<std::vector<google::protobuf::Any>> WrapPointers(
    const std::vector<const google::protobuf::Message*>& messages);

template <class M>
platform::Result<std::vector<google::protobuf::Any>> WrapArray(const std::vector<M>& messages) {
  std::vector<const google::protobuf::Message*> pointers;
  pointers.reserve(messages.size());
  for (const auto& m : messages) pointers.push_back(&m);
  return WrapPointers(pointers);
}

}  // namespace qx::encoders::any
