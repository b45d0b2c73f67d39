// The three JWTs of the client: the client assertion, the authorization server's DPoP
// proof and the PDS's DPoP proof. All are compact JWS with ES256.
#include <nlohmann/json.hpp>

#include <chrono>

#include "internal/auth/atproto/challenge/challenge.h"
#include "internal/auth/atproto/oauth/detail.h"
#include "internal/auth/atproto/oauth/oauth.h"

namespace qx::auth::atproto::oauth {

namespace {

constexpr std::chrono::seconds kAuthServerProofLifetime{30};
// 3600 seconds, against 30 for the authorization server's proof.
constexpr std::chrono::seconds kPdsProofLifetime = std::chrono::hours(1);

long long now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "htm", "htu" and, when not empty, "nonce" (and "ath" for a PDS proof).
std::string ProofClaims(std::string_view method, std::string_view url, std::string_view nonce,
                        std::string_view ath = {}) {
  // The ordered type keeps the claims in insertion order: htm, htu, then ath and nonce if present.
  nlohmann::ordered_json extra = {{"htm", method}, {"htu", url}};
  // The authorization server's proof leaves `ath` at its empty default, so the claim is absent
  // there.
  if (!ath.empty()) extra["ath"] = ath;
  // An empty nonce means that there is none to send; the claim is left out, not sent as an empty
  // string.
  if (!nonce.empty()) extra["nonce"] = nonce;
  return extra.dump();
}

}  // namespace

// The client speaks for itself here, so issuer and subject are both the client id, and the
// audience is a list with the one server address. Unlike the two DPoP proofs, this token is signed
// with the client's own key.
platform::Result<std::string> Client::ClientAssertionJwt(std::string_view auth_server_url) const {
  // Each call draws a new id, so two tokens with otherwise equal claims still differ.
  auto jti = detail::NewUuid();
  if (!jti) return std::unexpected(jti.error());
  platform::jose::Claims claims{
      .iss = clientId_, .sub = clientId_, .aud_list = {std::string(auth_server_url)}, .jti = *jti, .iat = now()};
  return platform::jose::SignJwt(clientPrivateKey_, {.typ = "JWT", .kid = clientKeyId_}, claims);
}

platform::Result<std::string> Client::AuthServerDpopJwt(std::string_view method, std::string_view url,
                                                        std::string_view nonce,
                                                        const platform::jose::Key& dpop_private_jwk) const {
  auto jti = detail::NewUuid();
  if (!jti) return std::unexpected(jti.error());
  // One clock reading serves both times, so the lifetime is exact: t = 1000 gives iat 1000 and exp
  // 1030.
  const long long t = now();
  platform::jose::Claims claims{
      .jti = *jti, .exp = t + kAuthServerProofLifetime.count(), .iat = t, .extra = ProofClaims(method, url, nonce)};
  // The header names the client's key id, while "jwk" carries the DPoP key.
  return platform::jose::SignJwt(dpop_private_jwk, {.typ = "dpop+jwt", .kid = clientKeyId_, .embed_jwk = true}, claims);
}

// Differs from the authorization server's proof in three ways: it names an issuer, it binds the
// access token through `ath`, and its header carries the DPoP key's own id. It needs no Client.
// With t = 1000, exp is 4600. The digest has 43 characters even for an empty token, so `ath` is
// always present.
platform::Result<std::string> PdsDpopJwt(std::string_view method, std::string_view url, std::string_view issuer,
                                         std::string_view access_token, std::string_view nonce,
                                         const platform::jose::Key& dpop_private_jwk) {
  auto jti = detail::NewUuid();
  if (!jti) return std::unexpected(jti.error());
  const long long t = now();
  platform::jose::Claims claims{
      .iss = std::string(issuer),
      .jti = *jti,
      .exp = t + kPdsProofLifetime.count(),
      .iat = t,
      .extra = ProofClaims(method, url, nonce, challenge::GenerateCodeChallenge(access_token))};
  return platform::jose::SignJwt(dpop_private_jwk,
                                 {.typ = "dpop+jwt", .kid = dpop_private_jwk.kid(), .embed_jwk = true}, claims);
}

}  // namespace qx::auth::atproto::oauth
