#include "internal/config/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/config/schema.h"
#include "platform/json/value.h"

namespace qx::config {
namespace {

using platform::Time;

// Fully filled records: every optional present, every list non-empty, texts that need
// escaping. Nested records reuse each other so each golden file shows one kind.
ApplyHeader FullApplyHeader() {
  return {"X-Api-Key", "v<1>", "vault:kv/api#key", "svc@example.iam", std::vector<std::string>{"a", "b&c"}};
}
ApplyQuery FullApplyQuery() { return {"key", "value", "secret-id"}; }
JwtAuth FullJwtAuth() { return {"https://auth.example.com/.well-known/jwks.json"}; }
ApiOperation FullApiOperation() {
  return {"getPets", "Get pets", "GET", "/v1/pets/{id}", "Lists \"all\" pets", {FullApplyHeader()}};
}
CallingApi FullCallingApi() {
  return {"petstore", "Pet Store",         "api.example.com:8443", true,          9001u,
          "http1",    {FullApplyHeader()}, {FullApplyQuery()},     FullJwtAuth(), {FullApiOperation()}};
}
BasicAuth FullBasicAuth() { return {"alice:$apr1$x$y\nbob:{SHA}z="}; }
ATProtoAuth FullATProtoAuth() {
  return {std::vector<std::string>{"alice.bsky.social"}, std::vector<std::string>{"did:plc:abc123"}};
}
APIKeyAuthority FullAPIKeyAuthority() {
  return {"apikeys.googleapis.com:443", "keys@example.iam", std::vector<std::string>{"cloud-platform"},
          "pets.endpoints.example.cloud.goog"};
}
APIKeyAuth FullAPIKeyAuth() {
  return {"app1:5e884898da28", FullAPIKeyAuthority(), std::vector<std::string>{"/health", "/v1/public/*"}};
}
GrpcJsonTranscoder FullGrpcJsonTranscoder() {
  return {std::vector<std::string>{"echo.v1.EchoService", "pets.v1.Pets"}};
}
ServingApi FullServingApi() {
  return {"pets",
          "Pets",
          "nomad:pets:http",
          8081u,
          "tunnel-1",
          "http2",
          FullBasicAuth(),
          FullATProtoAuth(),
          FullAPIKeyAuth(),
          FullGrpcJsonTranscoder(),
          {FullApiOperation()}};
}
OAuthClientParameter FullOAuthClientParameter() { return {"access_type", "offline"}; }
OAuthClient FullOAuthClient() {
  return {"google",
          "Google",
          "Sign in with Google",
          "123.apps.googleusercontent.com",
          "s3cr3t",
          "accounts.google.com",
          "https://accounts.google.com/o/oauth2/auth?x=1&y=2",
          "https://oauth2.googleapis.com/token",
          {FullOAuthClientParameter()},
          {OAuthClientParameter{"grant", "code"}},
          std::vector<std::string>{"openid", "email"}};
}
ATProtoClient FullATProtoClient() {
  return {"My App", std::vector<std::string>{"atproto", "transition:generic"}, 8080,
          R"({"kty":"EC","crv":"P-256","kid":"1700000000"})"};
}
IngressHost FullIngressHost() {
  return {"app.example.com", "App", "localhost:3000", "http2", {FullOAuthClient()}, FullATProtoClient()};
}
User FullUser() {
  return {"alice", "Alice Ä",
          "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOPffLNmAp0e+cWblSUBZ1nigWUDWIoKi9cY3xDMBA7s alice@host"};
}
Certificate FullCertificate() {
  return {"app.example.com",
          "App cert",
          "app.example.com",
          "qx",
          "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n",
          "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"};
}
ACMEProvider FullACMEProvider() { return {"letsencrypt", "Let's Encrypt", "ops@example.com"}; }
Secret FullSecret() { return {"db-password", "Database", "p@ss\tword\u2028"}; }
Block FullBlock() { return {"192.0.2.7", 32, "honeypot: /wp-admin", "2024-03-05T07:08:09+01:00"}; }
OAuthCredential FullOAuthCredential() {
  return {"google",
          "google",
          "openid email",
          "ya29.a0",
          "Bearer",
          "eyJhbGciOi.x.y",
          3599.5,
          "1//0g",
          "/dashboard?tab=1",
          Time::Date(2024, 3, 5, 7, 8, 9, 123'456'789, 0),
          Time::Date(2024, 3, 5, 8, 8, 9, 120'000'000, 3600)};
}
ATProtoCredential FullATProtoCredential() {
  return {"alice.bsky.social",
          "did:plc:abc123",
          "https://bsky.social",
          "https://morel.us-east.host.bsky.network",
          "st-1",
          "verifier",
          R"({"kty":"EC","d":"xyz"})",
          "nonce-a",
          "nonce-b",
          "at",
          "rt",
          Time::Date(2024, 3, 5, 9, 0, 0, 0, -4 * 3600),
          "/"};
}
OAuthSession FullOAuthSession() {
  return {"5f0c2a7e-3b1d-4c8e-9a61-2f6d8b0e4c17",
          "app.example.com",
          {FullOAuthCredential()},
          FullATProtoCredential(),
          Time::Date(2024, 3, 5, 7, 0, 0, 0, 0),
          Time::Date(2024, 3, 5, 7, 30, 0, 500'000'000, 0),
          Time::Date(2024, 3, 12, 7, 0, 0, 0, 0)};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares the stored text with testdata/<name>.json; QX_UPDATE_GOLDEN=1 rewrites the file.
void ExpectGolden(const std::string& name, const std::string& text) {
  const std::string path = "testdata/" + name + ".json";
  if (std::getenv("QX_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(text, ReadFile(path)) << path;
}

template <class T>
void CheckKind(const std::string& name, const T& full) {
  SCOPED_TRACE(name);
  const T empty{};
  for (const auto& [suffix, value] : {std::pair{"_full", full}, std::pair{"_empty", empty}}) {
    const std::string text = ToJson(value);
    ExpectGolden(name + suffix, text);
    auto back = FromJson<T>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, value);
    EXPECT_EQ(ToJson(*back), text);
  }
}

// Every record kind: its full and empty stored text equals the golden file and reads back.
TEST(ConfigJson, GoldenTextsRoundTrip) {
  CheckKind("user", FullUser());
  CheckKind("certificate", FullCertificate());
  CheckKind("acme_provider", FullACMEProvider());
  CheckKind("secret", FullSecret());
  CheckKind("apply_header", FullApplyHeader());
  CheckKind("apply_query", FullApplyQuery());
  CheckKind("jwt_auth", FullJwtAuth());
  CheckKind("api_operation", FullApiOperation());
  CheckKind("calling_api", FullCallingApi());
  CheckKind("basic_auth", FullBasicAuth());
  CheckKind("atproto_auth", FullATProtoAuth());
  CheckKind("apikey_authority", FullAPIKeyAuthority());
  CheckKind("apikey_auth", FullAPIKeyAuth());
  CheckKind("grpc_json_transcoder", FullGrpcJsonTranscoder());
  CheckKind("serving_api", FullServingApi());
  CheckKind("oauth_client_parameter", FullOAuthClientParameter());
  CheckKind("oauth_client", FullOAuthClient());
  CheckKind("atproto_client", FullATProtoClient());
  CheckKind("ingress_host", FullIngressHost());
  CheckKind("block", FullBlock());
  CheckKind("oauth_credential", FullOAuthCredential());
  CheckKind("atproto_credential", FullATProtoCredential());
  CheckKind("oauth_session", FullOAuthSession());
}

// The keys of a fully filled record are the schema's JSON keys, in the schema's order.
template <class T>
void ExpectSchemaKeys(const schema::Record& r, const T& full) {
  SCOPED_TRACE(std::string(r.name));
  std::vector<std::string> want;
  if (!r.id_json.empty()) want.emplace_back(r.id_json);
  for (const auto& f : r.fields) want.emplace_back(f.json);
  auto j = platform::json::ParseOrdered(ToJson(full));
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> got;
  for (auto it = j->begin(); it != j->end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, want);
}

TEST(ConfigJson, KeysFollowTheSchemaOrder) {
  ExpectSchemaKeys(schema::kUser, FullUser());
  ExpectSchemaKeys(schema::kCertificate, FullCertificate());
  ExpectSchemaKeys(schema::kACMEProvider, FullACMEProvider());
  ExpectSchemaKeys(schema::kSecret, FullSecret());
  ExpectSchemaKeys(schema::kCallingApi, FullCallingApi());
  ExpectSchemaKeys(schema::kApplyHeader, FullApplyHeader());
  ExpectSchemaKeys(schema::kApplyQuery, FullApplyQuery());
  ExpectSchemaKeys(schema::kJwtAuth, FullJwtAuth());
  ExpectSchemaKeys(schema::kApiOperation, FullApiOperation());
  ExpectSchemaKeys(schema::kServingApi, FullServingApi());
  ExpectSchemaKeys(schema::kBasicAuth, FullBasicAuth());
  ExpectSchemaKeys(schema::kATProtoAuth, FullATProtoAuth());
  ExpectSchemaKeys(schema::kAPIKeyAuth, FullAPIKeyAuth());
  ExpectSchemaKeys(schema::kAPIKeyAuthority, FullAPIKeyAuthority());
  ExpectSchemaKeys(schema::kGrpcJsonTranscoder, FullGrpcJsonTranscoder());
  ExpectSchemaKeys(schema::kIngressHost, FullIngressHost());
  ExpectSchemaKeys(schema::kOAuthClient, FullOAuthClient());
  ExpectSchemaKeys(schema::kOAuthClientParameter, FullOAuthClientParameter());
  ExpectSchemaKeys(schema::kATProtoClient, FullATProtoClient());
  ExpectSchemaKeys(schema::kBlock, FullBlock());
  for (const schema::Record* r : schema::All()) {
    for (const auto& f : r->fields) {
      if (f.kind == schema::Kind::kBlock) {
        EXPECT_NE(schema::Find(f.record), nullptr) << f.record;
      }
    }
  }
}

// Absent differs from empty: a present empty optional is written, an absent one is not.
TEST(ConfigJson, PresentEmptyOptionalsAreWritten) {
  ApplyHeader h{"h", "", std::nullopt, std::nullopt, std::vector<std::string>{}};
  EXPECT_EQ(ToJson(h), "{\n  \"id\": \"h\",\n  \"value\": \"\",\n  \"scopes\": []\n}");
  CallingApi api;
  api.Insecure = false;
  api.Port = 0;
  EXPECT_EQ(ToJson(api), "{\n  \"id\": \"\",\n  \"insecure\": false,\n  \"port\": 0\n}");
  EXPECT_EQ(ToJson(GrpcJsonTranscoder{std::vector<std::string>{}}), "{\n  \"services\": []\n}");
  EXPECT_EQ(ToJson(GrpcJsonTranscoder{}), "{\n  \"services\": null\n}");
  ServingApi s;
  s.RequireATProto = ATProtoAuth{};
  EXPECT_EQ(ToJson(s), "{\n  \"id\": \"\",\n  \"require_atproto\": {}\n}");
  for (const auto& text : {ToJson(h), ToJson(api), ToJson(s)}) EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(*FromJson<ApplyHeader>(ToJson(h)), h);
  EXPECT_EQ(*FromJson<CallingApi>(ToJson(api)), api);
  EXPECT_EQ(*FromJson<ServingApi>(ToJson(s)), s);
}

TEST(ConfigJson, ReadingIsLenientAboutWhatTheWriterLeavesOut) {
  // Unknown keys are ignored, null counts as absent, escapes and any layout are accepted.
  auto api = FromJson<CallingApi>(R"({"id":"a","future":{"x":[1]},"name":null,"target":"h\u003c1\u003e","port":443,)"
                                  R"("require_jwt":{"jwks_url":null},"operations":[{"id":"o","apply_headers":null}]})");
  ASSERT_TRUE(api.has_value()) << api.error().message();
  EXPECT_EQ(api->Id, "a");
  EXPECT_FALSE(api->Name.has_value());
  EXPECT_EQ(api->Target, "h<1>");
  EXPECT_EQ(api->Port, 443u);
  ASSERT_TRUE(api->RequireJwt.has_value());
  EXPECT_FALSE(api->RequireJwt->JwksUrl.has_value());
  ASSERT_EQ(api->Operations.size(), 1u);
  EXPECT_TRUE(api->Operations[0].ApplyHeaders.empty());

  // A top-level null is an empty record (as the stored text "null" would be).
  auto user = FromJson<User>("null");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(*user, User{});

  // Session times keep their offset.
  auto session = FromJson<OAuthSession>(R"({"id":"s","created":"2024-03-05T07:08:09.5-07:00"})");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Created.offset(), -7 * 3600);
  EXPECT_TRUE(session->Updated.IsZero());
  EXPECT_THAT(ToJson(*session), testing::HasSubstr(R"("created": "2024-03-05T07:08:09.5-07:00")"));
  EXPECT_THAT(ToJson(*session), testing::HasSubstr(R"("updated": "0001-01-01T00:00:00Z")"));
}

TEST(ConfigJson, BadInputIsAnErrorNamingTheKey) {
  struct Case {
    std::string text, want;  // want: a part of the error text
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},  // a missing row reads as empty text
      {"{\"id\": \"a\"", "unexpected end of JSON input"},
      {"[]", "object"},
      {"{\"id\": 5}", "id"},
      {"{\"port\": -1}", "port"},
      {"{\"port\": 4294967296}", "port"},
      {"{\"port\": 80.5}", "port"},
      {"{\"insecure\": \"yes\"}", "insecure"},
      {"{\"apply_headers\": {}}", "apply_headers"},
      {"{\"apply_headers\": [{\"scopes\": [1]}]}", "apply_headers[0].scopes[0]"},
      {"{\"require_jwt\": {\"jwks_url\": []}}", "require_jwt.jwks_url"},
      {"{\"operations\": [\"x\"]}", "operations[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = FromJson<CallingApi>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), testing::HasSubstr(c.want));
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::kInvalidArgument);
  }
  auto bad_time = FromJson<OAuthSession>(R"({"expires": "tomorrow"})");
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_THAT(bad_time.error().message(), testing::HasSubstr("expires"));
  auto bad_local = FromJson<ATProtoClient>(R"({"local": 9223372036854775808})");
  ASSERT_FALSE(bad_local.has_value());
}

TEST(ConfigHelpers, OptionalFields) {
  EXPECT_FALSE(PointerToString("").has_value());
  EXPECT_EQ(PointerToString("x"), "x");
  EXPECT_FALSE(PointerToInt<int64_t>(0).has_value());
  EXPECT_EQ(PointerToInt<int64_t>(-3), -3);
  EXPECT_EQ(PointerToInt(8080u), std::optional<uint32_t>(8080));
  EXPECT_EQ(StringValueOrBlank(std::nullopt), "");
  EXPECT_EQ(StringValueOrBlank(std::string("a")), "a");
  EXPECT_EQ(StringValueOrDefault(std::nullopt, "d"), "d");
  EXPECT_EQ(StringValueOrDefault(std::string(), "d"), "d");
  EXPECT_EQ(StringValueOrDefault(std::string("v"), "d"), "v");
  EXPECT_EQ(IntValueOrZero(std::optional<int64_t>()), 0);
  EXPECT_EQ(IntValueOrZero(std::optional<int64_t>(7)), 7);
  EXPECT_EQ(IntValueOrBlank(std::optional<int64_t>()), "");
  EXPECT_EQ(IntValueOrBlank(std::optional<int64_t>(-12)), "-12");
  EXPECT_EQ(IntValueOrBlank(std::optional<uint32_t>(443)), "443");
}

}  // namespace
}  // namespace qx::config
