#pragma once
// Thread names, as stack dumps, ps and debuggers show them.
#include <string_view>

namespace platform {

// Names the calling thread; the kernel keeps the first 15 bytes.
void SetThreadName(std::string_view name);

}  // namespace platform
