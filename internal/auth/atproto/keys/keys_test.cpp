#include "internal/auth/atproto/keys/keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace qx::auth::atproto::keys {
namespace {

// A generated key is a P-256 private JWK whose "kid" is the creation time; it reads back.
TEST(AtprotoKeys, GenerateKeyGivesPrivateP256JwkWithTimeKid) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto key = GenerateKey();
  ASSERT_TRUE(key) << key.error().message();
  auto text = key->PrivateJwk();
  ASSERT_TRUE(text);
  auto jwk = nlohmann::json::parse(*text);
  EXPECT_EQ(jwk["kty"], "EC");
  EXPECT_EQ(jwk["crv"], "P-256");
  EXPECT_TRUE(jwk.contains("d"));
  const long long kid = std::stoll(jwk["kid"].get<std::string>());
  EXPECT_GE(kid, before);
  EXPECT_LE(kid, before + 5);

  auto back = platform::jose::Key::FromJwk(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(GetPrivateKey(*back));
}

// Only EC private keys are taken.
TEST(AtprotoKeys, GetPrivateKeyRefusesPublicAndRsaKeys) {
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  EXPECT_FALSE(GetPrivateKey(key->Public()));
  auto rsa = platform::jose::Key::GenerateRsa(2048);
  ASSERT_TRUE(rsa);
  EXPECT_FALSE(GetPrivateKey(*rsa));
}

}  // namespace
}  // namespace qx::auth::atproto::keys
