// gRPC message frames read from a byte stream that arrives in pieces, as a request or
// client stream hands it over. Input: a type byte (EchoRequest or ProcessingRequest), a
// count k, k piece lengths, then the stream. Each frame read must be the bytes the stream
// holds at that point; each payload that decodes must frame again into bytes that read
// back to an equal message.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "echo/v1/echo.pb.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "pendrel/pendrel.h"

namespace {

// Hands out `bytes` in pieces of the given lengths (cycled; 0 counts as 1), then EOF.
struct Pieces {
  std::string_view bytes;
  std::string_view cuts;
  size_t next = 0;

  platform::Result<size_t> Read(std::span<char> buf) {
    if (bytes.empty()) return std::unexpected(pendrel::EOFError());
    size_t n = cuts.empty() ? bytes.size() : std::max<size_t>(1, static_cast<uint8_t>(cuts[next++ % cuts.size()]));
    n = std::min({n, buf.size(), bytes.size()});
    std::memcpy(buf.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    return n;
  }
};

uint32_t Announced(std::string_view prefix) {
  uint32_t len = 0;
  for (size_t i = 1; i < 5; i++) len = (len << 8) | static_cast<uint8_t>(prefix[i]);
  return len;
}

template <class M>
void RoundTrip(const std::string& payload) {
  M msg;
  if (!pendrel::detail::DecodeMessage(payload, &msg)) return;
  std::string frame;
  if (!pendrel::detail::FrameMessage(msg, &frame)) abort();
  if (frame.size() < 5 || frame[0] != 0 || Announced(frame) != frame.size() - 5) abort();
  Pieces again{frame, {}};
  std::string back;
  if (!pendrel::detail::ReadFrame([&](std::span<char> b) { return again.Read(b); }, &back)) abort();
  M decoded;
  if (!pendrel::detail::DecodeMessage(back, &decoded)) abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(msg, decoded)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a string field is logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 2) return 0;
  const bool echo = static_cast<uint8_t>(in[0]) % 2 == 0;
  const size_t k = std::min<size_t>(static_cast<uint8_t>(in[1]) % 32, in.size() - 2);
  const std::string_view stream = in.substr(2 + k);
  Pieces pieces{stream, in.substr(2, k)};
  auto read = [&](std::span<char> b) { return pieces.Read(b); };
  size_t at = 0;  // where the next frame starts in `stream`
  for (int i = 0; i < 64; i++) {
    std::string payload;
    auto got = pendrel::detail::ReadFrame(read, &payload);
    const std::string_view rest = stream.substr(at);
    if (!got) {
      // The end of the stream only before a full prefix; then a flag, a length past the
      // bound (refused before anything is allocated for it) or a short message.
      const auto& err = got.error();
      if (rest.size() < 5) {
        if (!pendrel::IsEof(err)) abort();
      } else if (rest[0] != 0) {
        if (pendrel::ErrorCode(err) != pendrel::codes::InvalidArgument) abort();
      } else if (Announced(rest) > pendrel::kMaxReceiveBytes) {
        if (pendrel::ErrorCode(err) != pendrel::codes::ResourceExhausted || payload.capacity() > 64) abort();
      } else if (rest.size() - 5 >= Announced(rest) || pendrel::IsEof(err) ||
                 pendrel::ErrorCode(err) != pendrel::codes::InvalidArgument) {
        abort();
      }
      return 0;
    }
    if (rest.size() < 5 || rest[0] != 0 || Announced(rest) != payload.size() ||
        rest.substr(5, payload.size()) != payload) {
      abort();
    }
    // A raw byte string frames unchanged: the frame as it came.
    std::string raw;
    pendrel::detail::FrameRaw(payload, &raw);
    if (raw != stream.substr(at, 5 + payload.size())) abort();
    at += 5 + payload.size();
    if (echo) {
      RoundTrip<echo::v1::EchoRequest>(payload);
    } else {
      RoundTrip<envoy::service::ext_proc::v3::ProcessingRequest>(payload);
    }
  }
  return 0;
}
