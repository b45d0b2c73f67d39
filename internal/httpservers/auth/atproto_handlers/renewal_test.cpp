// The calling processor renews an expired ATProto token through RefreshTokenForSession:
// the controller worker on its unix socket, a grpcio client acting as Envoy, the
// configuration database and the loopback authorization server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "internal/auth/atproto/challenge/challenge.h"
#include "internal/auth/atproto/keys/keys.h"
#include "internal/auth/atproto/testing/peers.h"
#include "internal/base/base.h"
#include "internal/cache/cache.h"
#include "internal/envoy/controller/controller.h"
#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/envoy/xds/xds.h"
#include "internal/httpservers/auth/atproto_handlers/atproto_handlers.h"
#include "internal/storage/core/core.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/jose/jose.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace qx::httpservers::auth::atproto_handlers {
namespace {

namespace fs = std::filesystem;
namespace core = storage::core;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Output {
  int status = -1;
  std::string out;
};
Output Shell(const std::string& cmd) {
  Output o;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) o.out.append(buf, n);
  int st = pclose(f);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

json metadata() {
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
          {"client_id_metadata_document_supported", true}};
}

config::OAuthSession StoredSession(const std::string& id) {
  auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
  if (!rx) return {};
  core::ReadOnlyScope scope(*rx);
  return core::GetOAuthSession(*rx, id).value_or(config::OAuthSession{});
}

class Renewal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(peers_.failure(), "");
    base::ResetForTest();
    envoy::xds::ResetForTest();
    cache::ClearCallingApis();
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()));
    ASSERT_TRUE(core::Setup(nullptr));
    ASSERT_TRUE(storage::traffic::SetupFile((dir_.path() / "traffic.db").string(), nullptr));
    recorder_stop_ = storage::traffic::Run(recorder_done_, wg_, "traffic recorder", {});
    stop_ = envoy::controller::Run(done_, wg_, "envoy controller", {.token_refresher = RefreshTokenForSession});
    ASSERT_TRUE(
        platform::testsupport::WaitUntilListening(base::ControllerSocketName(), std::chrono::milliseconds(10000)));
  }
  void TearDown() override {
    stop_->Send(true);
    recorder_stop_->Send(true);
    wg_.Wait();
    cache::ClearCallingApis();
    envoy::xds::ResetForTest();
    storage::traffic::ResetForTest();
    core::ResetForTest();
    base::ResetForTest();
  }

  // Runs the grpcio "Envoy" of the processor's own tests with its "atproto" scenarios.
  std::map<std::string, json> RunEnvoyClient() {
    std::map<std::string, json> got;
    const std::string py = dir_.str() + "/py";
    fs::create_directories(py);
    auto protoc = Shell("cd " RENEWAL_PROTO_DIR " && protoc --python_out=" + py +
                        " $(find . -name '*.proto' ! -path './echo/*') 2>&1");
    EXPECT_EQ(protoc.status, 0) << protoc.out;
    auto client =
        Shell("/usr/bin/python3 " RENEWAL_ENVOY_CLIENT " " + base::ControllerSocketName() + " " + py + " atproto 2>&1");
    EXPECT_EQ(client.status, 0) << client.out;
    std::istringstream lines(client.out);
    for (std::string line; std::getline(lines, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object()) got[j["name"]] = j;
    }
    return got;
  }

  ::qx::auth::atproto::testing::Peers peers_{{"auth.test"}};
  platform::testsupport::TempDir dir_;
  base::Completion done_, recorder_done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_, recorder_stop_;
};

// A PDS answer that asks for a new nonce, for a session whose token has expired: the
// processor stores the nonce and renews the tokens at the authorization server (with the
// nonce that server demands) through the host's ATProto client; the resent request is
// signed with the new access token.
TEST_F(Renewal, ExpiredTokenIsRenewedByTheCallingProcessor) {
  auto client_key = ::qx::auth::atproto::keys::GenerateKey();
  ASSERT_TRUE(client_key);
  auto dpop = ::qx::auth::atproto::keys::GenerateKey();
  ASSERT_TRUE(dpop);
  {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx);
    core::ReadWriteScope scope(*tx);
    config::IngressHost host{.Id = "app.test", .Backend = "internal:echo"};
    host.ATProtoClient =
        config::ATProtoClient{.Scopes = std::vector<std::string>{"atproto"},
                              .Key = platform::jose::Base64UrlEncode(json::parse(*client_key->PrivateJwk()).dump(2))};
    ASSERT_TRUE(core::SaveIngressHost(*tx, host));
    config::OAuthSession s{.Id = "s2", .Host = "app.test"};
    s.ATProtoCredential = config::ATProtoCredential{.Handle = "alice.test",
                                                    .Did = "did:plc:abcdefghijklmnopqrstuvwx",
                                                    .Issuer = "https://auth.test",
                                                    .Pds = "https://pds.test",
                                                    .DpopPrivateJwk = *dpop->PrivateJwk(),
                                                    .DpopAuthNonce = "AN1",
                                                    .DpopAccessNonce = "N5",
                                                    .AccessToken = "AT1",
                                                    .RefreshToken = "RT1",
                                                    .Expiration = platform::Time::Now().Add(-1h)};
    ASSERT_TRUE(core::SaveOAuthSession(*tx, s));
    config::CallingApi at;
    at.Id = "at";
    at.Target = "@";
    ASSERT_TRUE(core::SaveCallingApi(*tx, at));
  }
  const json fresh = {{"access_token", "AT2"},
                      {"refresh_token", "RT2"},
                      {"expires_in", 3600},
                      {"scope", "atproto"},
                      {"sub", "did:plc:abcdefghijklmnopqrstuvwx"},
                      {"token_type", "DPoP"}};
  ASSERT_TRUE(peers_.Configure(
      {{"routes",
        {{"auth.test /.well-known/oauth-authorization-server",
          {{"responses", {{{"status", 200}, {"body", metadata()}}}}}},
         {"auth.test /token",
          {{"responses",
            {{{"status", 400}, {"body", {{"error", "use_dpop_nonce"}}}, {"headers", {{"DPoP-Nonce", "AN2"}}}},
             {{"status", 200}, {"body", fresh}}}}}}}},
       {"client_jwk", json::parse(client_key->PublicJwk())}}));

  auto got = RunEnvoyClient();

  // The nonce answer leaves as 409 for the retrier.
  EXPECT_EQ(got["signed"]["answers"][1]["response_headers"]["response"]["header_mutation"]["set_headers"][0]["header"]
               ["raw_value"],
            "409");
  auto s2 = StoredSession("s2");
  ASSERT_TRUE(s2.ATProtoCredential);
  const auto& cred = *s2.ATProtoCredential;
  EXPECT_EQ(cred.AccessToken, "AT2");
  EXPECT_EQ(cred.RefreshToken, "RT2");
  EXPECT_EQ(cred.DpopAuthNonce, "AN2");
  EXPECT_EQ(cred.DpopAccessNonce, "N6");
  EXPECT_TRUE(cred.Expiration.After(platform::Time::Now().Add(50min)));

  // The refresh as the authorization server saw it: the client's assertion, the session's
  // DPoP key, first the stored nonce, then the demanded one.
  std::vector<json> calls;
  for (const auto& e : peers_.Log()) {
    if (e["path"] == "/token") calls.push_back(e);
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[1]["body"].get<std::string>(), ::testing::HasSubstr("grant_type=refresh_token"));
  EXPECT_THAT(calls[1]["body"].get<std::string>(), ::testing::HasSubstr("refresh_token=RT1"));
  ASSERT_FALSE(calls[1]["client_assertion"].contains("error")) << calls[1]["client_assertion"];
  EXPECT_EQ(calls[1]["client_assertion"]["claims"]["iss"], "https://app.test/@/client-metadata.json");
  EXPECT_EQ(calls[0]["dpop"]["claims"]["nonce"], "AN1");
  EXPECT_EQ(calls[1]["dpop"]["claims"]["nonce"], "AN2");
  EXPECT_EQ(calls[1]["dpop"]["header"]["jwk"]["x"], json::parse(dpop->PublicJwk())["x"]);

  // The retrier's next attempt carries the new token, signed with the stored nonce.
  json resent = got["resent"]["answers"][0]["request_headers"]["response"]["header_mutation"]["set_headers"];
  ASSERT_EQ(resent.size(), 3u) << got["resent"];
  EXPECT_EQ(resent[2]["header"]["raw_value"], "DPoP AT2");
  auto proof = ::qx::auth::atproto::testing::VerifyJws(resent[1]["header"]["raw_value"], dpop->PublicJwk());
  ASSERT_FALSE(proof.contains("error")) << proof.dump();
  EXPECT_EQ(proof["claims"]["nonce"], "N6");
  EXPECT_EQ(proof["claims"]["ath"], ::qx::auth::atproto::challenge::GenerateCodeChallenge("AT2"));

  // The client key in the host's configuration was used as it was, not replaced.
  auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
  ASSERT_TRUE(rx);
  core::ReadOnlyScope scope(*rx);
  EXPECT_EQ(core::GetIngressHost(*rx, "app.test")->ATProtoClient->Key,
            platform::jose::Base64UrlEncode(json::parse(*client_key->PrivateJwk()).dump(2)));
}

}  // namespace
}  // namespace qx::httpservers::auth::atproto_handlers
