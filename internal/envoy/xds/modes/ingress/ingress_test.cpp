// Ingress-mode resources for a fixture set of hosts against golden files, plus the cases
// the golden files do not show plainly (filter counts, ports, blocks, listing failures).
// QX_UPDATE_GOLDEN=1 rewrites the golden files from the current outputs.
#include "internal/envoy/xds/modes/ingress/ingress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "envoy/config/rbac/v3/rbac.pb.h"
#include "envoy/extensions/filters/http/rbac/v3/rbac.pb.h"
#include "envoy/extensions/filters/network/http_connection_manager/v3/http_connection_manager.pb.h"
#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "envoy/service/discovery/v3/discovery.pb.h"
#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/encoders/any/any.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/testing/collect.h"
#include "internal/envoy/xds/testing/golden.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/testsupport/tempdir.h"

namespace qx::envoy::xds::modes::ingress {
namespace {

namespace fs = std::filesystem;
using ::envoy::config::listener::v3::Listener;
using ::envoy::extensions::filters::network::http_connection_manager::v3::HttpConnectionManager;
using ::testing::ElementsAre;

// The builders' resources as lists.
std::vector<::envoy::config::cluster::v3::Cluster> Clusters(const platform::Context& ctx, Reader& rx) {
  return xds::testing::Collect<::envoy::config::cluster::v3::Cluster>(
      [&](const auto& emit) { ingress::Clusters(ctx, rx, emit); });
}
std::vector<Listener> Listeners(Reader& rx) {
  return xds::testing::Collect<Listener>([&](const auto& emit) { ingress::Listeners(rx, emit); });
}

config::IngressHost Host(std::string id, std::string backend) {
  config::IngressHost h;
  h.Id = std::move(id);
  h.Backend = std::move(backend);
  return h;
}

config::Certificate Cert(std::string id, bool with_key) {
  config::Certificate c;
  c.Id = id;
  c.Contents = "-----BEGIN CERTIFICATE-----\n" + id + "\n-----END CERTIFICATE-----\n";
  if (with_key) c.PrivateKey = "-----BEGIN PRIVATE KEY-----\n" + id + "\n-----END PRIVATE KEY-----\n";
  return c;
}

config::Block Block(std::string id, std::optional<int64_t> len) {
  config::Block b;
  b.Id = std::move(id);
  b.PrefixLen = len;
  return b;
}

// Built-in and resolved backends, an unresolvable one, sign-in clients, certificates with
// and without a key, the reserved id, a name that differs only in case and trailing dot.
FixedReader Fixture() {
  FixedReader r;
  std::vector<config::IngressHost> hosts;
  {
    auto h = Host("app.example.com", "internal:echo");  // two OAuth clients and ATProto
    h.OAuthClients.resize(2);
    h.OAuthClients[0].Id = "github";
    h.OAuthClients[1].Id = "google";
    h.ATProtoClient.emplace();
    hosts.push_back(h);
  }
  hosts.push_back(Host("broken.example.com", "nomad:gone"));  // unresolvable: echo
  {
    auto h = Host("grpc.example.com", "nomad:grpc");  // resolved to an address, HTTP/2
    h.Protocol = "http2";
    hosts.push_back(h);
  }
  hosts.push_back(Host("pipe.example.com", "@qx-pipe"));
  hosts.push_back(Host("pot.example.com", "internal:honeypot"));
  hosts.push_back(Host("qx", "internal:echo"));              // reserved: never an ingress host
  hosts.push_back(Host("sock.example.com", "serving:api"));  // resolved to a socket
  hosts.push_back(Host("trace.example.com", "internal:trace"));
  hosts.push_back(Host("Trace.Example.com.", "internal:httpbin"));  // same name: no second virtual host
  hosts.push_back(Host("web.example.com", "localhost:8080"));       // HTTP/1.1
  r.ingress_hosts = hosts;
  r.certificates = {{"app.example.com", Cert("app.example.com", true)},
                    {"web.example.com", Cert("web.example.com", true)},
                    {"grpc.example.com", Cert("grpc.example.com", false)}};  // no key: skipped
  r.backends = {{"nomad:grpc", {"", "10.0.0.7", 50051}},
                {"serving:api", {"/run/qx/serving-api", "", 0}},
                {"localhost:8080", {"", "127.0.0.1", 8080}}};
  r.blocks = std::vector<config::Block>{Block("203.0.113.9", std::nullopt), Block("198.51.100.0", 24),
                                        Block("2001:db8::1", std::nullopt), Block("not-an-address", 8),
                                        Block("192.0.2.1", 40)};
  return r;
}

class IngressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ResetForTest();
    ASSERT_TRUE(base::Setup(0, root_.str(), root_.str()).has_value());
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

std::vector<std::string> FilterNames(const HttpConnectionManager& h) {
  std::vector<std::string> out;
  for (const auto& f : h.http_filters()) out.push_back(f.name());
  return out;
}

TEST_F(IngressTest, FixtureMatchesGoldenFiles) {
  auto rx = Fixture();
  auto clusters = Clusters(platform::Context::Background(), rx);
  auto listeners = Listeners(rx);
  ExpectGolden(Json(clusters), "testdata/clusters.json");
  ExpectGolden(Json(listeners), "testdata/listeners.json");

  EXPECT_THAT(Names(clusters),
              ElementsAre("ingress:app.example.com", "ingress:broken.example.com", "ingress:grpc.example.com",
                          "ingress:pipe.example.com", "ingress:pot.example.com", "ingress:sock.example.com",
                          "ingress:trace.example.com", "ingress:Trace.Example.com.", "ingress:web.example.com",
                          ".builtin:acme", ".builtin:auth"));
  EXPECT_THAT(Names(listeners), ElementsAre("ingress:https", "ingress:http"));

  // The unresolvable backend is served by the echo socket and its error goes to the UI.
  EXPECT_EQ(clusters[1].load_assignment().endpoints(0).lb_endpoints(0).endpoint().address().pipe().path(),
            base::WebEchoSocketName());
  ASSERT_EQ(rx.sent.size(), 1u);
  EXPECT_TRUE(rx.sent[0].Is(platform::ErrorKind::kResolution));
}

// Default ports 443 and 80 on 0.0.0.0, the port in every host's second domain, the
// catch-all last, five routes for a host with two OAuth clients and ATProto, TLS only on
// the HTTPS listener with one certificate per host that has a key.
TEST_F(IngressTest, ListenersPortsRoutesAndTls) {
  auto rx = Fixture();
  auto listeners = Listeners(rx);
  ASSERT_EQ(listeners.size(), 2u);
  for (auto [index, port] : {std::pair{0, 443u}, std::pair{1, 80u}}) {
    const auto& l = listeners[index];
    SCOPED_TRACE(l.name());
    EXPECT_EQ(l.address().socket_address().address(), "0.0.0.0");
    EXPECT_EQ(l.address().socket_address().port_value(), port);
    auto rc = Hcm(l).route_config();
    EXPECT_EQ(rc.name(), "ingress:route");
    ASSERT_EQ(rc.virtual_hosts_size(), 9);  // eight distinct names and the catch-all
    EXPECT_THAT(rc.virtual_hosts(0).domains(),
                ElementsAre("app.example.com", "app.example.com:" + std::to_string(port), "app.example.com.",
                            "app.example.com.:" + std::to_string(port)));
    std::vector<std::string> prefixes;
    for (const auto& r : rc.virtual_hosts(0).routes()) prefixes.push_back(r.match().prefix());
    EXPECT_THAT(prefixes, ElementsAre("/@github/", "/@google/", "/@/", "/.well-known/acme-challenge/", "/"));
    const auto& last = rc.virtual_hosts(8);
    EXPECT_EQ(last.name(), "ingress: invalid");
    EXPECT_THAT(last.domains(), ElementsAre("*"));
    EXPECT_EQ(last.routes(0).direct_response().status(), 404u);
  }
  EXPECT_FALSE(listeners[1].filter_chains(0).has_transport_socket());
  ::envoy::extensions::transport_sockets::tls::v3::DownstreamTlsContext tls;
  ASSERT_TRUE(listeners[0].filter_chains(0).transport_socket().typed_config().UnpackTo(&tls));
  ASSERT_EQ(tls.common_tls_context().tls_certificates_size(), 2);
  EXPECT_EQ(tls.common_tls_context().tls_certificates(1).certificate_chain().inline_bytes(),
            Cert("web.example.com", true).Contents);
  EXPECT_THAT(tls.common_tls_context().alpn_protocols(), ElementsAre("h2,http/1.1"));

  rx.ports = {{"https-port", 8443}, {"http-port", 8080}};
  listeners = Listeners(rx);
  EXPECT_EQ(listeners[0].address().socket_address().port_value(), 8443u);
  EXPECT_EQ(Hcm(listeners[1]).route_config().virtual_hosts(0).domains(1), "app.example.com:8080");
}

// Five filters with blocks (RBAC first), four without, and four when the blocks cannot be
// listed. Only addresses Envoy parses are denied; no length means that one address.
TEST_F(IngressTest, BlockedAddresses) {
  auto rx = Fixture();
  auto hcm = Hcm(Listeners(rx)[0]);
  EXPECT_THAT(FilterNames(hcm), ElementsAre("extensions.filters.http.rbac", "extensions.filters.http.header_mutation",
                                            "extensions.filters.http.header_mutation", "envoy.filters.http.ext_proc",
                                            "envoy.filters.http.router"));
  ::envoy::extensions::filters::http::rbac::v3::RBAC rbac;
  ASSERT_TRUE(hcm.http_filters(0).typed_config().UnpackTo(&rbac));
  EXPECT_EQ(rbac.rules().action(), ::envoy::config::rbac::v3::RBAC::DENY);
  const auto& policy = rbac.rules().policies().at("my-rules");
  std::vector<std::string> denied;
  for (const auto& p : policy.principals()) {
    denied.push_back(p.remote_ip().address_prefix() + "/" + std::to_string(p.remote_ip().prefix_len().value()));
  }
  EXPECT_THAT(denied, ElementsAre("203.0.113.9/32", "198.51.100.0/24", "2001:db8::1/128"));

  for (auto blocks : {platform::Result<std::vector<config::Block>>(std::vector<config::Block>{}),
                      platform::Result<std::vector<config::Block>>(std::unexpected(platform::Error("locked"))),
                      platform::Result<std::vector<config::Block>>(std::vector{Block("bogus", std::nullopt)})}) {
    rx.blocks = blocks;
    for (const auto& l : Listeners(rx)) {
      EXPECT_THAT(FilterNames(Hcm(l)),
                  ElementsAre("extensions.filters.http.header_mutation", "extensions.filters.http.header_mutation",
                              "envoy.filters.http.ext_proc", "envoy.filters.http.router"));
    }
  }
}

// A host and port whose port Envoy cannot use ("app:http" reads as port 0, or one past
// 65535) would get the whole cluster set rejected: such a host is served by the echo
// server and its resolution error goes to the UI, once per host and rebuild.
TEST_F(IngressTest, BackendPortOutOfRangeIsServedByEcho) {
  FixedReader rx;
  rx.ingress_hosts = std::vector{Host("a.example.com", "app:http"), Host("b.example.com", "app:70000"),
                                 Host("c.example.com", "app:8080")};
  rx.backends = {{"app:http", {"", "app", 0}}, {"app:70000", {"", "app", 70000}}, {"app:8080", {"", "app", 8080}}};
  auto clusters = Clusters(platform::Context::Background(), rx);
  ASSERT_EQ(clusters.size(), 5u);
  auto endpoint = [&](size_t i) {
    const auto& a = clusters[i].load_assignment().endpoints(0).lb_endpoints(0).endpoint().address();
    return a.has_pipe() ? a.pipe().path()
                        : a.socket_address().address() + ":" + std::to_string(a.socket_address().port_value());
  };
  EXPECT_EQ(endpoint(0), base::WebEchoSocketName());
  EXPECT_EQ(endpoint(1), base::WebEchoSocketName());
  EXPECT_EQ(endpoint(2), "app:8080");
  ASSERT_EQ(rx.sent.size(), 2u);
  EXPECT_TRUE(rx.sent[0].Is(platform::ErrorKind::kResolution));
  EXPECT_EQ(rx.sent[0].message(), "failed to resolve name app:http");
  EXPECT_EQ(rx.sent[1].message(), "failed to resolve name app:70000");
}

// A port setting past 65535 leaves that listener out (Envoy would reject the whole
// update); the other listener is still built.
TEST_F(IngressTest, PortSettingOutOfRangeLeavesThatListenerOut) {
  FixedReader rx;
  rx.ingress_hosts = std::vector{Host("a.example.com", "internal:echo")};
  rx.certificates = {{"a.example.com", Cert("a.example.com", true)}};
  rx.ports = {{"https-port", 70000}};
  EXPECT_THAT(Names(Listeners(rx)), ElementsAre("ingress:http"));
  rx.ports = {{"http-port", 65536}};
  EXPECT_THAT(Names(Listeners(rx)), ElementsAre("ingress:https"));
}

// A host without a certificate is left out of the TLS context, named once in the log
// however often the listeners are rebuilt; with no certificate at all there is no HTTPS
// listener (Envoy rejects a TLS context without certificates) and HTTP keeps serving.
TEST_F(IngressTest, HostsWithoutCertificate) {
  std::vector<std::string> warnings;
  platform::log::SetHook([&](platform::log::Level level, std::string_view line) {
    if (level == platform::log::Level::kWarn) warnings.emplace_back(line);
  });
  FixedReader rx;
  rx.ingress_hosts =
      std::vector{Host("certless.example.com", "internal:echo"), Host("ok.example.com", "internal:echo")};
  rx.certificates = {{"ok.example.com", Cert("ok.example.com", true)}};
  for (int rebuild = 0; rebuild < 3; ++rebuild) {
    auto listeners = Listeners(rx);
    ASSERT_THAT(Names(listeners), ElementsAre("ingress:https", "ingress:http"));
    ::envoy::extensions::transport_sockets::tls::v3::DownstreamTlsContext tls;
    ASSERT_TRUE(listeners[0].filter_chains(0).transport_socket().typed_config().UnpackTo(&tls));
    ASSERT_EQ(tls.common_tls_context().tls_certificates_size(), 1);
    EXPECT_EQ(tls.common_tls_context().tls_certificates(0).certificate_chain().inline_bytes(),
              Cert("ok.example.com", true).Contents);
  }
  rx.certificates.clear();
  auto listeners = Listeners(rx);
  EXPECT_THAT(Names(listeners), ElementsAre("ingress:http"));
  EXPECT_EQ(Hcm(listeners[0]).route_config().virtual_hosts_size(), 3);
  platform::log::SetHook(nullptr);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("certless.example.com: no certificate"));
  EXPECT_THAT(warnings[1], ::testing::HasSubstr("ok.example.com: no certificate"));
}

// A host named "*" would take the catch-all's domain, and Envoy rejects a route
// configuration that lists a domain twice: it gets no virtual host of its own.
TEST_F(IngressTest, HostNamedStarLeavesTheCatchAllAlone) {
  FixedReader rx;
  rx.ingress_hosts = std::vector{Host("*", "internal:echo"), Host("a.example.com", "internal:echo")};
  rx.certificates = {{"a.example.com", Cert("a.example.com", true)}};
  auto listeners = Listeners(rx);
  ASSERT_EQ(listeners.size(), 2u);
  std::vector<std::string> names;
  const auto hcm = Hcm(listeners[1]);
  for (const auto& vh : hcm.route_config().virtual_hosts()) names.push_back(vh.name());
  EXPECT_THAT(names, ElementsAre("ingress:a.example.com", "ingress: invalid"));
}

// Without hosts (or when they cannot be listed) nothing listens on the HTTP(S) ports and
// no built-in cluster is added; the reserved id alone counts as no host.
TEST_F(IngressTest, NoHosts) {
  FixedReader rx;
  EXPECT_TRUE(Clusters(platform::Context::Background(), rx).empty());
  EXPECT_TRUE(Listeners(rx).empty());
  rx.ingress_hosts = std::vector{Host("qx", "internal:echo")};
  EXPECT_TRUE(Clusters(platform::Context::Background(), rx).empty());
  EXPECT_TRUE(Listeners(rx).empty());
  rx.ingress_hosts = std::unexpected(platform::Error("locked"));
  EXPECT_TRUE(Clusters(platform::Context::Background(), rx).empty());
  EXPECT_TRUE(Listeners(rx).empty());
}

}  // namespace
}  // namespace qx::envoy::xds::modes::ingress
