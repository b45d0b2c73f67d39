// External processing end to end: the controller worker on its unix socket, a grpcio
// client acting as Envoy, the configuration database and the traffic recorder.
#include "internal/envoy/ext_proc/ext_proc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "google/api/apikeys/v2/apikeys.pb.h"
#include "internal/auth/atproto/challenge/challenge.h"
#include "internal/auth/atproto/keys/keys.h"
#include "internal/auth/atproto/testing/peers.h"
#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/cache/cache.h"
#include "internal/config/names/names.h"
#include "internal/config/names/testing.h"
#include "internal/envoy/controller/controller.h"
#include "internal/envoy/ext_proc/testing/envoy_side.h"
#include "internal/envoy/ext_proc/testing/messages.h"
#include "internal/envoy/xds/testing.h"
#include "internal/envoy/xds/xds.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/storage.h"
#include "internal/storage/traffic/testing.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/system/process/process.h"
#include "pendrel/pendrel.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/jose/jose.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace qx::envoy::ext_proc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct Output {
  int status;
  std::string out;
};
Output Shell(const std::string& cmd) {
  Output o{-1, {}};
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) o.out.append(buf, n);
  int st = pclose(f);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

config::ApplyHeader Header(std::string id, std::string secret) {
  config::ApplyHeader h;
  h.Id = std::move(id);
  h.Secret = std::move(secret);
  return h;
}

void Store() {
  auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
  ASSERT_TRUE(tx.has_value());
  storage::core::ReadWriteScope scope(*tx);
  for (auto [id, value] : {std::pair{"tok", "T0KEN"}, {"key", "K3Y"}, {"qa", "A"}}) {
    ASSERT_TRUE(storage::core::SaveSecret(*tx, config::Secret{id, {}, value}).has_value());
  }
  config::CallingApi a;
  a.Id = "a";
  a.Target = "127.0.0.1:9";
  a.ApplyHeader = {Header("Authorization", "tok"), Header("X-Api-Key", "key")};
  a.ApplyQuery = {config::ApplyQuery{"a", {}, "qa"}, config::ApplyQuery{"skipped", {}, "nosuch"}};
  a.Operations = {config::ApiOperation{"byid", {}, "GET", "/v1/items/{id}", {}, {}},
                  config::ApiOperation{"byname", {}, "GET", "/v1/items/{name}", {}, {}},
                  config::ApiOperation{"lower", {}, "get", "/v1/items/{id}", {}, {}}};
  ASSERT_TRUE(storage::core::SaveCallingApi(*tx, a).has_value());
  config::CallingApi b;
  b.Id = "b";
  b.Target = "127.0.0.1:9";
  b.ApplyHeader = {Header("X-Token", "nosuch")};
  ASSERT_TRUE(storage::core::SaveCallingApi(*tx, b).has_value());
  config::OAuthSession s1;
  s1.Id = "s1";
  s1.ATProtoCredential = config::ATProtoCredential{};
  s1.ATProtoCredential->DpopAccessNonce = "N0";
  ASSERT_TRUE(storage::core::SaveOAuthSession(*tx, s1).has_value());
  config::CallingApi c;
  c.Id = "c";
  c.Target = "127.0.0.1:9";
  ASSERT_TRUE(storage::core::SaveCallingApi(*tx, c).has_value());
}

class ExtProc : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ResetForTest();
    xds::ResetForTest();
    cache::ClearCallingApis();
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()).has_value());
    ASSERT_TRUE(storage::core::Setup(nullptr).has_value());
    ASSERT_TRUE(storage::traffic::SetupFile((dir_.path() / "traffic.db").string(), nullptr).has_value());
    config::names::Setup({.store = &storage::NamesConfigStore(), .cache = &storage::NamesResolutionCache()});
    Store();
    platform::log::SetHook([this](platform::log::Level level, std::string_view text) {
      std::lock_guard lock(mu_);
      if (level >= platform::log::Level::kWarn) log_ += std::string(text) + "\n";
    });
    // Told once per commit that stored records: count what is stored by then.
    recorder_stop_ = storage::traffic::Run(recorder_done_, wg_, "traffic recorder", {.on_new_traffic = [this] {
                                             const int64_t stored = storage::traffic::EntityCounts().Traffic;
                                             std::lock_guard lock(mu_);
                                             stored_ = static_cast<int>(stored);
                                             cv_.notify_all();
                                           }});
    // What start-up hands the controller: the test's refresher, set by the test that needs it.
    stop_ = controller::Run(done_, wg_, "envoy controller",
                            {.token_refresher = [this](const platform::Context& ctx, config::OAuthSession& s) {
                              if (!refresher_) return platform::Status(platform::Fail("no token refresher"));
                              return refresher_(ctx, s);
                            }});
    ASSERT_TRUE(platform::testsupport::WaitUntilListening(base::ControllerSocketName()));
  }
  void TearDown() override {
    stop_->Send(true);
    recorder_stop_->Send(true);
    wg_.Wait();
    platform::log::SetHook(nullptr);
    config::names::Reset();
    cache::ClearCallingApis();
    xds::ResetForTest();
    storage::traffic::ResetForTest();
    storage::core::ResetForTest();
    base::ResetForTest();
  }
  // Runs the grpcio "Envoy" with a scenario set; its answers by scenario name.
  void RunEnvoyClient(const std::string& set, std::map<std::string, json>* got) {
    const std::string py = dir_.str() + "/py";
    fs::create_directories(py);
    auto protoc = Shell("cd " EXT_PROC_PROTO_DIR " && protoc --python_out=" + py +
                        " $(find . -name '*.proto' ! -path './echo/*') 2>&1");
    ASSERT_EQ(protoc.status, 0) << protoc.out;
    auto client = Shell("/usr/bin/python3 " EXT_PROC_TESTDATA "/envoy_client.py " + base::ControllerSocketName() + " " +
                        py + " " + set + " 2>&1");
    ASSERT_EQ(client.status, 0) << client.out;
    std::istringstream lines(client.out);
    for (std::string line; std::getline(lines, line);) {
      auto j = json::parse(line);
      (*got)[j["name"]] = j;
    }
  }
  bool WaitStored(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return stored_ >= n; });
  }

  platform::testsupport::TempDir dir_;
  base::Completion done_, recorder_done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_, recorder_stop_;
  ext_proc::TokenRefresher refresher_;  // set by a test before its streams start
  std::mutex mu_;
  std::condition_variable cv_;
  int stored_ = 0;
  std::string log_;
};

int64_t ByPathStatus(const std::vector<storage::traffic::Traffic>& records, const std::string& path) {
  for (const auto& t : records) {
    if (t.Path == path) return t.Status;
  }
  return -1;
}

json SetHeader(const std::string& key, const std::string& value, bool overwrite = false) {
  json h = {{"header", {{"key", key}, {"raw_value", value}}}};
  if (overwrite) h["append_action"] = "OVERWRITE_IF_EXISTS_OR_ADD";
  return h;
}

// Each scenario's answers; then the records that reached traffic.db: one per calling
// stream whose API was found, none for the default mode or an unknown API.
TEST_F(ExtProc, StreamsAnswersAndTraffic) {
  std::map<std::string, json> got;
  ASSERT_NO_FATAL_FAILURE(RunEnvoyClient("basic", &got));
  const json version = SetHeader("proxy-version", system::process::Identifier());
  const json empty_headers = {{"request_headers", {{"response", json::object()}}}};

  // A mode word with a capital letter takes the default processor.
  EXPECT_EQ(got["unknown"]["code"], "OK");
  EXPECT_EQ(got["unknown"]["answers"],
            json::array({empty_headers,
                         {{"response_headers", {{"response", {{"header_mutation", {{"set_headers", {version}}}}}}}}}}));
  EXPECT_NE(log_.find("ext_proc: unhandled proxy-mode (Calling)"), std::string::npos) << log_;

  // Direct mode replaces every response body chunk; a stream that starts with Envoy's own
  // answer gets nothing back.
  const json yippee = {{"response_body", {{"response", {{"body_mutation", {{"body", "yippee-ki-yay!\n"}}}}}}}};
  EXPECT_EQ(got["direct"]["answers"].size(), 4u);
  EXPECT_EQ(got["direct"]["answers"][2], yippee);
  EXPECT_EQ(got["direct"]["answers"][3], yippee);
  EXPECT_EQ(got["denied"], json({{"name", "denied"}, {"answers", json::array()}, {"code", "OK"}}));

  // An unknown API passes the request on unchanged.
  EXPECT_EQ(got["missing"]["answers"][0], empty_headers);
  EXPECT_NE(log_.find("failed to find calling API configuration nope"), std::string::npos) << log_;

  // Credentials overwrite what the application sent; query parameters extend the path.
  const json& calling = got["calling"]["answers"];
  EXPECT_EQ(got["calling"]["code"], "OK");
  ASSERT_EQ(calling.size(), 6u) << got["calling"];
  EXPECT_EQ(calling[0],
            json({{"request_headers",
                   {{"response",
                     {{"clear_route_cache", true},
                      {"header_mutation",
                       {{"set_headers",
                         {SetHeader("authorization", "Bearer T0KEN", true), SetHeader("x-api-key", "K3Y", true),
                          SetHeader(":path", "/v1/items/42?x=1&a=A", true)}}}}}}}}}));
  EXPECT_EQ(calling[3],
            json({{"response_headers",
                   {{"response", {{"header_mutation", {{"set_headers", {SetHeader(":status", "201"), version}}}}}}}}}));
  EXPECT_EQ(calling[5], json({{"response_trailers", json::object()}}));

  // A path without a query gets "?" before the first parameter; an unresolved one is left out.
  EXPECT_EQ(got["query"]["answers"][0]["request_headers"]["response"]["header_mutation"]["set_headers"][2],
            SetHeader(":path", "/v1/x?a=A", true));

  // A secret that cannot be resolved: 401 with the resolution error.
  EXPECT_EQ(got["unresolved"]["answers"],
            json::array({{{"immediate_response",
                           {{"status", {{"code", "Unauthorized"}}}, {"body", "failed to resolve secret nosuch"}}}}}));

  // An answer that asks for a fresh proof stores the nonce and leaves as 409.
  EXPECT_EQ(got["nonce"]["answers"][1]["response_headers"]["response"]["header_mutation"]["set_headers"][0],
            SetHeader(":status", "409"));
  {
    auto crx = storage::core::ReadOnlyConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(crx.has_value());
    storage::core::ReadOnlyScope scope(*crx);
    auto s1 = storage::core::GetOAuthSession(*crx, "s1");
    ASSERT_TRUE(s1.has_value() && s1->ATProtoCredential);
    EXPECT_EQ(s1->ATProtoCredential->DpopAccessNonce, "N1");
  }

  ASSERT_TRUE(WaitStored(6));
  std::this_thread::sleep_for(1500ms);  // a stray record for "missing" would land by now
  auto rx = storage::traffic::ReadOnlyConnection(platform::Context::Background(), "test");
  ASSERT_TRUE(rx.has_value());
  auto records = storage::traffic::ListTraffic(*rx);
  storage::traffic::CloseReadOnly(*rx);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 6u);
  EXPECT_EQ(ByPathStatus(*records, "/nonce"), 401);
  std::map<std::string, storage::traffic::Traffic> by_path;
  for (auto& t : *records) by_path[t.Path] = t;

  const auto& t = by_path["/v1/items/42?x=1"];
  EXPECT_EQ(t.Kind, storage::traffic::TrafficCalling);
  EXPECT_EQ(t.Api, "a");
  EXPECT_EQ(t.Operation, "byname");
  EXPECT_EQ(t.Method, "GET");
  EXPECT_EQ(t.Status, 201);
  EXPECT_EQ(t.Size, 5);
  EXPECT_EQ(t.Duration, 7);
  EXPECT_EQ(t.ContentType, "text/plain");
  EXPECT_EQ(t.SourceAddress, "127.0.0.1:5555");
  EXPECT_EQ(t.RequestBody, "hello");
  EXPECT_EQ(t.ResponseBody, "world");
  auto req = json::parse(t.RequestHeaders);
  std::map<std::string, std::string> values;
  for (const auto& h : req["headers"]) values[h["key"]] = h.value("value", std::string("(raw)"));
  for (const char* k : {"authorization", "x-api-key", "cookie", "proxy-session"}) {
    EXPECT_EQ(values[k], "[redacted]") << k;
  }
  EXPECT_EQ(values["accept"], "(raw)");
  EXPECT_EQ(t.RequestHeaders.find("app-value"), std::string::npos);
  EXPECT_NE(t.RequestHeaders.find(
                "  \"headers\": [\n    {\n      \"key\": \"proxy-mode\",\n      \"raw_value\": \"Y2FsbGluZw==\""),
            std::string::npos)
      << t.RequestHeaders;
  EXPECT_NE(t.ResponseHeaders.find("\"key\": \"set-cookie\",\n      \"value\": \"[redacted]\""), std::string::npos)
      << t.ResponseHeaders;

  // The refused request keeps its request side and status 0.
  EXPECT_EQ(by_path["/y"].Api, "b");
  EXPECT_EQ(by_path["/y"].Status, 0);

  // Bodies are kept while their running totals stay below MaxBodySize.
  EXPECT_EQ(by_path["/whole"].RequestBody.size(), 131071u);
  EXPECT_EQ(by_path["/whole"].ResponseBody.size(), 131071u);
  EXPECT_EQ(by_path["/whole"].Size, 131071);
  EXPECT_EQ(by_path["/over"].RequestBody, "");
  EXPECT_EQ(by_path["/over"].ResponseBody, "");
  EXPECT_EQ(by_path["/over"].Size, MaxBodySize);
}

config::OAuthSession AtprotoSession(std::string id, std::string pds, std::string jwk, platform::Time expiration) {
  config::OAuthSession s;
  s.Id = std::move(id);
  s.Host = "app.test";
  s.ATProtoCredential = config::ATProtoCredential{};
  auto& c = *s.ATProtoCredential;
  c.Handle = "alice.test";
  c.Issuer = "https://auth.test";
  c.Pds = std::move(pds);
  c.DpopPrivateJwk = std::move(jwk);
  c.DpopAccessNonce = "N5";
  c.AccessToken = "AT1";
  c.Expiration = expiration;
  return s;
}

config::OAuthSession StoredSession(const std::string& id) {
  auto rx = storage::core::ReadOnlyConnection(platform::Context::Background(), "test");
  EXPECT_TRUE(rx.has_value());
  storage::core::ReadOnlyScope scope(*rx);
  return storage::core::GetOAuthSession(*rx, id).value_or(config::OAuthSession{});
}

// "@" targets: the session's PDS cluster, a DPoP proof (checked by jwcrypto) and the DPoP
// authorization; a nonce answer stores the nonce and renews an expired token through the
// refresher with no write transaction held. Service-account headers carry a token from the
// key's token endpoint, or end in 401 with the token error.
TEST_F(ExtProc, AtprotoSigningRefreshAndServiceAccounts) {
  auth::atproto::testing::Peers peers({"oauth2.test"});
  ASSERT_EQ(peers.failure(), "");
  auto rsa = platform::jose::Key::GenerateRsa(2048);
  auto dpop = auth::atproto::keys::GenerateKey();
  ASSERT_TRUE(rsa && dpop);
  ASSERT_TRUE(peers.Configure(
      {{"routes",
        {{"oauth2.test /token", {{"responses", {{{"status", 200}, {"body", {{"access_token", "ya29.T"}}}}}}}},
         {"oauth2.test /refuse", {{"responses", {{{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}}}}}},
       {"client_jwk", json::parse(rsa->PublicJwk())}}));
  {
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    storage::core::ReadWriteScope scope(*tx);
    const platform::Time past = platform::Time::Now().Add(-std::chrono::hours(1));
    const platform::Time future = platform::Time::Now().Add(std::chrono::hours(1));
    ASSERT_TRUE(storage::core::SaveOAuthSession(
        *tx, AtprotoSession("s2", "https://PDS.Example.com:8443", *dpop->PrivateJwk(), past)));
    ASSERT_TRUE(
        storage::core::SaveOAuthSession(*tx, AtprotoSession("s3", "https://pds.example.com", "{not a key", past)));
    ASSERT_TRUE(storage::core::SaveOAuthSession(
        *tx, AtprotoSession("s4", "https://pds.example.com", *dpop->PrivateJwk(), future)));
    config::CallingApi at;
    at.Id = "at";
    at.Target = "@";
    ASSERT_TRUE(storage::core::SaveCallingApi(*tx, at));
    for (auto [id, uri] : {std::pair{"g", "https://oauth2.test/token"}, {"g2", "https://oauth2.test/refuse"}}) {
      json key = {{"type", "service_account"},
                  {"client_email", "sa@p.test"},
                  {"private_key", *rsa->PrivateKeyPkcs8Pem()},
                  {"private_key_id", "k1"},
                  {"token_uri", uri}};
      ASSERT_TRUE(storage::core::SaveSecret(*tx, config::Secret{std::string("sa-") + id, {}, key.dump()}));
      config::CallingApi g;
      g.Id = id;
      g.Target = "127.0.0.1:9";
      config::ApplyHeader h;
      h.Id = "Authorization";
      h.ServiceAccount = std::string("sa-") + id;
      h.Scopes = std::vector<std::string>{"https://www.googleapis.com/auth/cloud-platform"};
      g.ApplyHeader = {h};
      ASSERT_TRUE(storage::core::SaveCallingApi(*tx, g));
    }
  }
  std::vector<std::string> refreshed;
  refresher_ = [&](const platform::Context&, config::OAuthSession& s) -> platform::Status {
    refreshed.push_back(s.Id + " nonce " + s.ATProtoCredential->DpopAccessNonce);
    // No write transaction is held while the authorization server is asked: another writer
    // gets in at once and stores a newer nonce, which the refresh must keep.
    auto ctx = platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(2));
    auto tx = storage::core::ReadWriteConnection(ctx.ctx, "test writer during refresh");
    if (!tx) return std::unexpected(tx.error());
    storage::core::ReadWriteScope scope(*tx);
    auto other = storage::core::GetOAuthSession(*tx, s.Id);
    if (!other) return std::unexpected(other.error());
    other->ATProtoCredential->DpopAccessNonce = "N7";
    if (auto saved = storage::core::SaveOAuthSession(*tx, *other); !saved) return saved;
    s.ATProtoCredential->AccessToken = "AT2";
    s.ATProtoCredential->Expiration = platform::Time::Now().Add(std::chrono::hours(1));
    return {};
  };

  std::map<std::string, json> got;
  ASSERT_NO_FATAL_FAILURE(RunEnvoyClient("atproto", &got));

  // The signed request: proxy-upstream, DPoP, Authorization, with the default append action.
  json signed_req = got["signed"]["answers"][0]["request_headers"]["response"];
  EXPECT_EQ(signed_req["clear_route_cache"], true);
  json set = signed_req["header_mutation"]["set_headers"];
  ASSERT_EQ(set.size(), 3u) << signed_req;
  EXPECT_EQ(set[0], SetHeader("proxy-upstream", "calling:@pds.example.com:8443"));
  EXPECT_EQ(set[2], SetHeader("Authorization", "DPoP AT1"));
  EXPECT_EQ(set[1]["header"]["key"], "DPoP");
  EXPECT_FALSE(set[1].contains("append_action"));
  auto proof = auth::atproto::testing::VerifyJws(set[1]["header"]["raw_value"], dpop->PublicJwk());
  ASSERT_FALSE(proof.contains("error")) << proof.dump();
  EXPECT_EQ(proof["header"]["typ"], "dpop+jwt");
  EXPECT_EQ(proof["claims"]["htm"], "GET");
  EXPECT_EQ(proof["claims"]["htu"], "https://PDS.Example.com:8443/xrpc/app.bsky.actor.getProfile?actor=alice");
  EXPECT_EQ(proof["claims"]["iss"], "https://auth.test");
  EXPECT_EQ(proof["claims"]["nonce"], "N5");
  EXPECT_EQ(proof["claims"]["ath"], auth::atproto::challenge::GenerateCodeChallenge("AT1"));

  // The nonce answer leaves as 409; the expired session got the nonce and was renewed in
  // the same transaction; the session whose token is still valid was not.
  EXPECT_EQ(got["signed"]["answers"][1]["response_headers"]["response"]["header_mutation"]["set_headers"][0],
            SetHeader(":status", "409"));
  EXPECT_EQ(refreshed, std::vector<std::string>{"s2 nonce N6"});
  auto s2 = StoredSession("s2");
  ASSERT_TRUE(s2.ATProtoCredential);
  EXPECT_EQ(s2.ATProtoCredential->DpopAccessNonce, "N7") << "the nonce stored during the refresh is kept";
  EXPECT_EQ(s2.ATProtoCredential->AccessToken, "AT2");
  EXPECT_TRUE(s2.ATProtoCredential->Expiration.After(platform::Time::Now()));
  EXPECT_EQ(StoredSession("s4").ATProtoCredential->DpopAccessNonce, "N9");
  json resent = got["resent"]["answers"][0]["request_headers"]["response"]["header_mutation"]["set_headers"];
  ASSERT_EQ(resent.size(), 3u) << got["resent"];
  EXPECT_EQ(resent[2], SetHeader("Authorization", "DPoP AT2"));
  auto second = auth::atproto::testing::VerifyJws(resent[1]["header"]["raw_value"], dpop->PublicJwk());
  EXPECT_EQ(second["claims"]["nonce"], "N7") << second.dump();
  EXPECT_EQ(second["claims"]["ath"], auth::atproto::challenge::GenerateCodeChallenge("AT2"));

  // No session: nothing but the route-cache flag; a key that does not parse: the PDS only.
  const json only_routing = {
      {"request_headers", {{"response", {{"clear_route_cache", true}, {"header_mutation", json::object()}}}}}};
  EXPECT_EQ(got["nosession"]["answers"][0], only_routing) << got["nosession"];
  EXPECT_EQ(got["badkey"]["answers"][0]["request_headers"]["response"]["header_mutation"]["set_headers"],
            json::array({SetHeader("proxy-upstream", "calling:@pds.example.com")}));

  // Service accounts.
  EXPECT_EQ(got["account"]["answers"][0]["request_headers"]["response"]["header_mutation"]["set_headers"],
            json::array({SetHeader("authorization", "Bearer ya29.T", true)}));
  auto log = peers.Log();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0].value("/assertion/claims/scope"_json_pointer, ""), "https://www.googleapis.com/auth/cloud-platform")
      << log[0].dump();
  json refused = got["refused"]["answers"][0]["immediate_response"];
  EXPECT_EQ(refused["status"]["code"], "Unauthorized");
  EXPECT_THAT(refused["body"].get<std::string>(), ::testing::HasSubstr("oauth2: cannot fetch token: 400"));
}

using ProcessingRequest = ::envoy::service::ext_proc::v3::ProcessingRequest;
using ProcessingResponse = ::envoy::service::ext_proc::v3::ProcessingResponse;

using testing::HeadersMessage;

// What the Envoy side was answered on each stream: its callbacks fill it, tests wait on it.
struct Answered {
  struct Stream {
    std::vector<ProcessingResponse> answers;
    bool closed = false;
    std::string status;
    unsigned code = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, Stream> seen;

  testing::EnvoySide::Callbacks Callbacks() {
    return {
        .on_message =
            [this](int id, std::string payload) {
              ProcessingResponse r;
              EXPECT_TRUE(r.ParseFromString(payload));
              std::lock_guard lock(mu);
              seen[id].answers.push_back(std::move(r));
              cv.notify_all();
            },
        .on_close =
            [this](int id, const std::string& status, unsigned code) {
              std::lock_guard lock(mu);
              seen[id].closed = true;
              seen[id].status = status;
              seen[id].code = code;
              cv.notify_all();
            },
    };
  }
  // Waits (a minute at most) until `done`, checked with `mu` held, holds.
  template <class Pred>
  bool Wait(Pred done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, done);
  }
};

// A thousand streams open at once on one connection are each answered at every step while
// one stream's processor waits for a slow key service; that stream is answered once the
// service replies.
TEST_F(ExtProc, ThousandStreamsOnOneConnectionAndOneSlowProcessor) {
  namespace apikeys = google::api::apikeys::v2;
  std::mutex kmu;
  std::condition_variable kcv;
  bool called = false, release = false;
  auto router = std::make_shared<platform::http::Router>();
  router->Handle("/google.api.apikeys.v2.ApiKeys/LookupKey",
                 pendrel::HandleUnary<apikeys::LookupKeyRequest, apikeys::LookupKeyResponse>(
                     [&](const platform::Context&, const pendrel::Request<apikeys::LookupKeyRequest>&)
                         -> platform::Result<pendrel::Response<apikeys::LookupKeyResponse>> {
                       std::unique_lock lock(kmu);
                       called = true;
                       kcv.notify_all();
                       kcv.wait(lock, [&] { return release; });
                       return std::unexpected(pendrel::ErrorForCode(pendrel::codes::NotFound));
                     }));
  auto keys = pendrel::NewServer(platform::http::Reactor::Default(), router->AsHandler());
  const std::string keys_path = dir_.str() + "/keys.sock";
  ASSERT_TRUE(keys->ListenUnix(keys_path).has_value());
  ASSERT_TRUE(keys->Start().has_value());
  {
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    storage::core::ReadWriteScope scope(*tx);
    config::ServingApi api;
    api.Id = "slow";
    api.Backend = "127.0.0.1:9";
    api.RequireAPIKey = config::APIKeyAuth{};
    api.RequireAPIKey->Authority = config::APIKeyAuthority{};
    api.RequireAPIKey->Authority->Address = "unix:" + keys_path;
    ASSERT_TRUE(storage::core::SaveServingApi(*tx, api).has_value());
  }

  Answered got;
  auto& [mu, cv, seen] = got;
  testing::EnvoySide envoy(base::ControllerSocketName(), got.Callbacks());
  ASSERT_TRUE(envoy.ok());
  auto wait = [&](auto done) { return got.Wait(done); };
  auto serialize = [](const ProcessingRequest& m) { return m.SerializeAsString(); };

  // 1. The slow stream reaches the key service and waits there.
  std::promise<int> slow_id;
  const std::string slow_headers = serialize(HeadersMessage(
      {{"proxy-mode", "serving"}, {"proxy-api", "slow"}, {":method", "GET"}, {":path", "/x"}, {"api-key", "k"}}));
  envoy.Post([&] {
    int id = envoy.Open();
    envoy.Send(id, slow_headers);
    slow_id.set_value(id);
  });
  const int slow = slow_id.get_future().get();
  ASSERT_GT(slow, 0);
  {
    std::unique_lock lock(kmu);
    ASSERT_TRUE(kcv.wait_for(lock, 30s, [&] { return called; }));
  }

  // 2. A thousand streams open and get their first answer meanwhile.
  constexpr int kStreams = 1000;
  const std::string headers =
      serialize(HeadersMessage({{":method", "POST"}, {":path", "/p"}, {"authorization", "Bearer s3cret"}}));
  std::vector<int> ids;
  envoy.Post([&] {
    for (int i = 0; i < kStreams; ++i) {
      int id = envoy.Open();
      if (id <= 0) break;
      ids.push_back(id);
      envoy.Send(id, headers);
    }
  });
  ASSERT_TRUE(wait([&] {
    if (ids.size() < kStreams) return false;
    for (int id : ids) {
      if (seen[id].answers.empty()) return false;
    }
    return true;
  })) << "not every stream got its first answer";

  // 3. The rest of each exchange, then the end of each stream.
  ProcessingRequest body;
  body.mutable_request_body()->set_body("hello");
  ProcessingRequest rbody;
  rbody.mutable_response_body()->set_body("world");
  const std::string msgs[] = {serialize(body), serialize(HeadersMessage({{":status", "200"}}, true)), serialize(rbody)};
  envoy.Post([&] {
    for (int id : ids) {
      for (const auto& m : msgs) envoy.Send(id, m);
      envoy.CloseSend(id);
    }
  });
  ASSERT_TRUE(wait([&] {
    for (int id : ids) {
      if (!seen[id].closed) return false;
    }
    return true;
  })) << "not every stream ended";
  {
    std::lock_guard lock(mu);
    for (int id : ids) {
      const Answered::Stream& s = seen[id];
      ASSERT_EQ(s.answers.size(), 4u) << id;
      EXPECT_TRUE(s.answers[0].has_request_headers());
      EXPECT_TRUE(s.answers[1].has_request_body());
      EXPECT_TRUE(s.answers[2].has_response_headers());
      EXPECT_TRUE(s.answers[3].has_response_body());
      EXPECT_EQ(s.status, "0");
      EXPECT_EQ(s.code, 0u);
    }
    EXPECT_TRUE(seen[slow].answers.empty()) << "the slow stream was answered before its key service replied";
  }

  // 4. The key service replies: the slow stream is refused.
  {
    std::lock_guard lock(kmu);
    release = true;
    kcv.notify_all();
  }
  ASSERT_TRUE(wait([&] { return !seen[slow].answers.empty(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[slow].answers[0].immediate_response().status().code(), 401);
  }
  envoy.Post([&] { envoy.CloseSend(slow); });
  ASSERT_TRUE(wait([&] { return seen[slow].closed; }));
  (void)keys->Shutdown();
}

// With every thread of the blocking pool held by calling streams whose secret waits on a
// slow Vault, calling streams whose API and secret are cached are still answered at every
// step and ended (their record posted) on the same connection; the slow streams are
// answered once Vault replies.
TEST_F(ExtProc, CachedCallingStreamsGoOnWhileTheBlockingPoolWaitsOnVault) {
  std::mutex vmu;
  std::condition_variable vcv;
  int waiting = 0;
  bool release = false;
  platform::http::Reactor reactor;
  platform::http::Server vault(reactor, [&](platform::http::Request&, platform::http::ResponseWriter& w) {
    {
      std::unique_lock lock(vmu);
      ++waiting;
      vcv.notify_all();
      vcv.wait(lock, [&] { return release; });
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"data":{"data":{"token":"V4ULT"}}})");
  });
  auto port = vault.ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(vault.Start().has_value());
  struct Releaser {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Releaser() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  } releaser{vmu, vcv, release};
  cache::SaveAddress("vault", "http://127.0.0.1:" + std::to_string(*port), cache::Generation());
  {
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    storage::core::ReadWriteScope scope(*tx);
    ASSERT_TRUE(storage::core::SaveSecret(*tx, config::Secret{"vault", {}, "vt"}).has_value());
    for (auto [id, secret] : {std::pair{"slow", "vault:kv/app:token"}, {"fast", "tok"}}) {
      config::CallingApi api;
      api.Id = id;
      api.Target = "127.0.0.1:9";
      api.ApplyHeader = {Header("Authorization", secret)};
      ASSERT_TRUE(storage::core::SaveCallingApi(*tx, api).has_value());
    }
  }

  Answered got;
  auto& [mu, cv, seen] = got;
  testing::EnvoySide envoy(base::ControllerSocketName(), got.Callbacks());
  ASSERT_TRUE(envoy.ok());
  auto wait = [&](auto done) { return got.Wait(done); };
  auto headers = [](const std::string& api) {
    return HeadersMessage({{"proxy-mode", "calling"}, {"proxy-api", api}, {":method", "GET"}, {":path", "/x"}})
        .SerializeAsString();
  };
  ProcessingRequest body;
  body.mutable_request_body()->set_body("hello");
  ProcessingRequest rbody;
  rbody.mutable_response_body()->set_body("world");
  const std::string rest[] = {body.SerializeAsString(), HeadersMessage({{":status", "200"}}, true).SerializeAsString(),
                              rbody.SerializeAsString()};
  // Runs one whole fast exchange; true when it was answered four times and ended.
  auto fast = [&] {
    std::promise<int> opened;
    envoy.Post([&] {
      int id = envoy.Open();
      envoy.Send(id, headers("fast"));
      for (const auto& m : rest) envoy.Send(id, m);
      envoy.CloseSend(id);
      opened.set_value(id);
    });
    const int id = opened.get_future().get();
    return id > 0 && wait([&] { return seen[id].closed; }) && seen[id].answers.size() == 4;
  };

  // 1. One fast exchange fills the caches (through the pool).
  ASSERT_TRUE(fast());
  const int stored_before = [&] {
    std::lock_guard lock(mu_);
    return stored_;
  }();

  // 2. More slow streams than the pool has threads: each pool thread waits on Vault.
  constexpr int kSlow = platform::http::kBlockingThreads + 2;
  std::vector<int> slow;
  std::promise<void> sent;
  envoy.Post([&] {
    for (int i = 0; i < kSlow; ++i) {
      int id = envoy.Open();
      slow.push_back(id);
      envoy.Send(id, headers("slow"));
    }
    sent.set_value();
  });
  sent.get_future().get();
  {
    std::unique_lock lock(vmu);
    ASSERT_TRUE(vcv.wait_for(lock, 60s, [&] { return waiting == platform::http::kBlockingThreads; }));
  }

  // 3. Fast exchanges are answered and ended meanwhile, and their records stored.
  constexpr int kFast = 20;
  for (int i = 0; i < kFast; ++i) ASSERT_TRUE(fast()) << "fast exchange " << i << " held back";
  ASSERT_TRUE(WaitStored(stored_before + kFast));
  {
    std::lock_guard lock(mu);
    for (int id : slow) EXPECT_TRUE(seen[id].answers.empty()) << "slow stream answered before Vault replied";
  }

  // 4. Vault replies: every slow stream gets its header.
  {
    std::lock_guard lock(vmu);
    release = true;
    vcv.notify_all();
  }
  ASSERT_TRUE(wait([&] {
    for (int id : slow) {
      if (seen[id].answers.empty()) return false;
    }
    return true;
  }));
  {
    std::lock_guard lock(mu);
    for (int id : slow) {
      const auto& set = seen[id].answers[0].request_headers().response().header_mutation().set_headers();
      ASSERT_EQ(set.size(), 1) << seen[id].answers[0].DebugString();
      EXPECT_EQ(set[0].header().raw_value(), "Bearer V4ULT");
    }
  }
  envoy.Post([&] {
    for (int id : slow) envoy.CloseSend(id);
  });
  ASSERT_TRUE(wait([&] {
    for (int id : slow) {
      if (!seen[id].closed) return false;
    }
    return true;
  }));
  (void)vault.Shutdown();
  cache::ClearAddresses();
  cache::ClearSecrets();
}

// While the traffic recorder cannot write (another holds traffic.db's writer), its queue
// fills and the ends of later streams wait on the blocking pool for room; calling streams
// whose API and secret are cached are still answered at every step on the same
// connection. Once the writer is free every record is stored.
TEST_F(ExtProc, CachedCallingStreamsGoOnWhileTheTrafficQueueIsFull) {
  {
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    storage::core::ReadWriteScope scope(*tx);
    config::CallingApi api;
    api.Id = "fast";
    api.Target = "127.0.0.1:9";
    api.ApplyHeader = {Header("Authorization", "tok")};
    ASSERT_TRUE(storage::core::SaveCallingApi(*tx, api).has_value());
  }
  struct Seen {
    int answers = 0;
    bool closed = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, Seen> seen;
  // The controller closes a connection idle for 200 ms: each step below has its own.
  std::unique_ptr<testing::EnvoySide> envoy;
  auto connect = [&] {
    envoy.reset();
    std::lock_guard lock(mu);
    seen.clear();
    envoy = std::make_unique<testing::EnvoySide>(base::ControllerSocketName(),
                                                 testing::EnvoySide::Callbacks{
                                                     .on_message =
                                                         [&](int id, std::string) {
                                                           std::lock_guard lock(mu);
                                                           ++seen[id].answers;
                                                           cv.notify_all();
                                                         },
                                                     .on_close =
                                                         [&](int id, const std::string&, unsigned) {
                                                           std::lock_guard lock(mu);
                                                           seen[id].closed = true;
                                                           cv.notify_all();
                                                         },
                                                 });
    return envoy->ok();
  };
  auto wait = [&](auto done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, done);
  };
  ProcessingRequest body;
  body.mutable_request_body()->set_body("hello");
  ProcessingRequest rbody;
  rbody.mutable_response_body()->set_body("world");
  const std::string msgs[] = {
      HeadersMessage({{"proxy-mode", "calling"}, {"proxy-api", "fast"}, {":method", "GET"}, {":path", "/x"}})
          .SerializeAsString(),
      body.SerializeAsString(), HeadersMessage({{":status", "200"}}, true).SerializeAsString(),
      rbody.SerializeAsString()};
  // Opens `n` streams that send the four messages and end; their ids.
  auto run = [&](int n) {
    std::promise<std::vector<int>> opened;
    envoy->Post([&] {
      std::vector<int> ids;
      for (int i = 0; i < n; ++i) {
        int id = envoy->Open();
        ids.push_back(id);
        for (const auto& m : msgs) envoy->Send(id, m);
        envoy->CloseSend(id);
      }
      opened.set_value(std::move(ids));
    });
    return opened.get_future().get();
  };
  auto answered = [&](const std::vector<int>& ids) {
    return wait([&] {
      for (int id : ids) {
        if (seen[id].answers < 4) return false;
      }
      return true;
    });
  };

  // 1. One stream fills the caches.
  ASSERT_TRUE(connect());
  ASSERT_TRUE(answered(run(1)));

  // 2. The writer is held: more streams than the queue holds end, and the last of them
  // wait on the pool (every pool thread among them).
  auto blocker = storage::traffic::ReadWriteConnection(platform::Context::Background(), "blocker");
  ASSERT_TRUE(blocker.has_value());
  ASSERT_TRUE(connect());
  constexpr int kFill = 1000 + platform::http::kBlockingThreads + 50;
  ASSERT_TRUE(answered(run(kFill)));

  // 3. Further streams are answered at every step meanwhile.
  const auto later = run(20);
  EXPECT_TRUE(answered(later)) << "streams held back by the full traffic queue";

  // 4. With the writer free, every stream ends and every record is stored.
  ASSERT_TRUE(storage::traffic::CloseReadWrite(*blocker).has_value());
  EXPECT_TRUE(wait([&] {
    for (auto& [id, s] : seen) {
      if (!s.closed) return false;
    }
    return true;
  }));
  EXPECT_TRUE(WaitStored(1 + kFill + 20));
  envoy.reset();
}

// The log lines for a message no step expects show credential header values masked.
TEST_F(ExtProc, LoggedMessagesMaskCredentials) {
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
  testing::EnvoySide envoy(base::ControllerSocketName(), {
                                                             .on_message = [](int, std::string) {},
                                                             .on_close =
                                                                 [&](int, const std::string&, unsigned) {
                                                                   std::lock_guard lock(mu);
                                                                   ++closed;
                                                                   cv.notify_all();
                                                                 },
                                                         });
  ASSERT_TRUE(envoy.ok());
  ProcessingRequest trailers;
  auto* t = trailers.mutable_request_trailers()->mutable_trailers()->add_headers();
  t->set_key("Authorization");
  t->set_raw_value("Bearer s3cret-first");
  const std::string first = HeadersMessage({{":method", "GET"}, {":path", "/p"}}).SerializeAsString();
  const std::string again = HeadersMessage({{"cookie", "s3cret-again"}, {"x-plain", "visible"}}).SerializeAsString();
  envoy.Post([&] {
    int a = envoy.Open();
    envoy.Send(a, trailers.SerializeAsString());  // unexpected as a first message
    envoy.CloseSend(a);
    int b = envoy.Open();
    envoy.Send(b, first);
    envoy.Send(b, again);  // request headers twice: unrecognized
    envoy.CloseSend(b);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return closed == 2; }));
  }
  std::lock_guard lock(mu_);
  EXPECT_THAT(log_, ::testing::HasSubstr("unexpected message"));
  EXPECT_THAT(log_, ::testing::HasSubstr("unrecognized"));
  EXPECT_THAT(log_, ::testing::HasSubstr("[redacted]"));
  EXPECT_THAT(log_, ::testing::HasSubstr("visible"));
  EXPECT_THAT(log_, ::testing::Not(::testing::HasSubstr("s3cret")));
}

}  // namespace
}  // namespace qx::envoy::ext_proc
