/*
 * Turns protobuf messages into length-prefixed gRPC frames on a client stream and back. Writing
 * builds header and message in one buffer and sends it with a single call. Reading takes the five
 * header bytes, checks them, then takes exactly the announced payload. An end of stream between
 * frames is reported with the call's status; an end inside a frame is a network error.
 */
#include "tools/standin/grpc_frame.h"

#include "platform/base/format.h"
#include "platform/http/server.h"

namespace tools::standin {
namespace {

// Reads exactly buf.size() bytes; false at a clean end before the first byte.
platform::Result<bool> ReadFull(platform::http::ClientStream& s, std::span<char> buf) {
  // A read may return fewer bytes than asked, so the loop continues after what has arrived. If 3
  // of 5 header bytes came before the end, got is 3 and the result is an error, not false.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n) {
      if (platform::http::IsEof(n.error()) && got == 0) return false;
      if (platform::http::IsEof(n.error()))
        return platform::Fail("grpc: stream ended inside a message", platform::ErrorKind::kNetwork);
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return true;
}

}  // namespace

platform::Status WriteFrame(platform::http::ClientStream& s, const google::protobuf::MessageLite& m) {
  // Byte 0 stays zero, meaning uncompressed. A 300-byte message gets the length bytes 0, 0, 1, 44,
  // and the message is appended behind them.
  std::string frame(5, '\0');
  const size_t n = m.ByteSizeLong();
  frame[1] = static_cast<char>((n >> 24) & 0xff);
  frame[2] = static_cast<char>((n >> 16) & 0xff);
  frame[3] = static_cast<char>((n >> 8) & 0xff);
  frame[4] = static_cast<char>(n & 0xff);
  if (!m.AppendToString(&frame)) return platform::Fail("grpc: cannot encode message");
  return s.Write(frame);
}

platform::Status ReadFrame(platform::http::ClientStream& s, google::protobuf::MessageLite* m) {
  char head[5];
  auto more = ReadFull(s, head);
  if (!more) return std::unexpected(more.error());
  if (!*more) {
    auto trailer = s.Trailer();
    std::string code = trailer.Get("Grpc-Status");
    // A response without a body can carry its status in the headers instead of the trailers. A
    // status missing from both is treated like 0.
    if (code.empty()) code = s.header().Get("Grpc-Status");
    if (!code.empty() && code != "0") {
      return platform::Fail(platform::Sprintf("grpc: status %s: %s", code, trailer.Get("Grpc-Message")),
                            platform::ErrorKind::kGrpc, std::atoi(code.c_str()));
    }
    return platform::Fail("grpc: stream closed", platform::ErrorKind::kClosed);
  }
  // The unsigned char casts stop bytes from 0x80 up being sign-extended and spoiling the higher
  // bits.
  const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(head[1])) << 24) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(head[2])) << 16) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(head[3])) << 8) |
                     static_cast<uint32_t>(static_cast<unsigned char>(head[4]));
  if (head[0] != 0) return platform::Fail("grpc: compressed messages are not supported");
  // Checked before the buffer is allocated, because the length comes from the peer.
  if (n > kMaxGrpcMessageBytes) return platform::Fail(platform::Sprintf("grpc: message of %d bytes is too large", n));
  std::string payload(n, '\0');
  if (n > 0) {
    auto ok = ReadFull(s, payload);
    if (!ok) return std::unexpected(ok.error());
    // False means a clean end to ReadFull, but a header has already promised n bytes, so here the
    // message is cut short.
    if (!*ok) return platform::Fail("grpc: stream ended inside a message", platform::ErrorKind::kNetwork);
  }
  if (!m->ParseFromString(payload)) return platform::Fail("grpc: cannot decode message");
  return {};
}

}  // namespace tools::standin
