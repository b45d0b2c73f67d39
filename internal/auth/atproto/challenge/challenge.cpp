/*
 * Hashes the text with SHA-256 into a stack buffer and encodes the raw digest bytes, not their hex
 * form.
 */
#include "internal/auth/atproto/challenge/challenge.h"

#include <openssl/sha.h>

#include "platform/jose/jose.h"

namespace qx::auth::atproto::challenge {

std::string GenerateCodeChallenge(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The explicit length matters: a digest may contain zero bytes.
  return platform::jose::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace qx::auth::atproto::challenge
