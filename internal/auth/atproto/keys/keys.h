#pragma once
// Keys of the ATProto OAuth client: ECDSA P-256 private keys held as JWKs whose "kid" is
// their creation time in Unix seconds (the client key of a host, the DPoP key of a sign-in).
// Stateless; any thread.
#include "platform/base/error.h"
#include "platform/jose/jose.h"

namespace qx::auth::atproto::keys {

// A new P-256 private key from the secure random source, "kid" set to now.
platform::Result<platform::jose::Key> GenerateKey();

// The key itself when it is an EC P-256 private key; anything else fails
// (kInvalidArgument).
platform::Result<platform::jose::Key> GetPrivateKey(const platform::jose::Key& jwk);

}  // namespace qx::auth::atproto::keys
