#pragma once
// gRPC message framing on a platform HTTP/2 client stream: a 1-byte compression flag
// (always 0), a 4-byte big-endian length, the message. Blocking, one thread per stream.
#include <google/protobuf/message_lite.h>

#include "platform/base/error.h"
#include "platform/http/client.h"

namespace tools::standin {

inline constexpr size_t kMaxGrpcMessageBytes = 64 << 20;

platform::Status WriteFrame(platform::http::ClientStream& s, const google::protobuf::MessageLite& m);
// Reads one message; at the end of the stream the error carries the gRPC status of the
// trailers (kind kGrpc, code the status) or, with status 0, kind kClosed.
platform::Status ReadFrame(platform::http::ClientStream& s, google::protobuf::MessageLite* m);

}  // namespace tools::standin
