/*
 * Drives the client against a python peer on loopback and checks what arrives on both sides: the
 * peer's echo, read as JSON, shows what was sent, and the returned response or error shows what
 * came back. Tests of plain http share a fixture that starts a fresh peer for each test, while the
 * TLS test makes its own certificates and peer. Test overrides belong to the whole process, so
 * they must be dropped before another test runs. The escaping checks need no peer.
 */
#include "platform/curl/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/curl/test_server.h"
#include "platform/curl/testing.h"
#include "platform/testsupport/tempdir.h"

namespace platform::curl {
namespace {

namespace fs = std::filesystem;
using testing::ClosedPort;
using ::testing::HasSubstr;
using testing::PythonServer;

// Tests run in this directory.
const std::string kPeer = "testdata/http_peer.py";

class CurlClientTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ended the test early, so no override reaches the next test.
  void TearDown() override { ResetTestOverrides(); }
  // The script is the only argument here; the TLS test adds a certificate and a key.
  PythonServer peer_{{kPeer}};
};

// A plain GET reads the status, the final headers and the whole body; request headers arrive.
TEST_F(CurlClientTest, GetReadsStatusHeadersAndWholeBody) {
  // Port 0 means the script did not start or print its port. Stopping here gives one clear failure
  // instead of one for each request.
  ASSERT_NE(peer_.port(), 0);
  Client client;
  // The empty value is a case of its own: libcurl takes "X-Empty:" as an order to drop the header
  // and needs another form to send it empty.
  auto r = client.Get(Context::Background(), peer_.url() + "/echo?a=1",
                      {{"Content-Type", "application/json"}, {"X-Empty", ""}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("x-peer"), "yes");
  auto info = nlohmann::json::parse(r->body);
  EXPECT_EQ(info["method"], "GET");
  EXPECT_EQ(info["path"], "/echo?a=1");
  EXPECT_EQ(info["headers"]["content-type"], "application/json");
  EXPECT_EQ(info["headers"]["x-empty"], "");

  auto big = client.Get(Context::Background(), peer_.url() + "/big");
  ASSERT_TRUE(big) << big.error().message();
  // 1048576 bytes do not fit one libcurl write callback, so this also checks that the pieces are
  // joined in full.
  EXPECT_EQ(big->body.size(), size_t{1} << 20);

  auto gz = client.Get(Context::Background(), peer_.url() + "/gzip");
  ASSERT_TRUE(gz) << gz.error().message();
  EXPECT_EQ(gz->body, "hello gzip");  // content encoding undone

  auto notfound = client.Get(Context::Background(), peer_.url() + "/status/404");
  ASSERT_TRUE(notfound) << "an HTTP error status is an answer, not a failure";
  EXPECT_EQ(notfound->status, 404);
  EXPECT_EQ(notfound->body, "status body");
}

// A streamed body arrives in pieces after the head and is not kept; a reader that
// stops ends the transfer with kCancelled.
TEST_F(CurlClientTest, StreamHandsTheBodyToTheReader) {
  ASSERT_NE(peer_.port(), 0);
  // Zero turns off the client's own time limit, the setting meant for streams of unknown length.
  Client client(Options{.timeout = std::chrono::milliseconds(0)});
  int heads = 0;
  std::string body;
  auto r = client.Stream(
      Context::Background(), Request{.url = peer_.url() + "/big"},
      [&](const Response& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        // An empty body at this point proves that the head came before the first piece.
        EXPECT_TRUE(body.empty());
      },
      [&](std::string_view piece) {
        // A piece is only a view, so its bytes are copied before the callback returns.
        body.append(piece);
        return true;
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(body.size(), size_t{1} << 20);
  EXPECT_TRUE(r->body.empty());

  // The empty head callback must be skipped, as calling an empty std::function throws.
  auto stopped = client.Stream(Context::Background(), Request{.url = peer_.url() + "/big"}, {},
                               [](std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrorKind::kCancelled));
  EXPECT_THAT(stopped.error().message(), HasSubstr("stopped by the reader"));
}

// Form posts send sorted, escaped fields; other methods carry their body.
TEST_F(CurlClientTest, PostFormAndCustomMethods) {
  ASSERT_NE(peer_.port(), 0);
  Client client;
  auto r = client.PostForm(Context::Background(), peer_.url() + "/echo", {{"z", "a b&c"}, {"a", "ü=1"}});
  ASSERT_TRUE(r) << r.error().message();
  auto info = nlohmann::json::parse(r->body);
  EXPECT_EQ(info["method"], "POST");
  EXPECT_EQ(info["headers"]["content-type"], "application/x-www-form-urlencoded");
  // The fields were given with "z" first. "ü" is the two bytes C3 BC, "=" becomes %3D, the space
  // "+" and "&" %26, so no value can be read as a separator.
  EXPECT_EQ(info["body"], "a=%C3%BC%3D1&z=a+b%26c");

  auto put =
      client.Do(Context::Background(), {.method = "PUT", .url = peer_.url() + "/echo", .body = std::string(5000, 'p')});
  ASSERT_TRUE(put) << put.error().message();
  info = nlohmann::json::parse(put->body);
  EXPECT_EQ(info["method"], "PUT");
  EXPECT_EQ(info["body"].get<std::string>().size(), 5000u);
  // For larger uploads libcurl may add "Expect: 100-continue" by itself and hold the body back for
  // an interim answer; the 5000 bytes must go out without it.
  EXPECT_FALSE(info["headers"].contains("expect"));
}

// Each way a request can end early yields its own error kind.
TEST_F(CurlClientTest, FailuresCarryTheirKind) {
  ASSERT_NE(peer_.port(), 0);
  // The time limit covers the whole exchange.
  Client quick({.timeout = std::chrono::milliseconds(300)});
  auto slow = quick.Get(Context::Background(), peer_.url() + "/slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), ErrorKind::kDeadline);
  // The text names the method and the quoted URL, so a log line shows which request failed.
  EXPECT_THAT(slow.error().message(), HasSubstr("Get \"" + peer_.url() + "/slow\""));

  // A body past the bound fails the request.
  Client bounded({.max_body_bytes = 1000});
  auto big = bounded.Get(Context::Background(), peer_.url() + "/big");
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), HasSubstr("response body exceeds 1000 bytes"));

  Client client;
  // Nothing listens on this port, so loopback refuses the connection without waiting for the time
  // limit.
  auto refused = client.Get(Context::Background(), "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kNetwork);

  // Sent as it stands, this value would end its line early and put X-Evil on the wire as a second
  // header.
  auto injected =
      client.Get(Context::Background(), peer_.url() + "/echo", {{"Authorization", "Bearer x\r\nX-Evil: 1"}});
  ASSERT_FALSE(injected) << "a header value must not carry a line break";
  EXPECT_EQ(injected.error().kind(), ErrorKind::kInvalidArgument);

  // The scheme is refused as a bad argument, not reported as a failed transfer.
  auto file = client.Get(Context::Background(), "file:///etc/hostname");
  ASSERT_FALSE(file) << "only http and https are spoken";
  EXPECT_EQ(file.error().kind(), ErrorKind::kInvalidArgument);
}

// Cancelling the context ends a request that waits on a silent peer; an ended context
// sends nothing.
TEST_F(CurlClientTest, ContextEndsTheRequest) {
  ASSERT_NE(peer_.port(), 0);
  Client client;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread holds its own copy of the cancel function. The delay gives the request time to
  // reach the peer, so the cancel meets a waiting transfer.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto r = client.Get(ctx, peer_.url() + "/slow");
  // Join before the assertion: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);

  // The context stays cancelled, so the same one serves to check a request that starts too late.
  auto again = client.Get(ctx, peer_.url() + "/echo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kCancelled);

  // The client keeps its default limit of 60 seconds, so the deadline after 200 ms can only come
  // from the context.
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto d = client.Get(dctx, peer_.url() + "/slow");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::kDeadline);
}

// Proxy variables of the environment are ignored: the request goes straight to the peer.
TEST_F(CurlClientTest, IgnoresProxyFromEnvironment) {
  ASSERT_NE(peer_.port(), 0);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // libcurl reads http_proxy in lower case only, while ALL_PROXY is its fallback for every scheme.
  // A request that obeyed either would fail at the dead port.
  setenv("http_proxy", dead.c_str(), 1);
  setenv("HTTPS_PROXY", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  auto r = Client().Get(Context::Background(), peer_.url() + "/echo");
  // The variables go before the assertion, so a failure here does not leave them set for later
  // tests.
  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// TLS peers are checked: a test CA and a name-to-loopback mapping set from code reach a
// peer under its certificate's name; without the CA, or under another name, it fails.
TEST(CurlTlsTest, ChecksPeerAgainstTrustedCaAndName) {
  const testsupport::TempDir dir;
  const std::string d = dir.str();
  // Makes a test CA, then a key and a certificate for peer.test signed by it. The name goes into
  // subjectAltName, where TLS clients look for it. The steps are joined by "&&", so one failure
  // makes the whole script return non-zero.
  const std::string script =
      "cd '" + d +
      "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-subj /CN=qx-test-ca -days 1 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout peer.key -out peer.csr "
      "-subj /CN=peer.test 2>/dev/null && "
      "printf 'subjectAltName=DNS:peer.test\\n' > ext.cnf && "
      "openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out peer.pem -days 1 "
      "-extfile ext.cnf 2>/dev/null";
  ASSERT_EQ(std::system(script.c_str()), 0);
  {
    PythonServer peer({kPeer, d + "/peer.pem", d + "/peer.key"});
    ASSERT_NE(peer.port(), 0);
    const std::string port = std::to_string(peer.port());
    Client client;

    // The URL keeps the name peer.test, which the TLS check uses, while the connection goes to
    // loopback. With no CA file set, the system store decides.
    SetTestOverrides({.resolve = {"peer.test:" + port + ":127.0.0.1"}});
    auto untrusted = client.Get(Context::Background(), "https://peer.test:" + port + "/echo");
    ASSERT_FALSE(untrusted) << "a certificate from an unknown CA is refused";
    EXPECT_EQ(untrusted.error().kind(), ErrorKind::kNetwork);

    // Only the CA file differs from the attempt above, so trust in the CA is what makes this one
    // succeed.
    SetTestOverrides({.ca_file = d + "/ca.pem", .resolve = {"peer.test:" + port + ":127.0.0.1"}});
    auto ok = client.Get(Context::Background(), "https://peer.test:" + port + "/echo");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->status, 200);

    // The CA is trusted and the peer is reached, but its certificate names only peer.test, which
    // leaves the name as the reason to fail.
    SetTestOverrides({.ca_file = d + "/ca.pem", .connect_to = {"other.test:" + port + ":127.0.0.1:" + port}});
    auto wrong_name = client.Get(Context::Background(), "https://other.test:" + port + "/echo");
    ASSERT_FALSE(wrong_name) << "the certificate's name must match the host";
    // This test has no fixture to drop the overrides for it.
    ResetTestOverrides();
  }
}

TEST(CurlEscapeTest, QueryPathAndForm) {
  struct Case {
    std::string in, query, path;
  };
  // The rows show where the two escapers part: a space is "+" in a query but "%20" in a path, and
  // "&", ":" and "@" stay as they are only in a path.
  const Case cases[] = {
      {"abc-_.~09", "abc-_.~09", "abc-_.~09"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"x\"y\" & z:@", "x%22y%22+%26+z%3A%40", "x%22y%22%20&%20z:@"},
      {"..", "..", ".."},
      {"\xc3\xbc%", "%C3%BC%25", "%C3%BC%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
  }
  // Sorting looks at keys alone: "b=2" stays before "b=1" because it was given first. Sorting
  // whole pairs would swap them.
  EXPECT_EQ(FormEncode({{"b", "2"}, {"a", "1"}, {"b", "1"}}), "a=1&b=2&b=1");
  EXPECT_EQ(FormEncode({}), "");
}

}  // namespace
}  // namespace platform::curl
