#include "internal/auth/serviceaccount/serviceaccount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/auth/atproto/testing/peers.h"
#include "platform/jose/jose.h"

namespace qx::auth::serviceaccount {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

class ServiceAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(peers_.failure(), "");
    auto k = platform::jose::Key::GenerateRsa(2048);
    ASSERT_TRUE(k);
    key_.emplace(*k);
  }
  std::string KeyJson(json edits = json::object()) {
    json j = {{"type", "service_account"},
              {"project_id", "p"},
              {"private_key_id", "kid-1"},
              {"private_key", *key_->PrivateKeyPkcs8Pem()},
              {"client_email", "sa@p.iam.gserviceaccount.com"},
              {"token_uri", "https://oauth2.test/token"}};
    j.update(edits);
    return j.dump();
  }
  platform::Status serve(json response) {
    return peers_.Configure({{"routes", {{"oauth2.test /token", {{"responses", {response}}}}}},
                             {"client_jwk", json::parse(key_->PublicJwk())}});
  }

  qx::auth::atproto::testing::Peers peers_{{"oauth2.test"}};
  std::optional<platform::jose::Key> key_;
};

// The JWT-bearer grant: an RS256 assertion for the account and scopes, checked by jwcrypto
// against the key's public half; the answer's access token is returned.
TEST_F(ServiceAccountTest, ExchangesSignedAssertionForAccessToken) {
  ASSERT_TRUE(serve(
      {{"status", 200}, {"body", {{"access_token", "ya29.tok"}, {"expires_in", 3599}, {"token_type", "Bearer"}}}}));
  auto t = GoogleCloudAccessToken(KeyJson(), {"https://www.googleapis.com/auth/cloud-platform", "openid"});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "ya29.tok");
  auto log = peers_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0]["body"].get<std::string>(),
              HasSubstr("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"));
  const auto& a = log[0]["assertion"];
  ASSERT_FALSE(a.contains("error")) << a.dump();
  EXPECT_EQ(a["header"]["alg"], "RS256");
  EXPECT_EQ(a["header"]["kid"], "kid-1");
  EXPECT_EQ(a["claims"]["iss"], "sa@p.iam.gserviceaccount.com");
  EXPECT_EQ(a["claims"]["aud"], "https://oauth2.test/token");
  EXPECT_EQ(a["claims"]["scope"], "https://www.googleapis.com/auth/cloud-platform openid");
  EXPECT_EQ(a["claims"]["exp"].get<long long>() - a["claims"]["iat"].get<long long>(), 3600);
}

TEST_F(ServiceAccountTest, FailuresNameTheirCause) {
  ASSERT_TRUE(serve({{"status", 400}, {"body", {{"error", "invalid_grant"}}}}));
  struct Case {
    std::string name;
    std::string key;
    std::string error;
  } cases[] = {
      {"refused", KeyJson(), "oauth2: cannot fetch token: 400"},
      {"not json", "{", "service account key is not a JSON object"},
      {"user credentials", KeyJson({{"type", "authorized_user"}}), "unsupported credentials type \"authorized_user\""},
      {"bad pem", KeyJson({{"private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}}),
       "service account private key"},
      {"unreachable", KeyJson({{"token_uri", "https://nowhere.test/token"}}), "oauth2: cannot fetch token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = GoogleCloudAccessToken(c.key, {});
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().message(), HasSubstr(c.error));
  }
  ASSERT_TRUE(serve({{"status", 200}, {"body", {{"token_type", "Bearer"}}}}));
  EXPECT_EQ(GoogleCloudAccessToken(KeyJson(), {}).error().message(), "no token");
}

}  // namespace
}  // namespace qx::auth::serviceaccount
