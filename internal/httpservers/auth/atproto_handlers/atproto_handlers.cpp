/*
 * Serves the browser's side of an ATProto OAuth client: sign-in, callback, token refresh and
 * sign-out, plus the documents that describe the client. The ingress host named by the request
 * supplies the settings, from which clientForHost builds the client and, when missing, its signing
 * key. Sign-in resolves the account, pushes an authorization request and stores a pending
 * credential in the browser's session; the callback matches state and issuer against it, trades
 * the code for tokens and stores them. The handlers make their outgoing requests first and write
 * the session afterwards, in a transaction of its own.
 */
#include "internal/httpservers/auth/atproto_handlers/atproto_handlers.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/auth/atproto/keys/keys.h"
#include "internal/auth/atproto/oauth/oauth.h"
#include "internal/auth/atproto/resolve/resolve.h"
#include "internal/auth/atproto/syntax/syntax.h"
#include "internal/httpservers/auth/sessions/sessions.h"
#include "internal/httpservers/auth/sessions/web.h"
#include "internal/storage/core/core.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/curl/client.h"
#include "platform/http/server.h"
#include "platform/jose/jose.h"

namespace qx::httpservers::auth::atproto_handlers {
namespace {

namespace core = storage::core;
namespace oauth = ::qx::auth::atproto::oauth;
namespace atp = ::qx::auth::atproto;
using config::ATProtoCredential;
using config::OAuthSession;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::WriteError;

// Used just for the loopback client id; the pushed request and the callback's check take the
// scopes configured for the host.
constexpr std::string_view kLoopbackScope = "atproto transition:generic";

// The ingress host's client, made anew for each request.
struct Client {
  std::string clientName;
  std::string serverUrl;
  // First path segment of the callback address and the sign-in page: "@" gives "/@/callback" and
  // "/@/signin". The two document addresses below spell out "/@/" themselves, so a change here
  // does not move them.
  std::string prefix = "@";
  // The configured scopes joined by spaces, in their configured order.
  std::string scope;
  // Set by clientForHost before it returns a client, which is why JWKSHandler reads it without a
  // check.
  std::optional<platform::jose::Key> publicKey;
  std::shared_ptr<const oauth::Client> oauthClient;
  // Port of a loopback client; 0 for one served under its host name.
  int64_t local = 0;

  std::string serverCallbackUrl() const { return serverUrl + "/" + prefix + "/callback"; }
  std::string serverJwksUrl() const { return serverUrl + "/@/jwks.json"; }
  std::string serverMetadataUrl() const { return serverUrl + "/@/client-metadata.json"; }
  // A hosted client is named by the address of its metadata document, which the authorization
  // server fetches. A loopback client cannot be reached from outside, so its redirect address and
  // scope travel in the query of the id itself.
  std::string clientId() const {
    if (local <= 0) return serverMetadataUrl();
    return "http://localhost?redirect_uri=" + platform::curl::QueryEscape(serverCallbackUrl()) +
           "&scope=" + platform::curl::QueryEscape(kLoopbackScope);
  }
};

// Sets the key in `client` only; storing it is left to SaveKey. The private JWK is kept as
// base64url text of its JSON, the form that clientForHost decodes again.
platform::Status generateKeyForClient(config::ATProtoClient& client) {
  auto key = atp::keys::GenerateKey();
  if (!key) return std::unexpected(key.error());
  auto jwk = key->PrivateJwk();
  if (!jwk) return std::unexpected(jwk.error());
  // With exceptions off, unreadable text gives a discarded value instead of a throw, so it can be
  // returned as a status.
  auto json = nlohmann::json::parse(*jwk, nullptr, false);
  if (json.is_discarded()) return platform::Fail("generated key is not JSON");
  client.Key = platform::jose::Base64UrlEncode(json.dump(2));
  return {};
}

// Stores a newly made client key, unless another request stored one first (then that
// one is used). The work commits itself: a failed commit of the new key is returned, not
// logged; one after the stored key was read is only logged.
platform::Status SaveKey(const std::string& host_id, config::ATProtoClient& client) {
  // Uses the background context, because the key belongs to the host and not to the request that
  // happened to need it first.
  return core::WithTx(platform::Context::Background(), "atproto save key", [&](core::Tx& tx) -> platform::Status {
    // The host is read again under the write transaction: clientForHost saw it on a read-only
    // connection that is closed by now. When two first requests each make a key, the second finds
    // the first one's here and drops its own, so both go on with the same key.
    auto host = core::GetIngressHost(tx, host_id);
    if (!host) return std::unexpected(host.error());
    if (!host->ATProtoClient) return platform::Fail("unsupported");
    if (host->ATProtoClient->Key && !host->ATProtoClient->Key->empty()) {
      client.Key = host->ATProtoClient->Key;
      (void)core::CloseReadWrite(tx);
      return {};
    }
    // Changes the copy just read, not the caller's older one, so other settings of the host are
    // written back as they stand now.
    host->ATProtoClient->Key = client.Key;
    if (auto s = core::SaveIngressHost(tx, *host); !s) return s;
    return tx.Commit();
  });
}

// `host_name` is the Host value as received; the client's addresses keep its port.
platform::Result<Client> clientForHost(const std::string& host_name) {
  // Filled inside the block below and used after it: the read connection's scope ends there,
  // before SaveKey may open a write transaction.
  config::ATProtoClient ac;
  std::string host_id;
  {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "atproto client for host");
    if (!rx) return std::unexpected(rx.error());
    core::ReadOnlyScope scope(*rx);
    auto host = sessions::FindIngressHost(*rx, host_name);
    if (!host) return std::unexpected(host.error());
    if (!host->ATProtoClient) return platform::Fail("unsupported");
    ac = *host->ATProtoClient;
    host_id = host->Id;
  }
  Client c;
  c.clientName = ac.Name.value_or("");
  c.local = ac.Local.value_or(0);
  c.serverUrl = c.local != 0 ? "http://127.0.0.1:" + std::to_string(c.local) : "https://" + host_name;
  const auto scopes = ac.Scopes.value_or(std::vector<std::string>{});
  for (size_t i = 0; i < scopes.size(); ++i) c.scope += (i == 0 ? "" : " ") + scopes[i];
  // Taken until the host has a stored key. Making a new key on each request would leave the
  // authorization server checking signatures against a key that is no longer published.
  if (!ac.Key || ac.Key->empty()) {
    if (auto s = generateKeyForClient(ac); !s) return std::unexpected(s.error());
    if (auto s = SaveKey(host_id, ac); !s) return std::unexpected(s.error());
  }
  // Decoded from ac.Key even when a key was made just now, since SaveKey may have swapped in the
  // one another request stored.
  auto text = platform::jose::Base64UrlDecode(*ac.Key);
  if (!text) return std::unexpected(text.error());
  auto key = platform::jose::Key::FromJwk(*text);
  if (!key) return std::unexpected(key.error());
  c.publicKey = key->Public();
  // The id and the redirect address come from the same methods that ClientMetadataHandler
  // publishes them with, so the authorization server sees matching values.
  auto client = oauth::NewClient({.ClientJwk = &*key, .ClientId = c.clientId(), .RedirectUri = c.serverCallbackUrl()});
  if (!client) return std::unexpected(client.error());
  c.oauthClient = std::make_shared<const oauth::Client>(std::move(*client));
  return c;
}

// Status 303 makes the browser follow with a GET, also after the POST of a sign-in or sign-out
// form.
void Redirect(ResponseWriter& w, std::string_view location) {
  w.Header().Set("Location", location);
  w.WriteHeader(303);
}

// The decoding error is ignored and the name is looked up in whatever was decoded; CallbackHandler
// refuses the request when a value comes out empty.
std::string FirstQueryValue(const Request& r, std::string_view name) {
  auto [form, err] = sessions::DecodeForm(r.raw_query);
  return sessions::FormValue(form, name);
}

// Replaces the refresh token and the nonce together with the access token, because the server may
// hand out new ones with each answer. The account, issuer and DPoP key stay as they are.
void PutTokens(ATProtoCredential& cred, const oauth::TokenResponse& tok) {
  // Bounded so that a wild "expires_in" cannot overflow the clock's range.
  constexpr std::chrono::seconds kMax = std::chrono::days(100 * 365);
  cred.AccessToken = tok.AccessToken;
  cred.RefreshToken = tok.RefreshToken;
  cred.DpopAuthNonce = tok.DpopAuthNonce;
  // An ExpiresIn of 3600 expires an hour from now; 10000000000 is cut to 36500 days, which is
  // 3153600000 seconds. A negative value gives a time already past.
  cred.Expiration = platform::Time::Now() + std::clamp(std::chrono::seconds(tok.ExpiresIn), -kMax, kMax);
}

// The browser's stored session, or none (the empty session counts as none).
std::optional<OAuthSession> StoredSession(ResponseWriter& w, Request& r) {
  // A snapshot for checks and for building the outgoing request. Update reads the session again
  // before a handler's change is stored.
  auto s = sessions::GetSession(w, r);
  if (!s || s->Id.empty()) return std::nullopt;
  return s;
}

// The form posts "handle" and no "redirect", so a failed sign-in from this page leads back to the
// sign-in path that ReadSigninForm falls back to.
constexpr std::string_view kSigninPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in</title>
<style>
body { font-family: sans-serif; background: #f2f2f2; margin: 0; }
main { max-width: 24rem; margin: 4rem auto; padding: 0 1rem; }
form { background: #fff; border: 1px solid #ccc; border-radius: 8px; padding: 1rem; }
input { width: 100%; box-sizing: border-box; padding: .5rem; margin: .5rem 0; border: 1px solid #bbb; border-radius: 6px; }
button { padding: .5rem 1rem; border: 1px solid #888; border-radius: 6px; background: #fafafa; }
p { color: #555; font-size: .9rem; }
</style>
</head>
<body>
<main>
<h1>Sign in</h1>
<form method="POST" action="/{{Prefix}}/signin">
<input type="text" name="handle" required autocorrect="off" autocapitalize="none" autocomplete="off" spellcheck="false" placeholder="Enter your handle (e.g. alice.bsky.social)">
<button type="submit">Sign in</button>
</form>
<p>No account yet? Create one at <a href="https://bsky.app">bsky.app</a>.</p>
</main>
</body>
</html>
)html";

void SigninPage(ResponseWriter& w, const Client& c) {
  std::string page(kSigninPage);
  // The 10 is the length of the placeholder, and a single occurrence is replaced. A template
  // without it would make find return npos and replace throw.
  page.replace(page.find("{{Prefix}}"), 10, c.prefix);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(page);
}

// Makes sure the browser has a stored session, then sends it back to the sign-in's target
// with an error code. The page that posted the form shows its own message.
void FailSignin(Request& r, ResponseWriter& w, const std::string& target, std::string_view code) {
  // The returned session is not needed here, just the effect of having one. This runs before
  // Redirect because GetOrCreateSession also takes the response, whose headers Redirect sends.
  auto saved = core::WithTx(r.context(), "oauth handle callback", [&](core::Tx& tx) {
    (void)sessions::GetOrCreateSession(tx, w, r);
    return tx.Commit();  // a failure is logged below, once
  });
  if (!saved) platform::log::Errorf("failed to save OAuth session %s", saved.error().message());
  // The browser is sent back even when the session could not be saved. With target "/@/signin" and
  // code "handle-invalid" the location is "/@/signin?e=handle-invalid".
  Redirect(w, target + "?e=" + std::string(code));
}

// The authorization server's address for the browser: the endpoint with its query
// replaced by the client id and the request URI (as received); its fragment is kept.
platform::Result<std::string> AuthorizationAddress(std::string_view endpoint, std::string_view client_id,
                                                   std::string_view request_uri) {
  // Accepts relative references too, hence the tests for scheme and authority below. For example,
  // "/authorize?x=1#top" becomes "/authorize?client_id=...&request_uri=...#top", without x=1.
  auto u = boost::urls::parse_uri_reference(endpoint);
  if (!u) return platform::Fail(u.error().message(), platform::ErrorKind::kInvalidArgument);
  std::string out;
  if (u->has_scheme()) out += std::string(u->scheme()) + ":";
  if (u->has_authority()) out += "//" + std::string(u->encoded_authority());
  out += std::string(u->encoded_path());
  // The client id is itself an address, and a loopback one has its own query; unescaped, its
  // "&scope=" would be read as a parameter of this address.
  out += "?client_id=" + platform::curl::QueryEscape(client_id) + "&request_uri=" + std::string(request_uri);
  if (u->has_fragment()) out += "#" + std::string(u->encoded_fragment());
  return out;
}

// What the sign-in form asks for.
struct SigninForm {
  std::string input;     // a handle, DID or PDS address, without a leading "@"
  std::string redirect;  // where the browser goes after the callback; "" for none
  std::string target;    // where a failed sign-in sends the browser back to
};

// A form that does not decode counts as empty: the input is then invalid.
SigninForm ReadSigninForm(Request& r, const Client& c) {
  sessions::Form form = sessions::ParseForm(r).value_or(sessions::Form{});
  SigninForm f;
  f.input = sessions::FormValue(form, "handle");
  // Removes one "@" and no more: "@alice.example" becomes "alice.example", while "@@alice.example"
  // keeps one and goes on to the parsers like that.
  if (f.input.starts_with("@")) f.input.erase(0, 1);
  f.redirect = sessions::FormValue(form, "redirect");
  // f.redirect itself stays as posted, so each use as a location has to go through SafeRedirect,
  // as here and in PendingCredential.
  f.target = f.redirect.empty() ? "/" + c.prefix + "/signin" : sessions::SafeRedirect(f.redirect);
  return f;
}

// The error code a failed sign-in step sends the browser back with.
using SigninError = std::string_view;

// The account a sign-in names. A PDS address leaves the account to the authorization
// server: no DID and no login hint.
struct SigninAccount {
  std::string did;
  std::string pds;
  std::string login_hint;
};

// Resolves a handle or DID to the account's DID and PDS; an "https://" input is the PDS.
std::expected<SigninAccount, SigninError> ResolveAccount(const platform::Context& ctx, const std::string& input) {
  SigninAccount account;
  // Leaves did empty, which later tells CallbackHandler to prove the token's subject in another
  // way.
  if (input.starts_with("https://")) {
    if (auto u = boost::urls::parse_uri(input); u && u->has_authority()) {
      // Keeps scheme, host and port: an input with host "pds.example:8443" and path "/x" loses the
      // path. An input that does not parse leaves pds empty and no error here, so the failure has
      // to come from the steps in Authorize.
      account.pds = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
    }
    return account;
  }
  // Both parsers run up front because the input is invalid only when neither accepts it, and the
  // log line then needs both errors.
  auto h = atp::syntax::ParseHandle(input);
  auto d = atp::syntax::ParseDID(input);
  if (!h && !d) {
    platform::log::Debugf("%s and %s", h.error().message(), d.error().message());
    return std::unexpected("handle-invalid");
  }
  // A DID needs no lookup of its own; a handle is first resolved to one.
  if (d) {
    account.did = *d;
  } else {
    auto resolved = atp::resolve::Handle(ctx, *h);
    if (!resolved) {
      platform::log::Debugf("%s", resolved.error().message());
      return std::unexpected("handle-unresolved");
    }
    account.did = *resolved;
  }
  // Handle and DID meet here: the PDS is looked up from the DID in both cases.
  auto service = atp::resolve::Service(ctx, account.did);
  if (!service) {
    platform::log::Debugf("%s", service.error().message());
    return std::unexpected("service-unresolved");
  }
  account.pds = *service;
  // Passed on as entered, less the leading "@", so the authorization server can tell which account
  // is meant.
  account.login_hint = input;
  return account;
}

// A pushed authorization request that the account's authorization server accepted.
struct PendingAuthorization {
  oauth::AuthorizationServerMetadata metadata;
  oauth::SendParAuthResponse par;
  std::string dpop_private_jwk;
  std::string location;  // the authorization server's address for the browser
};

// Finds the PDS's authorization server and its metadata, makes the DPoP key and sends the
// pushed authorization request.
std::expected<PendingAuthorization, SigninError> Authorize(const platform::Context& ctx, const Client& c,
                                                           const SigninAccount& account) {
  // Each step needs the one before: the PDS names its authorization server, the server's metadata
  // gives the endpoints, and the pushed request yields the URI that the browser's address carries.
  auto as = c.oauthClient->ResolvePdsAuthServer(ctx, account.pds);
  if (!as) {
    platform::log::Warnf("%s", as.error().message());
    return std::unexpected("invalid-auth-server");
  }
  auto md = c.oauthClient->FetchAuthorizationServerMetadata(ctx, *as);
  if (!md) {
    platform::log::Warnf("%s", md.error().message());
    return std::unexpected("invalid-auth-metadata");
  }
  // A key for this sign-in alone. Its private JWK goes into the credential, because the tokens are
  // bound to the key and the callback and later refreshes must prove possession of the same one.
  auto dpop = atp::keys::GenerateKey();
  if (!dpop) {
    platform::log::Warnf("%s", dpop.error().message());
    return std::unexpected("failed-dpop-key-generation");
  }
  auto dpop_json = dpop->PrivateJwk();
  if (!dpop_json) {
    platform::log::Warnf("%s", dpop_json.error().message());
    return std::unexpected("invalid-dpop-key");
  }
  // Built for the debug line below and not sent. It leaves out the DPoP key, and metadata that
  // fails to parse is logged as discarded instead of throwing.
  nlohmann::ordered_json args = {
      {"AuthServerUrl", *as},
      {"AuthServerMetadata", nlohmann::json::parse(oauth::MetadataJson(*md), nullptr, false)},
      {"LoginHint", account.login_hint},
      {"Scope", c.scope}};
  platform::log::Debugf("sending par request %s", args.dump(2));
  auto par = c.oauthClient->SendParAuthRequest(ctx, {.AuthServerUrl = *as,
                                                     .AuthServerMetadata = &*md,
                                                     .LoginHint = account.login_hint,
                                                     .Scope = c.scope,
                                                     .DpopPrivateKey = &*dpop});
  if (!par) {
    platform::log::Warnf("%s", par.error().message());
    return std::unexpected("failed-auth");
  }
  // Comes last because it needs the request URI from the answer. An endpoint that does not parse
  // is reported with the same code as metadata that could not be fetched.
  auto location = AuthorizationAddress(md->AuthorizationEndpoint, c.clientId(), par->RequestUri);
  if (!location) {
    platform::log::Warnf("%s", location.error().message());
    return std::unexpected("invalid-auth-metadata");
  }
  return PendingAuthorization{.metadata = std::move(*md),
                              .par = std::move(*par),
                              .dpop_private_jwk = std::move(*dpop_json),
                              .location = std::move(*location)};
}

// The credential that the callback completes with the tokens.
ATProtoCredential PendingCredential(const SigninForm& form, const SigninAccount& account,
                                    const PendingAuthorization& auth) {
  // Holds no tokens yet. State and Issuer are what the callback compares with its query; the
  // verifier, nonce and DPoP key are what it needs to fetch the tokens.
  return ATProtoCredential{.Handle = form.input,
                           .Did = account.did,
                           .Issuer = auth.metadata.Issuer,
                           .Pds = account.pds,
                           .State = auth.par.State,
                           .PkceVerifier = auth.par.PkceVerifier,
                           .DpopPrivateJwk = auth.dpop_private_jwk,
                           .DpopAuthNonce = auth.par.DpopAuthNonce,
                           .Redirect = form.redirect.empty() ? "" : sessions::SafeRedirect(form.redirect)};
}

// Stores `cred` in the browser's session (made when there is none), replacing an earlier
// one whole.
// The work commits itself: the caller logs a failed commit.
platform::Status SaveCredential(Request& r, ResponseWriter& w, ATProtoCredential cred) {
  return core::WithTx(r.context(), "oauth handle callback", [&](core::Tx& tx) {
    // Creates a session when needed, unlike Update, which fails without one: a sign-in may be the
    // browser's first contact, the later steps may not.
    OAuthSession session = sessions::GetOrCreateSession(tx, w, r);
    session.ATProtoCredential = std::move(cred);
    auto saved = sessions::Save(tx, session);
    // Commits after a successful save only, so the caller gets whichever of the two errors came
    // first.
    if (saved) saved = tx.Commit();
    return saved;
  });
}

// The new session's PDS must reach Envoy's calling-mode clusters: `after_signin` runs on
// a thread of its own and nobody waits for it.
void StartAfterSigninHook(const std::function<void()>& after_signin) {
  // An empty function means no hook; calling it on the new thread would throw there and end the
  // process.
  if (!after_signin) return;
  // Captures a copy, as the detached thread may outlive both the request and the caller's function
  // object.
  std::thread([after_signin] {
    platform::SetThreadName("signin push");
    after_signin();
  }).detach();
}

void HandleSigninSubmit(ResponseWriter& w, Request& r, const Client& c, const std::function<void()>& after_signin) {
  const SigninForm form = ReadSigninForm(r, c);
  // Every outgoing request runs before the database's writer is taken.
  auto account = ResolveAccount(r.context(), form.input);
  if (!account) return FailSignin(r, w, form.target, account.error());
  auto auth = Authorize(r.context(), c, *account);
  if (!auth) return FailSignin(r, w, form.target, auth.error());
  // Must be stored before the redirect is sent: the callback can arrive as soon as the browser
  // follows it, and it is refused without the State kept here.
  if (auto s = SaveCredential(r, w, PendingCredential(form, *account, *auth)); !s) {
    platform::log::Errorf("failed to save OAuth session %s", s.error().message());
    return WriteError(w, "failed to save OAuth session", 500);
  }
  Redirect(w, auth->location);
  // Runs once the PDS is stored, which is already the case here, although the tokens arrive with
  // the callback.
  StartAfterSigninHook(after_signin);
}

// Applies `change` to the browser's session as stored now, inside a write transaction
// labelled `label`, and stores it (moved to a fresh id when `renew`). The session is read
// again under the writer so that what others stored meanwhile (nonces, other
// credentials) is kept. `change` may refuse with an error; nothing is stored then. The
// work commits itself: the caller reports a failed commit.
platform::Status Update(Request& r, ResponseWriter& w, std::string_view label, bool renew,
                        const std::function<platform::Status(OAuthSession&)>& change) {
  return core::WithTx(r.context(), label, [&](core::Tx& tx) -> platform::Status {
    // Looks the session up from the request's headers, not from the copy the handler checked, and
    // does not create one: if it has gone meanwhile, the change fails.
    auto session = sessions::ReadSession(tx, r.header);
    if (!session) return platform::Fail("no matching session");
    if (auto s = change(*session); !s) return s;
    // Renew also takes the response, because the browser has to learn its new id; a plain save
    // keeps the id it already has.
    if (auto s = renew ? sessions::Renew(tx, w, r, *session) : sessions::Save(tx, *session); !s) return s;
    return tx.Commit();
  });
}

}  // namespace

// The client is built before the method is looked at, so merely opening the page makes and stores
// a missing key. A host that is unknown or has no ATProto client ends in a 500.
void SigninHandler(const std::function<void()>& after_signin, Request& r, ResponseWriter& w) {
  auto c = clientForHost(r.host);
  if (!c) return WriteError(w, c.error().message(), 500);
  if (r.method == "GET") return SigninPage(w, *c);
  if (r.method == "POST") return HandleSigninSubmit(w, r, *c, after_signin);
  WriteError(w, "not found", 404);
}

void CallbackHandler(Request& r, ResponseWriter& w) {
  auto c = clientForHost(r.host);
  if (!c) return WriteError(w, c.error().message(), 500);
  const std::string state = FirstQueryValue(r, "state");
  const std::string iss = FirstQueryValue(r, "iss");
  const std::string code = FirstQueryValue(r, "code");
  // An authorization server that refuses the sign-in redirects here with an error and no code, so
  // that case ends with this 400 too.
  if (state.empty() || iss.empty() || code.empty()) return WriteError(w, "request lacks required parameters", 400);
  auto session = StoredSession(w, r);
  if (!session || !session->ATProtoCredential) return WriteError(w, "no matching session", 400);
  ATProtoCredential& cred = *session->ATProtoCredential;
  // Ties the answer to the sign-in kept in this browser's session. State and issuer are both
  // checked before FetchToken, so a code belonging to another sign-in is not sent out.
  if (state != cred.State) return WriteError(w, "incoming state did not match session state", 400);
  if (iss != cred.Issuer) return WriteError(w, "incoming iss did not match authserver iss", 400);
  auto key = platform::jose::Key::FromJwk(cred.DpopPrivateJwk);
  if (!key) return WriteError(w, key.error().message(), 500);
  auto tok = c->oauthClient->FetchToken(r.context(), {.Code = code,
                                                      .Issuer = cred.Issuer,
                                                      .PkceVerifier = cred.PkceVerifier,
                                                      .DpopAuthNonce = cred.DpopAuthNonce,
                                                      .DpopPrivateJwk = &*key});
  if (!tok) return WriteError(w, tok.error().message(), 500);
  // An exact string comparison: a token granted fewer scopes, or the same ones in another order,
  // is refused.
  if (tok->Scope != c->scope) return WriteError(w, "did not receive correct scopes from token request", 500);
  constexpr std::string_view kSubMismatch = "token subject does not match the signed-in account";
  // When the sign-in named an account, its DID was resolved beforehand and the token must be for
  // that one.
  if (!cred.Did.empty()) {
    if (tok->Sub != cred.Did) return WriteError(w, kSubMismatch, 500);
  } else {
    // A sign-in by PDS address learns the account from the token alone. The subject's own DID is
    // therefore followed to its PDS, authorization server and metadata, and the issuer found there
    // must be the one that gave the token; otherwise a server could name an account it does not
    // serve.
    auto pds = atp::resolve::Service(r.context(), tok->Sub);
    if (!pds) return WriteError(w, kSubMismatch, 500);
    auto as = c->oauthClient->ResolvePdsAuthServer(r.context(), *pds);
    if (!as) return WriteError(w, kSubMismatch, 500);
    auto md = c->oauthClient->FetchAuthorizationServerMetadata(r.context(), *as);
    if (!md || md->Issuer != cred.Issuer) return WriteError(w, kSubMismatch, 500);
    cred.Did = tok->Sub;
  }
  // Fills the local copy, including a DID learned just above, before the closure below copies it
  // into the stored session.
  PutTokens(cred, *tok);
  // The signed-in browser gets a fresh session id. A sign-in started meanwhile in the same
  // browser has replaced this one: it is not overwritten.
  auto saved = Update(r, w, "atproto handle callback", true, [&](OAuthSession& current) -> platform::Status {
    // If a second tab stored State B while this callback with State A was fetching tokens, the
    // states differ, nothing is written and B stays usable. A sign-out in between leaves no
    // credential and is refused likewise.
    if (!current.ATProtoCredential || current.ATProtoCredential->State != cred.State) {
      return platform::Fail("no matching session");
    }
    // Replaces this credential whole; the session's other contents stay as just read.
    current.ATProtoCredential = cred;
    return {};
  });
  if (!saved) {
    platform::log::Errorf("failed to save OAuth session %s", saved.error().message());
    return WriteError(w, "failed to save OAuth session", 500);
  }
  // Redirect is empty when the sign-in form named none; where that leads is up to SafeRedirect.
  Redirect(w, sessions::SafeRedirect(cred.Redirect));
}

void RefreshHandler(Request& r, ResponseWriter& w) {
  auto c = clientForHost(r.host);
  if (!c) return WriteError(w, c.error().message(), 500);
  auto session = StoredSession(w, r);
  if (!session || !session->ATProtoCredential) return WriteError(w, "no matching session", 400);
  ATProtoCredential& cred = *session->ATProtoCredential;
  auto key = platform::jose::Key::FromJwk(cred.DpopPrivateJwk);
  if (!key) return WriteError(w, key.error().message(), 500);
  // Signs with the DPoP key of the sign-in, to which the refresh token is bound, and runs before
  // Update so that no write transaction waits for the network.
  auto tok = c->oauthClient->RefreshToken(r.context(), {.RefreshToken = cred.RefreshToken,
                                                        .Issuer = cred.Issuer,
                                                        .DpopAuthNonce = cred.DpopAuthNonce,
                                                        .DpopPrivateJwk = &*key});
  if (!tok) return WriteError(w, tok.error().message(), 500);
  // Keeps the session id, as no one new has signed in. The tokens go into the credential as stored
  // now, and its other fields are left alone.
  auto saved = Update(r, w, "atproto handle refresh", false, [&](OAuthSession& current) -> platform::Status {
    if (!current.ATProtoCredential) return platform::Fail("no matching session");
    PutTokens(*current.ATProtoCredential, *tok);
    return {};
  });
  if (!saved) return WriteError(w, saved.error().message(), 500);
  nlohmann::ordered_json out = {{"dpop_authserver_nonce", tok->DpopAuthNonce},
                                {"access_token", tok->AccessToken},
                                {"refresh_token", tok->RefreshToken},
                                {"expires_in", tok->ExpiresIn},
                                {"scope", tok->Scope},
                                {"sub", tok->Sub},
                                {"token_type", tok->TokenType}};
  // The body carries the access and refresh tokens, so no cache may keep it. Headers have to be
  // set before WriteHeader sends them.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(out.dump(2));
}

void SignoutHandler(Request& r, ResponseWriter& w) {
  auto c = clientForHost(r.host);
  if (!c) return WriteError(w, c.error().message(), 500);
  auto session = StoredSession(w, r);
  // With no credential there is nothing to remove, so the browser goes straight to the sign-in
  // page and a posted redirect is not read.
  if (!session || !session->ATProtoCredential) return Redirect(w, "/" + c->prefix + "/signin");
  std::string redirect;
  // A body that does not parse does not stop the sign-out; redirect just stays empty.
  if (auto form = sessions::ParseForm(r)) redirect = sessions::FormValue(*form, "redirect");
  auto saved = Update(r, w, "atproto handle signout", false, [](OAuthSession& current) -> platform::Status {
    // Drops the ATProto credential alone: the session itself and its other credentials remain.
    current.ATProtoCredential.reset();
    return {};
  });
  if (!saved) {
    platform::log::Errorf("failed to save OAuth session %s", saved.error().message());
    return WriteError(w, "failed to save OAuth session", 500);
  }
  Redirect(w, sessions::SafeRedirect(redirect));
}

void ClientMetadataHandler(Request& r, ResponseWriter& w) {
  auto c = clientForHost(r.host);
  if (!c) return WriteError(w, c.error().message(), 500);
  // For a hosted client, client_id has to be the address this document is served at. The grant
  // types match the code exchange and the refresh made here, and the signing key behind
  // "private_key_jwt" is the one published at jwks_uri.
  nlohmann::ordered_json md = {{"application_type", "web"},
                               {"client_id", c->clientId()},
                               {"client_name", c->clientName},
                               {"client_uri", c->serverUrl},
                               {"dpop_bound_access_tokens", true},
                               {"grant_types", {"authorization_code", "refresh_token"}},
                               {"jwks_uri", c->serverJwksUrl()},
                               {"redirect_uris", {c->serverCallbackUrl()}},
                               {"response_types", {"code"}},
                               {"scope", c->scope},
                               {"token_endpoint_auth_method", "private_key_jwt"},
                               {"token_endpoint_auth_signing_alg", "ES256"}};
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(md.dump());
}

void JWKSHandler(Request& r, ResponseWriter& w) {
  auto c = clientForHost(r.host);
  if (!c) return WriteError(w, c.error().message(), 500);
  // Publishes the public half alone, as an explicit array because a key set is a list even with
  // one key.
  nlohmann::json keys = {{"keys", nlohmann::json::array({nlohmann::json::parse(c->publicKey->PublicJwk())})}};
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(keys.dump());
}

// Updates the caller's session in memory and stores nothing, so keeping the new tokens is up to
// the caller. On an error the session is unchanged, since PutTokens is the last step.
platform::Status RefreshTokenForSession(const platform::Context& ctx, OAuthSession& session) {
  if (!session.ATProtoCredential) return platform::Fail("no atproto credential");
  ATProtoCredential& cred = *session.ATProtoCredential;
  platform::log::Debugf("Let's try refreshing token for pds %s and host %s", cred.Pds, session.Host);
  // There is no request here, so the host comes from the session. It has to be the one used at
  // sign-in: a hosted client's id is derived from it, and the refresh token was issued to that id.
  auto c = clientForHost(session.Host);
  if (!c) {
    platform::log::Errorf("Can't create client %s", c.error().message());
    return std::unexpected(c.error());
  }
  auto key = platform::jose::Key::FromJwk(cred.DpopPrivateJwk);
  if (!key) {
    platform::log::Errorf("Error parsing key %s", key.error().message());
    return std::unexpected(key.error());
  }
  auto tok = c->oauthClient->RefreshToken(ctx, {.RefreshToken = cred.RefreshToken,
                                                .Issuer = cred.Issuer,
                                                .DpopAuthNonce = cred.DpopAuthNonce,
                                                .DpopPrivateJwk = &*key});
  if (!tok) {
    platform::log::Errorf("Error calling refresh %s", tok.error().message());
    return std::unexpected(tok.error());
  }
  PutTokens(cred, *tok);
  return {};
}

}  // namespace qx::httpservers::auth::atproto_handlers
