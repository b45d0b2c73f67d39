/*
 * Ties a browser to a stored record: the request's cookie gives an id, the id gives a record, and
 * an expired record is treated like a missing one. The credential helpers change only the object
 * in memory, so Save or Renew has to follow for a change to last. Writes go through the caller's
 * transaction and therefore share its outcome. Renew is the way to change an id, because it keeps
 * the record, the cookie and the caller's object in step. A separate lookup matches a request's
 * host to a stored ingress host.
 */
#include "internal/httpservers/auth/sessions/sessions.h"

#include "internal/config/host.h"
#include "internal/httpservers/auth/sessions/web.h"
#include "internal/storage/core/core.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/http/headers.h"
#include "platform/http/server.h"

namespace qx::httpservers::auth::sessions {
namespace {

namespace core = storage::core;

constexpr std::string_view kReservedHostId = "qx";  // the certificate authority's record

// The times of a session, for log lines (never its id or credentials).
std::string Describe(const OAuthSession& s) {
  return platform::Sprintf("{Host:%s Created:%s Updated:%s Expires:%s}", s.Host, s.Created.RFC3339Nano(),
                           s.Updated.RFC3339Nano(), s.Expires.RFC3339Nano());
}

}  // namespace

// The end is exclusive: a session that expires at 12:00:00 already counts as expired at exactly
// 12:00:00.
bool Expired(const OAuthSession& session, const platform::Time& now) { return !session.Expires.After(now); }

std::optional<OAuthSession> ReadSession(sqlite::sqlitepool::Rx& rx, const platform::http::Headers& header) {
  auto id = ReadCookie(header, kCookieName);
  if (!id) return std::nullopt;
  auto session = core::GetOAuthSession(rx, *id);
  // An expired record is passed over, not deleted, so its row is still in the store after this
  // call.
  if (!session || Expired(*session, platform::Time::Now())) return std::nullopt;
  return std::move(*session);
}

std::optional<OAuthSession> GetSession(platform::http::ResponseWriter&, platform::http::Request& r) {
  auto rx = core::ReadOnlyConnection(r.context(), "session get");
  if (!rx) return std::nullopt;
  core::ReadOnlyScope scope(*rx);
  // The two empty results differ: std::nullopt above means no read transaction could be opened,
  // while a session with an empty Id means the browser has none. Callers have to tell them apart.
  if (auto session = ReadSession(*rx, r.header)) return session;
  return OAuthSession{};
}

std::string SessionCookie(std::string_view id, const platform::Time& expires, const platform::http::Headers& header) {
  return CookieString(Cookie{.name = std::string(kCookieName),
                             .value = std::string(id),
                             .path = "/",
                             .expires = expires,
                             .http_only = true,
                             .secure = ArrivedOverHttps(header),
                             .same_site_lax = true});
}

OAuthSession GetOrCreateSession(sqlite::sqlitepool::Tx& tx, platform::http::ResponseWriter& w,
                                platform::http::Request& r) {
  if (auto session = ReadSession(tx, r.header)) return std::move(*session);
  platform::log::Debugf("CREATING A NEW SESSION");
  const auto now = platform::Time::Now();
  OAuthSession session;
  session.Id = RandomUUID();
  session.Host = r.host;
  session.Created = session.Updated = now;
  session.Expires = now + kLifetime;
  // Cookie and record carry the same expiry, so the browser and the store let go of the session at
  // about the same time.
  w.Header().Add("Set-Cookie", SessionCookie(session.Id, session.Expires, r.header));
  if (auto ok = core::SaveOAuthSession(tx, session); !ok) {
    platform::log::Errorf("session save failed: %+v", ok.error());
  }
  return session;
}

platform::Status Save(sqlite::sqlitepool::Tx& tx, OAuthSession& session) {
  // Returns success before Updated is touched, so a caller may save whatever session it holds
  // without checking the Id first.
  if (session.Id.empty()) return {};
  session.Updated = platform::Time::Now();
  platform::log::Debugf("PUTTING %+v", Describe(session));
  return core::SaveOAuthSession(tx, session);
}

platform::Status Renew(sqlite::sqlitepool::Tx& tx, platform::http::ResponseWriter& w, const platform::http::Request& r,
                       OAuthSession& session) {
  // All changes go to a copy, so an early return below leaves the caller's session as it was.
  OAuthSession renewed = session;
  const auto now = platform::Time::Now();
  renewed.Id = RandomUUID();
  if (renewed.Host.empty()) renewed.Host = r.host;
  // A session that was already stored keeps its Created time; only the empty one gets it now.
  if (session.Id.empty()) renewed.Created = now;
  renewed.Expires = now + kLifetime;
  if (auto ok = Save(tx, renewed); !ok) return ok;
  if (!session.Id.empty()) {
    if (auto ok = core::DeleteOAuthSession(tx, session.Id); !ok) return ok;
  }
  // The cookie waits until both store operations have succeeded; set earlier, it could give the
  // browser an id whose record was never written.
  w.Header().Add("Set-Cookie", SessionCookie(renewed.Id, renewed.Expires, r.header));
  session = std::move(renewed);
  return {};
}

std::optional<OAuthCredential> GetSessionCredential(const OAuthSession& session, std::string_view client) {
  for (const auto& c : session.OAuthCredentials) {
    if (c.Client == client) return c;
  }
  return std::nullopt;
}

void PutSessionCredential(OAuthSession& session, OAuthCredential credential) {
  auto& list = session.OAuthCredentials;
  // Searching from the back picks the last duplicate, and assigning in place keeps the order of
  // the list. A list built through this method alone holds one entry per client, so this is then
  // the same entry GetSessionCredential finds from the front.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->Client == credential.Client) {
      *it = std::move(credential);
      return;
    }
  }
  list.push_back(std::move(credential));
}

void DeleteSessionCredential(OAuthSession& session, std::string_view client) {
  platform::log::Debugf("deleting credential for %s", client);
  auto& list = session.OAuthCredentials;
  int index = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    platform::log::Debugf("%d credential provider: %s", i, list[i].Provider);
    // No break here: later matches overwrite earlier ones, so for clients a, b, a the index for a
    // goes 0, then 2. It stays -1 when nothing matches, and the erase waits until the loop is
    // done.
    if (list[i].Client == client) index = static_cast<int>(i);
  }
  platform::log::Debugf("index %d", index);
  if (index >= 0) list.erase(list.begin() + index);
}

platform::Result<config::IngressHost> FindIngressHost(sqlite::sqlitepool::Rx& rx, std::string_view host) {
  const std::string key = config::RequestHostKey(host);
  auto hosts = core::ListIngressHosts(rx);
  if (!hosts) return std::unexpected(hosts.error());
  for (auto& h : *hosts) {
    // Both sides are normalised before the comparison, while the reserved id is compared as
    // stored. The first match wins and is moved out, which is fine because the list is local.
    if (!h.Id.empty() && h.Id != kReservedHostId && config::HostKey(h.Id) == key) return std::move(h);
  }
  return platform::Fail(platform::Sprintf("no ingress host %s", key), platform::ErrorKind::kNotFound);
}

}  // namespace qx::httpservers::auth::sessions
