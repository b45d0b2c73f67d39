// Serving-mode resources for a fixture set of APIs against golden files, plus the cases the
// golden files do not show (resolution messages, filter chains, listing failures).
// QX_UPDATE_GOLDEN=1 rewrites the golden files from the current outputs.
#include "internal/envoy/xds/modes/serving/serving.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "envoy/extensions/filters/http/grpc_json_transcoder/v3/transcoder.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "envoy/service/discovery/v3/discovery.pb.h"
#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/config/names/names.h"
#include "internal/config/names/testing.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/testing/collect.h"
#include "internal/envoy/xds/testing/golden.h"
#include "platform/testsupport/tempdir.h"

namespace qx::envoy::xds::modes::serving {
namespace {

namespace fs = std::filesystem;
using ::envoy::config::listener::v3::Listener;
using ::envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;
using ::testing::ElementsAre;

// The builders' resources as lists.
std::vector<::envoy::config::cluster::v3::Cluster> Clusters(const platform::Context& ctx, Reader& rx) {
  // The qualified name picks the three-argument builder, not this wrapper of the same name.
  return xds::testing::Collect<::envoy::config::cluster::v3::Cluster>(
      [&](const auto& emit) { serving::Clusters(ctx, rx, emit); });
}
std::vector<Listener> Listeners(Reader& rx) {
  return xds::testing::Collect<Listener>([&](const auto& emit) { serving::Listeners(rx, emit); });
}

// Leaves every optional field unset, which means the serving socket, HTTP/1 and a chain without
// transcoding or basic authentication unless the test adds them.
config::ServingApi Api(std::string id, std::string backend) {
  config::ServingApi api;
  api.Id = std::move(id);
  api.Backend = std::move(backend);
  return api;
}

// TCP port and pipe, basic auth, API keys, ATProto, transcoding, built-in, "@", resolved and
// unresolvable backends.
std::vector<config::ServingApi> FixtureApis() {
  // The order here is the order expected of clusters, listeners and resolution messages. FakeStore
  // answers from this list too, so changing the port of "app" also moves the endpoint of "keys". A
  // new entry needs new golden files.
  std::vector<config::ServingApi> apis;
  {
    auto a = Api("app", "localhost:3000");  // static 127.0.0.1, HTTP/1.1, on port 8080
    a.Port = 8080;
    a.RequireBasic.emplace();
    // Two user entries in one string, separated by a newline; the builder passes the text on
    // unchanged.
    a.RequireBasic->Users = "alice:$apr1$abc$xyz\nbob:{SHA}fEqNCco3Yq9h5ZUglD3CZJT4lBs=";
    apis.push_back(a);
  }
  {
    auto a = Api("at", "@app-socket");  // abstract socket; ATProto is the processor's
    // An explicit 0 instead of an unset port, to show that both end at the serving socket.
    a.Port = 0;
    a.RequireATProto.emplace();
    a.RequireATProto->Handles = std::vector<std::string>{"alice.example.com"};
    apis.push_back(a);
  }
  {
    auto a = Api("empty", "");  // no backend: echo, like any unresolvable one
    a.RequireBasic.emplace();   // no users: no basic-auth filter
    apis.push_back(a);
  }
  apis.push_back(Api("echo", "internal:echo"));
  {
    auto a = Api("grpc", "10.0.0.7:50051");  // static HTTP/2; transcoding and basic auth
    a.Protocol = "http2";
    a.Port = 9443;
    a.GrpcJsonTranscoder.emplace();
    // The stored descriptor defines only Shop. Admin shows that the builder copies service names
    // without looking them up.
    a.GrpcJsonTranscoder->Services = std::vector<std::string>{"shop.v1.Shop", "shop.v1.Admin"};
    a.RequireBasic.emplace();
    a.RequireBasic->Users = "carol:$apr1$def$uvw";
    apis.push_back(a);
  }
  apis.push_back(Api("honeypot", "internal:honeypot"));  // not built in: unresolvable
  apis.push_back(Api("httpbin", "internal:httpbin"));
  {
    auto a = Api("keys", "serving:app");  // resolves to 127.0.0.1:8080
    // Adds no Envoy filter of its own; the chain of this API is expected to be the plain four.
    a.RequireAPIKey.emplace();
    a.RequireAPIKey->Users = "ci:5e884898da28047151d0e56f8dc6292773603d0d";
    apis.push_back(a);
  }
  apis.push_back(Api("socketed", "serving:echo"));  // resolves to the serving socket of "echo"
  apis.push_back(Api("trace", "internal:trace"));
  apis.push_back(Api("wordport", "localhost:http"));  // port 0: unresolvable
  return apis;
}

// A minimal proto3 file: one message, and one service whose method takes and returns it. The
// leading dot in the type names marks them as fully qualified, so they must match the package and
// message name set above them.
std::string DescriptorBytes() {
  google::protobuf::FileDescriptorProto f;
  f.set_name("shop/v1/shop.proto");
  f.set_package("shop.v1");
  f.set_syntax("proto3");
  auto* m = f.add_message_type();
  m->set_name("Item");
  auto* s = f.add_service();
  s->set_name("Shop");
  auto* method = s->add_method();
  method->set_name("Get");
  method->set_input_type(".shop.v1.Item");
  method->set_output_type(".shop.v1.Item");
  return f.SerializeAsString();
}

// Leaves `backends` empty, so every backend that needs resolving goes through config::names and
// FakeStore instead of a fixed answer. Each call returns a new reader, which a test may change
// freely.
FixedReader Fixture() {
  FixedReader r;
  r.serving_apis = FixtureApis();
  r.descriptors = std::vector<encoders::protodescriptor::DescriptorRow>{{"shop/v1/shop.proto", DescriptorBytes()}};
  return r;
}

// What name resolution reads: the fixture's serving APIs.
struct FakeStore : config::names::ConfigStore {
  // Only the serving APIs hold data, enough for references such as "serving:app". Calling APIs
  // list as empty, and lookups of single entries and secrets fail.
  struct Rx : config::names::ConfigReader {
    platform::Result<std::vector<config::CallingApi>> ListCallingApis() override {
      return std::vector<config::CallingApi>{};
    }
    platform::Result<std::vector<config::ServingApi>> ListServingApis() override { return FixtureApis(); }
    platform::Result<config::CallingApi> GetCallingApi(std::string_view) override {
      return platform::Fail("not found");
    }
    platform::Result<config::Secret> GetSecret(std::string_view) override { return platform::Fail("not found"); }
    platform::Result<std::string> GetOAuthSessionSecret(std::string_view, std::string_view) override {
      return platform::Fail("not found");
    }
  };
  platform::Result<std::unique_ptr<config::names::ConfigReader>> ReadOnly(const platform::Context&,
                                                                          std::string_view) override {
    return std::unique_ptr<config::names::ConfigReader>(std::make_unique<Rx>());
  }
};

// Every lookup misses and every save is dropped, so each resolution is worked out again and no
// address carries over from one build or test to the next.
struct NoCache : config::names::ResolutionCache {
  uint64_t Generation() override { return 0; }
  std::optional<std::string> GetAddress(std::string_view) override { return std::nullopt; }
  void SaveAddress(std::string_view, std::string, uint64_t) override {}
  std::optional<std::string> GetSecret(std::string_view) override { return std::nullopt; }
  void SaveSecret(std::string_view, std::string, uint64_t) override {}
};

// Sets up the process-wide state that the builders depend on: the base directories, which live
// under a temporary root, and name resolution over the fake store. Both are reset after each test.
class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test in the same process may have left before setting up again.
    base::ResetForTest();
    ASSERT_TRUE(base::Setup(0, root_.str(), root_.str()).has_value());
    // Name resolution gets pointers to members of this fixture. TearDown resets it while they
    // still exist, since gtest destroys the fixture only afterwards.
    config::names::Setup({.store = &store_, .cache = &cache_});
  }
  void TearDown() override {
    config::names::Reset();
    base::ResetForTest();
  }

  // The resources as one discovery response in indented JSON with fixed directory names.
  template <class M>
  std::string Json(const std::vector<M>& resources) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    auto wrapped = encoders::any::WrapArray(resources);
    EXPECT_TRUE(wrapped.has_value());
    return xds::testing::DiscoveryJson(*wrapped);
  }

  static void ExpectGolden(const std::string& got, const std::string& path) {
    xds::testing::ExpectMatchesGoldenText(got, path);
  }

  FakeStore store_;
  NoCache cache_;
  platform::testsupport::TempDir root_;
};

// Works for clusters and listeners alike, as both have name(). Order and duplicates are kept, so
// comparing the result also checks the order of emission.
std::vector<std::string> Names(const auto& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.push_back(r.name());
  return out;
}

// Unpacks the connection manager from the first network filter of the first filter chain. An
// unknown name is recorded as a test failure and yields an empty message, so the caller's later
// checks run on a manager without filters.
HttpConnectionManager Hcm(const std::vector<Listener>& listeners, const std::string& name) {
  HttpConnectionManager hcm;
  for (const auto& l : listeners) {
    if (l.name() == name) {
      EXPECT_TRUE(l.filter_chains(0).filters(0).typed_config().UnpackTo(&hcm));
      return hcm;
    }
  }
  ADD_FAILURE() << name;
  return hcm;
}

// Names come in chain order, which is the order a request passes the filters.
std::vector<std::string> FilterNames(const HttpConnectionManager& h) {
  std::vector<std::string> out;
  for (const auto& f : h.http_filters()) out.push_back(f.name());
  return out;
}

// The fixture's clusters and listeners match their golden files; every unresolvable backend
// posts its resolution error once per rebuild.
TEST_F(ServingTest, FixtureMatchesGoldenFiles) {
  auto rx = Fixture();
  auto clusters = Clusters(platform::Context::Background(), rx);
  auto listeners = Listeners(rx);
  ExpectGolden(Json(clusters), "testdata/clusters.json");
  ExpectGolden(Json(listeners), "testdata/listeners.json");

  // Unresolvable APIs are included: they fall back to the echo server but keep a cluster under
  // their own name.
  std::vector<std::string> want;
  for (const auto& a : FixtureApis()) want.push_back("serving:" + a.Id);
  EXPECT_EQ(Names(clusters), want);
  EXPECT_EQ(Names(listeners), want);

  std::vector<std::string> messages;
  for (const auto& e : rx.sent) {
    EXPECT_EQ(e.kind(), platform::ErrorKind::kResolution) << e.message();
    messages.push_back(e.message());
  }
  // One message for each of "empty", "honeypot" and "wordport", in API order. The first ends in a
  // space because the backend put into the text is empty.
  EXPECT_THAT(messages, ElementsAre("failed to resolve name ", "failed to resolve name internal:honeypot",
                                    "failed to resolve name localhost:http"));
  // A second build with the same reader must report all three again, as nothing remembers that
  // they were reported before.
  rx.sent.clear();
  Clusters(platform::Context::Background(), rx);
  EXPECT_EQ(rx.sent.size(), 3u);
}

// Built-in and resolved backends: which socket or address each cluster reaches.
TEST_F(ServingTest, ClusterEndpoints) {
  auto rx = Fixture();
  auto clusters = Clusters(platform::Context::Background(), rx);
  // Gives the pipe path, or "address:port" for TCP. For an unknown cluster it returns a text with
  // the name in it, so the failed comparison shows which one was absent.
  auto endpoint = [&](const std::string& name) -> std::string {
    for (const auto& c : clusters) {
      if (c.name() != name) continue;
      const auto& a = c.load_assignment().endpoints(0).lb_endpoints(0).endpoint().address();
      if (a.has_pipe()) return a.pipe().path();
      return a.socket_address().address() + ":" + std::to_string(a.socket_address().port_value());
    }
    return "missing " + name;
  };
  // Five clusters share this socket: "echo" and "httpbin" ask for it, while "honeypot", "empty"
  // and "wordport" fall back to it.
  const std::string echo = base::WebEchoSocketName();
  EXPECT_EQ(endpoint("serving:echo"), echo);
  EXPECT_EQ(endpoint("serving:httpbin"), echo);
  EXPECT_EQ(endpoint("serving:honeypot"), echo);
  EXPECT_EQ(endpoint("serving:empty"), echo);
  EXPECT_EQ(endpoint("serving:wordport"), echo);
  EXPECT_EQ(endpoint("serving:trace"), base::WebTraceSocketName());
  EXPECT_EQ(endpoint("serving:at"), "@app-socket");
  // The endpoint is the listener of "app" on port 8080, not its backend on port 3000, so these
  // requests pass the filter chain of "app" as well.
  EXPECT_EQ(endpoint("serving:keys"), "127.0.0.1:8080");
  // "echo" has no port, so a reference to it leads to its serving socket instead of a TCP address.
  EXPECT_EQ(endpoint("serving:socketed"), base::ServingSocketName("echo"));
  EXPECT_EQ(endpoint("serving:app"), "127.0.0.1:3000");
  EXPECT_EQ(endpoint("serving:grpc"), "10.0.0.7:50051");
}

// Addresses, filter chains (six with transcoding and basic auth, four with neither), the
// transcoder without stored descriptors, and its absence when they cannot be read.
TEST_F(ServingTest, ListenersAndFilterChains) {
  auto rx = Fixture();
  auto listeners = Listeners(rx);
  for (const auto& l : listeners) {
    SCOPED_TRACE(l.name());
    // Only these two have a port other than 0. "at", with its explicit 0, belongs in the other
    // branch.
    if (l.name() == "serving:app" || l.name() == "serving:grpc") {
      EXPECT_EQ(l.address().socket_address().address(), "0.0.0.0");
      EXPECT_EQ(l.address().socket_address().port_value(), l.name() == "serving:app" ? 8080u : 9443u);
    } else {
      // "serving:" is 8 characters long, so substr(8) leaves the id: "serving:at" gives "at".
      EXPECT_EQ(l.address().pipe().path(), base::ServingSocketName(l.name().substr(8)));
    }
  }
  // The two header mutations share a name: the first removes the mode headers and the second sets
  // them.
  EXPECT_THAT(FilterNames(Hcm(listeners, "serving:grpc")),
              ElementsAre("extensions.filters.http.header_mutation", "extensions.filters.http.header_mutation",
                          "envoy.filters.http.grpc_json_transcoder", "basicauth", "envoy.filters.http.ext_proc",
                          "envoy.filters.http.router"));
  // Shared by two APIs for different reasons: "empty" asks for basic authentication but lists no
  // users, and "keys" has only an API key requirement.
  const auto four = ElementsAre("extensions.filters.http.header_mutation", "extensions.filters.http.header_mutation",
                                "envoy.filters.http.ext_proc", "envoy.filters.http.router");
  EXPECT_THAT(FilterNames(Hcm(listeners, "serving:empty")), four);
  EXPECT_THAT(FilterNames(Hcm(listeners, "serving:keys")), four);

  // Listing no rows is not a failure: the set is empty but usable, so the transcoder stays in the
  // chain. Each Listeners call builds its own Shared, so the changed descriptors are read again.
  rx.descriptors = std::vector<encoders::protodescriptor::DescriptorRow>{};
  auto hcm = Hcm(Listeners(rx), "serving:grpc");
  // The transcoder is third, after the two header mutations. ASSERT stops the test here, as
  // unpacking some other filter would only mislead.
  ASSERT_EQ(hcm.http_filters(2).name(), "envoy.filters.http.grpc_json_transcoder");
  ::envoy::extensions::filters::http::grpc_json_transcoder::v3::GrpcJsonTranscoder t;
  ASSERT_TRUE(hcm.http_filters(2).typed_config().UnpackTo(&t));
  EXPECT_TRUE(t.proto_descriptor_bin().empty());

  rx.descriptors = std::unexpected(platform::Error("database is locked"));
  // Five is the full chain of six without the transcoder; the listener itself is still built.
  EXPECT_EQ(Hcm(Listeners(rx), "serving:grpc").http_filters_size(), 5);
  // Here the listing succeeds but the bytes do not parse as a file descriptor, so no set can be
  // formed. The result is the same as for a failed listing.
  rx.descriptors = std::vector<encoders::protodescriptor::DescriptorRow>{{"bad.proto", "\xff\xff"}};
  EXPECT_EQ(Hcm(Listeners(rx), "serving:grpc").http_filters_size(), 5);
}

// A port past 65535 would get every listener of the update rejected: that API's listener
// is left out (and logged), the others are built.
TEST_F(ServingTest, ListenerWithPortOutOfRangeIsLeftOut) {
  FixedReader rx;
  auto wide = Api("wide", "internal:echo");
  // 70000 is above 65535 and fails the check, while the 65535 of the next API is the highest port
  // that passes.
  wide.Port = 70000;
  auto fine = Api("fine", "internal:echo");
  fine.Port = 65535;
  rx.serving_apis = std::vector{wide, fine};
  auto listeners = Listeners(rx);
  EXPECT_EQ(Names(listeners), std::vector<std::string>{"serving:fine"});
  // The port belongs to the listener alone, so "wide" still gets its cluster.
  EXPECT_EQ(Names(Clusters(platform::Context::Background(), rx)),
            (std::vector<std::string>{"serving:wide", "serving:fine"}));
}

// A failed listing leaves Serving mode out entirely, without a message.
TEST_F(ServingTest, ListingFailure) {
  FixedReader rx;
  // Stores an error in place of the list, which both builders have to notice before they loop over
  // it.
  rx.serving_apis = std::unexpected(platform::Error("database is locked"));
  EXPECT_TRUE(Clusters(platform::Context::Background(), rx).empty());
  EXPECT_TRUE(Listeners(rx).empty());
  // The cluster pass returns before it looks at any backend, so there is no resolution error to
  // send.
  EXPECT_TRUE(rx.sent.empty());
}

}  // namespace
}  // namespace qx::envoy::xds::modes::serving
