#pragma once
// ATProto sign-in for ingress hosts. The host is the OAuth client: its client id is the
// address of its metadata document ("/@/client-metadata.json"; a loopback client id when
// the client has a `local` port), its client key is made on first use and kept in the
// host's configuration, and its public key is served at "/@/jwks.json".
//   signin    GET: the sign-in page; POST: resolves the user's handle, DID or PDS address,
//             sends the pushed authorization request and answers 303 to the authorization
//             server (failures: 303 back to the target with "?e=<code>")
//   callback  checks state and issuer, exchanges the code, stores the tokens in the
//             browser's session (moved to a fresh session id), 303 to the stored target
//   refresh   renews the session's tokens; 200 with the token response as JSON
//   signout   removes the session's ATProto credential; 303
// Failures answer plain text: 400 bad callback input, 500 failures of the server or peers.
//
// Threads: handlers run on the HTTP server's handler threads and block (SQLite, outgoing
// requests bounded by the OAuth client's time limit). No database write transaction is
// held while an outgoing request runs. No token, key, verifier or session id is logged.
#include <functional>

#include "internal/config/session.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::http {
class Request;
class ResponseWriter;
}  // namespace platform::http

namespace qx::httpservers::auth::atproto_handlers {

// `after_signin` is called on a thread of its own after a sign-in was stored (start-up
// binds the configuration push, so that the new session's PDS reaches Envoy); it may be
// empty.
void SigninHandler(const std::function<void()>& after_signin, platform::http::Request& r,
                   platform::http::ResponseWriter& w);
void SignoutHandler(platform::http::Request& r, platform::http::ResponseWriter& w);
void CallbackHandler(platform::http::Request& r, platform::http::ResponseWriter& w);
void RefreshHandler(platform::http::Request& r, platform::http::ResponseWriter& w);
void ClientMetadataHandler(platform::http::Request& r, platform::http::ResponseWriter& w);
void JWKSHandler(platform::http::Request& r, platform::http::ResponseWriter& w);

// Renews the expired tokens of a session's ATProto credential at its authorization
// server: new access and refresh tokens, expiration and nonce, in memory (the caller
// stores the session). Must be called with no database write transaction held.
platform::Status RefreshTokenForSession(const platform::Context& ctx, config::OAuthSession& session);

}  // namespace qx::httpservers::auth::atproto_handlers
