/*
 * Inflates gzip data member by member into one string, through a fixed stack buffer. CheckHeader
 * judges the fixed header bytes before zlib sees a member, and the loop then sorts each inflate
 * result into cut, finished, next member, fault or carry on. Output made before a fault stays in
 * the result beside the error.
 */
#include "internal/encoders/gzip/gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace qx::encoders::gzip {
namespace {

constexpr size_t kHeaderBytes = 10;  // magic, method, flags, time, extra flags, OS
constexpr unsigned char kReservedFlags = 0xe0;

platform::Error Failure(std::string text) {
  return platform::Error(std::move(text), platform::ErrorKind::kInvalidArgument);
}

// Checks the fixed part of a member header; zlib parses the optional fields.
std::optional<platform::Error> CheckHeader(std::string_view data) {
  if (data.empty()) return Failure("EOF");
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  // Bytes that are present are judged before the length: 1f 8b alone gives "unexpected EOF", but
  // 1f 00 gives "gzip: invalid header".
  if (p[0] != 0x1f || (n > 1 && p[1] != 0x8b) || (n > 2 && p[2] != Z_DEFLATED) ||
      (n > 3 && (p[3] & kReservedFlags) != 0)) {
    return Failure("gzip: invalid header");
  }
  if (n < kHeaderBytes) return Failure("unexpected EOF");
  return std::nullopt;
}

platform::Error InflateFailure(const z_stream& z, bool in_header) {
  if (in_header) return Failure("gzip: invalid header");
  const char* msg = z.msg != nullptr ? z.msg : "";
  // Only zlib's message text tells a trailer mismatch from damaged data, so these strings must
  // match its wording exactly.
  if (std::strcmp(msg, "incorrect data check") == 0 || std::strcmp(msg, "incorrect length check") == 0) {
    return Failure("gzip: invalid checksum");
  }
  return Failure(std::string("flate: corrupt input: ") + msg);
}

// Owns the zlib state, so every return path frees it; ok keeps inflateEnd away from a stream that
// never started.
struct Inflater {
  z_stream z{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }  // 16: gzip framing only
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
};

}  // namespace

Gunzipped GUnzippedBytes(std::string_view data, size_t limit) {
  Gunzipped out;
  if (auto bad = CheckHeader(data)) {
    out.error = std::move(bad);
    return out;
  }
  Inflater inf;
  if (!inf.ok) {
    out.error = Failure("gzip: cannot start inflating");
    return out;
  }
  z_stream& z = inf.z;
  gz_header header{};
  // zlib keeps this pointer and sets done once the header is parsed, so header must outlive the
  // inflating.
  inflateGetHeader(&z, &header);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  unsigned char buf[64 * 1024];
  for (;;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t made = sizeof buf - z.avail_out;
    const size_t room = limit - out.bytes.size();
    out.bytes.append(reinterpret_cast<char*>(buf), std::min(made, room));
    const bool finished = rc == Z_STREAM_END && z.avail_in == 0;
    // Tested before the return code, so a fault met as the limit is reached is reported as cut.
    // "hello" with limit 5 fills the room but also finishes, so it is not cut.
    if (made > room || (made == room && !finished)) {
      out.cut = true;
      return out;
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) return out;
      // Another member follows: it must start with a header of its own.
      std::string_view rest(reinterpret_cast<const char*>(z.next_in), z.avail_in);
      if (auto bad = CheckHeader(rest)) {
        out.error = std::move(bad);
        return out;
      }
      // The reset keeps the input position but forgets the header pointer, which is why it is
      // registered again.
      inflateReset(&z);
      header = gz_header{};
      inflateGetHeader(&z, &header);
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      out.error = InflateFailure(z, header.done == 0);
      return out;
    }
    if (rc == Z_MEM_ERROR) {
      out.error = Failure("gzip: out of memory");
      return out;
    }
    // Z_OK with a full buffer is no fault even when the input is used up, as more output may be
    // pending; the next round decides.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) {
      out.error = Failure("unexpected EOF");  // the input ended inside a member
      return out;
    }
  }
}

}  // namespace qx::encoders::gzip
