#pragma once
// The ATProto OAuth client: a confidential web client that authenticates with a signed
// client assertion (private_key_jwt, ES256), starts a sign-in with a pushed authorization
// request (PAR), protects the code exchange with PKCE (S256) and binds tokens to a
// per-sign-in key with DPoP proofs (ES256).
//
// A sign-in calls, in order: ResolvePdsAuthServer, FetchAuthorizationServerMetadata,
// keys::GenerateKey (the DPoP key), SendParAuthRequest; at the callback FetchToken; later
// RefreshToken; every request forwarded to a PDS carries a PdsDpopJwt proof.
//
//   auto client = oauth::NewClient({.ClientJwk = key, .ClientId = id, .RedirectUri = cb});
//   auto as = client->ResolvePdsAuthServer(ctx, pds);
//   auto md = client->FetchAuthorizationServerMetadata(ctx, *as);
//   auto par = client->SendParAuthRequest(ctx, {.AuthServerUrl = *as, .AuthServerMetadata = &*md, ...});
//
// Blocking: every request runs on the caller's thread (never a reactor thread), bounded by
// the client's HTTP time limit (5 s for the client's own) and the context; hold no
// database write transaction across them unless the caller's design requires it. A Client
// is immutable after NewClient and may be shared by threads. Errors carry the texts of the
// operations below; transport failures keep platform::curl's kinds (kNetwork, kDeadline,
// kCancelled). Nothing here logs a token, proof, assertion, verifier or key.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/curl/client.h"
#include "platform/jose/jose.h"

namespace qx::auth::atproto::oauth {

// The parts of an address that the checks look at.
struct Url {
  std::string text;    // the address as parsed
  std::string scheme;  // lower case
  std::string host;    // host name without port or brackets, as written
  std::string port;    // empty when none
  std::string path;    // encoded
  std::string query;   // encoded, without "?"
  bool has_userinfo = false;
};

// Parses an address that requests may go to: https, a host, no user information, no port.
// Errors: a parse error, "input url is not https", "url hostname was empty", "url user was
// not empty", "url port was not empty".
platform::Result<Url> isUrlSafeAndParsed(std::string_view address);

// n random bytes as 2n lower-case hexadecimal digits.
platform::Result<std::string> generateToken(size_t n);

// The protected-resource document of a PDS.
struct OauthProtectedResource {
  std::string Resource;
  std::vector<std::string> AuthorizationServers;
  std::vector<std::string> ScopesSupported;
  std::vector<std::string> BearerMethodsSupported;
  std::string ResourceDocumentation;
};

// An authorization server's metadata (RFC 8414). Missing booleans read false, missing
// lists empty; RequireRequestUriRegistration keeps "absent" apart from false.
struct AuthorizationServerMetadata {
  std::string Issuer;
  bool RequestParameterSupported = false;
  bool RequestUriParameterSupported = false;
  std::optional<bool> RequireRequestUriRegistration;
  std::vector<std::string> ScopesSupported;
  std::vector<std::string> SubjectTypesSupported;
  std::vector<std::string> ResponseTypesSupported;
  std::vector<std::string> ResponseModesSupported;
  std::vector<std::string> GrantTypesSupported;
  std::vector<std::string> CodeChallengeMethodsSupported;
  std::vector<std::string> UILocalesSupported;
  std::vector<std::string> DisplayValuesSupported;
  std::vector<std::string> RequestObjectSigningAlgValuesSupported;
  bool AuthorizationResponseISSParameterSupported = false;
  std::vector<std::string> RequestObjectEncryptionAlgValuesSupported;
  std::vector<std::string> RequestObjectEncryptionEncValuesSupported;
  std::string JwksUri;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::vector<std::string> TokenEndpointAuthMethodsSupported;
  std::vector<std::string> TokenEndpointAuthSigningAlgValuesSupported;
  std::string RevocationEndpoint;
  std::string IntrospectionEndpoint;
  std::string PushedAuthorizationRequestEndpoint;
  bool RequirePushedAuthorizationRequests = false;
  std::vector<std::string> DpopSigningAlgValuesSupported;
  std::vector<std::string> ProtectedResources;
  bool ClientIDMetadataDocumentSupported = false;

  // The 21 ordered checks against the address the document was fetched from (null: fails
  // with "metadataUrl was nil"); the first failing check gives the error.
  platform::Status Validate(const Url* metadata_url) const;
};

// Decodes the metadata document; unknown keys are ignored, a value of the wrong type fails.
platform::Result<AuthorizationServerMetadata> ParseAuthorizationServerMetadata(std::string_view json);
// Writes it back as compact JSON ("require_request_uri_registration" left out when absent).
std::string MetadataJson(const AuthorizationServerMetadata& md);

struct TokenResponse {
  std::string DpopAuthNonce;  // always the nonce used for the successful request
  std::string AccessToken;
  std::string RefreshToken;
  long long ExpiresIn = 0;  // seconds
  std::string Scope;
  std::string Sub;  // the user's DID
  std::string TokenType;
};
// Decodes the token endpoint's JSON (unknown keys ignored; a fractional "expires_in" fails).
platform::Result<TokenResponse> ParseTokenResponse(std::string_view json);

struct NewClientArgs {
  std::shared_ptr<const platform::curl::Client> HttpClient;  // optional
  const platform::jose::Key* ClientJwk = nullptr;            // the client key (private); copied
  std::string ClientId;
  std::string RedirectUri;
};

struct SendParAuthArgs {
  std::string AuthServerUrl;                                        // audience of the client assertion
  const AuthorizationServerMetadata* AuthServerMetadata = nullptr;  // validated
  std::string LoginHint;                                            // may be empty
  std::string Scope;                                                // space-separated
  const platform::jose::Key* DpopPrivateKey = nullptr;              // borrowed for the call
};

struct SendParAuthResponse {
  std::string PkceVerifier;
  std::string State;
  std::string DpopAuthNonce;  // empty when the server demanded none
  double ExpiresIn = 0;       // seconds, as the server sent it
  std::string RequestUri;
};

struct FetchTokenArgs {
  std::string Code;
  std::string Issuer;
  std::string PkceVerifier;
  std::string DpopAuthNonce;
  const platform::jose::Key* DpopPrivateJwk = nullptr;  // borrowed for the call
};

struct RefreshTokenArgs {
  std::string RefreshToken;
  std::string Issuer;
  std::string DpopAuthNonce;
  const platform::jose::Key* DpopPrivateJwk = nullptr;  // borrowed for the call
};

class Client {
 public:
  // A compact JWT asserting the client's identity to `auth_server_url` (its audience).
  platform::Result<std::string> ClientAssertionJwt(std::string_view auth_server_url) const;
  // A DPoP proof for a request to the authorization server; no "nonce" claim when `nonce`
  // is empty.
  platform::Result<std::string> AuthServerDpopJwt(std::string_view method, std::string_view url, std::string_view nonce,
                                                  const platform::jose::Key& dpop_private_jwk) const;

  // The first authorization server named by the PDS's protected-resource document.
  platform::Result<std::string> ResolvePdsAuthServer(const platform::Context& ctx, std::string_view pds_url) const;
  // The authorization server's metadata, fetched and validated.
  platform::Result<AuthorizationServerMetadata> FetchAuthorizationServerMetadata(
      const platform::Context& ctx, std::string_view auth_server_url) const;
  // The pushed authorization request, retried once with the nonce a 400 answer demands.
  platform::Result<SendParAuthResponse> SendParAuthRequest(const platform::Context& ctx,
                                                           const SendParAuthArgs& args) const;
  // The code exchange and the refresh; each makes at most two attempts (the second with
  // the nonce of a "use_dpop_nonce" answer) and fetches the metadata anew for each.
  platform::Result<TokenResponse> FetchToken(const platform::Context& ctx, const FetchTokenArgs& args) const;
  platform::Result<TokenResponse> RefreshToken(const platform::Context& ctx, const RefreshTokenArgs& args) const;

  const std::string& clientId() const { return clientId_; }
  const std::string& redirectUri() const { return redirectUri_; }

 private:
  friend platform::Result<Client> NewClient(NewClientArgs args);
  Client(std::shared_ptr<const platform::curl::Client> http, platform::jose::Key key)
      : httpClient_(std::move(http)), clientPrivateKey_(std::move(key)) {}
  platform::Result<TokenResponse> TokenRequest(const platform::Context& ctx, std::string_view issuer, std::string nonce,
                                               const platform::jose::Key& dpop,
                                               const std::vector<std::pair<std::string, std::string>>& form) const;

  std::shared_ptr<const platform::curl::Client> httpClient_;
  platform::jose::Key clientPrivateKey_;
  std::string clientKeyId_;
  std::string clientId_;
  std::string redirectUri_;
};

// Errors: "no client id provided", "no redirect uri provided", "could not load private key
// from provided client jwk: %w".
platform::Result<Client> NewClient(NewClientArgs args);

// The DPoP proof for a request to a PDS: bound to the access token ("ath") and the issuer,
// valid for an hour; no "nonce" claim when `nonce` is empty.
platform::Result<std::string> PdsDpopJwt(std::string_view method, std::string_view url, std::string_view issuer,
                                         std::string_view access_token, std::string_view nonce,
                                         const platform::jose::Key& dpop_private_jwk);

}  // namespace qx::auth::atproto::oauth
