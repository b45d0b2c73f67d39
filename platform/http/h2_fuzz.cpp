// Bytes from a peer on a server-side HTTP/2 connection after the client preface: frames of
// every type, arriving in pieces. Input: a count k, k piece lengths, then the frames.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/server_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& h = platform::http::fuzz::Harness::Get({.http1 = false});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t k = in.empty() ? 0 : std::min<size_t>(static_cast<uint8_t>(in[0]) % 32, in.size() - 1);
  std::string_view cuts = in.substr(in.empty() ? 0 : 1, k);
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes += in.substr(in.empty() ? 0 : 1 + k);
  h.Feed(bytes, cuts);
  return 0;
}
