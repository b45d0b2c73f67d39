#include "internal/auth/serviceaccount/serviceaccount.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "platform/base/context.h"
#include "platform/base/format.h"
#include "platform/curl/client.h"
#include "platform/jose/jose.h"

namespace qx::auth::serviceaccount {

namespace {

constexpr char kDefaultTokenUri[] = "https://oauth2.googleapis.com/token";
constexpr char kGrantType[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::chrono::seconds kAssertionLifetime = std::chrono::hours(1);
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr size_t kMaxBodyBytes = 1 << 20;

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri;
};

platform::Result<ServiceAccountKey> ReadKey(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return platform::Fail("service account key is not a JSON object", platform::ErrorKind::kInvalidArgument);
  }
  auto text_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string type = text_of("type");
  if (type != "service_account") {
    return platform::Fail(platform::Sprintf("unsupported credentials type %q", type),
                          platform::ErrorKind::kInvalidArgument);
  }
  ServiceAccountKey k{text_of("client_email"), text_of("private_key"), text_of("private_key_id"), text_of("token_uri")};
  if (k.client_email.empty())
    return platform::Fail("service account key has no client_email", platform::ErrorKind::kInvalidArgument);
  if (k.private_key.empty())
    return platform::Fail("service account key has no private_key", platform::ErrorKind::kInvalidArgument);
  if (k.token_uri.empty()) k.token_uri = kDefaultTokenUri;
  return k;
}

std::string joined(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace

platform::Result<std::string> GoogleCloudAccessToken(std::string_view service_account_json,
                                                     const std::vector<std::string>& scopes) {
  // 1. The key and its signing key.
  auto key = ReadKey(service_account_json);
  if (!key) return std::unexpected(key.error());
  auto signer = platform::jose::Key::FromPem(key->private_key);
  if (!signer) return std::unexpected(platform::Errorf("service account private key: %w", signer.error()));
  if (signer->type() != platform::jose::KeyType::kRsa || !signer->is_private()) {
    return platform::Fail("service account private key is not an RSA private key",
                          platform::ErrorKind::kInvalidArgument);
  }

  // 2. The assertion: issuer the account, audience the token endpoint, valid for an hour.
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json extra = {{"scope", joined(scopes)}};
  platform::jose::Claims claims{.iss = key->client_email,
                                .aud = key->token_uri,
                                .exp = now + kAssertionLifetime.count(),
                                .iat = now,
                                .extra = extra.dump()};
  auto assertion = platform::jose::SignJwt(*signer, {.typ = "JWT", .kid = key->private_key_id}, claims);
  if (!assertion) return std::unexpected(assertion.error());

  // 3. The grant.
  platform::curl::Client http({.timeout = kRequestTimeout, .max_body_bytes = kMaxBodyBytes});
  auto r = http.PostForm(platform::Context::Background(), key->token_uri,
                         {{"grant_type", kGrantType}, {"assertion", *assertion}});
  if (!r) return std::unexpected(platform::Errorf("oauth2: cannot fetch token: %w", r.error()));
  if (r->status < 200 || r->status > 299) {
    return platform::Fail(platform::Sprintf("oauth2: cannot fetch token: %d\nResponse: %s", r->status, r->body),
                          platform::ErrorKind::kPermission);
  }
  auto body = nlohmann::json::parse(r->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return platform::Fail("oauth2: cannot parse token response", platform::ErrorKind::kInvalidArgument);
  }
  auto it = body.find("access_token");
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) return platform::Fail("no token");
  return it->get<std::string>();
}

}  // namespace qx::auth::serviceaccount
