/*
 * Prepares outgoing API calls and deals with their answers: the request phase finds the API
 * record, adds its credentials to headers and query and, for an "@" target, signs for ATProto; the
 * response phase handles authentication challenges. A phase called with may_block false returns
 * nullopt when it would need blocking work and has to be run again with may_block true, so the
 * steps before such a return must bear repeating. The API, operation and session found in the
 * request phase serve the later ones. After a challenge, the stored session carries the new nonce
 * to the next attempt.
 */
#include <boost/url/parse.hpp>

#include <mutex>

#include "internal/auth/atproto/oauth/oauth.h"
#include "internal/auth/serviceaccount/serviceaccount.h"
#include "internal/cache/cache.h"
#include "internal/config/names/names.h"
#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/envoy/ext_proc/loop.h"
#include "internal/envoy/ext_proc/processors.h"
#include "internal/storage/core/core.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/system/process/process.h"
#include "platform/jose/jose.h"

namespace qx::envoy::ext_proc {

namespace {

// Changes ASCII letters only, independent of the locale; other bytes pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

platform::Result<std::shared_ptr<const cache::CallingApiRecord>> lookupCallingApi(const platform::Context& ctx,
                                                                                  std::string_view id) {
  if (auto cached = cache::GetCallingApi(id)) return cached;
  // Read before the database and handed over with the record, so that a cache change during the
  // read can be noticed. Taken afterwards, it would hide such a change.
  const uint64_t generation = cache::Generation();
  auto rx = storage::core::ReadOnlyConnection(ctx, "ext_proc lookup calling api");
  if (!rx) return std::unexpected(rx.error());
  storage::core::ReadOnlyScope scope(*rx);
  auto api = storage::core::GetCallingApi(*rx, id);
  if (!api) return std::unexpected(api.error());
  return cache::SaveCallingApi(id, std::move(*api), generation);
}

ProcessingResponse Immediate401(const std::string& body) { return ImmediateResponse(401, body); }

// RFC 3986 percent-encoding of everything but the unreserved characters, so a name or
// value always stays one query component.
std::string QueryEscape(std::string_view s) {
  // Works byte by byte: "a b&c" becomes "a%20b%26c", and a two-byte UTF-8 letter becomes two
  // escapes.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // High half first: a space is 0x20, giving '2' and then '0'. The unsigned copy keeps bytes
      // from 0x80 up from producing a negative index.
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// The cluster of a session's PDS: "calling:@" followed by the address's host (and port,
// if any) in lower case, as the calling-mode builder names it.
platform::Result<std::string> parsepdsurl(std::string_view pds) {
  // A URI needs a scheme, so a bare host name ends in the error below. A host written "Example"
  // with port 8443 gives "calling:@example:8443".
  auto u = boost::urls::parse_uri(pds);
  if (!u || u->encoded_host().empty()) {
    return platform::Fail(platform::Sprintf("pds address %q has no host", pds), platform::ErrorKind::kInvalidArgument);
  }
  return "calling:@" + Lower(u->encoded_host_and_port());
}

}  // namespace

// There are three outcomes: nullopt means the value cannot be had without blocking, an inner error
// means the secret failed, otherwise the value. `slot` numbers the secrets of one request, headers
// first and then query, so both passes must count alike: two header secrets and one query secret
// take 0, 1 and 2. A cached result is kept in its slot for a repeated pass; one resolved here is
// returned without being kept.
std::optional<platform::Result<std::string>> CallingProcessor::Secret(size_t slot, const std::string& reference,
                                                                      bool may_block) {
  if (secrets_.size() <= slot) secrets_.resize(slot + 1);
  auto& kept = secrets_[slot];
  if (!kept) kept = config::names::CachedSecret(reference);
  if (kept) return *kept;
  if (!may_block) return std::nullopt;
  return config::names::ResolveSecret(ctx_, reference, session);
}

Step CallingProcessor::ProcessRequestHeaders(const ProcessingRequest& req, bool may_block) {
  const auto* headers = &req.request_headers().headers();
  // A repeated pass must not capture again, or the request time would move from the arrival of the
  // headers to the second attempt.
  if (!begun_) {
    begun_ = true;
    cap_.path = getHeaderValue(headers, ":path");
    cap_.method = getHeaderValue(headers, ":method");
    platform::log::Debugf("Handler id=%05d ext_proc calling request headers %s %s", gid, cap_.method, cap_.path);
    cap_.sourceAddress = attributeValue(req, "source.address");
    cap_.tRequestHeaders = platform::Time::Now();
  }
  ProcessingResponse out;
  // Once found, the record stays for the rest of the exchange, so a second pass works with the
  // same configuration.
  if (!api) {
    const std::string id = getHeaderValue(headers, "proxy-api");
    if (!may_block) {
      api = cache::GetCallingApi(id);
      if (!api) return std::nullopt;
    } else {
      auto found = lookupCallingApi(ctx_, id);
      if (!found) {
        platform::log::Errorf("failed to find calling API configuration %s", id);
        // An empty response lets the request go on unchanged. `api` stays unset, so SaveTraffic
        // later records nothing for it.
        out.mutable_request_headers()->mutable_response();
        return out;
      }
      api = *found;
    }
  }
  // Only cached secrets are had without blocking; service accounts, session and "@"
  // targets always block.
  if (!may_block) {
    if (api->Target == "@") return std::nullopt;
    for (const auto& h : api->ApplyHeader) {
      // A secret takes precedence over a service account in the loop below, so an entry with both
      // does not force blocking here.
      if (h.ServiceAccount && !h.Secret) return std::nullopt;
    }
  }
  // Every header QX sets is masked in the stored copy, whatever the application sent.
  cap_.requestHeaders = HeaderJSON(headers, api->header_names);
  // Matched against the path as the application sent it, before query parameters are added.
  operation = api->operations.Match(cap_.method, cap_.path);
  // Must be set before the secrets are resolved and the call is signed, since both use it.
  session = getHeaderValue(headers, "proxy-session");

  auto* common = out.mutable_request_headers()->mutable_response();
  auto* mutation = common->mutable_header_mutation();
  size_t slot = 0;
  for (size_t i = 0; i < api->ApplyHeader.size(); ++i) {
    const auto& h = api->ApplyHeader[i];
    std::string value;
    if (!h.Secret && !h.ServiceAccount) {
      // A literal value; an entry without one leaves the application's header alone.
      if (!h.Value) continue;
      value = *h.Value;
    } else if (h.Secret) {
      auto v = Secret(slot++, *h.Secret, may_block);
      // Leaving here drops the half-built response; the blocking pass starts a new one from slot
      // 0.
      if (!v) return std::nullopt;
      if (!*v) return Immediate401(v->error().message());
      value = std::move(**v);
    } else if (h.ServiceAccount) {
      // Reached only when blocking is allowed, because the check above has already returned
      // otherwise; hence no slot and no cache test.
      auto key = config::names::ResolveSecret(ctx_, *h.ServiceAccount, session);
      if (!key) return Immediate401(key.error().message());
      auto token = auth::serviceaccount::GoogleCloudAccessToken(*key, h.Scopes.value_or(std::vector<std::string>{}));
      if (!token) {
        platform::log::Errorf("%s", token.error());
        return Immediate401(token.error().message());
      }
      value = std::move(*token);
    }
    const std::string& name = api->header_names[i];
    // Applies to literals, secrets and service-account tokens alike, so the configuration holds
    // the bare token: "abc" is sent as "Bearer abc". `header_names` runs parallel to
    // `ApplyHeader`, which is why the same index serves both.
    if (name == "authorization") value = "Bearer " + value;
    AddHeader(mutation, name, value, true);
  }

  std::string new_path = cap_.path;
  for (const auto& q : api->ApplyQuery) {
    std::string value;
    if (q.Secret) {
      auto v = Secret(slot++, *q.Secret, may_block);
      if (!v) return std::nullopt;
      // A query secret that fails leaves out its parameter and the call goes on, unlike a header
      // secret, which answers 401.
      if (!*v) continue;
      value = std::move(**v);
    } else if (q.Value) {
      value = *q.Value;
    } else {
      continue;
    }
    // The first parameter opens the query if the path has none: "/items" with k = "a b" becomes
    // "/items?k=a%20b", and the next one is joined with "&".
    new_path += (new_path.find('?') == std::string::npos ? "?" : "&") + QueryEscape(q.Id) + "=" + QueryEscape(value);
    // Written in each round with the path built so far, so the last write holds all parameters.
    // Without any, the header is left alone.
    AddHeader(mutation, ":path", new_path, true);
  }

  if (api->Target == "@") {
    if (auto s = SignAtproto(mutation); !s) return std::unexpected(s.error());
  }
  // Makes Envoy choose the route again, now with the headers set here; otherwise proxy-upstream
  // would come too late to steer the request.
  common->set_clear_route_cache(true);
  return out;
}

// Adds the upstream, the proof and the token from the stored session, in that order. Failing to
// get a database connection is the one error returned; the other exits report success and leave
// the outcome to routing.
platform::Status CallingProcessor::SignAtproto(::envoy::service::ext_proc::v3::HeaderMutation* mutation) {
  platform::log::Infof("preparing ATProto auth for call to %s", cap_.path);
  auto rx = storage::core::ReadOnlyConnection(ctx_, "ext_proc lookup oauth session");
  if (!rx) return std::unexpected(rx.error());
  storage::core::ReadOnlyScope scope(*rx);
  platform::log::Debugf("Handler id=%05d ext_proc calling atproto API", gid);
  // Every way out below leaves the remaining headers off; without proxy-upstream the
  // request meets the "no match" route (409), which the retrier resends.
  auto found = storage::core::GetOAuthSession(*rx, session);
  if (!found || !found->ATProtoCredential) return {};
  const auto& cred = *found->ATProtoCredential;
  platform::log::Infof("applying credentials for user %s", cred.Handle);
  auto cluster = parsepdsurl(cred.Pds);
  if (!cluster) return {};
  platform::log::Debugf("Handler id=%05d ext_proc calling setting proxy-upstream to %s", gid, *cluster);
  AddHeader(mutation, "proxy-upstream", *cluster);
  auto key = platform::jose::Key::FromJwk(cred.DpopPrivateJwk);
  if (!key) return {};
  // A DPoP proof is bound to the method and URL of one request, so both come from the captured
  // request, with the session's PDS in front of the path.
  const std::string url = cred.Pds + cap_.path;
  platform::log::Debugf("Handler id=%05d ext_proc calling ustr = %s", gid, url);
  platform::log::Debugf("Handler id=%05d ext_proc calling signing with nonce %s", gid, cred.DpopAccessNonce);
  auto proof =
      auth::atproto::oauth::PdsDpopJwt(cap_.method, url, cred.Issuer, cred.AccessToken, cred.DpopAccessNonce, *key);
  if (!proof) return {};
  AddHeader(mutation, "DPoP", *proof);
  // The token is tied to the key that signed the proof, hence the DPoP scheme in place of Bearer.
  AddHeader(mutation, "Authorization", "DPoP " + cred.AccessToken);
  return {};
}

Step CallingProcessor::ProcessResponseHeaders(const ProcessingRequest& req, bool may_block) {
  const auto* headers = &req.response_headers().headers();
  // A challenge stores the new nonce: only that blocks.
  const bool challenged = !getHeaderValue(headers, "www-authenticate").empty();
  // Leaves before the response is captured, so the capture happens in one pass only.
  if (challenged && !may_block) return std::nullopt;
  platform::log::Debugf("Handler id=%05d ext_proc calling response headers", gid);
  std::string sent_status = CaptureResponse(headers);
  if (challenged) {
    // Stored before the answer goes out, because the next attempt reads the nonce from the session
    // and would otherwise sign with the old one.
    if (auto s = SaveNonce(getHeaderValue(headers, "dpop-nonce")); !s) return std::unexpected(s.error());
    // The retrier resends only 409 answers; the next attempt signs with the stored nonce.
    sent_status = "409";
  }
  ProcessingResponse out;
  auto* mutation = out.mutable_response_headers()->mutable_response()->mutable_header_mutation();
  AddHeader(mutation, ":status", sent_status);
  AddHeader(mutation, "proxy-version", VersionIdentifier());
  return out;
}

platform::Status CallingProcessor::SaveNonce(const std::string& nonce) {
  // Filled inside the transaction and used after it, so that the refresh runs once the transaction
  // has ended.
  std::optional<config::OAuthSession> expired;
  platform::log::Infof("saving updated nonce...");
  // A failed commit is only logged (by the store).
  storage::core::TxStep failed{};
  auto saved = storage::core::WithTx(
      ctx_, "ext_proc update dpop nonce",
      [&](storage::core::Tx& tx) -> platform::Status {
        auto found = storage::core::GetOAuthSession(tx, session);
        // With no session, or one without an ATProto credential, nothing is stored and the step
        // still succeeds.
        if (found && found->ATProtoCredential) {
          found->ATProtoCredential->DpopAccessNonce = nonce;
          platform::log::Debugf("Handler id=%05d ext_proc calling saving updated nonce %s", gid, nonce);
          (void)storage::core::SaveOAuthSession(tx, *found);
          // The move comes last because it empties `found`. The session handed on already contains
          // the new nonce.
          if (found->ATProtoCredential->Expiration.Before(platform::Time::Now())) expired = std::move(*found);
        }
        platform::log::Infof("saving updated nonce... done");
        return {};
      },
      &failed);
  // Only a transaction that could not begin is reported to the caller; after a later failure the
  // refresh is still attempted.
  if (!saved && failed == storage::core::TxStep::kBegin) return saved;
  if (expired) {
    // A failed refresh does not fail the step, so the response still goes out for another attempt.
    if (auto s = RefreshSession(*expired); !s) platform::log::Errorf("Failed to refresh token %s", s.error());
  }
  return {};
}

// The nonce is committed first and the authorization server is asked with no transaction
// open (other writers never wait on it); the new tokens are then written into the session
// as stored by then, so a nonce stored meanwhile by another stream is kept.
platform::Status CallingProcessor::RefreshSession(config::OAuthSession& expired) {
  if (!refresher_ || !*refresher_) return platform::Fail("no token refresher");
  // The refresher writes the new tokens into `expired` itself, and `fresh` below is a view of that
  // same object.
  if (auto s = (*refresher_)(ctx_, expired); !s) return s;
  const auto& fresh = *expired.ATProtoCredential;
  return storage::core::WithTx(ctx_, "ext_proc store refreshed token", [&](storage::core::Tx& tx) -> platform::Status {
    // Read again because the session may have changed, or lost its credential, while the
    // authorization server was being asked.
    auto current = storage::core::GetOAuthSession(tx, session);
    if (!current) return std::unexpected(current.error());
    if (!current->ATProtoCredential) return platform::Fail("session lost its ATProto credential during the refresh");
    auto& cred = *current->ATProtoCredential;
    // Four fields are copied and DpopAccessNonce is left out: if `expired` holds nonce "n1" and
    // another stream has since stored "n2", copying it would bring "n1" back.
    cred.AccessToken = fresh.AccessToken;
    cred.RefreshToken = fresh.RefreshToken;
    cred.Expiration = fresh.Expiration;
    cred.DpopAuthNonce = fresh.DpopAuthNonce;
    return storage::core::SaveOAuthSession(tx, *current);
  });
}

bool CallingProcessor::SaveTraffic(bool may_block) {
  // Without an API record there is nothing to attribute the traffic to, so the work counts as
  // done.
  if (!api) return true;
  return Post(may_block, [&] {
    auto t = Record(storage::traffic::TrafficCalling);
    t.Api = api->Id;
    t.Operation = operation;
    return TrafficPost(std::move(t), std::nullopt);
  });
}

}  // namespace qx::envoy::ext_proc
