/*
 * Starts the echo worker on a Unix socket in a temporary run directory and checks it from outside,
 * with curl and a Python gRPC client run as child processes. The fixture waits until the socket
 * listens before a test body runs, and its teardown stops the worker and checks how it ended.
 * Capture runs the shell commands, and the tests compare their output as text. One further test
 * leaves the fixture aside and sends the stop right after Run.
 */
#include "internal/httpservers/echo/echo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/base/worker.h"
#include "platform/base/sync.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace qx::httpservers::echo {
namespace {

namespace fs = std::filesystem;

// The exit code and standard output of a shell command. A status of -1 means that popen failed or
// that the command did not exit by itself, for instance because a signal killed it.
struct Output {
  int status;
  std::string out;
};

// Runs the command through the shell and reads to end of file before pclose, so a child with much
// output is never stuck on a full pipe. Standard error is not collected unless the command itself
// redirects it with 2>&1.
Output Capture(const std::string& cmd) {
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

class EchoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()));
    sock_ = base::WebEchoSocketName();
    stop_ = echo::Run(done_, wg_, "echo server");
    ASSERT_TRUE(platform::testsupport::WaitUntilListening(sock_, std::chrono::milliseconds(5000)));
  }
  // The order matters: the stop makes the worker end, Wait returns once it has, and only then are
  // its completion value and the removal of its socket file checked. The global base state is
  // reset last, when no worker uses it any more.
  void TearDown() override {
    stop_->Send(true);
    wg_.Wait();
    auto first = done_.WaitFirst();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->Is(platform::ErrorKind::kServerClosed)) << first->message();
    EXPECT_FALSE(fs::exists(sock_));
    base::ResetForTest();
  }

  // curl over the echo socket: the body, then "|" and the status code.
  std::string Curl(const std::string& proto, const std::string& args) {
    // With --unix-socket curl connects to the socket whatever the URL says, so the host "echo" is
    // never looked up.
    return Capture("curl -s " + proto + " -w '|%{http_code}' --unix-socket " + sock_ + " " + args).out;
  }

  // Members are destroyed in reverse order, so the directory outlives the worker's channels and
  // wait group.
  platform::testsupport::TempDir dir_;
  std::string sock_;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
};

// The plain endpoints answer alike over HTTP/1.1 and HTTP/2 with prior knowledge.
TEST_F(EchoServer, PlainEndpointsOverBothProtocols) {
  // The last four bytes are the status that Curl appends, which is why the size check below
  // subtracts 4.
  const std::string robots = "User-Agent: *\nDisallow: /\n|200";
  const std::string echo_doc = R"({
  "path": "/echo",
  "query": "a=1\u0026b=%3C",
  "method": "GET",
  "header": {
    "X-A": [
      "\u003c1\u003e\u0026",
      "second"
    ],
    "X-B": [
      "2"
    ]
  }
}
|200)";
  const std::string headers_doc = R"({
  "X-A": [
    "\u003c1\u003e\u0026",
    "second"
  ],
  "X-B": [
    "2"
  ]
}
|200)";
  // A header given to curl with no value is left out of the request, so the User-Agent and Accept
  // that curl would add do not reach the expected documents. X-B is sent before X-A, and x-a in
  // lower case, to show that names come out sorted and that both spellings fall under one name,
  // with the values in sending order.
  const std::string bare = "-H 'User-Agent:' -H 'Accept:' -H 'X-B: 2' -H 'X-A: <1>&' -H 'x-a: second' ";
  struct Case {
    std::string args, want;
  };
  // With -I curl sends HEAD and would print the headers, so -o /dev/null leaves only the status.
  // The sleep cases show that a missing, malformed, zero or negative t still answers OK.
  const std::vector<Case> cases = {
      {"http://echo/", "OK\n|200"},
      {"-X POST http://echo/", "Not found\n|404"},
      {"-I -o /dev/null http://echo/", "|404"},
      {"http://echo/nowhere", "Not found\n|404"},
      {"http://echo/robots.txt", robots},
      {"-X DELETE http://echo/robots.txt", robots},
      {bare + "'http://echo/echo?a=1&b=%3C'", echo_doc},
      {bare + "http://echo/headers", headers_doc},
      {"'http://echo/sleep?t=abc'", "OK\n|200"},
      {"'http://echo/sleep?t=0'", "OK\n|200"},
      {"'http://echo/sleep?t=-5'", "OK\n|200"},
      {"http://echo/sleep", "OK\n|200"},
  };
  for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const auto& c : cases) EXPECT_EQ(Curl(proto, c.args), c.want) << proto << " " << c.args;
  }
  // The robots file is exactly 26 bytes.
  EXPECT_EQ(robots.size() - 4, 26u);
}

// A grpcio client calls the four methods of echo.v1.Echo.
TEST_F(EchoServer, GrpcioClientCallsEveryMethod) {
  const std::string py = dir_.str() + "/py";
  fs::create_directories(py);
  // The Python message classes are generated into the temporary directory, and the client gets
  // that directory as its second argument.
  auto protoc = Capture("protoc --python_out=" + py + " -I " + ECHO_PROTO_DIR + " " + ECHO_PROTO_DIR +
                        "/echo/v1/echo.proto 2>&1");
  ASSERT_EQ(protoc.status, 0) << protoc.out;
  auto run = Capture("/usr/bin/python3 " ECHO_TESTDATA "/echo_client.py " + sock_ + " " + py + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  // The whole output is compared, standard error included, so even a stray warning from the client
  // fails the test.
  EXPECT_EQ(run.out,
            R"({"call": "get", "replies": ["echo get: hello <world>"], "code": "OK"}
{"call": "get-empty", "replies": ["echo get: "], "code": "OK"}
{"call": "expand", "replies": ["echo expand: a", "echo expand: b", "echo expand: c"], "code": "OK"}
{"call": "expand-double-blank", "replies": ["echo expand: a", "echo expand: ", "echo expand: b"], "code": "OK"}
{"call": "expand-empty", "replies": ["echo expand: "], "code": "OK"}
{"call": "collect", "replies": ["echo collect: x y z"], "code": "OK"}
{"call": "collect-empty", "replies": ["echo collect: "], "code": "OK"}
{"call": "update", "replies": ["echo update: 1", "echo update: 2", "echo update: 3"], "code": "OK"}
{"call": "collect-too-much", "replies": [], "code": "RESOURCE_EXHAUSTED"}
)");
}

// A request whose frame cannot be decoded ends with a gRPC status in the trailers.
TEST_F(EchoServer, UndecodableMessageIsATrailerStatus) {
  // The body is one gRPC frame: a zero flag byte, the four-byte length 2, then two 0xff bytes,
  // which are no valid protobuf message. Since -D - prints headers and trailers while the body is
  // dropped, the status can be found in the output; 13 is INTERNAL.
  auto out = Capture(
      "printf '\\000\\000\\000\\000\\002\\377\\377' | curl -s -D - -o /dev/null --http2-prior-knowledge "
      "--unix-socket " +
      sock_ +
      " -X POST -H 'Content-Type: application/grpc' -H 'TE: trailers' --data-binary @- "
      "http://echo/echo.v1.Echo/Get");
  EXPECT_NE(out.out.find("content-type: application/grpc"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("grpc-status: 13"), std::string::npos) << out.out;
}

// A stop before the worker serves ends it without serving.
TEST(EchoWorker, StopBeforeServing) {
  platform::testsupport::TempDir dir;
  ASSERT_TRUE(base::Setup(0, dir.str(), dir.str()));
  base::Completion done;
  platform::WaitGroup wg;
  // There is no wait for the socket here, so the stop may arrive before or after the server begins
  // to serve. Both outcomes are accepted, and in both the socket file must be gone.
  auto stop = echo::Run(done, wg, "echo server");
  stop->Send(true);
  wg.Wait();
  // Either it never served (no value) or the stop shut the server down.
  auto first = done.WaitFirst();
  if (first) {
    EXPECT_TRUE(first->Is(platform::ErrorKind::kServerClosed)) << first->message();
  }
  EXPECT_FALSE(fs::exists(base::WebEchoSocketName()));
  base::ResetForTest();
}

}  // namespace
}  // namespace qx::httpservers::echo
