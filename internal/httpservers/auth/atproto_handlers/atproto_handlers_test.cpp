// The ATProto handlers behind the sign-in server's unix socket, driven with curl, against
// the loopback ATProto network (PLC directory, PDS and authorization server).
#include "internal/httpservers/auth/atproto_handlers/atproto_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/auth/atproto/testing/peers.h"
#include "internal/base/base.h"
#include "internal/httpservers/auth/auth.h"
#include "internal/httpservers/auth/sessions/web.h"
#include "internal/storage/core/core.h"
#include "platform/jose/jose.h"
#include "tests/e2e/harness.h"

namespace qx::httpservers::auth::atproto_handlers {
namespace {

namespace fs = std::filesystem;
namespace core = storage::core;
using json = nlohmann::json;
using ::testing::HasSubstr;

const std::string kDid = "did:plc:abcdefghijklmnopqrstuvwx";

json metadata() {
  return {{"issuer", "https://auth.test"},
          {"authorization_endpoint", "https://auth.test/authorize?old=1"},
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
          {"client_id_metadata_document_supported", true}};
}
json answer(int status, const json& body) { return {{"responses", {{{"status", status}, {"body", body}}}}}; }

struct Reply {
  int status = 0;
  std::string location, set_cookie, body;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AtprotoSignin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(peers_.failure(), "");
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()));
    ASSERT_TRUE(core::Setup(nullptr));
    config::IngressHost host{.Id = "app.test", .Backend = "internal:echo"};
    host.ATProtoClient = config::ATProtoClient{.Name = "App", .Scopes = std::vector<std::string>{"atproto", "transition:generic"}};
    config::IngressHost plain{.Id = "plain.test", .Backend = "internal:echo"};
    {
      auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
      ASSERT_TRUE(tx);
      core::ReadWriteScope commit(*tx);
      ASSERT_TRUE(core::SaveIngressHost(*tx, host));
      ASSERT_TRUE(core::SaveIngressHost(*tx, plain));
    }
    SetATProtoHandlers({.signin = SigninHandler, .signout = SignoutHandler, .callback = CallbackHandler,
                        .refresh = RefreshHandler, .client_metadata = ClientMetadataHandler, .jwks = JWKSHandler});
    sock_ = base::WebSocketName();
    stop_ = auth::Run(done_, wg_, "auth server");
    for (int i = 0; i < 500 && !fs::exists(sock_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(sock_));
  }
  void TearDown() override {
    stop_->Send(true);
    wg_.Wait();
    (void)done_.WaitFirst();
    SetATProtoHandlers({});
    core::ResetForTest();
    base::ResetForTest();
  }

  Reply Get(const std::string& path, const std::string& args = "", const std::string& host = "app.test") {
    const fs::path head = dir_.path() / "head.txt";
    const fs::path body = dir_.path() / "body.txt";
    const std::string code = e2e::Capture("curl -s -D " + head.string() + " -o " + body.string() +
                                          " -w '%{http_code}' --unix-socket " + sock_ + " -H 'Host: " + host + "' " +
                                          args + " 'http://x" + path + "'");
    Reply r{.status = std::atoi(code.c_str()), .body = ReadFile(body)};
    std::istringstream lines(ReadFile(head));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("location: ")) r.location = line.substr(10);
      if (lower.starts_with("set-cookie: ")) r.set_cookie = line.substr(12, line.find(';') - 12);
    }
    return r;
  }

  // The network for a sign-in of kDid; `client_jwk` is the host's public key.
  void Configure(const json& client_jwk, const std::string& token_scope = "atproto transition:generic") {
    const json doc = {{"id", kDid}, {"service", {{{"id", "#atproto_pds"}, {"serviceEndpoint", "https://pds.test"}}}}};
    const json token = {{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 3600},
                        {"scope", token_scope},    {"sub", kDid},           {"token_type", "DPoP"}};
    ASSERT_TRUE(peers_.Configure(
        {{"routes",
          {{"plc.test /" + kDid, answer(200, doc)},
           {"pds.test /.well-known/oauth-protected-resource", answer(200, {{"authorization_servers", {"https://auth.test"}}})},
           {"auth.test /.well-known/oauth-authorization-server", answer(200, metadata())},
           {"auth.test /par", answer(201, {{"request_uri", "urn:ietf:params:oauth:request_uri:r1"}, {"expires_in", 60}})},
           {"auth.test /token", answer(200, token)}}},
         {"client_jwk", client_jwk}}));
  }

  std::vector<config::OAuthSession> Sessions() {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    core::ReadOnlyScope scope(*rx);
    return core::ListOAuthSessions(*rx).value_or(std::vector<config::OAuthSession>{});
  }

  ::qx::auth::atproto::testing::Peers peers_{{"plc.test", "pds.test", "auth.test"}};
  e2e::TempDir dir_;
  std::string sock_;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
};

// The key is made on first use and kept; metadata and key set describe the host's client.
TEST_F(AtprotoSignin, ClientKeyMetadataAndKeySet) {
  Reply first = Get("/@/jwks.json");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Get("/@/jwks.json").body, first.body);
  const json keys = json::parse(first.body)["keys"];
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].contains("d"));
  EXPECT_TRUE(keys[0].contains("kid"));
  Reply md = Get("/@/client-metadata.json");
  ASSERT_EQ(md.status, 200);
  EXPECT_EQ(md.body,
            R"({"application_type":"web","client_id":"https://app.test/@/client-metadata.json","client_name":"App",)"
            R"("client_uri":"https://app.test","dpop_bound_access_tokens":true,)"
            R"("grant_types":["authorization_code","refresh_token"],"jwks_uri":"https://app.test/@/jwks.json",)"
            R"("redirect_uris":["https://app.test/@/callback"],"response_types":["code"],)"
            R"("scope":"atproto transition:generic","token_endpoint_auth_method":"private_key_jwt",)"
            R"("token_endpoint_auth_signing_alg":"ES256"})");
  Reply page = Get("/@/signin");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(R"(action="/@/signin")"));
  for (const std::string path : {"/@/signin", "/@/jwks.json", "/@/client-metadata.json", "/@/callback"}) {
    Reply r = Get(path, "", "plain.test");
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "unsupported\n") << path;
  }
}

// A DID sign-in through PAR and the callback; the session gets tokens and a fresh id.
TEST_F(AtprotoSignin, SigninAndCallback) {
  Reply keys = Get("/@/jwks.json");
  ASSERT_EQ(keys.status, 200);
  Configure(json::parse(keys.body)["keys"][0]);

  Reply bad = Get("/@/signin", "-d 'handle=not a handle!'");
  EXPECT_EQ(bad.status, 303);
  EXPECT_EQ(bad.location, "/@/signin?e=handle-invalid");
  Reply offsite = Get("/@/signin", "-d 'handle=@bad..x' -d 'redirect=//evil.test/x'");
  EXPECT_EQ(offsite.location, "/?e=handle-invalid");

  Reply start = Get("/@/signin", "-d 'handle=@" + kDid + "' -d 'redirect=/home'");
  ASSERT_EQ(start.status, 303) << start.body;
  EXPECT_EQ(start.location,
            "https://auth.test/authorize?client_id=https%3A%2F%2Fapp.test%2F%40%2Fclient-metadata.json"
            "&request_uri=urn:ietf:params:oauth:request_uri:r1");
  ASSERT_FALSE(start.set_cookie.empty());
  for (const auto& e : peers_.Log()) {
    if (e["path"] == "/par") {
      EXPECT_FALSE(e["client_assertion"].contains("error")) << e.dump();
    }
  }
  auto stored = Sessions();
  std::optional<config::ATProtoCredential> cred;
  for (const auto& s : stored) {
    if (s.ATProtoCredential) cred = s.ATProtoCredential;
  }
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->Handle, kDid);
  EXPECT_EQ(cred->Did, kDid);
  EXPECT_EQ(cred->Issuer, "https://auth.test");
  EXPECT_EQ(cred->Redirect, "/home");
  EXPECT_TRUE(cred->AccessToken.empty());

  const std::string cookie = "-H 'Cookie: " + start.set_cookie + "'";
  EXPECT_EQ(Get("/@/callback?state=" + cred->State + "&iss=https://auth.test", cookie).body,
            "request lacks required parameters\n");
  EXPECT_EQ(Get("/@/callback?state=other&iss=https://auth.test&code=c", cookie).body,
            "incoming state did not match session state\n");
  EXPECT_EQ(Get("/@/callback?state=" + cred->State + "&iss=https://x.test&code=c", cookie).body,
            "incoming iss did not match authserver iss\n");
  EXPECT_EQ(Get("/@/callback?state=" + cred->State + "&iss=https://auth.test&code=c").body, "no matching session\n");

  Reply done = Get("/@/callback?state=" + cred->State + "&iss=https%3A%2F%2Fauth.test&code=c", cookie);
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location, "/home");
  ASSERT_FALSE(done.set_cookie.empty());
  EXPECT_NE(done.set_cookie, start.set_cookie);
  bool found = false;
  for (const auto& s : Sessions()) {
    if (s.ATProtoCredential && s.ATProtoCredential->AccessToken == "at-1") {
      found = true;
      EXPECT_EQ(s.ATProtoCredential->RefreshToken, "rt-1");
      EXPECT_EQ("session=" + s.Id, done.set_cookie);
    }
  }
  EXPECT_TRUE(found);

  // Sign-out removes the credential and leaves for a same-host target only.
  Reply out = Get("/@/signout?redirect=https://evil.test/", "-H 'Cookie: " + done.set_cookie + "'");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.location, "/");
  for (const auto& s : Sessions()) EXPECT_FALSE(s.ATProtoCredential && s.ATProtoCredential->AccessToken == "at-1");
  EXPECT_EQ(Get("/@/signout", "-H 'Cookie: " + done.set_cookie + "'").location, "/@/signin");
}

TEST_F(AtprotoSignin, CallbackRefusesOtherScopes) {
  Reply keys = Get("/@/jwks.json");
  Configure(json::parse(keys.body)["keys"][0], "transition:generic atproto");
  Reply start = Get("/@/signin", "-d 'handle=" + kDid + "'");
  ASSERT_EQ(start.status, 303) << start.body;
  std::string state;
  for (const auto& s : Sessions()) {
    if (s.ATProtoCredential) state = s.ATProtoCredential->State;
  }
  Reply r = Get("/@/callback?state=" + state + "&iss=https://auth.test&code=c", "-H 'Cookie: " + start.set_cookie + "'");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "did not receive correct scopes from token request\n");
}

}  // namespace
}  // namespace qx::httpservers::auth::atproto_handlers
