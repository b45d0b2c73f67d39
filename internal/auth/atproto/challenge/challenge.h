#pragma once
// The SHA-256 text digest of the OAuth client: the PKCE "S256" challenge of a verifier
// (RFC 7636) and the DPoP "ath" value of an access token (RFC 9449). Stateless; any thread.
#include <string>
#include <string_view>

namespace qx::auth::atproto::challenge {

// SHA-256 of the text's bytes in URL-safe Base64 without padding (43 characters).
std::string GenerateCodeChallenge(std::string_view text);

}  // namespace qx::auth::atproto::challenge
