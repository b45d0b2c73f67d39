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
// Threads: a stream holds no thread while it waits for Envoy's next message. Each step
// runs on the thread that read the message as long as it can finish without blocking (its
// API or host, secrets included, in the process caches; room in the traffic and telemetry
// queues). A step that cannot (a cache miss, a Vault or session secret, a service account,
// an "@" target, the key service, a session cookie, a DPoP nonce save, a block and its
// push, a full queue) is run again on the bounded blocking pool
// (platform::http::RunBlocking), while the other streams of the connection go on.
#include <cstdint>
#include <functional>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::http {
class Router;
}
namespace qx::config {
struct OAuthSession;
}

namespace qx::envoy::ext_proc {

inline constexpr int64_t MaxBodySize = 131072;

// Renews the expired ATProto tokens of a session: asks its authorization server and puts
// the new access and refresh tokens, expiration and authorization-server nonce into the
// session's credential (in memory; the calling processor stores them). The ATProto sign-in
// handlers provide it at start-up; without one, an expired token is logged and kept.
// Runs on the stream's thread with no database transaction open.
using TokenRefresher = std::function<platform::Status(const platform::Context& ctx, config::OAuthSession& session)>;

// Registers the stream handler at "/envoy.service.ext_proc.v3.ExternalProcessor/Process";
// its calling processors renew expired tokens through `refresher` (may be empty).
void Install(platform::http::Router& router, TokenRefresher refresher);

}  // namespace qx::envoy::ext_proc
