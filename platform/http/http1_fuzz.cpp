// Bytes from a caller on an HTTP/1.1 connection: requests, heads, bodies (chunked or not),
// pipelining, arriving in pieces. Input: a count k, k piece lengths, then the bytes.
#include <cstdint>
#include <string_view>

#include "platform/http/server_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& h = platform::http::fuzz::Harness::Get({.http1 = true});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t k = in.empty() ? 0 : std::min<size_t>(static_cast<uint8_t>(in[0]) % 32, in.size() - 1);
  std::string_view cuts = in.substr(in.empty() ? 0 : 1, k);
  h.Feed(in.substr(in.empty() ? 0 : 1 + k), cuts);
  return 0;
}
