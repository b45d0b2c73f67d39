#pragma once
// Browser sessions: the "session" cookie and the stored OAuthSession it names (table
// "oauthsessions" of the configuration database).
//
// The cookie is a random UUID, Path "/", valid 7 days, HttpOnly and SameSite=Lax, and
// Secure when the request reached Envoy over HTTPS. A stored session whose Expires has
// passed (a zero Expires included) counts as absent. A session that exists only in memory
// with an empty Id is the empty session: a browser without a stored session; it is never
// stored.
//
// Blocking (SQLite); runs on the HTTP server's handler threads. Operations that take a Tx
// work inside the caller's write transaction; GetSession opens a read transaction of its
// own. Operations that set a cookie must run before the handler writes its status. No
// session id or credential is ever logged.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/session.h"
#include "platform/base/error.h"
#include "platform/time/time.h"
#include "sqlite/sqlitepool/pool.h"

namespace platform::http {
class Headers;
class Request;
class ResponseWriter;
}  // namespace platform::http

namespace qx::httpservers::auth::sessions {

using config::OAuthCredential;
using config::OAuthSession;

inline constexpr std::string_view kCookieName = "session";
inline constexpr std::chrono::seconds kLifetime{604800};  // 7 days

// True when the session's Expires is not after `now`.
bool Expired(const OAuthSession& session, const platform::Time& now);

// The live stored session that the request's first "session" cookie names, read through
// `rx` (a Tx may be passed); none when there is no cookie, no such record, an unreadable
// record or an expired one.
std::optional<OAuthSession> ReadSession(sqlite::sqlitepool::Rx& rx, const platform::http::Headers& header);

// The browser's session through a read transaction labelled "session get": the stored
// one, else the empty session. None at all when no read transaction could be opened.
std::optional<OAuthSession> GetSession(platform::http::ResponseWriter& w, platform::http::Request& r);

// The browser's session; when it has none, a new one (Host = the request's Host) is
// stored in `tx` and its cookie is set. A failed store is logged and the new record is
// returned all the same (the caller's Save stores it again and reports the failure).
OAuthSession GetOrCreateSession(sqlite::sqlitepool::Tx& tx, platform::http::ResponseWriter& w,
                                platform::http::Request& r);

// Sets Updated and stores the session under its Id; the empty session is not stored.
platform::Status Save(sqlite::sqlitepool::Tx& tx, OAuthSession& session);

// At sign-in: moves the session (the empty session included) to a fresh id with a fresh
// 7-day expiry, stores it, removes the record under the old id and sets the new cookie.
// A browser thus never keeps an id it had before it signed in. On failure nothing is set
// and `session` keeps its old id.
platform::Status Renew(sqlite::sqlitepool::Tx& tx, platform::http::ResponseWriter& w, const platform::http::Request& r,
                       OAuthSession& session);

// The first credential whose Client is `client`.
std::optional<OAuthCredential> GetSessionCredential(const OAuthSession& session, std::string_view client);
// Replaces the last credential with the same Client, else appends. In memory only.
void PutSessionCredential(OAuthSession& session, OAuthCredential credential);
// Removes the last credential whose Client is `client`; others keep their order. In memory only.
void DeleteSessionCredential(OAuthSession& session, std::string_view client);

// The stored ingress host that a request's Host value is for, compared by name without
// the port, case or a trailing dot, as the ingress routes and processor compare (the
// reserved "qx" record is no host). Errors: kNotFound when there is none, or the store's.
platform::Result<config::IngressHost> FindIngressHost(sqlite::sqlitepool::Rx& rx, std::string_view host);

// The session cookie for `id` as the request calls for (Secure over HTTPS).
std::string SessionCookie(std::string_view id, const platform::Time& expires, const platform::http::Headers& header);

}  // namespace qx::httpservers::auth::sessions
