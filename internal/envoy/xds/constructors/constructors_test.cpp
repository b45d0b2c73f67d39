// Builder outputs against golden files, plus the edge cases of each builder.
// QX_UPDATE_GOLDEN=1 rewrites the golden files from the current outputs.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "envoy/extensions/transport_sockets/tls/v3/tls.pb.h"
#include "envoy/extensions/upstreams/http/v3/http_protocol_options.pb.h"
#include "internal/envoy/xds/constructors/accesslog.h"
#include "internal/envoy/xds/constructors/address.h"
#include "internal/envoy/xds/constructors/applicationlog.h"
#include "internal/envoy/xds/constructors/cluster.h"
#include "internal/envoy/xds/constructors/configsource.h"
#include "internal/envoy/xds/constructors/controlplane.h"
#include "internal/envoy/xds/constructors/ext_proc.h"
#include "internal/envoy/xds/constructors/header.h"
#include "internal/envoy/xds/constructors/names.h"
#include "internal/envoy/xds/constructors/overload.h"
#include "internal/envoy/xds/constructors/testing.h"
#include "internal/envoy/xds/testing/golden.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"

namespace qx::envoy::xds::constructors {
namespace {

using ::envoy::config::cluster::v3::Cluster;
using ::envoy::extensions::transport_sockets::tls::v3::UpstreamTlsContext;
using ::envoy::extensions::upstreams::http::v3::HttpProtocolOptions;
using google::protobuf::Message;

// Each builder output for representative inputs matches its golden file, parses back into
// an equal message, and every Any in it carries the type URL of what it holds.
TEST(Builders, MatchGoldenFiles) {
  // Set before any case is built, because the secure HTTPS cases copy this path into their output.
  // The file must exist relative to the working directory: otherwise the builder leaves out the
  // validation context and the output changes.
  cluster::SetCaBundlePathForTest("testdata/ca-bundle.crt");
  // The builder is held as a function, so it runs inside the loop, under the trace that names its
  // golden file.
  struct Case {
    std::string golden;
    std::function<std::unique_ptr<Message>()> build;
  };
  // Moves a concrete message to the heap and returns it as the base type, so that one table can
  // hold builders of different message types.
  auto own = [](auto m) -> std::unique_ptr<Message> { return std::make_unique<decltype(m)>(std::move(m)); };
  // The HTTPS rows cover different branches: port 0 turns into 443, "http1" with insecure drops
  // both the HTTP/2 options and the validation context, and the IP literal asks for an IP_ADDRESS
  // name where a host name asks for DNS.
  const Case cases[] = {
      {"http1_server", [&] { return own(cluster::WithAddressOfHttp1Server("serving:api", "127.0.0.1", 8080)); }},
      {"http2_server", [&] { return own(cluster::WithAddressOfHttp2Server("serving:grpc", "10.0.0.2", 9000)); }},
      {"https_host", [&] { return own(cluster::WithHttpsHost("calling:api", "api.example.com", 0, false, "")); }},
      {"https_host_http1_insecure",
       [&] { return own(cluster::WithHttpsHost("calling:@pds", "PDS.example.com", 8443, true, "http1")); }},
      {"http1_socket", [&] { return own(cluster::WithHTTP1Socket(".builtin:acme", "/run/qx/run/acme.sock")); }},
      {"http2_socket",
       [&] { return own(cluster::WithHTTP2Socket(".builtin:controller", "/run/qx/run/control.sock")); }},
      {"controller", [&] { return own(cluster::Controller(".builtin:controller", "/run/qx/run/control.sock")); }},
      {"https_ip_literal", [&] { return own(cluster::WithHttpsHost("calling:ip", "192.0.2.7", 0, false, "")); }},
      {"file_access_log",
       [&] { return own(accesslog::FileAccessLog("/home/u/.local/share/qx/access.log", "serving")); }},
      {"ext_proc", [&] { return own(ext_proc::Config(std::string(kControllerCluster))); }},
      {"remove_headers",
       [&] {
         return own(header::RemoveHeaders({"proxy-mode", "proxy-api"}));
       }},
      {"add_headers",
       [&] {
         return own(header::AddHeaders({{"proxy-mode", "calling"}, {"proxy-api", "api"}}));
       }},
      {"pipe", [&] { return own(address::Pipe("@abstract-name")); }},
      {"socket_address", [&] { return own(address::SocketAddress(8080)); }},
      {"configsource", [&] { return own(configsource::WithCluster(std::string(kControllerCluster))); }},
      {"overload", [&] { return own(overload::Manager()); }},
      {"applicationlog", [&] { return own(applicationlog::Config()); }},
      {"controlplane", [&] { return own(controlplane::Default()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto built = c.build();
    xds::testing::ExpectMatchesGolden(*built, "testdata/" + c.golden + ".json");
    xds::testing::ExpectAnyTypeUrls(*built);
  }
  // The path is shared by the whole process, so it goes back to the default for the tests that run
  // after this one.
  cluster::SetCaBundlePathForTest(std::string(cluster::kDefaultCaBundle));
}

// Unpacks the TLS context of a cluster. The checks are non-fatal, since gtest's ASSERT macros need
// a void function; if unpacking fails, the caller goes on with a context that fails its own
// checks.
UpstreamTlsContext TlsOf(const Cluster& c) {
  UpstreamTlsContext ctx;
  EXPECT_EQ(c.transport_socket().name(), "envoy.transport_sockets.tls");
  EXPECT_TRUE(c.transport_socket().typed_config().UnpackTo(&ctx));
  return ctx;
}

// Port 0 becomes 443; HTTP/2 options unless the protocol is exactly "http1".
TEST(WithHttpsHost, PortAndProtocol) {
  struct Case {
    uint32_t port;
    std::string protocol;
    uint32_t want_port;
    bool want_http2;
  };
  // "HTTP1" and "http1 " differ from "http1" by case and by a trailing space, so both still get
  // HTTP/2. Only the third row has no protocol options.
  const Case cases[] = {{0, "", 443, true},
                        {8443, "http2", 8443, true},
                        {443, "http1", 443, false},
                        {0, "HTTP1", 443, true},  // compared case-sensitively
                        {0, "http1 ", 443, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    // With insecure set, this form passes an empty CaBundle and never examines the file, so the
    // test does not depend on the machine's certificates.
    Cluster cl = cluster::WithHttpsHost("n", "h.example", c.port, true, c.protocol);
    EXPECT_EQ(cl.type(), Cluster::LOGICAL_DNS);
    // The HTTPS builder passes 10 minutes, which is 600 s, where the builders without TLS use 60
    // s.
    EXPECT_EQ(cl.connect_timeout().seconds(), 600);
    const auto& ep = cl.load_assignment().endpoints(0).lb_endpoints(0).endpoint().address().socket_address();
    EXPECT_EQ(ep.port_value(), c.want_port);
    // The options map has one entry when HTTP/2 is on and stays empty for "http1", which leaves
    // Envoy on its HTTP/1.1 default.
    EXPECT_EQ(cl.typed_extension_protocol_options().size(), c.want_http2 ? 1u : 0u);
    if (c.want_http2) {
      HttpProtocolOptions o;
      ASSERT_TRUE(cl.typed_extension_protocol_options()
                      .at("envoy.extensions.upstreams.http.v3.HttpProtocolOptions")
                      .UnpackTo(&o));
      EXPECT_TRUE(o.explicit_http_config().has_http2_protocol_options());
    }
  }
}

// Collects error lines for as long as it lives. There is one hook for the process, so captures
// must not overlap: the end of one would remove the hook of the other. The tests keep each in its
// own block.
class LogCapture {
 public:
  LogCapture() {
    // The hook holds a pointer to this object, so the object must stay in place until its
    // destructor clears the hook. Lines below or above error level are dropped.
    platform::log::SetHook([this](platform::log::Level l, std::string_view m) {
      if (l == platform::log::Level::kError) errors.emplace_back(m);
    });
  }
  // The destructor body runs before the members are destroyed, so the hook is gone before the
  // vector it writes to.
  ~LogCapture() { platform::log::SetHook(nullptr); }
  std::vector<std::string> errors;
};

// Without the CA bundle every build logs once at error level and checks no certificate;
// insecure never looks and never logs; with the bundle the context names it and the host
// the certificate must carry.
TEST(WithHttpsHost, CaBundleRule) {
  // Nothing creates this file, so stat fails with ENOENT, the one error that counts as a missing
  // bundle.
  const std::string missing = ::testing::TempDir() + "/no-such-ca-bundle.crt";
  cluster::SetCaBundlePathForTest(missing);
  {
    LogCapture log;
    // Each call without a CaBundle argument examines the file again, so two builds give two lines.
    for (int i = 0; i < 2; ++i) {
      UpstreamTlsContext ctx = TlsOf(cluster::WithHttpsHost("n", "h.example", 0, false, ""));
      EXPECT_EQ(ctx.sni(), "h.example");
      // SNI is set before the early return for a missing bundle, so it survives while the
      // validation context is absent.
      EXPECT_FALSE(ctx.common_tls_context().has_validation_context());
    }
    EXPECT_THAT(log.errors,
                ::testing::ElementsAre(
                    "Unable to find certificates at " + missing + ", upstream TLS credentials will not be checked",
                    "Unable to find certificates at " + missing + ", upstream TLS credentials will not be checked"));
  }
  {
    // Examined once for a whole rebuild: one line however many clusters use it.
    LogCapture log;
    // The one line is logged here. The three builds below reuse the result, whose present flag is
    // false, and log nothing.
    const auto ca = cluster::CheckCaBundle();
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(TlsOf(cluster::WithHttpsHost("n", "h.example", 0, false, "", ca))
                       .common_tls_context()
                       .has_validation_context());
    }
    EXPECT_EQ(log.errors.size(), 1u);
  }
  {
    LogCapture log;
    // The path still names the missing file. The silence shows that insecure skips the
    // examination, and the CaBundle it passes has present set to true, so the flag alone is what
    // drops the validation context.
    UpstreamTlsContext ctx = TlsOf(cluster::WithHttpsHost("n", "h.example", 0, true, ""));
    EXPECT_EQ(ctx.sni(), "h.example");
    EXPECT_FALSE(ctx.common_tls_context().has_validation_context());
    EXPECT_TRUE(log.errors.empty());
  }
  // From here on the bundle exists, so the same call takes the verifying branch.
  cluster::SetCaBundlePathForTest("testdata/ca-bundle.crt");
  UpstreamTlsContext ctx = TlsOf(cluster::WithHttpsHost("n", "h.example", 0, false, ""));
  EXPECT_EQ(ctx.common_tls_context().validation_context().trusted_ca().filename(), "testdata/ca-bundle.crt");
  // The builder sets no ALPN list, even though this cluster speaks HTTP/2.
  EXPECT_EQ(ctx.common_tls_context().alpn_protocols_size(), 0);
  // A trusted chain alone would accept a certificate for any name.
  ASSERT_EQ(ctx.common_tls_context().validation_context().match_typed_subject_alt_names_size(), 1);
  const auto& san = ctx.common_tls_context().validation_context().match_typed_subject_alt_names(0);
  // "h.example" parses as neither an IPv4 nor an IPv6 address, so the name is matched as DNS.
  EXPECT_EQ(san.san_type(), ::envoy::extensions::transport_sockets::tls::v3::SubjectAltNameMatcher::DNS);
  EXPECT_EQ(san.matcher().exact(), "h.example");
  cluster::SetCaBundlePathForTest(std::string(cluster::kDefaultCaBundle));
}

// The format begins with the mode word in upper case and ends with the quoted upstream
// host and a newline.
TEST(FileAccessLog, Format) {
  for (std::string mode : {"calling", "retrier", "serving", "ingress"}) {
    std::string f = accesslog::FileAccessLog("/x/access.log", mode).log_format().text_format_source().inline_string();
    std::string upper = mode;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The prefix pins the order of the first three fields, the single spaces between them and the
    // opening quote of the request field.
    EXPECT_THAT(f, ::testing::StartsWith(upper + " [%START_TIME%] %RESPONSE_CODE% %RESPONSE_FLAGS% \""));
    EXPECT_THAT(f, ::testing::EndsWith(" \"%UPSTREAM_HOST%\"\n"));
  }
  // "é" takes two bytes in UTF-8, so this passes only if whole code points are converted;
  // upper-casing byte by byte would not give "É".
  EXPECT_THAT(accesslog::Format("café"), ::testing::StartsWith("CAFÉ [%START_TIME%]"));
}

// No names gives a header mutation with an empty list; addresses never bind loopback
// unless asked.
TEST(HeaderAndAddress, EdgeCases) {
  auto none = header::RemoveHeaders({});
  // Tells a mutation list that is set but empty from one that was never set; the size alone is 0
  // in both cases.
  EXPECT_TRUE(none.has_mutations());
  EXPECT_EQ(none.mutations().request_mutations_size(), 0);
  EXPECT_EQ(none.mutations().response_mutations_size(), 0);
  EXPECT_EQ(address::SocketAddress(443).socket_address().address(), "0.0.0.0");
  EXPECT_EQ(address::LoopbackSocketAddress(443).socket_address().address(), "127.0.0.1");
  // Zero is the proto3 default, so it shows that the builder left the mode alone.
  EXPECT_EQ(address::Pipe("/p").pipe().mode(), 0u);
}

}  // namespace
}  // namespace qx::envoy::xds::constructors
