/*
 * Makes P-256 keys named by their creation time and checks that a key handed in can sign as one,
 * passing the key library's errors through.
 */
#include "internal/auth/atproto/keys/keys.h"

#include <chrono>
#include <string>

namespace qx::auth::atproto::keys {

platform::Result<platform::jose::Key> GenerateKey() {
  auto key = platform::jose::Key::GenerateEc256();
  if (!key) return std::unexpected(key.error());
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  key->set_kid(std::to_string(now.count()));
  return key;
}

platform::Result<platform::jose::Key> GetPrivateKey(const platform::jose::Key& jwk) {
  // The type is tested first, so a public RSA key is reported as the wrong type, not as public.
  if (jwk.type() != platform::jose::KeyType::kEc256) {
    return platform::Fail("key is not an EC P-256 key", platform::ErrorKind::kInvalidArgument);
  }
  if (!jwk.is_private()) return platform::Fail("key is not a private key", platform::ErrorKind::kInvalidArgument);
  return jwk;
}

}  // namespace qx::auth::atproto::keys
