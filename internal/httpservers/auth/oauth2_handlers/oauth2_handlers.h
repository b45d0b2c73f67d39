#pragma once
// OAuth2 sign-in for ingress hosts (RFC 6749 authorization-code flow). Each handler serves
// "/@{client}/<action>" of the sign-in server, where {client} names one OAuth client of
// the ingress host given by the request's Host value:
//   signin    303 to the client's authorization server, with a fresh state kept in a
//             cookie of its own for that client
//   callback  checks the state, exchanges the code at the token address, stores the
//             credential in the browser's session (moved to a fresh session id), 303 "/"
//   refresh   exchanges the stored refresh token; 200 with the new access token
//   token     200 with the stored access token
//   signout   removes the client's credential from the session; 303 "/"
// Failures answer plain text: 400 bad callback input, 404 unknown host, client or
// credential, 500 failures of the server or its peers.
//
// Threads: every handler runs on the HTTP server's handler thread and blocks (SQLite,
// token requests). Token requests are bounded by a time limit, and no write transaction
// of the configuration database is held while one runs. No token, secret or session id
// is logged.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/config/session.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::http {
class Request;
class ResponseWriter;
}  // namespace platform::http

namespace platform::curl {
class Client;
}

namespace qx::httpservers::auth::oauth2_handlers {

// Where errors meant for the operator's terminal UI go (a failed code exchange), called on
// the handler's thread; none: nowhere.
using ProgramHook = std::function<void(const platform::Context& ctx, const platform::Error& error)>;

// What the handlers that ask the client's token address use; start-up builds it.
struct Options {
  ProgramHook post_error;
  // Time limit of each token and refresh request.
  std::chrono::milliseconds request_timeout{10000};
};

void SigninHandler(platform::http::Request& r, platform::http::ResponseWriter& w);
void CallbackHandler(const Options& options, platform::http::Request& r, platform::http::ResponseWriter& w);
void RefreshHandler(const Options& options, platform::http::Request& r, platform::http::ResponseWriter& w);
void TokenHandler(platform::http::Request& r, platform::http::ResponseWriter& w);
void SignoutHandler(platform::http::Request& r, platform::http::ResponseWriter& w);

// The decoded body of a refresh answer.
struct RefreshedToken {
  std::string AccessToken;   // "access_token"
  std::string TokenType;     // "token_type"
  double ExpiresIn = 0;      // "expires_in", seconds
  std::string Scope;         // "scope"
  std::string RefreshToken;  // "refresh_token"; kept when the server issues a new one
};

// Refreshes `credential` at the client's token address. On success the credential holds
// the new access token, type, expiry and scope (and a new refresh token when one came);
// when `session` is given, the credential is put into the session as stored now (read
// again in a write transaction labelled "oauth update credential" under `ctx`) and the
// session is stored. Errors: "no refresh token", "refresh failed" (a status other than
// 200), the transport's, the decoder's or the store's error.
platform::Status refreshToken(const config::OAuthClient& client, const platform::Context& ctx,
                              config::OAuthCredential& credential, config::OAuthSession* session,
                              const platform::curl::Client& http);

}  // namespace qx::httpservers::auth::oauth2_handlers
