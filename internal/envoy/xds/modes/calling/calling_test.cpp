// Calling-mode resources for a fixture set of APIs against golden files, plus the cases the
// golden files do not show (listing failures, filter counts, addresses).
// QX_UPDATE_GOLDEN=1 rewrites the golden files from the current outputs.
#include "internal/envoy/xds/modes/calling/calling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "envoy/config/route/v3/route.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "envoy/service/discovery/v3/discovery.pb.h"
#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/testing.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/testing/collect.h"
#include "internal/envoy/xds/testing/golden.h"
#include "platform/testsupport/tempdir.h"

namespace qx::envoy::xds::modes::calling {
namespace {

namespace fs = std::filesystem;
using ::envoy::config::cluster::v3::Cluster;
using ::envoy::config::listener::v3::Listener;
using ::envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;
using ::testing::ElementsAre;

// The builders' resources as lists.
std::vector<::envoy::config::cluster::v3::Cluster> Clusters(const platform::Context& ctx, Reader& rx) {
  return xds::testing::Collect<::envoy::config::cluster::v3::Cluster>(
      [&](const auto& emit) { calling::Clusters(ctx, rx, emit); });
}
std::vector<Listener> Listeners(Reader& rx) {
  return xds::testing::Collect<Listener>([&](const auto& emit) { calling::Listeners(rx, emit); });
}

config::CallingApi Api(std::string id, std::string target) {
  config::CallingApi api;
  api.Id = std::move(id);
  api.Target = std::move(target);
  return api;
}

config::OAuthSession Session(std::string id, std::optional<std::string> pds) {
  config::OAuthSession s;
  s.Id = std::move(id);
  if (pds) {
    s.ATProtoCredential.emplace();
    s.ATProtoCredential->Pds = *pds;
  }
  return s;
}

// TCP port and pipe, TLS target and plain, JWT requirement, headers and query parameters,
// a PDS target, and targets that cannot be built.
FixedReader Fixture() {
  FixedReader r;
  std::vector<config::CallingApi> apis;
  apis.push_back(Api("bare", "api.example.com"));  // TLS, HTTP/2, retrier on its socket
  {
    auto a = Api("grpc", "10.0.0.5:50051");  // static, HTTP/2, no TLS although insecure
    a.Protocol = "http2";
    a.Insecure = true;
    apis.push_back(a);
  }
  {
    auto a = Api("legacy", "legacy.example.org");  // TLS without checks, HTTP/1.1
    a.Protocol = "http1";
    a.Insecure = true;
    a.Port = 0;
    apis.push_back(a);
  }
  {
    auto a = Api("local", "localhost:8080");  // static 127.0.0.1, HTTP/1.1; retrier on a port
    a.Port = 9090;
    a.ApplyHeader.push_back({});
    a.ApplyHeader.back().Id = "Authorization";
    a.ApplyHeader.back().Value = "Bearer ${token}";
    a.ApplyQuery.push_back({});
    a.ApplyQuery.back().Id = "key";
    a.ApplyQuery.back().Value = "${apikey}";
    apis.push_back(a);
  }
  apis.push_back(Api("pds", "@"));
  {
    auto a = Api("secure", "secure.example.com");
    a.RequireJwt.emplace();
    a.RequireJwt->JwksUrl = "https://keys.auth.example.com/.well-known/jwks.json";
    apis.push_back(a);
  }
  {
    auto a = Api("secure2", "other.example.com");  // same JWKS host: one cluster
    a.RequireJwt.emplace();
    a.RequireJwt->JwksUrl = "https://keys.auth.example.com/v2/jwks.json";
    apis.push_back(a);
  }
  apis.push_back(Api("three", "a:b:c"));              // no target cluster
  apis.push_back(Api("wordport", "localhost:http"));  // no target cluster
  r.calling_apis = apis;
  r.sessions = std::vector<config::OAuthSession>{
      Session("s1", "https://pds.example.com"),
      Session("s2", "https://pds.example.com"),         // same text: counted once
      Session("s3", "https://PDS.Other.example:2583"),  // name lower-cased, endpoint keeps capitals
      Session("s4", std::nullopt),                      // no ATProto credential
      Session("s5", ""),                                // pending sign-in: no PDS yet
  };
  return r;
}

class CallingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ResetForTest();
    ASSERT_TRUE(base::Setup(0, root_.str(), root_.str()).has_value());
    xds::constructors::cluster::SetCaBundlePathForTest("testdata/ca-bundle.crt");
  }
  void TearDown() override { base::ResetForTest(); }

  // The resources as one discovery response in indented JSON with fixed directory names.
  template <class M>
  std::string Json(const std::vector<M>& resources) {
    auto wrapped = encoders::any::WrapArray(resources);
    EXPECT_TRUE(wrapped.has_value());
    return xds::testing::DiscoveryJson(*wrapped);
  }

  static void ExpectGolden(const std::string& got, const std::string& path) {
    xds::testing::ExpectMatchesGoldenText(got, path);
  }

  platform::testsupport::TempDir root_;
};

std::vector<std::string> Names(const auto& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.push_back(r.name());
  return out;
}

HttpConnectionManager Hcm(const Listener& l) {
  HttpConnectionManager hcm;
  EXPECT_TRUE(l.filter_chains(0).filters(0).typed_config().UnpackTo(&hcm));
  return hcm;
}

// The fixture's clusters and listeners match their golden files.
TEST_F(CallingTest, FixtureMatchesGoldenFiles) {
  auto rx = Fixture();
  auto clusters = Clusters(platform::Context::Background(), rx);
  auto listeners = Listeners(rx);
  ExpectGolden(Json(clusters), "testdata/clusters.json");
  ExpectGolden(Json(listeners), "testdata/listeners.json");

  // The names alone, so that a change of the set reads plainly in a failure.
  EXPECT_THAT(
      Names(clusters),
      ElementsAre(".calling:bare", "calling:bare", ".calling:grpc", "calling:grpc", ".calling:legacy", "calling:legacy",
                  ".calling:local", "calling:local", ".calling:pds", ".calling:secure", "calling:secure",
                  ".calling:secure2", "calling:secure2", ".calling:three", ".calling:wordport",
                  "calling:@pds.other.example:2583", "calling:@pds.example.com", "auth:jwks:keys-auth-example-com"));
  std::vector<std::string> want;
  for (auto id : {"bare", "grpc", "legacy", "local", "pds", "secure", "secure2", "three", "wordport"}) {
    want.push_back(std::string("retrier:") + id);
    want.push_back(std::string("calling:") + id);
  }
  EXPECT_EQ(Names(listeners), want);
}

// Ports Envoy cannot use leave out that API's retrier listener and target cluster only
// (Envoy would refuse the whole update).
TEST_F(CallingTest, PortsOutOfRangeAreLeftOut) {
  FixedReader rx;
  auto big = Api("big", "localhost:70000");
  big.Port = 70000;
  auto zero = Api("zero", "localhost:0");
  rx.calling_apis = std::vector<config::CallingApi>{big, zero, Api("fine", "localhost:8080")};
  EXPECT_THAT(Names(Clusters(platform::Context::Background(), rx)),
              ElementsAre(".calling:big", ".calling:zero", ".calling:fine", "calling:fine"));
  EXPECT_THAT(Names(Listeners(rx)),
              ElementsAre("calling:big", "retrier:zero", "calling:zero", "retrier:fine", "calling:fine"));
}

// Retrier listeners bind 127.0.0.1 on a port and the retrier socket otherwise; calling
// listeners are always on the calling socket.
TEST_F(CallingTest, ListenerAddresses) {
  auto rx = Fixture();
  auto listeners = Listeners(rx);
  for (const auto& l : listeners) {
    SCOPED_TRACE(l.name());
    const auto& addr = l.address();
    if (l.name() == "retrier:local") {
      EXPECT_EQ(addr.socket_address().address(), "127.0.0.1");
      EXPECT_EQ(addr.socket_address().port_value(), 9090u);
    } else if (l.name().starts_with("retrier:")) {
      EXPECT_EQ(addr.pipe().path(), base::RetrierSocketName(l.name().substr(8)));
    } else {
      EXPECT_EQ(addr.pipe().path(), base::CallingSocketName(l.name().substr(8)));
    }
  }
}

// Four filters without a JWT requirement, five with one (the JWT filter first); the retry
// policy sits on the retrier's virtual host, not on its route.
TEST_F(CallingTest, FilterChainsAndRetryPolicy) {
  auto rx = Fixture();
  auto listeners = Listeners(rx);
  auto find = [&](const std::string& name) {
    for (const auto& l : listeners) {
      if (l.name() == name) return Hcm(l);
    }
    ADD_FAILURE() << name;
    return HttpConnectionManager();
  };
  auto filter_names = [](const HttpConnectionManager& h) {
    std::vector<std::string> out;
    for (const auto& f : h.http_filters()) out.push_back(f.name());
    return out;
  };
  EXPECT_THAT(filter_names(find("calling:bare")),
              ElementsAre("extensions.filters.http.header_mutation", "extensions.filters.http.header_mutation",
                          "envoy.filters.http.ext_proc", "envoy.filters.http.router"));
  EXPECT_THAT(filter_names(find("calling:secure")),
              ElementsAre("envoy.filters.http.jwt_authn", "extensions.filters.http.header_mutation",
                          "extensions.filters.http.header_mutation", "envoy.filters.http.ext_proc",
                          "envoy.filters.http.router"));
  auto retrier = find("retrier:bare");
  EXPECT_THAT(filter_names(retrier), ElementsAre("envoy.filters.http.router"));
  const auto& vh = retrier.route_config().virtual_hosts(0);
  EXPECT_EQ(vh.retry_policy().retry_on(), "retriable-4xx");
  EXPECT_EQ(vh.retry_policy().num_retries().value(), 5u);
  EXPECT_FALSE(vh.routes(0).route().has_retry_policy());
}

// A failed listing of the APIs leaves Calling mode out entirely; a failed listing of the
// sessions leaves out the PDS clusters and the routes of "@" targets.
TEST_F(CallingTest, ListingFailures) {
  auto rx = Fixture();
  rx.calling_apis = std::unexpected(platform::Error("database is locked"));
  EXPECT_TRUE(Clusters(platform::Context::Background(), rx).empty());
  EXPECT_TRUE(Listeners(rx).empty());

  rx = Fixture();
  rx.sessions = std::unexpected(platform::Error("database is locked"));
  for (const auto& c : Clusters(platform::Context::Background(), rx)) {
    EXPECT_FALSE(c.name().starts_with("calling:@")) << c.name();
  }
  for (const auto& l : Listeners(rx)) {
    if (l.name() != "calling:pds") continue;
    EXPECT_EQ(Hcm(l).route_config().virtual_hosts(0).routes_size(), 0);
  }
}

// A target "host:port" with a host name gets a DNS cluster (Envoy refuses a static cluster
// at a name); numeric addresses and "localhost" keep their static cluster. Neither has TLS.
TEST_F(CallingTest, TargetHostNamesGetDnsClusters) {
  struct Case {
    std::string target;
    std::optional<std::string> protocol;
    Cluster::DiscoveryType type;
    std::string address;
    bool http2;
  };
  const Case cases[] = {
      {"api.example.com:8443", std::nullopt, Cluster::LOGICAL_DNS, "api.example.com", false},
      {"grpc.example.com:50051", "http2", Cluster::LOGICAL_DNS, "grpc.example.com", true},
      {"10.0.0.5:8080", std::nullopt, Cluster::STATIC, "10.0.0.5", false},
      {"10.0.0.5:50051", "http2", Cluster::STATIC, "10.0.0.5", true},
      {"localhost:8080", std::nullopt, Cluster::STATIC, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FixedReader rx;
    auto api = Api("a", c.target);
    api.Protocol = c.protocol;
    rx.calling_apis = std::vector{api};
    auto clusters = Clusters(platform::Context::Background(), rx);
    ASSERT_EQ(clusters.size(), 2u);
    const Cluster& target = clusters[1];
    EXPECT_EQ(target.type(), c.type);
    if (c.type == Cluster::LOGICAL_DNS) {
      EXPECT_EQ(target.dns_lookup_family(), Cluster::V4_ONLY);
    }
    const auto& addr = target.load_assignment().endpoints(0).lb_endpoints(0).endpoint().address().socket_address();
    EXPECT_EQ(addr.address(), c.address);
    EXPECT_EQ(std::to_string(addr.port_value()), c.target.substr(c.target.find(':') + 1));
    EXPECT_FALSE(target.has_transport_socket());
    EXPECT_EQ(target.typed_extension_protocol_options_size(), c.http2 ? 1 : 0);
  }
}

// With no entities at all there is nothing to build.
TEST_F(CallingTest, NoApis) {
  FixedReader rx;
  EXPECT_TRUE(Clusters(platform::Context::Background(), rx).empty());
  EXPECT_TRUE(Listeners(rx).empty());
}

}  // namespace
}  // namespace qx::envoy::xds::modes::calling
