/*
 * Builds the OAuth client and does its two discovery lookups. NewClient checks its arguments and
 * the key before a Client exists. ResolvePdsAuthServer turns a PDS address into that of its
 * authorization server, which can then be given to FetchAuthorizationServerMetadata for that
 * server's validated metadata. Both lookups check the address before the request, go through the
 * same HTTP client and accept only status 200.
 */
#include "internal/auth/atproto/keys/keys.h"
#include "internal/auth/atproto/oauth/decode.h"
#include "internal/auth/atproto/oauth/detail.h"
#include "internal/auth/atproto/oauth/oauth.h"
#include "platform/base/format.h"

namespace qx::auth::atproto::oauth {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(5);
// 1 << 20 is 1,048,576 bytes (1 MiB).
constexpr size_t kMaxBodyBytes = 1 << 20;

}  // namespace

platform::Result<Client> NewClient(NewClientArgs args) {
  if (args.ClientId.empty()) return platform::Fail("no client id provided", platform::ErrorKind::kInvalidArgument);
  if (args.RedirectUri.empty())
    return platform::Fail("no redirect uri provided", platform::ErrorKind::kInvalidArgument);
  auto http = args.HttpClient;
  // The timeout and the body limit above apply only to this default; a client passed in keeps its
  // own options.
  if (!http) {
    http = std::make_shared<const platform::curl::Client>(
        platform::curl::Options{.timeout = kRequestTimeout, .max_body_bytes = kMaxBodyBytes});
  }
  if (args.ClientJwk == nullptr) {
    return platform::Fail("could not load private key from provided client jwk: no key",
                          platform::ErrorKind::kInvalidArgument);
  }
  auto key = keys::GetPrivateKey(*args.ClientJwk);
  if (!key)
    return std::unexpected(platform::Errorf("could not load private key from provided client jwk: %w", key.error()));
  Client c(std::move(http), std::move(*key));
  // The id is read from the argument's key because `key` has been moved from by now.
  c.clientKeyId_ = args.ClientJwk->kid();
  c.clientId_ = std::move(args.ClientId);
  c.redirectUri_ = std::move(args.RedirectUri);
  return c;
}

platform::Result<std::string> Client::ResolvePdsAuthServer(const platform::Context& ctx,
                                                           std::string_view pds_url) const {
  // The parsed form is not used further; this call is here for its check, which must pass before
  // any request goes out.
  auto u = isUrlSafeAndParsed(pds_url);
  if (!u) return std::unexpected(u.error());
  // A path in pds_url is replaced, not extended: "/x" gives way to the well-known path.
  const std::string url = detail::WithPath(pds_url, "/.well-known/oauth-protected-resource");
  auto r = httpClient_->Get(ctx, url);
  if (!r) {
    // The error's kind tells a request that could not be formed from an exchange that failed on
    // the way.
    if (r.error().kind() == platform::ErrorKind::kInvalidArgument) {
      return std::unexpected(platform::Errorf("error creating request for oauth protected resource: %w", r.error()));
    }
    return std::unexpected(platform::Errorf("could not get response from server: %w", r.error()));
  }
  if (r->status != 200) {
    return platform::Fail(platform::Sprintf("received non-200 response from pds. code was %d", r->status),
                          platform::ErrorKind::kNotFound);
  }
  auto j = detail::ParseObject(r->body);
  OauthProtectedResource res;
  // The status carries the first failure through the chain: once it is set, later reads are
  // skipped, so *j is never touched when parsing failed.
  platform::Status s = j ? platform::Status{} : platform::Status(std::unexpected(j.error()));
  if (s) s = detail::read(*j, "resource", &res.Resource);
  if (s) s = detail::read(*j, "authorization_servers", &res.AuthorizationServers);
  // This member and the two after it are read only for their types; a wrong type in one of them
  // still fails the lookup.
  if (s) s = detail::read(*j, "scopes_supported", &res.ScopesSupported);
  if (s) s = detail::read(*j, "bearer_methods_supported", &res.BearerMethodsSupported);
  if (s) s = detail::read(*j, "resource_documentation", &res.ResourceDocumentation);
  if (!s) return std::unexpected(platform::Errorf("could not unmarshal json: %w", s.error()));
  // An absent, null or empty list ends up here, which is what makes front() below valid.
  if (res.AuthorizationServers.empty()) {
    return platform::Fail("oauth protected resource contained no authorization servers",
                          platform::ErrorKind::kNotFound);
  }
  return res.AuthorizationServers.front();
}

platform::Result<AuthorizationServerMetadata> Client::FetchAuthorizationServerMetadata(
    const platform::Context& ctx, std::string_view auth_server_url) const {
  auto u = isUrlSafeAndParsed(auth_server_url);
  if (!u) return std::unexpected(u.error());
  const std::string url = detail::WithPath(auth_server_url, "/.well-known/oauth-authorization-server");
  auto r = httpClient_->Get(ctx, url);
  if (!r) {
    if (r.error().kind() == platform::ErrorKind::kInvalidArgument) {
      return std::unexpected(platform::Errorf("error creating request to fetch auth metadata: %w", r.error()));
    }
    return std::unexpected(platform::Errorf("error getting response for authserver metadata: %w", r.error()));
  }
  if (r->status != 200) {
    return platform::Fail(platform::Sprintf("received non-200 response from pds. status code was %d", r->status),
                          platform::ErrorKind::kNotFound);
  }
  auto md = ParseAuthorizationServerMetadata(r->body);
  if (!md) return std::unexpected(platform::Errorf("could not unmarshal authserver metadata: %w", md.error()));
  auto metadata_url = detail::ParseUrl(url);
  if (!metadata_url) return std::unexpected(metadata_url.error());
  // Validate needs the address that was asked, since the issuer's host must equal its host.
  if (auto s = md->Validate(&*metadata_url); !s) {
    return std::unexpected(platform::Errorf("could not validate authserver metadata: %w", s.error()));
  }
  return md;
}

}  // namespace qx::auth::atproto::oauth
