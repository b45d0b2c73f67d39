// The token endpoint: code exchange and refresh share one procedure of at most two
// attempts, the second with the nonce a "use_dpop_nonce" answer demands.
#include "internal/auth/atproto/oauth/decode.h"
#include "internal/auth/atproto/oauth/oauth.h"
#include "platform/base/format.h"

namespace qx::auth::atproto::oauth {

namespace {

// The first attempt and one repeat. A server that asks for a nonce both times leaves the caller
// with "token refresh error: use_dpop_nonce".
constexpr int kAttempts = 2;
constexpr char kAssertionType[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// Both grants report through this, so a failed code exchange has the same wording as a failed
// refresh.
platform::Error TokenError(std::string_view error) {
  return platform::Error(platform::Sprintf("token refresh error: %s", error), platform::ErrorKind::kPermission);
}

}  // namespace

// The nonce is taken by value because it is replaced between attempts. The form holds only the
// fields of the particular grant; client authentication is added here for both.
platform::Result<TokenResponse> Client::TokenRequest(
    const platform::Context& ctx, std::string_view issuer, std::string nonce, const platform::jose::Key& dpop,
    const std::vector<std::pair<std::string, std::string>>& form) const {
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // 1. Metadata (fetched anew each time), assertion, form, proof.
    auto md = FetchAuthorizationServerMetadata(ctx, issuer);
    if (!md) return std::unexpected(md.error());
    auto assertion = ClientAssertionJwt(issuer);
    if (!assertion) return std::unexpected(assertion.error());
    // A fresh copy for each attempt, otherwise the second would carry two client assertions.
    auto fields = form;
    fields.emplace_back("client_assertion_type", kAssertionType);
    fields.emplace_back("client_assertion", *assertion);
    // Built after the metadata is known, since the proof covers the token endpoint's address.
    auto proof = AuthServerDpopJwt("POST", md->TokenEndpoint, nonce, dpop);
    if (!proof) return std::unexpected(proof.error());

    // 2. Send.
    auto r = httpClient_->PostForm(ctx, md->TokenEndpoint, fields, {{"DPoP", *proof}});
    // A failed exchange is final; the second attempt is reserved for the nonce demand.
    if (!r) return std::unexpected(r.error());

    // 3. A token, tagged with the nonce it was obtained with.
    if (r->status == 200 || r->status == 201) {
      auto token = ParseTokenResponse(r->body);
      if (!token) return std::unexpected(token.error());
      // This is the nonce sent in the accepted proof, not one from the answer's headers. After
      // success at the first attempt it is still the caller's value.
      token->DpopAuthNonce = nonce;
      return token;
    }

    // 4. An error object of texts; only "use_dpop_nonce" on a 400 earns another attempt.
    auto body = detail::ParseObject(r->body);
    if (!body) return std::unexpected(body.error());
    // Every member is checked before "error" is read, so {"code":5,"error":"use_dpop_nonce"} fails
    // on "code" without a retry. The check also keeps the value call below from throwing on an
    // "error" that is not text.
    for (const auto& [k, v] : body->items()) {
      if (!v.is_string()) {
        return platform::Fail(
            platform::Sprintf("json: cannot unmarshal %s into field %q of type string", v.type_name(), k),
            platform::ErrorKind::kInvalidArgument);
      }
    }
    // A missing "error" becomes empty text, which does not match the nonce demand and so ends the
    // loop.
    last_error = body->value("error", "");
    if (r->status != 400 || last_error != "use_dpop_nonce") return std::unexpected(TokenError(last_error));
    nonce = r->Get("DPoP-Nonce");
  }
  // Reached only when both attempts were answered with a 400 and "use_dpop_nonce".
  return std::unexpected(TokenError(last_error));
}

// The redirect address comes from the same member that SendParAuthRequest used, as OAuth requires
// the two to match. PkceVerifier has to be the one returned for that same authorization.
platform::Result<TokenResponse> Client::FetchToken(const platform::Context& ctx, const FetchTokenArgs& args) const {
  if (args.DpopPrivateJwk == nullptr)
    return platform::Fail("nil dpop key provided", platform::ErrorKind::kInvalidArgument);
  return TokenRequest(ctx, args.Issuer, args.DpopAuthNonce, *args.DpopPrivateJwk,
                      {{"client_id", clientId_},
                       {"redirect_uri", redirectUri_},
                       {"grant_type", "authorization_code"},
                       {"code", args.Code},
                       {"code_verifier", args.PkceVerifier}});
}

// Needs no redirect address or verifier, since those belong to the code exchange. The nonce from
// an earlier TokenResponse can be passed in to avoid a first refusal.
platform::Result<TokenResponse> Client::RefreshToken(const platform::Context& ctx, const RefreshTokenArgs& args) const {
  if (args.DpopPrivateJwk == nullptr)
    return platform::Fail("nil dpop key provided", platform::ErrorKind::kInvalidArgument);
  return TokenRequest(
      ctx, args.Issuer, args.DpopAuthNonce, *args.DpopPrivateJwk,
      {{"client_id", clientId_}, {"grant_type", "refresh_token"}, {"refresh_token", args.RefreshToken}});
}

}  // namespace qx::auth::atproto::oauth
