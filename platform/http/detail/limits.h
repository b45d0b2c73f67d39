#pragma once
// Bounds shared by the HTTP/1.1 and HTTP/2 sides of the server and the client.
#include <cstddef>

namespace platform::http::detail {

// What one head may hold, received or sent: an HTTP/1.1 request head in bytes, an HTTP/2
// header list as SETTINGS_MAX_HEADER_LIST_SIZE counts it (each field's name and value
// plus 32).
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

}  // namespace platform::http::detail
