// End-to-end: qx runs the Envoy stand-in (on PATH as "envoy"); curl sends one request to
// a serving API and requests to the ingress listener, which reach QX's serving and
// ingress processors over the external-processing stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/storage/core/core.h"
#include "platform/http/reactor.h"
#include "platform/http/server.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The echo server's JSON with every list on one line and no blank after a key's colon:
// "name":["value"].
std::string Flat(std::string out) {
  out = std::regex_replace(out, std::regex(R"(\[\s+)"), "[");
  out = std::regex_replace(out, std::regex(R"(\s+\])"), "]");
  return std::regex_replace(out, std::regex(R"(": )"), "\":");
}

TEST(Processors, ServingKeyAndIngressBlockThroughTheStandin) {
  TempDir home;
  const int serving_port = FreePort();
  const int http_port = FreePort();
  const auto hcl = home.path() / "processors.hcl";
  // The user list holds alice with the htpasswd SHA hash of the key "k1".
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << http_port << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "serving \"api\" {\n  backend = \"internal:echo\"\n  port    = " << serving_port << "\n"
                     << "  require_apikey {\n    users = \"alice:{SHA}oqsZWcHDv6KVsPyQGZN4Jy23a0U=\"\n  }\n}\n\n"
                     << "ingress \"site.test\" {\n  backend = \"internal:echo\"\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string(), "-l", "debug"});

  // Serving: the key's user reaches the backend in "user-name"; without a key, 401.
  const std::string api = "http://127.0.0.1:" + std::to_string(serving_port);
  const std::string admitted = CurlUntil("-H 'api-key: k1' -H 'user-name: forged' " + api + "/headers", "alice");
  EXPECT_THAT(admitted, HasSubstr("200")) << admitted << qx.Stderr();
  EXPECT_THAT(admitted, HasSubstr("proxy-version"));
  EXPECT_THAT(admitted, testing::Not(HasSubstr("forged")));
  EXPECT_THAT(Curl(api + "/headers"), HasSubstr("401"));

  // Ingress: a served host goes through with proxy-host; an unknown host gets 404 and its
  // caller (127.0.0.1) is blocked, after which the listener denies it.
  const std::string ingress = "http://127.0.0.1:" + std::to_string(http_port);
  const std::string served = CurlUntil("-H 'Host: site.test' " + ingress + "/headers", "proxy-host");
  EXPECT_THAT(served, HasSubstr("proxy-host: site.test")) << served << qx.Stderr();
  // The same host however the request spells it: case, a trailing dot, the port.
  for (const std::string& host : {std::string("Site.Test."), "site.test.:" + std::to_string(http_port)}) {
    const std::string spelt = Curl("-H 'Host: " + host + "' " + ingress + "/headers");
    EXPECT_THAT(spelt, HasSubstr("proxy-host: site.test")) << host << "\n" << spelt;
  }
  const std::string unknown = Curl("-H 'Host: unknown.test' " + ingress + "/x");
  EXPECT_THAT(unknown, HasSubstr("404"));
  EXPECT_THAT(unknown, HasSubstr("not found"));
  EXPECT_TRUE(qx.WaitForOutput("blocking 127.0.0.1 for calling /x from unknown.test")) << qx.Stderr();
  const std::string denied = CurlUntil("-H 'Host: site.test' " + ingress + "/headers", "nope.");
  EXPECT_THAT(denied, HasSubstr("403")) << denied;

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

// Paths reach the processors as the caller spelt them (escapes, doubled slashes and dot
// segments kept, as Envoy passes them without path normalisation), while the echo backend
// decodes them. A serving API's exclusion list spares the key service for its exact path
// only: every other spelling of that path, which the backend would serve the same, still
// goes to the key service (here one that cannot be reached: 401). An ingress host's
// sign-in routes take only paths that begin with their prefix as sent; a path that leaves
// the prefix once decoded and cleaned is redirected, encoded, never served.
TEST(Processors, PathsAreJudgedAsSent) {
  TempDir home;
  const int serving_port = FreePort();
  const int http_port = FreePort();
  const auto hcl = home.path() / "paths.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << http_port << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "serving \"api\" {\n  backend = \"internal:echo\"\n  port    = " << serving_port << "\n"
                     << "  require_apikey {\n    authority {\n      address = \"127.0.0.1:" << FreePort()
                     << "\"\n    }\n    exclude = [\"/headers\"]\n  }\n}\n\n"
                     << "ingress \"site.test\" {\n  backend = \"internal:echo\"\n"
                     << "  oauth_client \"gh\" {\n    client_id        = \"cid\"\n    client_secret    = \"cs\"\n"
                     << "    authorize_url    = \"https://auth.invalid/authorize\"\n"
                     << "    access_token_url = \"https://auth.invalid/token\"\n  }\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string(), "-l", "debug"});

  const std::string api = "http://127.0.0.1:" + std::to_string(serving_port);
  const std::string excluded = CurlUntil(api + "/headers", "proxy-version");
  EXPECT_THAT(excluded, HasSubstr(" 200 ")) << excluded << qx.Stderr();
  for (const std::string path : {"/he%61ders", "/headers?", "/headers?x=1", "//headers", "/./headers", "/x/../headers",
                                 "/x/..%2Fheaders", "/%2Fheaders", "/headers/", "/HEADERS"}) {
    const std::string out = Curl("--path-as-is '" + api + path + "'");
    EXPECT_THAT(out, HasSubstr(" 401 ")) << path << "\n" << out;
    EXPECT_THAT(out, testing::Not(HasSubstr("api-key"))) << path << "\n" << out;
  }

  const std::string site = "http://127.0.0.1:" + std::to_string(http_port);
  const std::string signin = CurlUntil("-H 'Host: site.test' " + site + "/@gh/signin", "auth.invalid");
  EXPECT_THAT(signin, HasSubstr(" 303 ")) << signin << qx.Stderr();
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/%40gh/signin", "proxy-host: site.test"},
      {"/@gh/..%2F%5Cevil.example", "location: /%5cevil.example\r\n"},
      {"/@gh/..%2F%2F%5Cevil.example", "location: /%5cevil.example\r\n"},
      {"/@gh/%2e%2e/@other/signin", "location: /@other/signin\r\n"},
      {"/@gh/..%2F..%2Fheaders", "location: /headers\r\n"},
  };
  for (const auto& c : cases) {
    const std::string out = Curl("--path-as-is -H 'Host: site.test' '" + site + c.path + "'");
    EXPECT_THAT(out, HasSubstr(c.want)) << c.path << "\n" << out;
    EXPECT_THAT(out, testing::Not(HasSubstr("auth.invalid"))) << c.path << "\n" << out;
    EXPECT_THAT(out, testing::Not(HasSubstr("\\evil"))) << c.path << "\n" << out;
  }

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

// The outside address the test runs from, or null when it has none; OutsideAddressMissing
// then says why.
const char* OutsideAddress() {
  const char* outside = std::getenv("QX_E2E_OUTSIDE_ADDRESS");
  return outside && *outside && !std::getenv("QX_E2E_NETNS_REFUSED") ? outside : nullptr;
}

std::string OutsideAddressMissing() {
  if (const char* refused = std::getenv("QX_E2E_NETNS_REFUSED"); refused && *refused) {
    return std::string("the kernel refuses a user and network namespace here (unshare -rn: ") + refused +
           "), so no caller from outside loopback can be made";
  }
  return "needs QX_E2E_OUTSIDE_ADDRESS (ctest runs it in a network namespace)";
}

// Identity headers sent from an address that is neither loopback nor a unix socket never
// reach the application; from loopback (the hop an ingress host takes) they pass. The
// outside address is QX_E2E_OUTSIDE_ADDRESS, a local address that is not loopback: ctest
// runs this test in a network namespace of its own that holds one on "lo", so no traffic
// leaves the namespace.
TEST(Processors, ServingDropsIdentityHeadersFromOutside) {
  const char* outside = OutsideAddress();
  if (!outside) GTEST_SKIP() << OutsideAddressMissing();
  TempDir home;
  const int serving_port = FreePort();
  const auto hcl = home.path() / "identity.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << FreePort() << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "serving \"api\" {\n  backend = \"internal:echo\"\n  port    = " << serving_port << "\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string(), "-l", "debug"});

  const std::string identity = "-H 'user-did: did:plc:forged' -H 'user-handle: forged.test' -H 'user-name: forged' ";
  const std::string port = std::to_string(serving_port);
  const std::string local = Flat(CurlUntil(identity + "http://127.0.0.1:" + port + "/headers", "proxy-version"));
  EXPECT_THAT(local, HasSubstr("\"user-did\":[\"did:plc:forged\"]")) << local << qx.Stderr();
  EXPECT_THAT(local, HasSubstr("\"user-name\":[\"forged\"]"));
  const std::string address = std::string(outside);
  const std::string remote =
      Flat(Curl(identity + "--interface " + address + " http://" + address + ":" + port + "/headers"));
  EXPECT_THAT(remote, HasSubstr("200")) << remote << qx.Stderr();
  EXPECT_THAT(remote, HasSubstr("\"user-agent\":[\"curl/")) << "the echo server shows the request headers";
  EXPECT_THAT(remote, testing::Not(HasSubstr("forged"))) << remote;

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

// A caller from outside that claims, in X-Forwarded-For, to be the local hop is still
// judged by its own address: forged identity headers neither pass an ATProto requirement
// nor reach the application.
TEST(Processors, ServingBelievesNoForwardedForFromOutside) {
  const char* outside = OutsideAddress();
  if (!outside) GTEST_SKIP() << OutsideAddressMissing();
  TempDir home;
  const int gated_port = FreePort();
  const int open_port = FreePort();
  const auto hcl = home.path() / "forwarded.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << FreePort() << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "serving \"gated\" {\n  backend = \"internal:echo\"\n  port    = " << gated_port << "\n"
                     << "  require_atproto {\n    handles = [\"forged.test\"]\n  }\n}\n\n"
                     << "serving \"open\" {\n  backend = \"internal:echo\"\n  port    = " << open_port << "\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string(), "-l", "debug"});

  const std::string address(outside);
  const std::string forged =
      "--interface " + address +
      " -H 'X-Forwarded-For: 127.0.0.1' -H 'user-did: did:plc:forged' -H 'user-handle: forged.test' ";
  struct Case {
    int port;
    std::string want;
  };
  for (const Case& c : {Case{gated_port, "please sign in"}, Case{open_port, "proxy-version"}}) {
    const std::string url = "http://" + address + ":" + std::to_string(c.port) + "/headers";
    const std::string out = Flat(CurlUntil(forged + url, c.want));
    EXPECT_THAT(out, HasSubstr(c.want)) << out << qx.Stderr();
    if (c.port == gated_port) {
      EXPECT_THAT(out, HasSubstr("303")) << out;
    } else {
      EXPECT_THAT(out, HasSubstr("\"user-agent\":[\"curl/")) << "the echo server shows the request headers";
      EXPECT_THAT(out, testing::Not(HasSubstr("forged"))) << out;
    }
  }

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

// Stores a signed-in browser session for the ATProto user alice.test in the instance
// under `home` (imported before, so that its database exists).
void StoreAliceSession(const TempDir& home, const std::string& id) {
  std::string db;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (e.path().filename() == "qx.db") db = e.path().string();
  }
  ASSERT_FALSE(db.empty()) << "no qx.db under " << home.str();
  ASSERT_TRUE(qx::storage::core::SetupFile(db, nullptr).has_value());
  qx::config::OAuthSession session;
  session.Id = id;
  session.ATProtoCredential = qx::config::ATProtoCredential{.Handle = "alice.test", .Did = "did:plc:alice"};
  session.Created = session.Updated = platform::Time::Now();
  session.Expires = platform::Time::Now() + std::chrono::hours(1);
  ASSERT_TRUE(qx::storage::core::WithTx(platform::Context::Background(), "e2e store session", [&](auto& tx) {
                return qx::storage::core::SaveOAuthSession(tx, session);
              }).has_value());
}

// A browser on another machine, signed in at an ingress host whose backend is a serving
// API that requires that user, reaches the application with its identity, whether the
// serving API listens on its socket or on a port; without the session cookie it is sent
// to sign in.
TEST(Processors, IngressSignInReachesServingFromOutside) {
  const char* outside = OutsideAddress();
  if (!outside) GTEST_SKIP() << OutsideAddressMissing();
  TempDir home;
  const int http_port = FreePort();
  const auto hcl = home.path() / "signin.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << http_port << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "serving \"piped\" {\n  backend = \"internal:echo\"\n"
                     << "  require_atproto {\n    handles = [\"alice.test\"]\n  }\n}\n\n"
                     << "serving \"ported\" {\n  backend = \"internal:echo\"\n  port    = " << FreePort() << "\n"
                     << "  require_atproto {\n    handles = [\"alice.test\"]\n  }\n}\n\n"
                     << "ingress \"pipe.test\" {\n  backend = \"serving:piped\"\n}\n\n"
                     << "ingress \"port.test\" {\n  backend = \"serving:ported\"\n}\n";
  const RunResult imported = RunQx({"--home", home.str(), "-c", hcl.string(), "-x"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  StoreAliceSession(home, "browser-session");
  Child qx = StartQxWithStandin(home, {"-l", "debug"});

  const std::string address(outside);
  const std::string ingress = "http://" + address + ":" + std::to_string(http_port) + "/headers";
  for (const std::string host : {"pipe.test", "port.test"}) {
    SCOPED_TRACE(host);
    const std::string browser = "--interface " + address + " -H 'Host: " + host + "' ";
    const std::string out =
        Flat(CurlUntil(browser + "-H 'Cookie: session=browser-session' " + ingress, "proxy-version"));
    EXPECT_THAT(out, HasSubstr("200")) << out << qx.Stderr();
    EXPECT_THAT(out, HasSubstr("\"user-handle\":[\"alice.test\"]")) << out;
    EXPECT_THAT(out, HasSubstr("\"user-did\":[\"did:plc:alice\"]")) << out;
    const std::string anonymous = Curl(browser + ingress);
    EXPECT_THAT(anonymous, HasSubstr("303")) << anonymous;
    EXPECT_THAT(anonymous, HasSubstr("location: /@/signin")) << anonymous;
  }

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

// Header names with "_" never reach a backend through an ingress host or a serving API:
// applications that read headers as CGI variables would take "user_handle" for the
// identity header "user-handle". The request itself is served.
TEST(Processors, HeaderNamesWithUnderscoresNeverReachTheBackend) {
  TempDir home;
  const int serving_port = FreePort();
  const int http_port = FreePort();
  const auto hcl = home.path() / "underscores.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << http_port << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "serving \"api\" {\n  backend = \"internal:echo\"\n  port    = " << serving_port << "\n}\n\n"
                     << "ingress \"site.test\" {\n  backend = \"internal:echo\"\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string(), "-l", "debug"});

  const std::string underscored = "-H 'user_handle: alice.test' -H 'x_trace: 1' -H 'x-kept: yes' ";
  for (const std::string& target : {"-H 'Host: site.test' http://127.0.0.1:" + std::to_string(http_port) + "/headers",
                                    "http://127.0.0.1:" + std::to_string(serving_port) + "/headers"}) {
    SCOPED_TRACE(target);
    const std::string out = Flat(CurlUntil(underscored + target, "\"x-kept\""));
    EXPECT_THAT(out, HasSubstr("200")) << out << qx.Stderr();
    EXPECT_THAT(out, HasSubstr("\"x-kept\":[\"yes\"]")) << out;
    EXPECT_THAT(out, testing::Not(HasSubstr("user_handle"))) << out;
    EXPECT_THAT(out, testing::Not(HasSubstr("x_trace"))) << out;
    EXPECT_THAT(out, testing::Not(HasSubstr("alice.test"))) << out;
  }

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

// Calling mode: a literal value is applied as a header or a query parameter; an entry
// with neither value nor secret leaves the application's own header alone; secrets and
// literals added to the query are percent-encoded, so "&", "#", "%" and blanks add no
// parameter. The upstream is QX's echo server behind a serving API, which shows the path,
// query and headers it received.
TEST(Processors, CallingAppliesLiteralsAndEncodesQueryValues) {
  TempDir home;
  const int serving_port = FreePort();
  const int calling_port = FreePort();
  const auto hcl = home.path() / "calling.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << FreePort() << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "secret \"odd\" {\n  value = \"a&b=c#d %e+f\"\n}\n\n"
                     << "serving \"up\" {\n  backend = \"internal:echo\"\n  port    = " << serving_port << "\n}\n\n"
                     << "calling \"api\" {\n  target = \"127.0.0.1:" << serving_port
                     << "\"\n  port   = " << calling_port << "\n"
                     << "  apply_header \"X-Literal\" {\n    value = \"lit value\"\n  }\n"
                     << "  apply_header \"X-Api-Key\" {\n  }\n"
                     << "  apply_query \"tok en\" {\n    secret = \"odd\"\n  }\n"
                     << "  apply_query \"lit\" {\n    value = \"x&y\"\n  }\n"
                     << "  apply_query \"none\" {\n  }\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string(), "-l", "debug"});

  const std::string out = Flat(CurlUntil(
      "-H 'X-Api-Key: own-key' 'http://127.0.0.1:" + std::to_string(calling_port) + "/echo?q=1'", "\"path\""));
  EXPECT_THAT(out, HasSubstr("\"path\":\"/echo\"")) << out << qx.Stderr();
  EXPECT_THAT(out, HasSubstr("\"query\":\"q=1\\u0026tok%20en=a%26b%3dc%23d%20%25e%2bf\\u0026lit=x%26y\"")) << out;
  EXPECT_THAT(out, HasSubstr("\"x-literal\":[\"lit value\"]")) << out;
  EXPECT_THAT(out, HasSubstr("\"x-api-key\":[\"own-key\"]")) << out;

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}

// The file under `home` named `name`, or "" when there is none.
std::string FindFile(const TempDir& home, const std::string& name) {
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (e.path().filename() == name) return e.path().string();
  }
  return "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Bodies larger than one piece of a streamed body (the stand-in sends pieces of 16 KiB,
// as Envoy passes on HTTP/2 frames) through a calling API, a serving API and an ingress
// host: the backend gets the caller's body and the caller the backend's answer, byte for
// byte, and the traffic record holds both bodies whole while each stays below 131072
// bytes; at 131072 bytes the record keeps no body but still the size of the answer.
TEST(Processors, BodiesInPiecesReachBothEndsAndTheRecord) {
  // The backend keeps each request body by path and answers it reversed.
  std::mutex mu;
  std::map<std::string, std::string> received;
  platform::http::Reactor reactor{1};
  platform::http::Server backend(reactor, [&](platform::http::Request& r, platform::http::ResponseWriter& w) {
    auto body = r.ReadAll();
    if (r.path == "/ready") {
      (void)w.Write("ready-ok");
      return;
    }
    std::string in = body ? *body : "";
    {
      std::lock_guard lock(mu);
      received[r.path] = in;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(std::string(in.rbegin(), in.rend()));
  });
  auto backend_port = backend.ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(backend_port);
  ASSERT_TRUE(backend.Start());

  TempDir home;
  const int serving_port = FreePort(), calling_port = FreePort(), http_port = FreePort();
  const std::string backend_address = "127.0.0.1:" + std::to_string(*backend_port);
  const auto hcl = home.path() / "bodies.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << http_port << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "serving \"api\" {\n  backend = \"" << backend_address << "\"\n  port    = " << serving_port
                     << "\n}\n\n"
                     << "calling \"out\" {\n  target = \"" << backend_address << "\"\n  port   = " << calling_port
                     << "\n}\n\n"
                     << "ingress \"site.test\" {\n  backend = \"" << backend_address << "\"\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string(), "-l", "debug"});

  const std::map<std::string, std::string> targets = {
      {"calling", "http://127.0.0.1:" + std::to_string(calling_port)},
      {"serving", "http://127.0.0.1:" + std::to_string(serving_port)},
      {"ingress", "-H 'Host: site.test' http://127.0.0.1:" + std::to_string(http_port)},
  };
  for (const auto& [mode, target] : targets) {
    ASSERT_THAT(CurlUntil(target + "/ready", "ready-ok"), HasSubstr("ready-ok")) << mode << "\n" << qx.Stderr();
  }

  struct Case {
    std::string mode;
    size_t size;
    bool recorded;  // the record holds both bodies
  };
  const Case cases[] = {
      {"calling", 100000, true}, {"serving", 100000, true},  {"ingress", 100000, true},
      {"serving", 131071, true}, {"serving", 131072, false},
  };
  for (const Case& c : cases) {
    const std::string path = "/up/" + c.mode + "/" + std::to_string(c.size);
    SCOPED_TRACE(path);
    std::string body(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
    const fs::path sent = home.path() / "sent", answer = home.path() / "answer";
    std::ofstream(sent, std::ios::binary) << body;
    const std::string code =
        Capture("curl -s --max-time 20 -o " + answer.string() + " -w '%{http_code}' --data-binary @" + sent.string() +
                " " + targets.at(c.mode) + path);
    EXPECT_EQ(code, "200") << qx.Stderr();
    EXPECT_TRUE(ReadFile(answer) == std::string(body.rbegin(), body.rend())) << "the answer changed on the way";
    std::lock_guard lock(mu);
    EXPECT_TRUE(received[path] == body) << "the request body changed on the way (" << received[path].size()
                                        << " bytes)";
  }

  // Each body went in several messages: 16384 bytes and the rest.
  const std::string log = qx.Stderr();
  for (const std::string mode : {"calling", "serving", "ingress"}) {
    EXPECT_GE(Count(log, "ext_proc " + mode + " request body (16384 bytes)"), 6u) << mode;
    EXPECT_GE(Count(log, "ext_proc " + mode + " response body (16384 bytes)"), 6u) << mode;
  }

  // The records, once the recorder has written them (about once a second).
  const std::string db = FindFile(home, "traffic.db");
  ASSERT_FALSE(db.empty());
  const fs::path out = home.path() / "recorded";
  fs::create_directories(out);
  const std::string query = "sqlite3 -separator ' ' '" + db +
                            "' \"select path, size, ifnull(length(requestBody), 0), ifnull(length(responseBody), 0), "
                            "writefile('" +
                            out.string() +
                            "/' || replace(path, '/', '_') || '.req', requestBody), "
                            "writefile('" +
                            out.string() +
                            "/' || replace(path, '/', '_') || '.resp', responseBody) "
                            "from traffic where path like '/up/%' order by id\" 2>&1";
  std::string rows;
  for (int i = 0; i < 200 && Count(rows, "\n") < std::size(cases); ++i) {
    rows = Capture(query);
    if (Count(rows, "\n") < std::size(cases)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::map<std::string, std::string> by_path;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) by_path[line.substr(0, line.find(' '))] = line;
  for (const Case& c : cases) {
    const std::string path = "/up/" + c.mode + "/" + std::to_string(c.size);
    SCOPED_TRACE(path);
    const std::string n = std::to_string(c.size);
    const std::string kept = c.recorded ? n : "0";
    ASSERT_TRUE(by_path.contains(path)) << rows;
    EXPECT_THAT(by_path[path], testing::StartsWith(path + " " + n + " " + kept + " " + kept + " ")) << rows;
    if (!c.recorded) continue;
    std::string body(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
    std::string file = path;
    std::replace(file.begin(), file.end(), '/', '_');
    EXPECT_TRUE(ReadFile(out / (file + ".req")) == body) << "the recorded request body is not the one sent";
    EXPECT_TRUE(ReadFile(out / (file + ".resp")) == std::string(body.rbegin(), body.rend()))
        << "the recorded response body is not the one answered";
  }

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
  (void)backend.Shutdown();
}

// gRPC messages larger than one piece of a streamed body through a serving API whose
// backend is the echo server: a unary call of 100000 characters and a client stream of
// four messages of 30000, whose frames straddle the pieces. Each reaches the server and
// the caller unchanged, and the traffic record holds the framed bodies whole; the answer's
// trailers follow its pieces.
TEST(Processors, GrpcMessagesInPiecesReachBothEndsAndTheRecord) {
  TempDir home;
  const int port = FreePort();
  const auto hcl = home.path() / "grpc.hcl";
  std::ofstream(hcl) << "ssh_port = " << FreePort() << "\nhttp_port = " << FreePort() << "\nhttps_port = " << FreePort()
                     << "\n\n"
                     << "serving \"echo\" {\n  backend  = \"internal:echo\"\n  protocol = \"http2\"\n  port     = "
                     << port << "\n}\n";
  Child qx = StartQxWithStandin(home, {"-c", hcl.string(), "-l", "debug"});
  ASSERT_THAT(CurlUntil("http://127.0.0.1:" + std::to_string(port) + "/headers", "proxy-version"),
              HasSubstr("proxy-version"))
      << qx.Stderr();

  const fs::path sent = home.path() / "sent";
  fs::create_directories(sent);
  Child client(
      {"/usr/bin/python3", QX_E2E_TESTDATA "/large_grpc_client.py", "127.0.0.1:" + std::to_string(port), sent.string()},
      {{"PYTHONPATH", QX_PEER_PY_DIR}});
  ASSERT_EQ(client.Wait(std::chrono::seconds(60)), 0) << client.Stderr();
  EXPECT_EQ(client.Stdout(), "get ok\ncollect ok\n") << qx.Stderr();

  const std::string log = qx.Stderr();
  EXPECT_GE(Count(log, "ext_proc serving request body (16384 bytes)"), 12u);
  EXPECT_GE(Count(log, "ext_proc serving response body (16384 bytes)"), 12u);
  EXPECT_GE(Count(log, "ext_proc serving response trailers"), 2u);

  const std::string db = FindFile(home, "traffic.db");
  ASSERT_FALSE(db.empty());
  const fs::path out = home.path() / "recorded";
  fs::create_directories(out);
  const std::string query = "sqlite3 '" + db + "' \"select path, writefile('" + out.string() +
                            "/' || substr(path, 15) || '.req', requestBody), writefile('" + out.string() +
                            "/' || substr(path, 15) || '.resp', responseBody) "
                            "from traffic where path like '/echo.v1.Echo/%'\" 2>&1";
  std::string rows;
  for (int i = 0; i < 200 && Count(rows, "\n") < 2; ++i) {
    rows = Capture(query);
    if (Count(rows, "\n") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(Count(rows, "\n"), 2u) << rows;
  for (const std::string call : {"Get", "Collect"}) {
    SCOPED_TRACE(call);
    std::string lower = call;
    lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
    const std::string req = ReadFile(sent / (lower + ".req")), resp = ReadFile(sent / (lower + ".resp"));
    EXPECT_GT(req.size(), 100000u);
    EXPECT_TRUE(ReadFile(out / (call + ".req")) == req) << "the recorded request is not the one sent";
    EXPECT_TRUE(ReadFile(out / (call + ".resp")) == resp) << "the recorded response is not the one answered";
  }

  qx.Signal(SIGINT);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
}
}  // namespace
}  // namespace tests::e2e
