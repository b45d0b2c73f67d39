/*
 * Checks how listener and cluster settings are turned into the proxy's own model, and what that
 * model answers. The first tests call the helpers directly: log format parsing and rendering,
 * address ranges, virtual host choice. The builder tests start from Envoy protobuf messages and
 * look either at the resulting fields or at the refusal text. For listeners, one accepted message
 * is built afresh per case, changed in one respect, and handed to the builder.
 */
#include "tools/standin/model.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "envoy/config/listener/v3/listener.pb.h"
#include "envoy/config/route/v3/route.pb.h"
#include "envoy/extensions/filters/http/grpc_json_transcoder/v3/transcoder.pb.h"
#include "envoy/extensions/filters/http/router/v3/router.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"

#include "internal/envoy/xds/constructors/cluster.h"
#include "tools/standin/proxy.h"

namespace tools::standin {
namespace {

TEST(ParseFormat, RendersTheAccessLogFormat) {
  // Operator arguments are upper case while the headers below are lower case, so rendering has to
  // match names without regard to case.
  auto parts = ParseFormat(
      "SERVING [%START_TIME%] %RESPONSE_CODE% %RESPONSE_FLAGS% \"%REQ(:METHOD)% %REQ(X-ENVOY-ORIGINAL-PATH?:PATH)% "
      "%PROTOCOL%\" %BYTES_RECEIVED% %BYTES_SENT% %DURATION% %RESP(X-ENVOY-UPSTREAM-SERVICE-TIME)% "
      "\"%DOWNSTREAM_REMOTE_ADDRESS%\" \"%REQ(USER-AGENT)%\" \"%REQ(:AUTHORITY)%\" \"%UPSTREAM_HOST%\"\n");
  ASSERT_TRUE(parts) << parts.error().message();
  HeaderList req = {{":method", "GET"}, {":path", "/a?b"}, {":authority", "h"}};
  HeaderList resp = {{":status", "200"}, {"x-envoy-upstream-service-time", "3"}};
  // Only some facts are set. The bytes received, response flags, user agent and upstream host are
  // left at their defaults, to show what an absent value prints: 0 for the byte count and "-" for
  // the others.
  LogFacts f;
  f.request = &req;
  f.response = &resp;
  // 1700000000123 ms after the epoch is 2023-11-14T22:13:20 UTC plus 123 ms, so the expected text
  // also proves that milliseconds survive.
  f.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  f.status = 200;
  f.protocol = "HTTP/1.1";
  f.bytes_sent = 5;
  f.duration = Millis(4);
  f.remote = "1.2.3.4:5";
  // The request has no x-envoy-original-path, so the part after "?" applies and :path gives /a?b.
  // The "4 3" pair is the duration, then the upstream time copied from the response header.
  EXPECT_EQ(RenderLog(*parts, f),
            "SERVING [2023-11-14T22:13:20.123Z] 200 - \"GET /a?b HTTP/1.1\" 0 5 4 3 \"1.2.3.4:5\" \"-\" \"h\" \"-\"\n");
}

TEST(ParseFormat, RefusesUnknownOperators) {
  // In order: an operator that does not exist, an argument with no closing parenthesis, and an
  // operator with no closing percent sign.
  for (const char* bad : {"%NO_SUCH%", "%REQ(A%", "%START_TIME"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseFormat(bad));
  }
}

TEST(Cidr, MatchesAddressesInRange) {
  struct Case {
    const char* range;
    uint32_t len;
    const char* ip;
    bool in;
  };
  const Case cases[] = {{"10.1.2.3", 0xffffffff, "10.1.2.3", true},
                        {"10.1.2.3", 0xffffffff, "10.1.2.4", false},
                        {"10.1.2.0", 24, "10.1.2.200", true},
                        {"10.1.2.0", 24, "10.1.3.1", false},
                        {"::1", 0xffffffff, "::1", true},
                        {"10.1.2.0", 24, "::1", false},
                        {"0.0.0.0", 0, "8.8.8.8", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.ip);
    auto r = ParseCidr(c.range, c.len);
    ASSERT_TRUE(r);
    EXPECT_EQ(CidrContains(*r, c.ip), c.in);
  }
  // An address needs all four parts, and a length of 33 exceeds the 32 bits of IPv4.
  EXPECT_FALSE(ParseCidr("10.1.2", 32));
  EXPECT_FALSE(ParseCidr("10.1.2.3", 33));
}

TEST(SelectVirtualHost, PrefersExactThenWildcardThenStar) {
  ListenerSpec l;
  // The hosts are listed from least to most specific, so a search that simply took the first match
  // would return "star" and fail.
  l.virtual_hosts = {{"star", {"*"}, {}, {}},
                     {"wild", {"*.example.com"}, {}, {}},
                     {"exact", {"a.example.com", "a.example.com:443"}, {}, {}}};
  EXPECT_EQ(SelectVirtualHost(l, "a.example.com")->name, "exact");
  // Host names compare without regard to case; the form with the port is listed as a domain of its
  // own.
  EXPECT_EQ(SelectVirtualHost(l, "A.Example.com:443")->name, "exact");
  EXPECT_EQ(SelectVirtualHost(l, "b.example.com")->name, "wild");
  EXPECT_EQ(SelectVirtualHost(l, "other")->name, "star");
}

namespace hcm = envoy::extensions::filters::network::http_connection_manager::v3;

// Builds a small listener that BuildListener accepts: one router filter, one catch-all route to a
// cluster, and a numeric address. The refusal cases rely on it being valid, so that their single
// change is the only cause of an error.
envoy::config::listener::v3::Listener Valid() {
  hcm::HttpConnectionManager m;
  auto* f = m.add_http_filters();
  f->set_name("envoy.filters.http.router");
  f->mutable_typed_config()->PackFrom(envoy::extensions::filters::http::router::v3::Router());
  auto* vh = m.mutable_route_config()->add_virtual_hosts();
  vh->set_name("v");
  vh->add_domains("*");
  auto* r = vh->add_routes();
  r->mutable_match()->set_prefix("/");
  r->mutable_route()->set_cluster("c");
  envoy::config::listener::v3::Listener l;
  l.set_name("l");
  l.mutable_address()->mutable_socket_address()->set_address("0.0.0.0");
  l.mutable_address()->mutable_socket_address()->set_port_value(8080);
  l.add_filter_chains()->add_filters()->mutable_typed_config()->PackFrom(m);
  return l;
}

// Returns an unpacked copy of the connection manager. It sits serialized inside an Any, so edits
// to the copy have no effect on the listener until SetManager packs it again. The listener must
// have a filter chain with a filter, as Valid() provides.
hcm::HttpConnectionManager ManagerOf(const envoy::config::listener::v3::Listener& l) {
  hcm::HttpConnectionManager m;
  l.filter_chains(0).filters(0).typed_config().UnpackTo(&m);
  return m;
}

void SetManager(envoy::config::listener::v3::Listener& l, const hcm::HttpConnectionManager& m) {
  l.mutable_filter_chains(0)->mutable_filters(0)->mutable_typed_config()->PackFrom(m);
}

// Each refusal names what could not be applied; the text goes back as error_detail.
// Plain clusters: a DNS cluster resolves its host name; a static one needs an address.
TEST(BuildCluster, DnsClustersTakeHostNamesStaticOnesDoNot) {
  namespace cluster = qx::envoy::xds::constructors::cluster;
  // The host name is kept as given for later resolution, and the HTTP/2 choice reaches the spec
  // without turning TLS on.
  auto dns = BuildCluster(cluster::WithHostOfHttp2Server("calling:a", "api.example.com", 8443));
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_TRUE((*dns)->dns);
  EXPECT_FALSE((*dns)->tls);
  EXPECT_TRUE((*dns)->http2);
  EXPECT_EQ((*dns)->endpoint.host, "api.example.com");
  EXPECT_EQ((*dns)->endpoint.port, 8443);
  // The same host name in a static cluster must be refused, because nothing would resolve it.
  auto named = BuildCluster(cluster::WithAddressOfHttp1Server("calling:a", "api.example.com", 8443));
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error().message(), testing::HasSubstr("is not an IP address"));
}

TEST(BuildListener, RefusesWhatItCannotApply) {
  using L = envoy::config::listener::v3::Listener;
  struct Case {
    const char* name;
    std::function<void(L&)> change;
    const char* detail;
  };
  // An empty detail marks the case that must be accepted; otherwise the detail is text the error
  // has to contain. The unchanged case comes first and shows that the starting listener is good.
  const Case cases[] = {
      {"valid", [](L&) {}, ""},
      {"transcoder",
       [](L& l) {
         auto m = ManagerOf(l);
         auto* f = m.add_http_filters();
         f->set_name("envoy.filters.http.grpc_json_transcoder");
         f->mutable_typed_config()->PackFrom(
             envoy::extensions::filters::http::grpc_json_transcoder::v3::GrpcJsonTranscoder());
         // The new filter was appended after the router. Swapping puts the router last again, so
         // the refusal is about the transcoder and not about filter order.
         m.mutable_http_filters()->SwapElements(0, 1);
         SetManager(l, m);
       },
       "envoy.filters.http.grpc_json_transcoder"},
      {"bad address", [](L& l) { l.mutable_address()->mutable_socket_address()->set_address("localhost"); },
       "localhost"},
      {"no address", [](L& l) { l.clear_address(); }, "address is missing"},
      {"no route action",
       [](L& l) {
         auto m = ManagerOf(l);
         // The route keeps its match but loses its action.
         m.mutable_route_config()->mutable_virtual_hosts(0)->mutable_routes(0)->clear_route();
         SetManager(l, m);
       },
       "no action"},
      {"router not last",
       [](L& l) {
         // Appending a copy of the router leaves the first one with a filter behind it.
         auto m = ManagerOf(l);
         *m.add_http_filters() = m.http_filters(0);
         SetManager(l, m);
       },
       "router"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new listener per case keeps one change from leaking into the next.
    auto l = Valid();
    c.change(l);
    auto built = BuildListener(l);
    if (std::string(c.detail).empty()) {
      EXPECT_TRUE(built) << built.error().message();
    } else {
      // An assertion, since error() may be read only when there is no value; a failure here ends
      // the whole test, not just this case.
      ASSERT_FALSE(built);
      EXPECT_THAT(built.error().message(), testing::HasSubstr(c.detail));
    }
  }
}

}  // namespace
}  // namespace tools::standin
