#include "internal/httpservers/auth/oauth2_handlers/oauth2_handlers.h"

#include <strings.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/encoders/aes/aes.h"
#include "internal/httpservers/auth/sessions/sessions.h"
#include "internal/httpservers/auth/sessions/web.h"
#include "internal/storage/core/core.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/curl/client.h"
#include "platform/http/server.h"

namespace qx::httpservers::auth::oauth2_handlers {
namespace {

namespace core = storage::core;
using config::OAuthClient;
using config::OAuthCredential;
using config::OAuthSession;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::WriteError;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kNotFound = "404 page not found";
// A pending sign-in's state lives this long in its cookie.
constexpr std::chrono::seconds kStateLifetime{900};

// Token answers are small; a provider's answer past this fails the request.
constexpr size_t kMaxTokenAnswerBytes = 1 << 20;

platform::curl::Client HttpClient(const Options& options) {
  return platform::curl::Client(
      platform::curl::Options{.timeout = options.request_timeout, .max_body_bytes = kMaxTokenAnswerBytes});
}

// The ingress host's OAuth client that a request names.
struct Target {
  std::string host;       // the Host value as received
  std::string client_id;  // the {client} path variable
  OAuthClient client;
};

// The common opening: finds the host and its client through a read transaction labelled
// `label`, or answers 500 or 404 and returns none.
std::optional<Target> Open(Request& r, ResponseWriter& w, std::string_view label) {
  Target t{r.host, r.PathValue("client"), {}};
  auto rx = core::ReadOnlyConnection(r.context(), label);
  if (!rx) {
    WriteError(w, rx.error().message(), 500);
    return std::nullopt;
  }
  core::ReadOnlyScope scope(*rx);
  auto host = sessions::FindIngressHost(*rx, t.host);
  const OAuthClient* found = nullptr;
  if (host) {
    for (const auto& c : host->OAuthClients) {
      if (c.Id == t.client_id) found = &c;  // the last one wins
    }
  }
  if (!found) {
    WriteError(w, kNotFound, 404);
    return std::nullopt;
  }
  t.client = *found;
  return t;
}

void Redirect(ResponseWriter& w, std::string_view location) {
  w.Header().Set("Location", location);
  w.WriteHeader(303);
}

// A token as the whole plain-text body; never kept by caches.
void WriteToken(ResponseWriter& w, std::string_view token) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(token);
}

std::string RedirectURI(const Target& t) { return "https://" + t.host + "/@" + t.client_id + "/callback"; }

std::string BasicAuthorization(const OAuthClient& c) {
  return "Basic " + encoders::aes::Base64Encode(c.ClientID + ":" + c.ClientSecret);
}

// --- the pending state -------------------------------------------------------------------
// Kept in a cookie per client, named with the client id in hex (any id makes a valid
// name) and scoped to the client's paths when its id can stand in a cookie path as it is.

std::string StateCookieName(std::string_view client_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "oauth-state-";
  for (unsigned char c : client_id) {
    name += kHex[c >> 4];
    name += kHex[c & 0x0f];
  }
  return name;
}

std::string StateCookiePath(std::string_view client_id) {
  for (unsigned char c : client_id) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return "/";
  }
  return "/@" + std::string(client_id) + "/";
}

sessions::Cookie StateCookie(const Target& t, const Request& r, std::string value, std::chrono::seconds max_age) {
  return sessions::Cookie{.name = StateCookieName(t.client_id),
                          .value = std::move(value),
                          .path = StateCookiePath(t.client_id),
                          .max_age = max_age,
                          .http_only = true,
                          .secure = sessions::ArrivedOverHttps(r.header),
                          .same_site_lax = true};
}

// --- token requests ----------------------------------------------------------------------

// One form POST to a token address.
platform::Result<platform::curl::Response> performRequest(const platform::curl::Client& http,
                                                          const platform::Context& ctx, const std::string& address,
                                                          const Fields& fields, const std::string& authorization) {
  std::string body = platform::curl::FormEncode(fields);
  platform::curl::Request req{.method = "POST", .url = address, .body = body};
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Content-Length", std::to_string(body.size())},
                 {"Accept", "*/*"},
                 {"Cache-Control", "no-cache"}};
  if (!authorization.empty()) req.headers.push_back({"Authorization", authorization});
  return http.Do(ctx, req);
}

std::vector<std::string> ContentTypes(const platform::curl::Response& resp) {
  std::vector<std::string> out;
  for (const auto& h : resp.headers) {
    if (strcasecmp(h.name.c_str(), "Content-Type") == 0) out.push_back(h.value);
  }
  return out;
}

// A JSON member that is a string; null, absent and other kinds are left out.
std::string JsonString(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}
double JsonNumber(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

// The token fields of a code-exchange answer, decoded by its first Content-Type.
OAuthCredential DecodeTokenResponse(std::string_view content_type, const std::string& body) {
  OAuthCredential c;
  if (content_type.starts_with("application/x-www-form-urlencoded")) {
    auto [form, err] = sessions::DecodeForm(body);
    if (err) platform::log::Errorf("Failed to parse response as form: %v", *err);
    c.AccessToken = sessions::FormValue(form, "access_token");
    c.TokenType = sessions::FormValue(form, "token_type");
    c.IdentityToken = sessions::FormValue(form, "id_token");
    c.RefreshToken = sessions::FormValue(form, "refresh_token");
    c.Scope = sessions::FormValue(form, "scope");
    std::string expires = sessions::FormValue(form, "expires_in");
    char* end = nullptr;
    double v = std::strtod(expires.c_str(), &end);
    c.ExpiresIn = !expires.empty() && end && *end == '\0' ? v : 0;
    return c;
  }
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) {
    // The body may hold tokens: only its size is logged.
    platform::log::Errorf("Failed to parse response as json: %s",
                          platform::Sprintf("a body of %d bytes is not a JSON object", body.size()));
    return c;
  }
  c.AccessToken = JsonString(json, "access_token");
  c.TokenType = JsonString(json, "token_type");
  c.IdentityToken = JsonString(json, "id_token");
  c.RefreshToken = JsonString(json, "refresh_token");
  c.Scope = JsonString(json, "scope");
  c.ExpiresIn = JsonNumber(json, "expires_in");
  return c;
}

platform::Result<RefreshedToken> DecodeRefreshedToken(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return platform::Fail("refresh response is not a JSON object");
  RefreshedToken t;
  for (auto [key, field] : {std::pair{"access_token", &t.AccessToken}, std::pair{"token_type", &t.TokenType},
                            std::pair{"scope", &t.Scope}, std::pair{"refresh_token", &t.RefreshToken}}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) return platform::Fail(platform::Sprintf("refresh response: %s is not a string", key));
    *field = it->get<std::string>();
  }
  if (auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
    if (!it->is_number()) return platform::Fail("refresh response: expires_in is not a number");
    t.ExpiresIn = it->get<double>();
  }
  return t;
}

// Stores the credential in the browser's session, moved to a fresh id, in a write
// transaction that is committed before the caller answers.
platform::Status StoreSignIn(Request& r, ResponseWriter& w, const OAuthCredential& credential) {
  return core::WithTx(r.context(), "oauth handle callback", [&](core::Tx& tx) {
    OAuthSession session = sessions::ReadSession(tx, r.header).value_or(OAuthSession{});
    sessions::PutSessionCredential(session, credential);
    return sessions::Renew(tx, w, r, session);
  });
}

}  // namespace

void SigninHandler(Request& r, ResponseWriter& w) {
  platform::log::Debugf("SIGN IN %s", r.path);
  auto t = Open(r, w, "oauth handle signin");
  if (!t) return;
  const std::string state = sessions::RandomUUID();
  std::string scope;
  for (const auto& s : t->client.Scopes.value_or(std::vector<std::string>{})) scope += (scope.empty() ? "" : " ") + s;
  auto parsed = boost::urls::parse_uri_reference(t->client.AuthorizeURL);
  if (!parsed) return WriteError(w, parsed.error().message(), 500);
  Fields query = {{"client_id", t->client.ClientID},
                  {"redirect_uri", RedirectURI(*t)},
                  {"response_type", "code"},
                  {"scope", scope},
                  {"state", state}};
  for (const auto& p : t->client.AuthorizeParameters) query.emplace_back(p.Name, p.Value);
  boost::urls::url address(*parsed);
  // FormEncode writes only unreserved characters, "%XX", "+", "=" and "&": a valid query.
  address.set_encoded_query(platform::curl::FormEncode(query));
  sessions::SetCookie(w, StateCookie(*t, r, state, kStateLifetime));
  Redirect(w, address.buffer());
}

void CallbackHandler(const Options& options, Request& r, ResponseWriter& w) {
  platform::log::Debugf("%s", r.path);
  // 1. The host, its client and the callback's form.
  auto t = Open(r, w, "oauth handle callback");
  if (!t) return;
  auto form = sessions::ParseForm(r);
  if (!form) return WriteError(w, "bad form: " + form.error().message(), 400);
  // 2. The state kept at sign-in must come back; it serves once.
  const auto kept = sessions::ReadCookie(r.header, StateCookieName(t->client_id));
  sessions::SetCookie(w, StateCookie(*t, r, "", std::chrono::seconds(0)));
  const std::string code = sessions::FormValue(*form, "code");
  const std::string state = sessions::FormValue(*form, "state");
  if (!kept || kept->empty() || state != *kept) return WriteError(w, "state mismatch", 400);
  // 3. The code exchange; no database transaction is open meanwhile.
  std::map<std::string, std::string> fields = {{"grant_type", "authorization_code"},
                                               {"client_id", t->client.ClientID},
                                               {"client_secret", t->client.ClientSecret},
                                               {"code", code},
                                               {"redirect_uri", RedirectURI(*t)}};
  for (const auto& p : t->client.AccessTokenParameters) fields[p.Name] = p.Value;
  auto resp = performRequest(HttpClient(options), r.context(), t->client.AccessTokenURL,
                             Fields(fields.begin(), fields.end()), BasicAuthorization(t->client));
  if (!resp) return WriteError(w, resp.error().message(), 500);
  if (resp->status != 200) {
    platform::Error err(platform::Sprintf("access token request failed with status %d", resp->status));
    if (options.post_error) options.post_error(r.context(), err);
    return WriteError(w, err.message(), 500);
  }
  // 4. The credential from the answer.
  const auto types = ContentTypes(*resp);
  std::string list;
  for (const auto& v : types) list += (list.empty() ? "" : " ") + v;
  platform::log::Debugf("CONTENT TYPE %+v", "[" + list + "]");
  OAuthCredential credential = DecodeTokenResponse(types.empty() ? "" : types[0], resp->body);
  credential.Provider = credential.Client = t->client.Id;
  credential.Created = credential.Updated = platform::Time::Now();
  // 5. Stored in the session under a fresh id; a failed store is reported, not hidden.
  if (auto ok = StoreSignIn(r, w, credential); !ok) {
    platform::log::Errorf("Error saving credential: %+v", ok.error());
    return WriteError(w, ok.error().message(), 500);
  }
  Redirect(w, "/");
}

void RefreshHandler(const Options& options, Request& r, ResponseWriter& w) {
  platform::log::Debugf("refreshing %s", r.path);
  auto t = Open(r, w, "oauth handle refresh");
  if (!t) return;
  auto session = sessions::GetSession(w, r);
  if (!session) return WriteError(w, "session store unavailable", 500);
  auto credential = sessions::GetSessionCredential(*session, t->client.Id);
  if (!credential) return WriteError(w, kNotFound, 404);
  // No transaction is held here: refreshToken takes the writer only to store the result.
  if (auto ok = refreshToken(t->client, r.context(), *credential, &*session, HttpClient(options)); !ok) {
    return WriteError(w, ok.error().message(), 500);
  }
  WriteToken(w, credential->AccessToken);
}

void TokenHandler(Request& r, ResponseWriter& w) {
  platform::log::Debugf("%s", r.path);
  auto t = Open(r, w, "oauth handle token");
  if (!t) return;
  auto session = sessions::GetSession(w, r);
  if (!session) return WriteError(w, "session store unavailable", 500);
  auto credential = sessions::GetSessionCredential(*session, t->client.Id);
  if (!credential) return WriteError(w, kNotFound, 404);
  WriteToken(w, credential->AccessToken);
}

void SignoutHandler(Request& r, ResponseWriter& w) {
  platform::log::Debugf("%s", r.path);
  auto t = Open(r, w, "oauth handle signout");
  if (!t) return;
  auto stored = core::WithTx(r.context(), "oauth handle signout", [&](core::Tx& tx) -> platform::Status {
    // A browser without a live session has nothing to remove.
    if (auto session = sessions::ReadSession(tx, r.header)) {
      sessions::DeleteSessionCredential(*session, t->client.Id);
      return sessions::Save(tx, *session);
    }
    return {};
  });
  if (!stored) return WriteError(w, stored.error().message(), 500);
  Redirect(w, "/");
}

platform::Status refreshToken(const OAuthClient& client, const platform::Context& ctx, OAuthCredential& credential,
                              OAuthSession* session, const platform::curl::Client& http) {
  if (credential.RefreshToken.empty()) return platform::Fail("no refresh token");
  platform::curl::Request req{
      .method = "POST",
      .url = client.AccessTokenURL,
      .headers = {{"Authorization", BasicAuthorization(client)}, {"Content-Type", "application/x-www-form-urlencoded"}},
      .body =
          platform::curl::FormEncode({{"grant_type", "refresh_token"}, {"refresh_token", credential.RefreshToken}})};
  // The request outlives a browser that goes away; the client's time limit bounds it.
  auto resp = http.Do(platform::Context::Background(), req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return platform::Fail("refresh failed");
  auto token = DecodeRefreshedToken(resp->body);
  if (!token) return std::unexpected(token.error());
  credential.AccessToken = token->AccessToken;
  credential.ExpiresIn = token->ExpiresIn;
  credential.TokenType = token->TokenType;
  credential.Scope = token->Scope;
  if (!token->RefreshToken.empty()) credential.RefreshToken = token->RefreshToken;  // rotated by the server
  credential.Updated = platform::Time::Now();
  if (session == nullptr) return {};

  OAuthSession stored;
  auto saved = core::WithTx(ctx, "oauth update credential", [&](core::Tx& tx) -> platform::Status {
    // Read again: a sign-in or sign-out may have changed or moved the session meanwhile, and
    // storing the older copy would undo that.
    auto current = core::GetOAuthSession(tx, session->Id);
    if (!current) return platform::Fail("the session is no longer stored", platform::ErrorKind::kNotFound);
    stored = *std::move(current);
    sessions::PutSessionCredential(stored, credential);
    return core::SaveOAuthSession(tx, stored);
  });
  if (!saved) return saved;
  *session = std::move(stored);
  return {};
}

}  // namespace qx::httpservers::auth::oauth2_handlers
