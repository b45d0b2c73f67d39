#pragma once
// External processing: the server side of Envoy's ext_proc callout on the controller
// socket. One bidirectional stream per proxied request; the first message's `proxy-mode`
// request header picks the processor ("calling", "serving", "ingress", "direct", anything
// else the default). Calling and serving streams whose API is found, and every ingress
// stream, post one traffic record when the stream ends: a copy without headers and bodies
// to usage telemetry, then the full record to the traffic recorder (credential header
// values masked as "[redacted]", bodies kept while their running totals stay below
// MaxBodySize). An ingress request for a host QX does not serve blocks its caller.
//
// Threads: each stream runs on the HTTP server's thread for its exchange and may block
// there (secret resolution, database reads, the key service, a block and its push, a full
// traffic or telemetry queue).
#include <cstdint>

namespace platform::http {
class Router;
}

namespace qx::envoy::ext_proc {

inline constexpr int64_t MaxBodySize = 131072;

// Registers the stream handler at "/envoy.service.ext_proc.v3.ExternalProcessor/Process".
void Install(platform::http::Router& router);

}  // namespace qx::envoy::ext_proc
