#pragma once
// Undoing gzip content encodings of recorded bodies (the exchange-detail screen).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qx::encoders::gzip {

// What a gzip stream gave: the bytes decompressed, and the error that ended the reading
// early (the bytes then hold what came before it).
struct Gunzipped {
  std::string bytes;
  std::optional<platform::Error> error;
  bool cut = false;  // the output reached the limit and the rest was not inflated
};

// Decompresses a whole gzip stream; concatenated members are read one after another.
// Errors (kind kInvalidArgument): "EOF" for no bytes at all and "gzip: invalid header"
// for bytes that do not begin with a gzip header, both without data; "unexpected EOF"
// for a truncated stream, "gzip: invalid checksum" for a trailer that does not match,
// "gzip: invalid header" for trailing bytes that are not a further member, and
// "flate: corrupt input: <detail>" for damaged compressed data, each after the bytes
// decompressed before it. At most `limit` bytes are produced: reaching it ends the reading
// with `cut` set and no error. Pure function; any thread.
Gunzipped GUnzippedBytes(std::string_view data, size_t limit = SIZE_MAX);

}  // namespace qx::encoders::gzip
