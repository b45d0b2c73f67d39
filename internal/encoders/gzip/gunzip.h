#pragma once
// Undoing gzip content encodings of recorded bodies (the exchange-detail screen).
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
};

// Decompresses a whole gzip stream; concatenated members are read one after another.
// Errors (kind kInvalidArgument): "EOF" for no bytes at all and "gzip: invalid header"
// for bytes that do not begin with a gzip header, both without data; "unexpected EOF"
// for a truncated stream, "gzip: invalid checksum" for a trailer that does not match,
// "gzip: invalid header" for trailing bytes that are not a further member, and
// "flate: corrupt input: <detail>" for damaged compressed data, each after the bytes
// decompressed before it. Pure function; any thread.
Gunzipped GUnzippedBytes(std::string_view data);

}  // namespace qx::encoders::gzip
