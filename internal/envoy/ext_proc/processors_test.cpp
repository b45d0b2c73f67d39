// The serving and ingress processors through real external-processing streams on the
// controller socket, with the configuration and traffic databases in a temp dir, a key
// service on loopback and a telemetry collector on a unix socket.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "google/api/apikeys/v2/apikeys.pb.h"
#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/cache/cache.h"
#include "internal/config/names/names.h"
#include "internal/config/names/testing.h"
#include "internal/envoy/controller/controller.h"
#include "internal/envoy/ext_proc/ext_proc.h"
#include "internal/envoy/ext_proc/processors.h"
#include "internal/envoy/ext_proc/testing/messages.h"
#include "internal/envoy/xds/testing.h"
#include "internal/envoy/xds/xds.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/storage.h"
#include "internal/storage/traffic/testing.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/storage/xdb/xdb.h"
#include "internal/system/process/process.h"
#include "internal/telemetry/telemetry.h"
#include "internal/telemetry/testing.h"
#include "internal/telemetry/testing/collector.h"
#include "pendrel/pendrel.h"
#include "platform/base/log.h"
#include "platform/http/client.h"
#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace qx::envoy::ext_proc {
namespace {

namespace fs = std::filesystem;
namespace ep = ::envoy::service::ext_proc::v3;
namespace apikeys = ::google::api::apikeys::v2;
using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds one line of an htpasswd-style user list, "user:{SHA}digest", with the digest being the
// Base64 form of the key's raw SHA-1. Tests put the result in a user list and send the plain key
// in the request, so the processor has to hash the key the same way to find the line.
std::string ShaLine(const std::string& user, const std::string& key) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  // 20 digest bytes encode to 28 characters, and EVP_EncodeBlock adds a terminating NUL, so 29 of
  // the 64 bytes are used. The returned length leaves out the NUL, which keeps it out of the
  // string built below.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return user + ":{SHA}" + std::string(reinterpret_cast<char*>(b64), n);
}

// A key whose Base64 digest holds "+" or "/".
std::string KeyWithSpecialDigest() {
  // The loop has no upper bound and ends at the first key that fits. The result is the same in
  // each run, since the candidates are "key0", "key1" and so on.
  for (int i = 0;; ++i) {
    const std::string key = "key" + std::to_string(i);
    // With an empty user the line starts with ":{SHA}", which holds neither character, so a match
    // can come from the digest alone.
    const std::string line = ShaLine("", key);
    if (line.find_first_of("+/") != std::string::npos) return key;
  }
}

// Builds the first message of a stream. The source address travels as an attribute beside the
// headers, as Envoy reports it, and defaults to loopback, which the processors treat as a local
// hop.
ep::ProcessingRequest RequestHeaders(const Pairs& pairs, const std::string& source = "127.0.0.1:5555") {
  ep::ProcessingRequest m = testing::HeadersMessage(pairs);
  // An empty source leaves the attributes out altogether, which is how tests play a request that
  // names no hop.
  if (!source.empty()) {
    (*(*m.mutable_attributes())["envoy.filters.http.ext_proc"].mutable_fields())["source.address"].set_string_value(
        source);
  }
  return m;
}

ep::ProcessingRequest ResponseHeaders(const Pairs& pairs) { return testing::HeadersMessage(pairs, true); }

// The set_headers of a mutation as "key=value" lines, " (overwrite)" marking the action.
std::vector<std::string> Mutations(const ep::HeaderMutation& m) {
  // The text comes from raw_value, so a header that the processor set through the plain value
  // field would show up as "key=" and fail the comparison. Order is kept, and tests compare whole
  // lists, so an extra or reordered header fails too.
  std::vector<std::string> out;
  for (const auto& h : m.set_headers()) {
    // A line without the mark stands for some other append action. Expected strings therefore
    // check the action as well as the value.
    out.push_back(h.header().key() + "=" + h.header().raw_value() +
                  (h.append_action() == ::envoy::config::core::v3::HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD
                       ? " (overwrite)"
                       : ""));
  }
  return out;
}
// A response without a header mutation gives an empty list, because protobuf returns the default
// message for an unset field.
std::vector<std::string> SetHeaders(const ep::CommonResponse& r) { return Mutations(r.header_mutation()); }

// Plays Envoy's side of one Process stream on the controller socket.
class EnvoyStream {
 public:
  // Opens the stream at once but does not report a failure here: stream_ stays null, Call then
  // fails the test, and Close returns an empty status.
  EnvoyStream() : client_(pendrel::NewClient({.Address = "unix:" + base::ControllerSocketName()})) {
    auto s = client_.HttpClient->Open(platform::Context::Background(), "POST",
                                      client_.Host + "/envoy.service.ext_proc.v3.ExternalProcessor/Process",
                                      client_.Header, true);
    if (s) stream_ = std::move(*s);
  }
  ~EnvoyStream() { client_.Close(); }

  // Sends one message and blocks until one answer arrives, so calls must follow the order of the
  // protocol: request headers first, then response headers. On failure it returns an empty
  // response, and the test goes on to its own expectations instead of crashing.
  ep::ProcessingResponse Call(const ep::ProcessingRequest& req) {
    ep::ProcessingResponse resp;
    EXPECT_TRUE(stream_) << "stream not open";
    if (!stream_) return resp;
    EXPECT_TRUE(pendrel::Send(*stream_, req).has_value());
    // The response head is awaited once, and only after the first message is out, since a gRPC
    // server may hold its head back until it has something to answer. Waiting before sending could
    // block both sides.
    if (!head_) {
      EXPECT_TRUE(stream_->WaitHead().has_value());
      head_ = true;
    }
    auto got = pendrel::Receive(*stream_, &resp);
    // The streamed text is evaluated only when the expectation fails, so error() is not touched on
    // a result that holds a value.
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return resp;
  }
  // Half-closes as Envoy does and returns the gRPC status of the stream's end.
  std::string Close() {
    // The empty string differs from "0", so a stream that never opened fails the status check in
    // RoundTrip.
    if (!stream_) return "";
    stream_->CloseSend();
    // Needed when no Call was made or none got as far as the head.
    if (!head_) (void)stream_->WaitHead();
    std::string rest;
    (void)stream_->ReadAll();
    // gRPC sends its status in the trailers, which follow the body. That is why the body is read
    // to its end first.
    return stream_->Trailer().Get("grpc-status");
  }

 private:
  pendrel::Client client_;
  // Null when opening failed. Declared after client_, so it is destroyed before the client it came
  // from.
  std::unique_ptr<platform::http::ClientStream> stream_;
  // Set by Call once the head has arrived, and read by Close so that it is not awaited twice.
  bool head_ = false;
};

// One request through a stream: its request-headers answer, and when it went on, the
// response-headers answer for a 200.
struct Exchange {
  // When the processor refuses the request, this holds an immediate response and the other member
  // stays empty.
  ep::ProcessingResponse request;
  ep::ProcessingResponse response;
};
// Each call uses a stream of its own, as each HTTP request does in Envoy, so no state carries over
// between cases except what the processors store. The status is the one the application is
// supposed to have answered.
Exchange RoundTrip(const ep::ProcessingRequest& headers, int status = 200) {
  EnvoyStream s;
  Exchange x;
  x.request = s.Call(headers);
  // An immediate response ends the exchange, so response headers are sent only after a request
  // that was let through.
  if (x.request.has_request_headers()) x.response = s.Call(ResponseHeaders({{":status", std::to_string(status)}}));
  // A refusal is an ordinary message on the stream and not a gRPC error, so the status has to be
  // "0" for refused requests too.
  EXPECT_EQ(s.Close(), "0");
  return x;
}

// A key service on loopback: "good" and "getfails" are known keys; GetKey fails for the
// latter's name.
class KeyService {
 public:
  KeyService() : reactor_(2) {
    auto router = std::make_shared<platform::http::Router>();
    router->Handle("/google.api.apikeys.v2.ApiKeys/LookupKey",
                   pendrel::HandleUnary<apikeys::LookupKeyRequest, apikeys::LookupKeyResponse>(
                       [this](const pendrel::Context&, const pendrel::Request<apikeys::LookupKeyRequest>& req)
                           -> pendrel::Result<pendrel::Response<apikeys::LookupKeyResponse>> {
                         // Counted before the key is checked, so lookups of unknown keys count as
                         // well.
                         ++lookups;
                         const std::string& key = req.Msg.key_string();
                         if (key != "good" && key != "getfails") {
                           return std::unexpected(pendrel::NewError(platform::Error("unknown key"), 5));
                         }
                         apikeys::LookupKeyResponse r;
                         r.set_parent("projects/1/locations/global");
                         // The name ends in the key itself, for example
                         // "projects/1/locations/global/keys/getfails". GetKey receives only a
                         // name and recognises the failing key by this ending.
                         r.set_name("projects/1/locations/global/keys/" + key);
                         return pendrel::NewResponse(r);
                       }));
    router->Handle("/google.api.apikeys.v2.ApiKeys/GetKey",
                   pendrel::HandleUnary<apikeys::GetKeyRequest, apikeys::Key>(
                       [](const pendrel::Context&, const pendrel::Request<apikeys::GetKeyRequest>& req)
                           -> pendrel::Result<pendrel::Response<apikeys::Key>> {
                         // Lets "getfails" pass LookupKey and fail one step later, so a test can
                         // tell a failing service (500) from an unknown key (401).
                         if (req.Msg.name().ends_with("getfails")) {
                           return std::unexpected(pendrel::NewError(platform::Error("denied"), 7));
                         }
                         apikeys::Key k;
                         k.set_name(req.Msg.name());
                         k.set_key_string("good");
                         return pendrel::NewResponse(k);
                       }));
    // The lambda holds its own shared pointer to the router, which keeps the router alive after
    // the constructor returns.
    server_ = pendrel::NewServer(
        reactor_, [router](platform::http::Request& r, platform::http::ResponseWriter& w) { router->Serve(r, w); });
    // Port 0 lets the system choose a free port. If listening or starting fails, address stays
    // empty, and the fixture's SetUp stops on that.
    auto port = server_->ListenTcp("127.0.0.1", 0);
    if (port && server_->Start()) address = "127.0.0.1:" + std::to_string(*port);
  }
  // Shuts the server down before the members go, because the LookupKey handler counts in lookups
  // through a captured this.
  ~KeyService() { (void)server_->Shutdown(); }

  // "host:port" as the API configuration takes it, or empty when the server did not start.
  std::string address;
  // Atomic because the handler may run on a different thread from the test that reads the count.
  std::atomic<int> lookups{0};

 private:
  // Declared before server_, which is built on it, and so destroyed after it.
  platform::http::Reactor reactor_;
  std::unique_ptr<platform::http::Server> server_;
};

// Runs the real controller, traffic recorder and telemetry reporter against databases in a temp
// dir. A test stores its configuration through Write, talks to the controller through RoundTrip,
// and then checks the answers, the stored blocks, the traffic records or what the collector
// received. Much of the state is global to the process, so it is reset both before and after each
// test.
class Processors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test in the same process may have left, before anything is set up on
    // top of it.
    base::ResetForTest();
    xds::ResetForTest();
    cache::ClearAll();
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()).has_value());
    ASSERT_TRUE(storage::core::Setup(nullptr).has_value());
    ASSERT_TRUE(storage::traffic::SetupFile((dir_.path() / "traffic.db").string(), nullptr).has_value());
    // Connects name resolution to the stored configuration and to its cache. TearDown undoes this
    // with Reset.
    config::names::Setup({.store = &storage::NamesConfigStore(), .cache = &storage::NamesResolutionCache()});
    // Checked here because the key service is built with the fixture, where a constructor cannot
    // stop the test.
    ASSERT_FALSE(keys_.address.empty());
    collector_ = telemetry::testing::Collector::Start((dir_.path() / "collector.sock").string());
    ASSERT_TRUE(collector_);
    // The short delays make reports reach the collector within a fraction of a second. The admin
    // address names a socket that nothing here creates, so there is no Envoy to ask for
    // statistics.
    telemetry_stop_ = telemetry::Run(done_, wg_, "telemetry reporter",
                                     {.address = collector_->address(),
                                      .start_delay = 1ms,
                                      .report_interval = 100ms,
                                      .envoy_admin_address = "unix:" + (dir_.path() / "no-envoy.sock").string()});
    // Writes the traffic records in the background, which is why tests read them back through the
    // polling Records.
    recorder_stop_ = storage::traffic::Run(done_, wg_, "traffic recorder", {});
    // Started last, so that storage, names and the recorder are in place before the first stream
    // can arrive.
    stop_ = controller::Run(done_, wg_, "envoy controller", {});
    // Run returns while the controller is still starting. Without this wait the first EnvoyStream
    // could find no socket to connect to.
    ASSERT_TRUE(platform::testsupport::WaitUntilListening(base::ControllerSocketName()));
  }
  void TearDown() override {
    // All three loops are told to stop first and awaited together afterwards.
    stop_->Send(true);
    recorder_stop_->Send(true);
    telemetry_stop_->Send(true);
    // Nothing below may run earlier: the loops use the collector, the caches and the databases
    // that the next lines take away.
    wg_.Wait();
    collector_.reset();
    config::names::Reset();
    cache::ClearAll();
    xds::ResetForTest();
    telemetry::ResetForTest();
    storage::traffic::ResetForTest();
    storage::core::ResetForTest();
    base::ResetForTest();
  }
  template <class F>
  void Write(F&& f) {
    // Runs f inside one read-write transaction, whose scope ends with this method; the requests a
    // test sends afterwards rely on the changes. An ASSERT inside f leaves only f, and one here
    // leaves only Write, so the test body goes on with the failure recorded.
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    storage::core::ReadWriteScope scope(*tx);
    f(*tx);
  }
  // Every committed record, once there are at least `n` (the recorder commits about
  // once a second).
  std::vector<storage::traffic::Traffic> Records(size_t n) {
    std::vector<storage::traffic::Traffic> records;
    // Polls up to 300 times with 100 ms between reads, about 30 seconds in all. After that it
    // returns whatever it read last, even if that is fewer than n, so callers have to check the
    // size themselves.
    for (int i = 0; i < 300; ++i) {
      auto rx = storage::traffic::ReadOnlyConnection(platform::Context::Background(), "test");
      EXPECT_TRUE(rx.has_value());
      // A failed read counts as an empty list and is tried again in the next round.
      records = storage::traffic::ListTraffic(*rx).value_or(std::vector<storage::traffic::Traffic>{});
      storage::traffic::CloseReadOnly(*rx);
      if (records.size() >= n) break;
      std::this_thread::sleep_for(100ms);
    }
    return records;
  }
  // Returns the block stored under this address, or nullopt when GetBlock yields none, so tests
  // can use it as a yes-or-no check too.
  std::optional<config::Block> Block(const std::string& id) {
    auto rx = storage::core::ReadOnlyConnection(platform::Context::Background(), "test");
    EXPECT_TRUE(rx.has_value());
    storage::core::ReadOnlyScope scope(*rx);
    auto b = storage::core::GetBlock(*rx, id);
    if (!b) return std::nullopt;
    return *b;
  }

  // First member, so the directory is removed last, after the key service and the collector have
  // gone.
  platform::testsupport::TempDir dir_;
  KeyService keys_;
  std::unique_ptr<telemetry::testing::Collector> collector_;
  // Shared by the three background loops, as is wg_; each loop has its own stop channel.
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_, recorder_stop_, telemetry_stop_;
};

// The headers that route a request to the serving processor: "proxy-mode" selects it and
// "proxy-api" names the API. The extra pairs come after them, in the order given.
Pairs Serving(const std::string& api, const std::string& path, Pairs extra = {}) {
  Pairs p = {{"proxy-mode", "serving"}, {"proxy-api", api}, {":method", "GET"}, {":path", path}};
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

// Folds the two kinds of answer into one number: 0 when the request goes on, otherwise the HTTP
// status sent to the caller.
int ImmediateStatus(const ep::ProcessingResponse& r) {
  return r.has_immediate_response() ? static_cast<int>(r.immediate_response().status().code()) : 0;
}

// API keys against a hashed user list: the last matching line names the user, who reaches
// the application in "user-name" (replacing what the caller sent); everything else is 401.
TEST_F(Processors, ServingKeyListNamesTheUser) {
  const std::string special = KeyWithSpecialDigest();
  Write([&](storage::core::Tx& tx) {
    config::ServingApi api;
    api.Id = "keys";
    api.Backend = "internal:echo";
    api.RequireAPIKey = config::APIKeyAuth{};
    // "alice" and "alice2" share the key k1 to show which line wins. "not a line" and "x:y:z" are
    // no valid entries and must be skipped without spoiling the lines around them.
    api.RequireAPIKey->Users = ShaLine("alice", "k1") + "\n" + ShaLine("bob", "k2") + "\nnot a line\n" +
                               ShaLine("carol", special) + "\n" + ShaLine("alice2", "k1") + "\nx:y:z";
    api.RequireAPIKey->Exclude = std::vector<std::string>{"/public"};
    ASSERT_TRUE(storage::core::SaveServingApi(tx, api).has_value());
  });
  struct Case {
    std::string path;
    Pairs extra;
    int status;        // 0: goes on
    std::string user;  // the "user-name" sent on
  };
  // In the first case k1 matches both "alice" and "alice2", so the later line gives
  // "user-name=alice2 (overwrite)", and the overwrite is what displaces the caller's "forged".
  const Case cases[] = {
      {"/a", {{"api-key", "k1"}, {"user-name", "forged"}}, 0, "alice2"},  // later line wins
      {"/a", {{"api-key", "k2"}}, 0, "bob"},
      {"/a", {{"api-key", special}}, 0, "carol"},  // "+" or "/" in the digest
      {"/a", {{"api-key", "wrong"}}, 401, ""},
      {"/a", {}, 401, ""},
      {"/public", {}, 401, ""},  // the exclusion list spares only the key service
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.extra.empty() ? "" : c.extra[0].second));
    auto x = RoundTrip(RequestHeaders(Serving("keys", c.path, c.extra)));
    EXPECT_EQ(ImmediateStatus(x.request), c.status);
    if (c.status != 0) {
      EXPECT_EQ(x.request.immediate_response().body(), "");
      continue;
    }
    // Comparing the whole list also proves that no other header is set.
    EXPECT_EQ(SetHeaders(x.request.request_headers().response()),
              std::vector<std::string>{"user-name=" + c.user + " (overwrite)"});
  }
}

// The key service: LookupKey and GetKey must both succeed; an excluded path (exactly, query
// included) skips the service.
TEST_F(Processors, ServingKeyService) {
  Write([&](storage::core::Tx& tx) {
    config::ServingApi api;
    api.Id = "authority";
    api.Backend = "internal:echo";
    api.RequireAPIKey = config::APIKeyAuth{};
    // Only the authority is configured and no user list, so the decision rests on the key service
    // alone.
    api.RequireAPIKey->Authority = config::APIKeyAuthority{};
    api.RequireAPIKey->Authority->Address = keys_.address;
    api.RequireAPIKey->Exclude = std::vector<std::string>{"/public"};
    ASSERT_TRUE(storage::core::SaveServingApi(tx, api).has_value());
  });
  struct Case {
    std::string path;
    std::string key;
    int status;
    int lookups;  // calls of LookupKey it makes
  };
  // "/public" with a bad key goes on without a lookup, while "/public?x=1" is not equal to the
  // excluded path, so its key is looked up and refused. "getfails" makes one lookup like the
  // others but ends in 500, because the failure comes from GetKey.
  const Case cases[] = {
      {"/a", "good", 0, 1},     {"/a", "bad", 401, 1},          {"/a", "getfails", 500, 1},
      {"/public", "bad", 0, 0}, {"/public?x=1", "bad", 401, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.key);
    // The counter runs on through all cases, so each case compares the difference. The answer has
    // arrived by then, which means the lookup it depended on has been counted.
    const int before = keys_.lookups;
    auto x = RoundTrip(RequestHeaders(Serving("authority", c.path, {{"api-key", c.key}})));
    EXPECT_EQ(ImmediateStatus(x.request), c.status);
    EXPECT_EQ(keys_.lookups - before, c.lookups);
    if (c.status == 0) {
      // The key service confirms a key but names no user, so no "user-name" is set.
      EXPECT_TRUE(SetHeaders(x.request.request_headers().response()).empty());
    }
  }
}

// ATProto users: admitted by handle or DID, only from a local hop; others are sent to
// the sign-in page.
TEST_F(Processors, ServingATProtoUsers) {
  Write([&](storage::core::Tx& tx) {
    config::ServingApi api;
    api.Id = "at";
    api.Backend = "internal:echo";
    api.RequireATProto =
        config::ATProtoAuth{std::vector<std::string>{"alice.test"}, std::vector<std::string>{"did:plc:bob"}};
    ASSERT_TRUE(storage::core::SaveServingApi(tx, api).has_value());
    // Requires ATProto but lists no handles and no DIDs. Such an API must admit nobody, rather
    // than treat the empty lists as no restriction.
    config::ServingApi nobody;
    nobody.Id = "nobody";
    nobody.Backend = "internal:echo";
    nobody.RequireATProto = config::ATProtoAuth{};
    ASSERT_TRUE(storage::core::SaveServingApi(tx, nobody).has_value());
  });
  struct Case {
    std::string api;
    Pairs extra;
    std::string source;
    bool admitted;
  };
  // One match is enough: "other.test" is not listed, but "did:plc:bob" is, so that request goes
  // on. A loopback address counts as local with or without a port.
  const Case cases[] = {
      {"at", {}, "127.0.0.1:1", false},
      {"at", {{"user-handle", "alice.test"}}, "127.0.0.1:1", true},
      {"at", {{"user-handle", "other.test"}, {"user-did", "did:plc:bob"}}, "[::1]:5", true},
      {"at", {{"user-handle", "alice.test"}}, "/run/qx/serving-at", true},  // unix socket hop
      {"at", {{"user-handle", "alice.test"}}, "", false},                   // no attributes sent
      {"at", {{"user-handle", "alice.test"}}, "127.0.0.1", true},
      {"at", {{"user-handle", "alice.test"}}, "192.0.2.9:4000", false},    // forged from afar
      {"at", {{"user-did", "did:plc:bob"}}, "[2001:db8::1]:4000", false},  // forged from afar
      {"nobody", {{"user-handle", "alice.test"}, {"user-did", "did:plc:bob"}}, "127.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + " from " + c.source);
    auto x = RoundTrip(RequestHeaders(Serving(c.api, "/", c.extra), c.source));
    if (c.admitted) {
      EXPECT_TRUE(x.request.has_request_headers());
      continue;
    }
    // 303 makes the browser fetch the sign-in page with GET, whatever method the refused request
    // had.
    ASSERT_EQ(ImmediateStatus(x.request), 303);
    EXPECT_EQ(x.request.immediate_response().body(), "please sign in");
    EXPECT_EQ(Mutations(x.request.immediate_response().headers()), std::vector<std::string>{"location=/@/signin"});
  }
}

// Identity headers from a hop other than a unix socket or loopback (or from a request
// that names no hop) never reach the application: the processor removes them and sets only the name it checked itself
// (the key's user); a name forwarded by basic authentication stays.
TEST_F(Processors, ServingRemovesIdentityHeadersFromOutside) {
  Write([&](storage::core::Tx& tx) {
    config::ServingApi open;
    open.Id = "open";
    open.Backend = "internal:echo";
    ASSERT_TRUE(storage::core::SaveServingApi(tx, open).has_value());
    // Copied from the API without requirements, so that the key check is the only difference;
    // "basic" is made the same way.
    config::ServingApi keys = open;
    keys.Id = "keys";
    keys.RequireAPIKey = config::APIKeyAuth{};
    keys.RequireAPIKey->Users = ShaLine("alice", "k1");
    ASSERT_TRUE(storage::core::SaveServingApi(tx, keys).has_value());
    config::ServingApi basic = open;
    basic.Id = "basic";
    basic.RequireBasic = config::BasicAuth{ShaLine("carol", "pw")};
    ASSERT_TRUE(storage::core::SaveServingApi(tx, basic).has_value());
  });
  // Sent with each case, so the lists below show what the processor does to the same three
  // headers.
  const Pairs identity = {{"user-did", "did:plc:x"}, {"user-handle", "x.test"}, {"user-name", "y"}};
  struct Case {
    std::string api, source;
    std::vector<std::string> removed, set;
  };
  const std::vector<std::string> all = {"user-did", "user-handle", "user-name"};
  const Case cases[] = {
      {"open", "192.0.2.9:4000", all, {}},
      {"open", "[2001:db8::1]:4000", all, {}},
      {"open", "10.1.2.3", all, {}},
      {"open", "127.0.0.1:1", {}, {}},
      {"open", "[::1]:5", {}, {}},
      {"open", "", all, {}},
      {"open", "/run/qx/serving-open", {}, {}},
      {"open", "@qx-serving-open", {}, {}},
      {"keys", "192.0.2.9:4000", {"user-did", "user-handle"}, {"user-name=alice (overwrite)"}},
      {"basic", "192.0.2.9:4000", {"user-did", "user-handle"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + " from " + c.source);
    Pairs extra = identity;
    // Without the key this API would answer 401, and there would be no header mutation to look at.
    if (c.api == "keys") extra.emplace_back("api-key", "k1");
    auto x = RoundTrip(RequestHeaders(Serving(c.api, "/", extra), c.source));
    ASSERT_TRUE(x.request.has_request_headers());
    const auto& m = x.request.request_headers().response().header_mutation();
    // Compared in order, so the processor has to remove the headers in the sequence listed in the
    // cases.
    EXPECT_EQ(std::vector<std::string>(m.remove_headers().begin(), m.remove_headers().end()), c.removed);
    EXPECT_EQ(Mutations(m), c.set);
  }
}

// HeaderJSON writes what the protobuf JSON printer (re-indented by two spaces) writes for
// the masked copy of the map, whatever the keys and values hold.
TEST(HeaderJSON, SameAsThePrinter) {
  using HeaderMap = ::envoy::config::core::v3::HeaderMap;
  // The reference that HeaderJSON is measured against. It takes the map by value because it masks
  // the headers in place, and the caller's map has to stay as it was for the next comparison.
  auto printed = [](HeaderMap copy, const std::vector<std::string>& masked) {
    for (auto& h : *copy.mutable_headers()) {
      // Names are compared in lower case, so "Authorization" and "COOKIE" are masked too. Entries
      // in the masked list must be lower case themselves, since they are compared as given.
      std::string lower = h.key();
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool credential = lower == "authorization" || lower == "cookie" || lower == "set-cookie" ||
                              lower == "api-key" || lower == "proxy-session";
      if (!credential && std::find(masked.begin(), masked.end(), lower) == masked.end()) continue;
      // The replacement goes into value and raw_value is cleared, so a masked header looks the
      // same whichever of the two fields held the secret.
      h.clear_raw_value();
      h.set_value("[redacted]");
    }
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = true;
    options.preserve_proto_field_names = true;
    std::string out;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(copy, &out, options).ok());
    // The printer indents by one space per level, so each leading space is doubled: a line
    // starting with two spaces gets four. Trailing newlines are dropped at the end.
    std::string indented;
    bool start = true;
    for (char c : out) {
      if (start && c == ' ') indented += ' ';
      // True while still inside the leading spaces of a line, so spaces further along, as in
      // "bench/1.0 (x; y)", stay single. Newlines within a value are escaped in JSON, so a real
      // one always begins a new line.
      start = c == '\n' || (start && c == ' ');
      indented += c;
    }
    while (!indented.empty() && indented.back() == '\n') indented.pop_back();
    return indented;
  };
  struct Header {
    std::string key, value, raw;
  };
  // Covers an empty map, secrets in either field, headers with both or neither field set, repeated
  // keys, characters that need escaping, bytes that are not valid UTF-8, and characters beyond
  // ASCII.
  const std::vector<std::vector<Header>> maps = {
      {},
      {{":method", "", "POST"}, {":path", "", "/v1/items/42?x=1&y=%20"}, {"user-agent", "", "bench/1.0 (x; y)"}},
      {{"Authorization", "", "Bearer s3cret"}, {"COOKIE", "a=b", ""}, {"x-api-key", "", "k"}, {"x-plain", "v", "r"}},
      {{"", "", ""}, {"", "only-value", ""}, {"only-key", "", ""}},
      {{"quote\"", "", "back\\slash"}, {"x", "<tag>", ""}, {"x", "", std::string("\x00\x01\xff\x7f", 4)}},
      {{"tab", "a\tb", ""}, {"del", "a\x7f", ""}, {"utf8", "caf\xc3\xa9", ""}, {"bad", "\xc3(", ""}},
      {{"emoji", "\xf0\x9f\x98\x80", ""}, {"sep", "\xe2\x80\xa8", ""}},
  };
  google::protobuf::LogSilencer quiet;  // invalid UTF-8 in a string field is logged
  for (size_t i = 0; i < maps.size(); ++i) {
    HeaderMap m;
    for (const auto& h : maps[i]) {
      auto* e = m.add_headers();
      e->set_key(h.key);
      e->set_value(h.value);
      e->set_raw_value(h.raw);
    }
    const std::vector<std::string> masked = {"x-api-key"};
    // The same map is printed with and without the extra masked name, so "x-api-key" has to be
    // hidden in the first run and readable in the second.
    EXPECT_EQ(HeaderJSON(&m, masked), printed(m, masked)) << "map " << i;
    EXPECT_EQ(HeaderJSON(&m), printed(m, {})) << "map " << i;
  }
  // A missing map gives JSON null, unlike an empty one, which goes through the printer comparison
  // above.
  EXPECT_EQ(HeaderJSON(nullptr), "null");
}

// An API without requirements: the request goes on untouched, the response gets
// proxy-version; the records carry the operation, a refused request keeps only its request
// line, and an unknown API answers 500 and records nothing.
TEST_F(Processors, ServingTrafficRecords) {
  Write([&](storage::core::Tx& tx) {
    config::ServingApi open;
    open.Id = "open";
    open.Backend = "internal:echo";
    // The pattern has to match "/v1/items/7?q=1" as well as "/v1/items/8", so the query must not
    // get in the way of finding the operation.
    open.Operations = {config::ApiOperation{"get-item", {}, "GET", "/v1/items/{id}", {}, {}}};
    ASSERT_TRUE(storage::core::SaveServingApi(tx, open).has_value());
    config::ServingApi keys;
    keys.Id = "keys";
    keys.Backend = "internal:echo";
    keys.RequireAPIKey = config::APIKeyAuth{};
    keys.RequireAPIKey->Users = ShaLine("alice", "k1");
    keys.Operations = open.Operations;
    ASSERT_TRUE(storage::core::SaveServingApi(tx, keys).has_value());
  });
  auto x =
      RoundTrip(RequestHeaders(Serving("open", "/v1/items/7?q=1", {{"api-key", "secret"}, {"user-name", "u"}})), 201);
  EXPECT_TRUE(SetHeaders(x.request.request_headers().response()).empty());
  EXPECT_EQ(SetHeaders(x.response.response_headers().response()),
            std::vector<std::string>{"proxy-version=" + system::process::Identifier()});
  // Refused for want of a key, yet it leaves a record. The unknown API in the next line must leave
  // none.
  EXPECT_EQ(ImmediateStatus(RoundTrip(RequestHeaders(Serving("keys", "/v1/items/8"))).request), 401);
  EXPECT_EQ(ImmediateStatus(RoundTrip(RequestHeaders(Serving("nope", "/x"))).request), 500);

  // Waits until both expected records are committed, so that the pause after it covers at least
  // one further commit. Only then can the second read show that no third record exists.
  Records(2);
  std::this_thread::sleep_for(1500ms);  // a stray record for "nope" would land by now
  auto records = Records(2);
  ASSERT_EQ(records.size(), 2u);
  std::map<std::string, storage::traffic::Traffic> by_api;
  // Looked up by API, so the test does not depend on the order in which the records were stored.
  for (auto& t : records) by_api[t.Api] = t;
  const auto& ok = by_api["open"];
  EXPECT_EQ(ok.Kind, storage::traffic::TrafficServing);
  EXPECT_EQ(ok.Operation, "get-item");
  EXPECT_EQ(ok.Status, 201);
  EXPECT_EQ(ok.SourceAddress, "127.0.0.1:5555");
  // The "api-key" value must be masked in the stored headers although this API does not ask for a
  // key.
  EXPECT_NE(ok.RequestHeaders.find("\"value\": \"[redacted]\""), std::string::npos) << ok.RequestHeaders;
  EXPECT_EQ(ok.RequestHeaders.find("c2VjcmV0"), std::string::npos);  // the key, in base64
  const auto& refused = by_api["keys"];
  EXPECT_EQ(refused.Operation, "get-item");
  EXPECT_EQ(refused.Method, "GET");
  EXPECT_EQ(refused.Path, "/v1/items/8");
  // The record holds 0 although the caller got 401. The time, source address and headers stay
  // empty as well, so little is kept about a refused caller.
  EXPECT_EQ(refused.Status, 0);
  EXPECT_TRUE(refused.Time.IsZero());
  EXPECT_EQ(refused.SourceAddress, "");
  EXPECT_EQ(refused.RequestHeaders, "");
}

// Ingress requests name no API; the processor finds the host from ":authority".
Pairs Ingress(const std::string& authority, const std::string& path, Pairs extra = {}) {
  Pairs p = {{"proxy-mode", "ingress"}, {":authority", authority}, {":method", "GET"}, {":path", path}};
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

// Passed straight to Write. It stores one host and two sessions that are equal except for their
// ids and expiry times.
void StoreHostAndSessions(storage::core::Tx& tx) {
  config::IngressHost host;
  // Stored in mixed case on purpose, so that a request for "example.com" matches only if case is
  // ignored.
  host.Id = "Example.com";
  host.Backend = "internal:echo";
  ASSERT_TRUE(storage::core::SaveIngressHost(tx, host).has_value());
  config::OAuthSession s2;
  s2.Id = "s2";
  s2.OAuthCredentials = {config::OAuthCredential{.Provider = "github"}, config::OAuthCredential{.Provider = "google"}};
  s2.ATProtoCredential = config::ATProtoCredential{.Handle = "alice.test", .Did = "did:plc:alice"};
  s2.Expires = platform::Time::Now() + std::chrono::hours(1);
  ASSERT_TRUE(storage::core::SaveOAuthSession(tx, s2).has_value());
  // A copy, so when "old" yields fewer headers than "s2", the expiry alone explains it.
  config::OAuthSession old = s2;
  old.Id = "old";
  old.Expires = platform::Time::Now() - std::chrono::hours(1);
  ASSERT_TRUE(storage::core::SaveOAuthSession(tx, old).has_value());
}

// A served host (named with any case, a trailing dot or a port): identity headers from
// the last "session" cookie, and proxy-version and proxy-host on the response.
TEST_F(Processors, IngressSessionHeaders) {
  Write(StoreHostAndSessions);
  // All headers for a valid session, in the order they are set. The two providers are joined with
  // a comma.
  const std::vector<std::string> full = {"proxy-session=s2", "proxy-provider=github,google", "user-did=did:plc:alice",
                                         "user-handle=alice.test"};
  struct Case {
    std::string cookie;
    std::vector<std::string> headers;
  };
  // An unknown or expired session still passes its id on as "proxy-session" but gets no provider
  // or user headers. In "session=s2;" the trailing semicolon leaves an empty part, and then no
  // session header is set at all.
  const Case cases[] = {
      {"a=1; session=s2", full},
      {"session=nosuch; session=s2", full},  // the last one decides
      {"session=s2; session=nosuch", {"proxy-session=nosuch"}},
      {"Session=s2", {}},                      // not the session cookie
      {"session=s2;", {}},                     // a malformed part spoils the header
      {"session=old", {"proxy-session=old"}},  // expired
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    Pairs extra;
    if (!c.cookie.empty()) extra.emplace_back("cookie", c.cookie);
    // The stored "Example.com" has to match despite the port and the different case, and the
    // response then says "proxy-host=example.com", without the port.
    auto x = RoundTrip(RequestHeaders(Ingress("example.com:8443", "/p", extra), "198.51.100.4:999"));
    ASSERT_TRUE(x.request.has_request_headers());
    EXPECT_EQ(SetHeaders(x.request.request_headers().response()), c.headers);
    EXPECT_EQ(SetHeaders(x.response.response_headers().response()),
              (std::vector<std::string>{"proxy-version=" + system::process::Identifier(), "proxy-host=example.com"}));
  }
  for (const std::string authority : {"EXAMPLE.COM.", "Example.com"}) {
    EXPECT_TRUE(RoundTrip(RequestHeaders(Ingress(authority, "/"))).request.has_request_headers()) << authority;
  }
  // The caller used throughout the cases came with unknown, expired and malformed cookies, and
  // none of that may lead to a block while the host is served.
  EXPECT_FALSE(Block("198.51.100.4"));
}

// A host QX does not serve: the caller's address is blocked (IPv4 /32, IPv6 /128), the
// caller gets 404 "Not found"; a source without an IP address blocks nothing. The records
// keep the requested host, their telemetry copies say "INVALID".
TEST_F(Processors, IngressUnknownHostBlocksTheCaller) {
  Write(StoreHostAndSessions);
  // The prefix is compared only when an address is expected to be blocked, so the 0 in the last
  // case is never read.
  struct Case {
    std::string source;
    std::optional<std::string> blocked;
    int64_t prefix;
  };
  const Case cases[] = {{"192.0.2.7:4444", "192.0.2.7", 32},
                        {"[2001:db8::1]:5", "2001:db8::1", 128},
                        {"not an address", std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto x = RoundTrip(RequestHeaders(Ingress("evil.test:443", "/wp-login.php"), c.source));
    ASSERT_EQ(ImmediateStatus(x.request), 404);
    EXPECT_EQ(x.request.immediate_response().body(), "Not found");
    if (!c.blocked) continue;
    // Read without waiting: the block has to be stored by the time the caller gets its answer.
    auto b = Block(*c.blocked);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->PrefixLen, c.prefix);
    // The port of "evil.test:443" is dropped from the description.
    EXPECT_EQ(b->Description, "blocked after requesting path /wp-login.php from evil.test");
    ASSERT_TRUE(b->Created);
    EXPECT_TRUE(platform::Time::ParseRFC3339(*b->Created).has_value()) << *b->Created;
  }
  // The request without a usable address blocks nobody but is still recorded, so three requests
  // give three records.
  auto records = Records(3);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& t : records) {
    EXPECT_EQ(t.Kind, storage::traffic::TrafficIngress);
    EXPECT_EQ(t.Api, "evil.test");
    // The 404 given to the caller is not recorded; the status stays 0 and the time unset, as for
    // refused serving requests.
    EXPECT_EQ(t.Status, 0);
    EXPECT_TRUE(t.Time.IsZero());
  }
  // Reports go out every 100 ms, so the three requests may be spread over several of them. The
  // points are summed over everything received until they make exactly 3.
  ASSERT_TRUE(collector_->WaitFor([](const telemetry::testing::Received& r) {
    int64_t invalid = 0;
    for (const auto& req : r.metrics) {
      for (const auto& m : req.resource_metrics(0).scope_metrics(1).metrics()) {
        const auto& p = m.gauge().data_points(0);
        // In telemetry the host is replaced by "INVALID", so names made up by callers do not each
        // become a series of their own.
        if (m.name() == "ingress" && p.attributes(0).value().string_value() == "INVALID") invalid += p.as_int();
      }
    }
    return invalid == 3;
  }));
}

// Hosts that cannot be read: 500, and nobody is blocked.
TEST_F(Processors, IngressFailedLookupBlocksNobody) {
  // Writes text that is not JSON directly into the table, which saving a typed host could not
  // produce, so reading the hosts fails.
  Write([](storage::core::Tx& tx) {
    ASSERT_TRUE(storage::xdb::SaveText(tx, "ingresshosts", "broken", "{not json").has_value());
  });
  auto x = RoundTrip(RequestHeaders(Ingress("evil.test", "/"), "192.0.2.8:1"));
  // When the hosts cannot be read, the processor cannot know whether "evil.test" is served. It has
  // to answer 500 instead of 404, and blocking here could shut out callers of a valid host.
  EXPECT_EQ(ImmediateStatus(x.request), 500);
  EXPECT_FALSE(Block("192.0.2.8"));
}

}  // namespace
}  // namespace qx::envoy::ext_proc
