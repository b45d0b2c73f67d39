#include "internal/auth/atproto/oauth/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "internal/auth/atproto/challenge/challenge.h"
#include "internal/auth/atproto/keys/keys.h"
#include "internal/auth/atproto/testing/peers.h"
#include "platform/curl/client.h"

namespace qx::auth::atproto::oauth {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using testing::VerifyJws;

const std::string kClientId = "https://app.test/@/client-metadata.json";
const std::string kRedirect = "https://app.test/@/callback";

json GoodMetadata() {
  return {{"issuer", "https://auth.test"},
          {"authorization_endpoint", "https://auth.test/authorize"},
          {"token_endpoint", "https://auth.test/token"},
          {"pushed_authorization_request_endpoint", "https://auth.test/par"},
          {"response_types_supported", {"code"}},
          {"grant_types_supported", {"authorization_code", "refresh_token"}},
          {"code_challenge_methods_supported", {"S256"}},
          {"token_endpoint_auth_methods_supported", {"none", "private_key_jwt"}},
          {"token_endpoint_auth_signing_alg_values_supported", {"ES256"}},
          {"scopes_supported", {"atproto", "transition:generic"}},
          {"authorization_response_iss_parameter_supported", true},
          {"require_pushed_authorization_requests", true},
          {"dpop_signing_alg_values_supported", {"ES256"}},
          {"client_id_metadata_document_supported", true},
          {"some_future_key", {{"x", 1}}}};
}

json answer(int status, const json& body, json headers = json::object()) {
  return {{"status", status}, {"body", body}, {"headers", headers}};
}
json route(std::vector<json> responses) { return {{"responses", responses}}; }

// The form fields of a logged request body.
std::map<std::string, std::string> FormOf(const json& entry) {
  std::map<std::string, std::string> out;
  std::string body = entry["body"];
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    const std::string pair = body.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    pos = amp + 1;
  }
  return out;
}

TEST(AtprotoOauthUrl, IsUrlSafeAndParsedRefusesUnsafeAddresses) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"https://pds.example.com", ""},
      {"https://pds.example.com/some/path?q=1#f", ""},
      {"http://pds.example.com", "input url is not https"},
      {"pds.example.com", "input url is not https"},
      {"https:///path", "url hostname was empty"},
      {"https://user@pds.example.com", "url user was not empty"},
      {"https://pds.example.com:443", "url port was not empty"},
      {"https://pds.example.com:8443/", "url port was not empty"},
      {"https://exa mple.com", "parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = isUrlSafeAndParsed(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->host, "pds.example.com");
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
  auto state = generateToken(10);
  ASSERT_TRUE(state);
  EXPECT_THAT(*state, ::testing::MatchesRegex("[0-9a-f]{20}"));
  EXPECT_EQ(generateToken(48)->size(), 96u);
}

// Each check in its order: a document broken in one place fails with that check's text.
TEST(AtprotoOauthMetadata, ValidateRunsTheOrderedChecks) {
  auto metadataUrl = isUrlSafeAndParsed("https://auth.test/.well-known/oauth-authorization-server");
  ASSERT_TRUE(metadataUrl);
  using Edit = std::function<void(json&)>;
  auto drop = [](const char* key, const char* value) {
    return [=](json& m) {
      auto& list = m[key];
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == value) {
          list.erase(it);
          break;
        }
      }
    };
  };
  struct Case {
    std::string name;
    Edit edit;
    std::string error;  // empty: passes
  } cases[] = {
      {"good", [](json&) {}, ""},
      {"issuer path /", [](json& m) { m["issuer"] = "https://auth.test/"; }, ""},
      {"registration absent", [](json& m) { m.erase("require_request_uri_registration"); }, ""},
      {"registration true", [](json& m) { m["require_request_uri_registration"] = true; }, ""},
      {"registration false", [](json& m) { m["require_request_uri_registration"] = false; },
       "require_request_uri_registration present in metadata and was false"},
      {"other host", [](json& m) { m["issuer"] = "https://evil.test"; },
       "issuer hostname does not match metadata url hostname"},
      {"host case", [](json& m) { m["issuer"] = "https://Auth.test"; },
       "issuer hostname does not match metadata url hostname"},
      {"http issuer", [](json& m) { m["issuer"] = "http://auth.test"; }, "issuer url is not https"},
      {"port 443", [](json& m) { m["issuer"] = "https://auth.test:443"; }, "issuer port is not empty"},
      {"path", [](json& m) { m["issuer"] = "https://auth.test/x"; }, "issuer path is not /"},
      {"query", [](json& m) { m["issuer"] = "https://auth.test/?a=b"; }, "issuer url params are not empty"},
      {"no code", drop("response_types_supported", "code"), "`code` is not in response_types_supported"},
      {"no authorization_code", drop("grant_types_supported", "authorization_code"),
       "`authorization_code` is not in grant_types_supported"},
      {"no refresh_token", drop("grant_types_supported", "refresh_token"),
       "`refresh_token` is not in grant_types_supported"},
      {"no S256", [](json& m) { m["code_challenge_methods_supported"] = {"s256"}; },
       "`S256` is not in code_challenge_methods_supported"},
      {"no none", drop("token_endpoint_auth_methods_supported", "none"),
       "`none` is not in token_endpoint_auth_methods_supported"},
      {"no private_key_jwt", drop("token_endpoint_auth_methods_supported", "private_key_jwt"),
       "`private_key_jwt` is not in token_endpoint_auth_methods_supported"},
      {"no ES256 auth", [](json& m) { m["token_endpoint_auth_signing_alg_values_supported"] = {"RS256"}; },
       "`ES256` is not in token_endpoint_auth_signing_alg_values_supported"},
      {"no atproto", drop("scopes_supported", "atproto"), "`atproto` is not in scopes_supported"},
      {"no iss param", [](json& m) { m.erase("authorization_response_iss_parameter_supported"); },
       "authorization_response_iss_parameter_supported is not true"},
      {"no PAR", [](json& m) { m["pushed_authorization_request_endpoint"] = ""; },
       "pushed_authorization_request_endpoint is empty"},
      {"PAR optional", [](json& m) { m["require_pushed_authorization_requests"] = false; },
       "require_pushed_authorization_requests is false"},
      {"no ES256 dpop", [](json& m) { m["dpop_signing_alg_values_supported"] = json::array(); },
       "`ES256` is not in dpop_signing_alg_values_supported"},
      {"no client id document", [](json& m) { m["client_id_metadata_document_supported"] = false; },
       "client_id_metadata_document_supported was false"},
      // Two faults: the earlier check speaks.
      {"order",
       [](json& m) {
         m["issuer"] = "https://auth.test:1";
         m["scopes_supported"] = json::array();
       },
       "issuer port is not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = GoodMetadata();
    c.edit(doc);
    auto md = ParseAuthorizationServerMetadata(doc.dump());
    ASSERT_TRUE(md) << md.error().message();
    auto s = md->Validate(&*metadataUrl);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  auto md = ParseAuthorizationServerMetadata(GoodMetadata().dump());
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Validate(nullptr).error().message(), "metadataUrl was nil");
  EXPECT_FALSE(ParseAuthorizationServerMetadata(R"({"issuer": 5})")) << "a value of the wrong type fails";
  EXPECT_THAT(MetadataJson(*md), ::testing::Not(HasSubstr("require_request_uri_registration")));
}

TEST(AtprotoOauthToken, ResponseDecodingIsStrictAboutExpiresIn) {
  auto ok = ParseTokenResponse(
      R"({"access_token":"a","refresh_token":"r","expires_in":3600,"scope":"atproto","sub":"did:plc:x","token_type":"DPoP","extra":[1]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ExpiresIn, 3600);
  EXPECT_EQ(ok->Sub, "did:plc:x");
  EXPECT_FALSE(ParseTokenResponse(R"({"access_token":"a","expires_in":3600.5})"));
  EXPECT_FALSE(ParseTokenResponse(R"({"access_token":7})"));
  EXPECT_FALSE(ParseTokenResponse("not json"));
}

class AtprotoOauthClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(peers_.failure(), "");
    auto ck = keys::GenerateKey();
    auto dk = keys::GenerateKey();
    ASSERT_TRUE(ck && dk);
    client_key_.emplace(*ck);
    dpop_key_.emplace(*dk);
    auto c = NewClient({.ClientJwk = &*client_key_, .ClientId = kClientId, .RedirectUri = kRedirect});
    ASSERT_TRUE(c) << c.error().message();
    client_.emplace(std::move(*c));
  }
  platform::Status configure(json routes) {
    routes["auth.test /.well-known/oauth-authorization-server"] = route({answer(200, GoodMetadata())});
    return peers_.Configure({{"routes", routes}, {"client_jwk", json::parse(client_key_->PublicJwk())}});
  }
  json RequestsTo(const std::string& path) {
    json out = json::array();
    for (const auto& e : peers_.Log()) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }

  testing::Peers peers_{{"pds.test", "auth.test"}};
  std::optional<platform::jose::Key> client_key_, dpop_key_;
  std::optional<Client> client_;
  platform::Context ctx_ = platform::Context::Background();
};

TEST_F(AtprotoOauthClient, NewClientChecksItsArguments) {
  EXPECT_EQ(NewClient({.ClientJwk = &*client_key_, .RedirectUri = kRedirect}).error().message(),
            "no client id provided");
  EXPECT_EQ(NewClient({.ClientJwk = &*client_key_, .ClientId = kClientId}).error().message(),
            "no redirect uri provided");
  auto pub = client_key_->Public();
  EXPECT_THAT(NewClient({.ClientJwk = &pub, .ClientId = kClientId, .RedirectUri = kRedirect}).error().message(),
              HasSubstr("could not load private key from provided client jwk: "));
}

// The three JWTs carry the members the table gives them; jwcrypto verifies each signature.
TEST_F(AtprotoOauthClient, JwtsCarryTheirHeadersAndClaims) {
  auto assertion = client_->ClientAssertionJwt("https://auth.test");
  ASSERT_TRUE(assertion);
  auto a = VerifyJws(*assertion, client_key_->PublicJwk());
  ASSERT_FALSE(a.contains("error")) << a.dump();
  EXPECT_EQ(a["header"], json({{"alg", "ES256"}, {"typ", "JWT"}, {"kid", client_key_->kid()}}));
  EXPECT_EQ(a["claims"]["iss"], kClientId);
  EXPECT_EQ(a["claims"]["sub"], kClientId);
  EXPECT_EQ(a["claims"]["aud"], json::array({"https://auth.test"}));
  EXPECT_THAT(a["claims"]["jti"].get<std::string>(),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_FALSE(a["claims"].contains("exp"));

  auto no_nonce = client_->AuthServerDpopJwt("POST", "https://auth.test/par", "", *dpop_key_);
  ASSERT_TRUE(no_nonce);
  auto p = VerifyJws(*no_nonce);
  ASSERT_FALSE(p.contains("error")) << p.dump();
  EXPECT_EQ(p["header"]["typ"], "dpop+jwt");
  EXPECT_EQ(p["header"]["kid"], client_key_->kid()) << "the client's key id";
  EXPECT_EQ(p["header"]["jwk"], json::parse(dpop_key_->PublicJwk())) << "the DPoP key, public half with its kid";
  EXPECT_FALSE(p["header"]["jwk"].contains("d"));
  EXPECT_FALSE(p["claims"].contains("nonce"));
  EXPECT_EQ(p["claims"]["htm"], "POST");
  EXPECT_EQ(p["claims"]["htu"], "https://auth.test/par");
  EXPECT_EQ(p["claims"]["exp"].get<long long>() - p["claims"]["iat"].get<long long>(), 30);
  auto with_nonce = client_->AuthServerDpopJwt("POST", "https://auth.test/par", "n1", *dpop_key_);
  EXPECT_EQ(VerifyJws(*with_nonce)["claims"]["nonce"], "n1");

  auto pds = PdsDpopJwt("GET", "https://pds.test/xrpc/x?y=1", "https://auth.test", "tok", "n2", *dpop_key_);
  ASSERT_TRUE(pds);
  auto d = VerifyJws(*pds, dpop_key_->PublicJwk());
  ASSERT_FALSE(d.contains("error")) << d.dump();
  EXPECT_EQ(d["header"]["kid"], dpop_key_->kid()) << "the DPoP key's own kid";
  EXPECT_EQ(d["claims"]["iss"], "https://auth.test");
  EXPECT_EQ(d["claims"]["htu"], "https://pds.test/xrpc/x?y=1") << "the URL unchanged, query included";
  EXPECT_EQ(d["claims"]["ath"], challenge::GenerateCodeChallenge("tok"));
  EXPECT_EQ(d["claims"]["nonce"], "n2");
  EXPECT_EQ(d["claims"]["exp"].get<long long>() - d["claims"]["iat"].get<long long>(), 3600);
}

TEST_F(AtprotoOauthClient, ResolvesAndFetchesAuthorizationServer) {
  ASSERT_TRUE(configure({{"pds.test /.well-known/oauth-protected-resource",
                          route({answer(200, {{"resource", "https://pds.test"},
                                              {"authorization_servers", {"https://auth.test", "https://b"}}}),
                                 answer(200, {{"authorization_servers", json::array()}}), answer(503, "down")})}}));
  EXPECT_EQ(client_->ResolvePdsAuthServer(ctx_, "https://pds.test/some/path").value_or(""), "https://auth.test");
  EXPECT_EQ(client_->ResolvePdsAuthServer(ctx_, "https://pds.test").error().message(),
            "oauth protected resource contained no authorization servers");
  EXPECT_EQ(client_->ResolvePdsAuthServer(ctx_, "https://pds.test").error().message(),
            "received non-200 response from pds. code was 503");
  EXPECT_EQ(RequestsTo("/.well-known/oauth-protected-resource").size(), 3u) << "the path is replaced";

  auto md = client_->FetchAuthorizationServerMetadata(ctx_, "https://auth.test");
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->PushedAuthorizationRequestEndpoint, "https://auth.test/par");

  // An http address fails before any request is made.
  const size_t before = peers_.Log().size();
  EXPECT_EQ(client_->FetchAuthorizationServerMetadata(ctx_, "http://auth.test").error().message(),
            "input url is not https");
  EXPECT_EQ(peers_.Log().size(), before);

  json bad = GoodMetadata();
  bad["issuer"] = "https://auth.test:443";
  ASSERT_TRUE(peers_.Configure(
      {{"routes", {{"auth.test /.well-known/oauth-authorization-server", route({answer(200, bad)})}}}}));
  EXPECT_EQ(client_->FetchAuthorizationServerMetadata(ctx_, "https://auth.test").error().message(),
            "could not validate authserver metadata: issuer port is not empty");
}

// PAR: the form, the assertion and the proof as the server sees them; a nonce demanded by
// a 400 is used once and returned.
TEST_F(AtprotoOauthClient, ParSendsSignedFormAndRetriesOnceWithNonce) {
  const json created = {{"request_uri", "urn:ietf:params:oauth:request_uri:abc"}, {"expires_in", 299.5}};
  const json nonce_needed = answer(400, {{"error", "use_dpop_nonce"}}, {{"DPoP-Nonce", "srv-nonce-1"}});
  auto md = ParseAuthorizationServerMetadata(GoodMetadata().dump());
  ASSERT_TRUE(md);
  const SendParAuthArgs args{.AuthServerUrl = "https://auth.test",
                             .AuthServerMetadata = &*md,
                             .LoginHint = "alice.test",
                             .Scope = "atproto transition:generic",
                             .DpopPrivateKey = &*dpop_key_};

  // Answered 201 at once: no nonce.
  ASSERT_TRUE(configure({{"auth.test /par", route({answer(201, created)})}}));
  auto r = client_->SendParAuthRequest(ctx_, args);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DpopAuthNonce, "");
  EXPECT_EQ(r->RequestUri, "urn:ietf:params:oauth:request_uri:abc");
  EXPECT_EQ(r->ExpiresIn, 299.5);
  EXPECT_THAT(r->State, ::testing::MatchesRegex("[0-9a-f]{20}"));
  EXPECT_THAT(r->PkceVerifier, ::testing::MatchesRegex("[0-9a-f]{96}"));
  auto sent = RequestsTo("/par");
  ASSERT_EQ(sent.size(), 1u);
  auto form = FormOf(sent[0]);
  EXPECT_EQ(form["code_challenge"], challenge::GenerateCodeChallenge(r->PkceVerifier));
  EXPECT_EQ(form["state"], r->State);
  EXPECT_EQ(form["login_hint"], "alice.test");
  EXPECT_EQ(form["scope"], "atproto+transition%3Ageneric");
  EXPECT_EQ(form["response_type"], "code");
  EXPECT_EQ(form["code_challenge_method"], "S256");
  EXPECT_EQ(form["client_assertion_type"], "urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer");
  EXPECT_THAT(sent[0]["body"].get<std::string>(), ::testing::StartsWith("client_assertion=")) << "keys sorted";
  EXPECT_EQ(sent[0]["client_assertion"]["claims"]["aud"], json::array({"https://auth.test"}))
      << sent[0]["client_assertion"].dump();
  EXPECT_EQ(sent[0]["dpop"]["claims"]["htu"], "https://auth.test/par") << sent[0]["dpop"].dump();
  EXPECT_FALSE(sent[0]["dpop"]["claims"].contains("nonce"));

  // 400 with a nonce, then 201: the second proof carries it and it is returned.
  ASSERT_TRUE(configure({{"auth.test /par", route({nonce_needed, answer(201, created)})}}));
  r = client_->SendParAuthRequest(ctx_, args);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DpopAuthNonce, "srv-nonce-1");
  sent = RequestsTo("/par");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["dpop"]["claims"]["nonce"], "srv-nonce-1");
  EXPECT_EQ(sent[0]["body"], sent[1]["body"]) << "the same form is sent again";

  // 400 twice: two requests, then the error; 500: one request.
  ASSERT_TRUE(configure({{"auth.test /par", route({nonce_needed})}}));
  auto twice = client_->SendParAuthRequest(ctx_, args);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "received error from server when submitting par request: use_dpop_nonce");
  EXPECT_EQ(RequestsTo("/par").size(), 2u);
  ASSERT_TRUE(configure({{"auth.test /par", route({answer(500, {{"error", "server_error"}})})}}));
  auto once = client_->SendParAuthRequest(ctx_, args);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "received error from server when submitting par request: server_error");
  EXPECT_EQ(RequestsTo("/par").size(), 1u);

  EXPECT_EQ(client_->SendParAuthRequest(ctx_, {.DpopPrivateKey = &*dpop_key_}).error().message(),
            "nil metadata provided");
}

// Token requests: the code exchange and the refresh with their forms; one retry on
// "use_dpop_nonce", whose nonce the result carries; metadata fetched for each attempt.
TEST_F(AtprotoOauthClient, TokenRequestsRetryOnceOnUseDpopNonce) {
  const json token = {{"access_token", "at"},
                      {"refresh_token", "rt"},
                      {"expires_in", 3600},
                      {"scope", "atproto"},
                      {"sub", "did:plc:abc"},
                      {"token_type", "DPoP"},
                      {"dpop_authserver_nonce", "ignored"}};
  const json use_nonce = answer(400, {{"error", "use_dpop_nonce"}}, {{"DPoP-Nonce", "n2"}});
  ASSERT_TRUE(configure({{"auth.test /token", route({use_nonce, answer(200, token)})}}));
  auto t = client_->FetchToken(ctx_, {.Code = "the-code",
                                      .Issuer = "https://auth.test",
                                      .PkceVerifier = "ver",
                                      .DpopAuthNonce = "n1",
                                      .DpopPrivateJwk = &*dpop_key_});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->AccessToken, "at");
  EXPECT_EQ(t->DpopAuthNonce, "n2");
  auto sent = RequestsTo("/token");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["dpop"]["claims"]["nonce"], "n1");
  EXPECT_EQ(sent[1]["dpop"]["claims"]["nonce"], "n2");
  EXPECT_EQ(sent[1]["dpop"]["claims"]["htu"], "https://auth.test/token");
  auto form = FormOf(sent[0]);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "the-code");
  EXPECT_EQ(form["code_verifier"], "ver");
  EXPECT_EQ(form["redirect_uri"], "https%3A%2F%2Fapp.test%2F%40%2Fcallback");
  EXPECT_EQ(sent[0]["client_assertion"]["claims"]["aud"], json::array({"https://auth.test"}));
  EXPECT_EQ(RequestsTo("/.well-known/oauth-authorization-server").size(), 2u);

  // A refresh answered at once keeps the nonce it was given.
  ASSERT_TRUE(configure({{"auth.test /token", route({answer(201, token)})}}));
  auto rt = client_->RefreshToken(
      ctx_,
      {.RefreshToken = "old-rt", .Issuer = "https://auth.test", .DpopAuthNonce = "n7", .DpopPrivateJwk = &*dpop_key_});
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_EQ(rt->DpopAuthNonce, "n7");
  form = FormOf(RequestsTo("/token")[0]);
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["refresh_token"], "old-rt");
  EXPECT_EQ(form.count("redirect_uri"), 0u);

  struct Case {
    std::string name;
    json responses;
    std::string error;
    size_t requests;
  } cases[] = {
      {"nonce twice", route({use_nonce}), "token refresh error: use_dpop_nonce", 2},
      {"invalid grant", route({answer(400, {{"error", "invalid_grant"}})}), "token refresh error: invalid_grant", 1},
      {"nonce on 401", route({answer(401, {{"error", "use_dpop_nonce"}})}), "token refresh error: use_dpop_nonce", 1},
      {"no error member", route({answer(500, json::object())}), "token refresh error: ", 1},
      {"fractional expiry", route({answer(200, {{"access_token", "a"}, {"expires_in", 3600.5}})}), "int64", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(configure({{"auth.test /token", c.responses}}));
    auto r = client_->RefreshToken(
        ctx_, {.RefreshToken = "rt", .Issuer = "https://auth.test", .DpopPrivateJwk = &*dpop_key_});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    EXPECT_EQ(RequestsTo("/token").size(), c.requests);
  }
}

}  // namespace
}  // namespace qx::auth::atproto::oauth
