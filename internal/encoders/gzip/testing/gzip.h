#pragma once
// Tests, fuzz targets and benchmarks only: compressing bodies for the gzip readers.
#include <string>
#include <string_view>

namespace qx::encoders::gzip::testing {

// `data` as one gzip member at zlib's default level; aborts if zlib fails.
std::string Gzip(std::string_view data);

}  // namespace qx::encoders::gzip::testing
