/*
 * Compresses a body in a single deflate call for use as reader input, aborting on a zlib failure
 * so that callers need no error path.
 */
#include "internal/encoders/gzip/testing/gzip.h"

#include <zlib.h>

#include <cstdlib>

namespace qx::encoders::gzip::testing {

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 16 + 15 window bits: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // deflateBound covers the worst case, so one Z_FINISH call can end the stream; the unused tail
  // is trimmed afterwards.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace qx::encoders::gzip::testing
