#pragma once
// External processing: the server side of Envoy's ext_proc callout on the controller
// socket. One bidirectional stream per proxied request; the first message's `proxy-mode`
// request header picks the processor ("calling", "direct", anything else the default).
// Calling streams whose API is found post one traffic record when the stream ends
// (credential header values masked as "[redacted]", request and response bodies kept
// while their running totals stay below MaxBodySize).
//
// Threads: each stream runs on the HTTP server's thread for its exchange and may block
// there (secret resolution, database reads, a full traffic queue).
#include <cstdint>

namespace platform::http {
class Router;
}

namespace qx::envoy::ext_proc {

inline constexpr int64_t MaxBodySize = 131072;

// Registers the stream handler at "/envoy.service.ext_proc.v3.ExternalProcessor/Process".
void Install(platform::http::Router& router);

}  // namespace qx::envoy::ext_proc
