/*
 * Feeds hand-built values to the access log formatter, the address range matcher and the virtual
 * host chooser, and compares what comes back. Where a parsed result is used later, an ASSERT
 * checks it first, so a refused input ends the test before the dereference. The tests share no
 * state.
 */
#include "tools/envoy-standin/model.h"

#include <gtest/gtest.h>

#include "tools/envoy-standin/proxy.h"

namespace standin {
namespace {

TEST(ParseFormat, RendersTheAccessLogFormat) {
  auto parts = ParseFormat(
      "SERVING [%START_TIME%] %RESPONSE_CODE% %RESPONSE_FLAGS% \"%REQ(:METHOD)% %REQ(X-ENVOY-ORIGINAL-PATH?:PATH)% "
      "%PROTOCOL%\" %BYTES_RECEIVED% %BYTES_SENT% %DURATION% %RESP(X-ENVOY-UPSTREAM-SERVICE-TIME)% "
      "\"%DOWNSTREAM_REMOTE_ADDRESS%\" \"%REQ(USER-AGENT)%\" \"%REQ(:AUTHORITY)%\" \"%UPSTREAM_HOST%\"\n");
  ASSERT_TRUE(parts) << parts.error().message();
  HeaderList req = {{":method", "GET"}, {":path", "/a?b"}, {":authority", "h"}};
  HeaderList resp = {{":status", "200"}, {"x-envoy-upstream-service-time", "3"}};
  LogFacts f;
  f.request = &req;
  f.response = &resp;
  f.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  f.status = 200;
  f.protocol = "HTTP/1.1";
  f.bytes_sent = 5;
  f.duration_ms = 4;
  f.remote = "1.2.3.4:5";
  // The request has no x-envoy-original-path, so the path falls back to :path, "/a?b". Absent text
  // such as the user agent prints "-", while the unset received byte count prints 0.
  EXPECT_EQ(RenderLog(*parts, f),
            "SERVING [2023-11-14T22:13:20.123Z] 200 - \"GET /a?b HTTP/1.1\" 0 5 4 3 \"1.2.3.4:5\" \"-\" \"h\" \"-\"\n");
}

TEST(ParseFormat, RefusesUnknownOperators) {
  for (const char* bad : {"%NO_SUCH%", "%REQ(A%", "%START_TIME"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseFormat(bad));
  }
}

TEST(Cidr, MatchesAddressesInRange) {
  struct Case { const char* range; uint32_t len; const char* ip; bool in; };
  const Case cases[] = {{"10.1.2.3", 0xffffffff, "10.1.2.3", true}, {"10.1.2.3", 0xffffffff, "10.1.2.4", false},
                        {"10.1.2.0", 24, "10.1.2.200", true},     {"10.1.2.0", 24, "10.1.3.1", false},
                        {"::1", 0xffffffff, "::1", true},         {"10.1.2.0", 24, "::1", false},
                        {"0.0.0.0", 0, "8.8.8.8", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.ip);
    auto r = ParseCidr(c.range, c.len);
    ASSERT_TRUE(r);
    EXPECT_EQ(CidrContains(*r, c.ip), c.in);
  }
  EXPECT_FALSE(ParseCidr("10.1.2", 32));
  EXPECT_FALSE(ParseCidr("10.1.2.3", 33));
}

TEST(SelectVirtualHost, PrefersExactThenWildcardThenStar) {
  ListenerSpec l;
  // Listed from least to most specific, so taking the first match would wrongly give "star".
  l.virtual_hosts = {{"star", {"*"}, {}, {}}, {"wild", {"*.example.com"}, {}, {}}, {"exact", {"a.example.com", "a.example.com:443"}, {}, {}}};
  EXPECT_EQ(SelectVirtualHost(l, "a.example.com")->name, "exact");
  // Case is ignored, and the port matches because "exact" lists a.example.com:443 itself.
  EXPECT_EQ(SelectVirtualHost(l, "A.Example.com:443")->name, "exact");
  EXPECT_EQ(SelectVirtualHost(l, "b.example.com")->name, "wild");
  EXPECT_EQ(SelectVirtualHost(l, "other")->name, "star");
}

}  // namespace
}  // namespace standin
