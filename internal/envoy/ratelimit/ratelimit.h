#pragma once
// Envoy's rate-limit service on the controller socket
// ("/envoy.service.ratelimit.v3.RateLimitService/ShouldRateLimit"). There is no counter:
// a request with a descriptor entry "username" = "banned" (exact letters) is over the
// limit with the body "not today"; every other request is OK. No generated listener
// calls it.
//
// Threads: the handler runs on the HTTP server's thread of its call; no shared state.
namespace platform::http {
class Router;
}

namespace qx::envoy::ratelimit {

// Registers the ShouldRateLimit handler on `router`; called once by the controller.
void Install(platform::http::Router& router);

}  // namespace qx::envoy::ratelimit
