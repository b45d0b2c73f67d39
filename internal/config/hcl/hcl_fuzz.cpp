// Reads a configuration file; one that reads is written and read back, and the second
// reading must write the same text as the first (the writer drops only default values).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/config/hcl/hcl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = qx::config::hcl::ReadBytes(text, "fuzz.hcl");
  if (!config) return 0;
  std::string written = qx::config::hcl::WriteToBytes(*config);
  auto again = qx::config::hcl::ReadBytes(written, "written.hcl");
  if (!again) {
    fprintf(stderr, "written configuration does not read back: %s\n--- written:\n%s\n", again.error().message().c_str(),
            written.c_str());
    abort();
  }
  std::string rewritten = qx::config::hcl::WriteToBytes(*again);
  if (rewritten != written) {
    fprintf(stderr, "round trip changed the configuration\n--- first:\n%s\n--- second:\n%s\n", written.c_str(),
            rewritten.c_str());
    abort();
  }
  return 0;
}
