/*
 * Checks gRPC framing, status handling, client setup and served calls, from in-memory bytes up to
 * live sockets. The framing tests feed hand-built frames through a fake reader, while the
 * PendrelServer tests start a server with sample handlers on a Unix socket in a temporary
 * directory. Python's grpcio, curl, a raw HTTP/2 client and CallUnary then call that server. The
 * GrpcioServer tests turn this round: a Python child serves, and CallUnary reaches it over a Unix
 * socket, TCP or TLS. Live calls go through a fixture's reactor, and child scripts report back by
 * lines on their standard output.
 */
#include "pendrel/pendrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/format.h"
#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/testsupport/tempdir.h"
#include "test.pb.h"

namespace pendrel {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using platform::ErrorKind;
using test::Ping;
using test::Pong;
using testing::HasSubstr;

using platform::testsupport::TempDir;

// A child process whose standard output the test reads line by line; killed at the end.
class Child {
 public:
  // Forks and runs argv with its standard output tied to a pipe that the parent reads through
  // out_. execv does no PATH search, so argv[0] must be the program's path. argv is taken by value
  // because execv wants writable char pointers, and the strings must stay alive until the call.
  explicit Child(std::vector<std::string> argv, const std::string& cwd = "") {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      // _exit, unlike exit, skips the exit handlers and the stdio buffers that the forked copy
      // inherited from the test process. A directory that can't be entered and a program that
      // can't be run both show up as status 127.
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      // Set after the fork, so only the child sees it and the test process keeps its own
      // environment.
      setenv("PYTHONPATH", PENDREL_PY_DIR, 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    // The parent must drop its copy of the write end. While any copy stays open, fgets would wait
    // for more instead of reporting the end once the child is gone.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  // SIGKILL can't be caught, so the waitpid after it is not left hanging on a script that ignores
  // signals. After Wait, or after a failed fork, pid_ is -1 and both calls are skipped; kill with
  // -1 would signal every process this user may signal.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fclose(out_);
  }
  // Returns one line without its newline. An empty string means either the end of the output or a
  // blank line, and callers can't tell which. A line of 65536 bytes or more comes back in pieces
  // over several calls.
  std::string ReadLine() {
    char buf[65536];
    if (!fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Blocks until the child exits by itself, then clears pid_ so the destructor leaves it alone.
  // The result is -1 if a signal ended it. Read long output first: a child stuck on a full pipe
  // never exits.
  int Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;  // -1 once reaped: never signal it then
  FILE* out_;
};

// ---- Errors and status ----

TEST(Codes, Names) {
  EXPECT_EQ(codes::Name(codes::OK), "OK");
  EXPECT_EQ(codes::Name(codes::NotFound), "NotFound");
  EXPECT_EQ(codes::Name(codes::Unauthenticated), "Unauthenticated");
  // The bound itself and a number past it, 99, both fall back to "Unknown" instead of failing.
  EXPECT_EQ(codes::Name(codes::MaxCode), "Unknown");
  EXPECT_EQ(codes::Name(99), "Unknown");
}

// Runs the same headers through both readers of a status. ErrorForTrailer gives an error or
// nothing, and CodeFromResponse gives just a number, so "7" with "no" yields an error with code 7
// and text "no" from the first and a bare 7 from the second.
TEST(Errors, ErrorForTrailerAndCodeFromResponse) {
  struct Case {
    std::string status, message;
    bool err;
    codes::Code code;
    codes::Code from_head;
  };
  const Case cases[] = {
      {"", "", false, 0, 0},   {"0", "", false, 0, 0},
      {"7", "no", true, 7, 7}, {"abc", "x", true, 0, 17},  // not a number: 0 from a trailer, 17 from a head
      {"5", "", true, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HeaderMap h;
    // An empty string in the table leaves the header out altogether, so the first row tests a
    // missing status and not a blank one.
    if (!c.status.empty()) h.Set("grpc-status", c.status);
    if (!c.message.empty()) h.Set("grpc-message", c.message);
    auto e = ErrorForTrailer(h);
    ASSERT_EQ(e.has_value(), c.err);
    if (e) {
      EXPECT_EQ(ErrorCode(*e), c.code);
      EXPECT_EQ(e->message(), c.message);
    }
    EXPECT_EQ(CodeFromResponse(h), c.from_head);
  }
}

// Only an Error itself carries its code; a wrapper counts as a plain error.
TEST(Errors, WrapperOfAnErrorIsPlain) {
  Error inner = NewError(Error("gone"), codes::NotFound);
  EXPECT_TRUE(IsError(inner));
  EXPECT_EQ(ErrorCode(inner), codes::NotFound);
  EXPECT_EQ(inner.message(), "gone");
  Error wrapped = platform::Errorf("lookup: %w", inner);
  EXPECT_FALSE(IsError(wrapped));
  EXPECT_EQ(ErrorCode(wrapped), codes::Internal);
  EXPECT_EQ(ErrorCode(Error("plain")), codes::Internal);
  Error named = ErrorForCode(codes::NotFound);
  EXPECT_EQ(named.message(), "NotFound");
  EXPECT_EQ(ErrorCode(named), codes::NotFound);
}

TEST(NewClient, AddressFormsAndHeaders) {
  struct Case {
    std::string address, host;
  };
  const Case cases[] = {
      {"unix:/run/x.sock", "http://socket"},
      {"collector.example:443", "https://collector.example:443"},
      {"unix:/tmp/odd:443", "https://unix:/tmp/odd:443"},  // the TLS test comes first
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    Client client = NewClient({.Address = c.address});
    EXPECT_EQ(client.Host, c.host) << c.address;
  }
  Client client = NewClient(
      {.Address = "unix:/x", .Headers = {"x-api-key: one", "authorization: Bearer a:b", "nocolon", "X-Api-Key:two "}});
  EXPECT_EQ(client.HttpClient->options().unix_socket, "/x");
  EXPECT_EQ(client.Header.Get("Content-Type"), "application/grpc");
  EXPECT_EQ(client.Header.Get("Te"), "trailers");
  EXPECT_EQ(client.Header.Values("X-Api-Key"), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(client.Header.Has("Authorization"));  // its value holds a colon
}

// ---- Framing ----

// Feeds bytes in chunks of a fixed size, then ends.
struct ChunkReader {
  std::string data;
  size_t chunk;
  size_t pos = 0;
  size_t widest = 0;  // the largest buffer a read was given
  // Gives the smallest of the buffer size, the chunk size and what is left, and reports the end
  // only on a read after the last byte. With chunk 3, a 5-byte buffer gets 3 bytes, and a 2-byte
  // buffer for the rest gets 2. Callers therefore have to loop until their buffer is full.
  Result<size_t> Read(std::span<char> buf) {
    widest = std::max(widest, buf.size());
    if (pos == data.size()) return std::unexpected(EOFError());
    size_t n = std::min({buf.size(), chunk, data.size() - pos});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};

// Builds one gRPC frame: a flag byte, the payload length as four bytes with the highest first,
// then the payload. "hello" becomes 0, 0 0 0 5, hello, ten bytes in all; a payload of 300 bytes
// has the length bytes 0 0 1 44.
std::string FrameOf(const std::string& payload, char flag = 0) {
  std::string f;
  f.push_back(flag);
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xff));
  return f + payload;
}

// Every split of the bytes reads the same frames; edge frames fail as they should.
TEST(Framing, ReadsFramesInEveryChunkSizeAndRejectsBadOnes) {
  Ping a;
  a.set_text("hello");
  a.set_n(7);
  std::string two = FrameOf(a.SerializeAsString()) + FrameOf("");
  // The reader can't take bytes back, so in the wide chunks Receive must not ask for more than the
  // current frame needs, or the start of the second frame would be lost.
  for (size_t chunk = 1; chunk <= two.size(); ++chunk) {
    ChunkReader r{two, chunk};
    Ping got;
    ASSERT_TRUE(Receive(r, &got)) << chunk;
    EXPECT_EQ(got.text(), "hello");
    Ping empty;
    ASSERT_TRUE(Receive(r, &empty)) << chunk;  // zero length: an empty message
    EXPECT_EQ(empty.text(), "");
    auto end = Receive(r, &got);
    ASSERT_FALSE(end);
    EXPECT_TRUE(IsEof(end.error()));
    EXPECT_EQ(end.error().message(), "EOF");
  }
  struct Bad {
    std::string name, bytes;
    codes::Code code;
    std::string text;
    bool eof;
  };
  // Literals with zero bytes need an explicit length, or the string would stop at the first zero.
  // A cut inside the 5-byte prefix counts as the end of the stream, while a cut inside the payload
  // is an error: FrameOf("abcdef") is 11 bytes, and keeping 8 leaves the prefix and 3 of the 6
  // payload bytes. The last row announces 0x7fffffff bytes and is refused for its size.
  const Bad bads[] = {
      {"flag 1", FrameOf("x", 1), codes::InvalidArgument, "unsupported compression byte 1", false},
      {"partial prefix", std::string("\0\0", 2), 0, "EOF", true},
      {"short message", FrameOf("abcdef").substr(0, 8), codes::InvalidArgument, "unexpected EOF", false},
      {"too large", std::string("\0\x7f\xff\xff\xff", 5), codes::ResourceExhausted, "received message larger than max",
       false},
  };
  for (const auto& b : bads) {
    SCOPED_TRACE(b.name);
    ChunkReader r{b.bytes, 3};
    Ping got;
    auto s = Receive(r, &got);
    ASSERT_FALSE(s);
    EXPECT_EQ(IsEof(s.error()), b.eof);
    // The end of the stream is not a coded error, so the 0 in that row is only a filler and is not
    // compared.
    if (!b.eof) {
      EXPECT_EQ(ErrorCode(s.error()), b.code);
    }
    EXPECT_THAT(s.error().message(), HasSubstr(b.text));
  }
  // A length announced but not sent: the reader's room grows with the bytes, not the claim.
  ChunkReader claim{std::string("\0\x03\xc0\0\0", 5) + "abc", 64};  // 60 MiB announced
  // The announced 0x03c00000 bytes pass the size limit, so the failure comes from the missing
  // data: 3 bytes arrive, then the end. widest shows that no single read was offered more than 64
  // KiB.
  std::string claimed;
  auto short_claim = Receive(claim, &claimed);
  ASSERT_FALSE(short_claim);
  EXPECT_THAT(short_claim.error().message(), HasSubstr("unexpected EOF"));
  EXPECT_LE(claim.widest, size_t{64 * 1024});
  // A message larger than the first room arrives whole.
  std::string big(300 * 1024 + 7, 'x');
  // Puts a letter at every 4096th byte, starting a, o, c, so neighbouring blocks differ and a lost
  // or swapped block breaks the comparison below. The odd 7 bytes in the size keep the end off a
  // block boundary.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  ChunkReader large{FrameOf(big), 10000};
  std::string large_got;
  ASSERT_TRUE(Receive(large, &large_got));
  EXPECT_EQ(large_got, big);
  // The frame itself is sound, but three 0xff bytes begin a protobuf varint that never ends, so it
  // is the parsing that fails.
  ChunkReader junk{FrameOf("\xff\xff\xff"), 64};
  Ping got;
  auto s = Receive(junk, &got);
  ASSERT_FALSE(s);
  EXPECT_FALSE(IsError(s.error()));  // a plain error: status 13 at the handler
  EXPECT_THAT(s.error().message(), HasSubstr("failed to unmarshal *pendrel.test.Ping"));
  // A std::string target takes the payload as it stands, with no protobuf parsing.
  ChunkReader raw{FrameOf("bytes"), 2};
  std::string bytes;
  ASSERT_TRUE(Receive(raw, &bytes));
  EXPECT_EQ(bytes, "bytes");
  // A target that is neither a message nor a string still compiles; it is refused at run time with
  // an error that names its type.
  ChunkReader other{FrameOf("x"), 2};
  int not_a_message = 0;
  auto u = Receive(other, &not_a_message);
  ASSERT_FALSE(u);
  EXPECT_EQ(ErrorCode(u.error()), codes::InvalidArgument);
  EXPECT_THAT(u.error().message(), HasSubstr("unsupported message type: int"));
}

// ---- Server with the test service ----

class PendrelServer : public testing::Test {
 protected:
  // Routes are registered before the server is built on the router, and the socket listens before
  // Start. The socket lies in the test's own temporary directory, so each test has a server to
  // itself.
  void SetUp() override {
    router_.Handle("/pendrel.test.Test/Unary",
                   HandleUnary<Ping, Pong>([](const Context&, const Request<Ping>& req) -> Result<Response<Pong>> {
                     Pong p;
                     p.set_text("pong " + req.Msg.text());
                     p.set_n(req.Msg.n() + 1);
                     return NewResponse(p);
                   }));
    router_.Handle(
        "/pendrel.test.Test/Collect",
        HandleClientStreaming<Ping, Pong>([](const Context&, ClientStream<Ping>& s) -> Result<Response<Pong>> {
          std::string texts;
          // Gathers texts until the client closes its side, which Receive reports as the end of
          // the stream; another error ends the call with that error. "x" and "y" give "collect: x
          // y", and no messages at all give "collect: ".
          for (;;) {
            auto m = s.Receive();
            if (!m) {
              if (IsEof(m.error())) break;
              return std::unexpected(m.error());
            }
            texts += (texts.empty() ? "" : " ") + m->text();
          }
          Pong p;
          p.set_text("collect: " + texts);
          return NewResponse(p);
        }));
    router_.Handle("/pendrel.test.Test/Expand",
                   HandleServerStreaming<Ping, Pong>(
                       [](const Context&, const Request<Ping>& req, ServerStream<Pong>& s) -> Status {
                         // Text "e" with n 3 sends e0, e1 and e2. With n zero or negative nothing
                         // is sent and the call still succeeds. A failed Send stops the loop and
                         // becomes the status.
                         for (int i = 0; i < req.Msg.n(); ++i) {
                           Pong p;
                           p.set_text(req.Msg.text() + std::to_string(i));
                           if (auto r = s.Send(p); !r) return r;
                         }
                         return {};
                       }));
    router_.Handle("/pendrel.test.Test/Update",
                   HandleBidiStreaming<Ping, Pong>([](const Context&, BidiStream<Ping, Pong>& s) -> Status {
                     // Answers each message before reading the next, so a client may send and
                     // receive in turns on one stream. The client closing its side is the normal
                     // way out and gives an OK status.
                     for (;;) {
                       auto m = s.Receive();
                       if (!m) return IsEof(m.error()) ? Status{} : Status(std::unexpected(m.error()));
                       Pong p;
                       p.set_text("update: " + m->text());
                       p.set_n(m->n());
                       if (auto r = s.Send(p); !r) return r;
                     }
                   }));
    router_.Handle("/pendrel.test.Test/Fail",
                   HandleUnary<Ping, Pong>([](const Context&, const Request<Ping>&) -> Result<Response<Pong>> {
                     return std::unexpected(NewError(Error("no such thing"), codes::NotFound));
                   }));
    router_.Handle("/pendrel.test.Test/Wrapped",
                   HandleUnary<Ping, Pong>([](const Context&, const Request<Ping>&) -> Result<Response<Pong>> {
                     return std::unexpected(platform::Errorf("wrapped: %w", NewError(Error("inner"), codes::NotFound)));
                   }));
    // Replies shaped by the request text, for the client's status handling.
    router_.Handle("/raw/status", [](http::Request& req, http::ResponseWriter& w) {
      // The whole query string is the mode: "/raw/status?head-5" gives "head-5". A mode without a
      // branch, such as "trailer-none", falls through to the body and sends no status at all.
      std::string mode = req.raw_query;
      w.Header().Set("Content-Type", "application/grpc");
      if (mode == "head-abc" || mode == "head-5") {
        w.Header().Set("Grpc-Status", mode == "head-abc" ? "abc" : "5");
        w.WriteHeader(200);
        return;
      }
      if (mode == "none") {
        w.WriteHeader(404);
        return;
      }
      Pong p;
      p.set_text("body");
      (void)Send(w, p);
      if (mode == "trailer-7") {
        // Trailers follow the body on the wire, so the client has already been sent a full message
        // when it learns of status 7.
        w.Trailer().Set("Grpc-Status", "7");
        w.Trailer().Set("Grpc-Message", "no");
      } else if (mode == "trailer-0") {
        w.Trailer().Set("Grpc-Status", "0");
      }
    });
    // The factory makes new steps for each stream, so each has its own count of messages, while
    // the fixture pointer lets them share the fields that hold back and release "slow".
    router_.HandleAsync("/pendrel.test.Test/AsyncUpdate",
                        HandleBidiAsync<Ping, Pong>([this](const Context&) -> std::unique_ptr<StreamSteps<Ping, Pong>> {
                          return std::make_unique<SlowSteps>(this);
                        }));
    sock_ = (dir_.path() / "grpc.sock").string();
    // The short idle time-out is what CallsSpacedPastTheIdleTimeout depends on; its sleeps are
    // chosen around 200 ms. async_route lets the server find the routes added with HandleAsync.
    server_ = NewServer(reactor_, router_.AsHandler(),
                        {.idle_timeout = std::chrono::milliseconds(200),
                         .async_route = [this](std::string_view path) { return router_.FindAsync(path); }});
    ASSERT_TRUE(server_->ListenUnix(sock_));
    ASSERT_TRUE(server_->Start());
  }
  // Also runs after a test that has shut the server down itself, so this can be a second Shutdown;
  // its result is dropped.
  void TearDown() override { (void)server_->Shutdown(); }

  // Answers each message at once, except that "slow" waits (on the blocking pool) until
  // released; the end of the stream answers "end <messages seen>".
  struct SlowSteps : StreamSteps<Ping, Pong> {
    explicit SlowSteps(PendrelServer* t) : t(t) {}
    // Must be true for each message whose OnMessage can wait. Only "slow" does, and waiting
    // anywhere but on the blocking pool would hold up other streams.
    bool MayBlock(const Ping& m) override { return m.text() == "slow"; }
    bool EndMayBlock() override { return false; }
    // nullopt keeps the stream open for the next message; a Status ends it, which here happens
    // only when Send fails.
    std::optional<Status> OnMessage(Ping& m, AsyncBidiStream<Pong>& out) override {
      if (m.text() == "slow") {
        std::unique_lock lock(t->slow_mu_);
        // The count is raised under the lock and announced before the wait, so the test can tell
        // that this step is parked. The wait gives the lock up, which lets the test take it to set
        // slow_release_.
        ++t->slow_waiting_;
        t->slow_cv_.notify_all();
        t->slow_cv_.wait(lock, [&] { return t->slow_release_; });
      }
      ++seen;
      Pong p;
      p.set_text("async: " + m.text());
      p.set_n(m.n());
      if (auto r = out.Send(p); !r) return r;
      return std::nullopt;
    }
    // The normal end arrives as an EOF error; another error is passed on unchanged. The count goes
    // out in the text of an Aborted error because the client can read that text from the
    // Grpc-Message trailer.
    Status OnEnd(const Error& err) override {
      if (!IsEof(err)) return std::unexpected(err);
      return std::unexpected(NewError(Error("end " + std::to_string(seen)), codes::Aborted));
    }
    PendrelServer* t;
    // Changed without a lock, which relies on the steps of one stream running one after another.
    int seen = 0;
  };
  // Guards slow_waiting_ and slow_release_, and slow_cv_ signals a change to either. slow_waiting_
  // only grows, and slow_release_ stays true once set.
  std::mutex slow_mu_;
  std::condition_variable slow_cv_;
  int slow_waiting_ = 0;
  bool slow_release_ = false;

  // Members are destroyed in reverse order, so server_ goes before the router and reactor it was
  // built with, and the directory holding the socket goes after all three.
  TempDir dir_;
  std::string sock_;
  http::Reactor reactor_{3};
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// A grpcio client calls the four shapes and sees the messages, grpc-status and
// grpc-message; a wrapped Error goes out as 13 with the wrapper's text.
TEST_F(PendrelServer, GrpcioClientCallsEveryShape) {
  Child py({"/usr/bin/python3", std::string(PENDREL_TESTDATA) + "/grpc_client.py", sock_});
  std::vector<std::string> lines;
  // Stops at the first empty string, which is the end of the script's output. Draining the pipe
  // first also lets the child finish, so the Wait below can return.
  for (std::string l = py.ReadLine(); !l.empty(); l = py.ReadLine()) lines.push_back(l);
  const std::vector<std::string> want = {
      R"({"call": "unary", "replies": ["pong a"], "code": "OK", "details": ""})",
      R"({"call": "collect", "replies": ["collect: x y"], "code": "OK", "details": ""})",
      R"({"call": "collect-empty", "replies": ["collect: "], "code": "OK", "details": ""})",
      R"({"call": "expand", "replies": ["e0", "e1", "e2"], "code": "OK", "details": ""})",
      R"({"call": "update", "replies": ["update: p", "update: q"], "code": "OK", "details": ""})",
      R"({"call": "fail", "replies": [], "code": "NOT_FOUND", "details": "no such thing"})",
      R"({"call": "wrapped", "replies": [], "code": "INTERNAL", "details": "wrapped: inner"})",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(py.Wait(), 0);
}

// curl with HTTP/2 prior knowledge reaches a gRPC handler; an empty unary body is status
// 13 "EOF"; HTTP/1.1 is refused by the HTTP/2-only server.
TEST_F(PendrelServer, CurlReachesHandlerAndEmptyBodyIsEof) {
  // "-D -" prints the header fields to standard output while the body is thrown away, so the
  // checks see only fields. With no body there is not even a prefix to read; Receive reports the
  // end of the stream, and an error without a code goes out as 13.
  std::string cmd = "curl -s -D - -o /dev/null --http2-prior-knowledge --unix-socket " + sock_ +
                    " -X POST -H 'Content-Type: application/grpc' --data-binary '' http://x/pendrel.test.Test/Unary";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(f), 0);
  EXPECT_THAT(out, HasSubstr("HTTP/2 200"));
  EXPECT_THAT(out, HasSubstr("content-type: application/grpc"));
  EXPECT_THAT(out, HasSubstr("grpc-status: 13"));
  EXPECT_THAT(out, HasSubstr("grpc-message: EOF"));
  EXPECT_NE(system(("curl -s -o /dev/null --unix-socket " + sock_ + " http://x/pendrel.test.Test/Unary").c_str()), 0);
}

// Raw frames over the wire: flag 1 is refused with 3, a zero-length message decodes as
// empty, and a prefix split across DATA frames is still one prefix.
TEST_F(PendrelServer, WireFramingEdgeCases) {
  http::Client client(reactor_, {.unix_socket = sock_});
  HeaderMap h;
  h.Set("Content-Type", "application/grpc");
  // Makes one call with each part written separately, then returns the body and the trailers. The
  // trailers are read last because they arrive only after the whole body.
  auto call = [&](const std::vector<std::string>& parts) {
    auto s = client.Open(Context::Background(), "POST", "http://socket/pendrel.test.Test/Unary", h);
    EXPECT_TRUE(s);
    for (const auto& p : parts) {
      EXPECT_TRUE((*s)->Write(p));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate DATA frames
    }
    (*s)->CloseSend();
    EXPECT_TRUE((*s)->WaitHead());
    auto body = (*s)->ReadAll();
    EXPECT_TRUE(body);
    return std::make_pair(*body, (*s)->Trailer());
  };
  auto [b1, t1] = call({FrameOf("x", 1)});
  EXPECT_EQ(t1.Get("Grpc-Status"), "3");
  EXPECT_EQ(t1.Get("Grpc-Message"), "unsupported compression byte 1");
  auto [b2, t2] = call({FrameOf("")});
  EXPECT_EQ(t2.Get("Grpc-Status"), "0");
  EXPECT_FALSE(t2.Has("Grpc-Message"));
  // An empty Ping has text "" and n 0, so the handler answers "pong " and 1.
  Pong want;
  want.set_text("pong ");
  want.set_n(1);
  EXPECT_EQ(b2, FrameOf(want.SerializeAsString()));
  Ping p;
  p.set_text("split");
  std::string frame = FrameOf(p.SerializeAsString());
  // The 5-byte prefix is spread over three writes: two bytes, two bytes, then the last one
  // together with the payload.
  auto [b3, t3] = call({frame.substr(0, 2), frame.substr(2, 2), frame.substr(4)});
  EXPECT_EQ(t3.Get("Grpc-Status"), "0");
  ChunkReader r{b3, 64};
  Pong got;
  ASSERT_TRUE(Receive(r, &got));
  EXPECT_EQ(got.text(), "pong split");
}

// CallUnary against our own server: message and status from head and trailers.
TEST_F(PendrelServer, CallUnaryStatusHandling) {
  Client client = NewClient({.Address = "unix:" + sock_, .reactor = &reactor_});
  Ping p;
  p.set_text("hi");
  auto ok = CallUnary<Pong>(Context::Background(), client, "/pendrel.test.Test/Unary", NewRequest(p));
  ASSERT_FALSE(ok.err) << ok.err->message();
  EXPECT_EQ(ok.response.Msg.text(), "pong hi");
  EXPECT_EQ(ok.response.Trailer.Get("Grpc-Status"), "0");

  auto fail = CallUnary<Pong>(Context::Background(), client, "/pendrel.test.Test/Fail", NewRequest(p));
  ASSERT_TRUE(fail.err);
  EXPECT_EQ(ErrorCode(*fail.err), codes::NotFound);
  EXPECT_EQ(fail.err->message(), "no such thing");

  struct Case {
    std::string mode;
    bool err;
    codes::Code code;
    std::string text, msg;
  };
  // A status in the head gives an error named after its code and no message. No status at all
  // counts as success, even under a 404. 17 is what the unreadable "abc" turns into, and its name
  // is "Unknown".
  const Case cases[] = {
      {"head-abc", true, 17, "Unknown", ""},
      {"head-5", true, 5, "NotFound", ""},
      {"trailer-7", true, 7, "no", "body"},  // message and error together
      {"trailer-0", false, 0, "", "body"},
      {"trailer-none", false, 0, "", "body"},
      {"none", false, 0, "", ""},  // a plain 404 with no body and no status
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = CallUnary<Pong>(Context::Background(), client, "/raw/status?" + c.mode, NewRequest(p));
    ASSERT_EQ(r.err.has_value(), c.err);
    if (c.err) {
      EXPECT_EQ(ErrorCode(*r.err), c.code);
      EXPECT_EQ(r.err->message(), c.text);
    }
    EXPECT_EQ(r.response.Msg.text(), c.msg);
  }
  client.Close();
}

// Messages far larger than the flow-control windows and the write buffer pass both ways
// intact, several times on one stream and through CallUnary.
TEST_F(PendrelServer, LargeMessagesCrossFlowControl) {
  http::Client client(reactor_, {.unix_socket = sock_});
  HeaderMap h;
  h.Set("Content-Type", "application/grpc");
  auto s = client.Open(Context::Background(), "POST", "http://socket/pendrel.test.Test/Update", h);
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) {
    Ping p;
    // 5 MiB in each round, with a new letter each time, so a leftover from the round before can't
    // pass for the answer. The reply is 8 bytes longer because of "update: ".
    p.set_text(std::string(5 << 20, static_cast<char>('a' + i)));
    ASSERT_TRUE(Send(**s, p));
    Pong got;
    ASSERT_TRUE(Receive(**s, &got));
    EXPECT_EQ(got.text().size(), p.text().size() + 8);
    EXPECT_EQ(got.text(), "update: " + p.text());
  }
  (*s)->CloseSend();
  Pong end;
  // Closing the sending side ends the handler's loop with OK. Reading up to the end comes first,
  // since the status is in the trailers.
  EXPECT_TRUE(IsEof(Receive(**s, &end).error()));
  EXPECT_EQ((*s)->Trailer().Get("Grpc-Status"), "0");

  Client unary = NewClient({.Address = "unix:" + sock_, .reactor = &reactor_});
  Ping big;
  big.set_text(std::string(3 << 20, 'z'));
  auto r = CallUnary<Pong>(Context::Background(), unary, "/pendrel.test.Test/Unary", NewRequest(big));
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.response.Msg.text(), "pong " + big.text());
}

// 1,000 bidirectional streams at once on ten connections (a connection takes 100 streams
// on handler threads), then a shutdown with all of them open: every handler ends,
// Shutdown returns, every stream gets its trailers.
TEST_F(PendrelServer, ThousandBidiStreamsThenShutdown) {
  constexpr int kConnections = 10;
  std::vector<std::unique_ptr<http::Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<http::Client>(reactor_, http::ClientOptions{.unix_socket = sock_}));
  }
  HeaderMap h;
  h.Set("Content-Type", "application/grpc");
  constexpr int kStreams = 1000;
  std::vector<std::unique_ptr<http::ClientStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    // Stream i goes to client i % 10, so client 0 carries 0, 10, up to 990: exactly the 100
    // streams a connection takes. More streams or fewer connections would go past that.
    auto s =
        clients[i % kConnections]->Open(Context::Background(), "POST", "http://socket/pendrel.test.Test/Update", h);
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    Ping p;
    p.set_text("s" + std::to_string(i));
    p.set_n(i);
    ASSERT_TRUE(Send(**s, p));
    streams.push_back(std::move(*s));
  }
  // Replies are read only after all the streams are open, and none is closed, so each handler is
  // back in Receive waiting for a second message when Shutdown begins.
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(streams[i]->WaitHead());
    Pong got;
    ASSERT_TRUE(Receive(*streams[i], &got)) << i;
    EXPECT_EQ(got.text(), "update: s" + std::to_string(i));
    EXPECT_EQ(got.n(), i);
  }
  ASSERT_TRUE(server_->Shutdown());
  for (int i = 0; i < kStreams; ++i) {
    Pong got;
    auto end = Receive(*streams[i], &got);
    ASSERT_FALSE(end);
    EXPECT_TRUE(IsEof(end.error())) << end.error().message();
    // Only the presence of a status is checked; which code a stream gets at shutdown is left open.
    EXPECT_TRUE(streams[i]->Trailer().Has("Grpc-Status")) << i;
  }
}

// Streams served without a thread: on one connection, 500 streams get their answers, in
// order, while another stream's step waits on the blocking pool; that stream goes on once
// released, and every stream's end reaches its steps (the status says how many messages
// each saw).
TEST_F(PendrelServer, AsyncStreamsProceedPastABlockedOne) {
  http::Client client(reactor_, {.unix_socket = sock_});
  HeaderMap h;
  h.Set("Content-Type", "application/grpc");
  // Returns null on failure because ASSERT macros work only in functions that return void; each
  // caller asserts on the result instead.
  auto open = [&] {
    auto s = client.Open(Context::Background(), "POST", "http://socket/pendrel.test.Test/AsyncUpdate", h);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  };
  auto slow = open();
  ASSERT_TRUE(slow);
  Ping sp;
  sp.set_text("slow");
  ASSERT_TRUE(Send(*slow, sp));
  {
    // The other streams must not start until the slow step is parked. Otherwise they could finish
    // before it began, and the test would show nothing about getting past a blocked step.
    std::unique_lock lock(slow_mu_);
    ASSERT_TRUE(slow_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return slow_waiting_ == 1; }));
  }
  constexpr int kStreams = 500;
  std::vector<std::unique_ptr<http::ClientStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = open();
    ASSERT_TRUE(s);
    // Three messages go out before a reply is read; k travels in n, so the replies show whether
    // the order was kept.
    for (int k = 0; k < 3; ++k) {
      Ping p;
      p.set_text("s" + std::to_string(i));
      p.set_n(k);
      ASSERT_TRUE(Send(*s, p));
    }
    streams.push_back(std::move(s));
  }
  for (int i = 0; i < kStreams; ++i) {
    for (int k = 0; k < 3; ++k) {
      Pong got;
      ASSERT_TRUE(Receive(*streams[i], &got)) << i;
      EXPECT_EQ(got.text(), "async: s" + std::to_string(i));
      EXPECT_EQ(got.n(), k);
    }
    streams[i]->CloseSend();
    Pong none;
    auto end = Receive(*streams[i], &none);
    ASSERT_FALSE(end);
    EXPECT_TRUE(IsEof(end.error()));
    EXPECT_EQ(streams[i]->Trailer().Get("Grpc-Message"), "end 3");
  }
  {
    // Released only after all 500 streams have finished, which proves that none of them needed the
    // slow step to end.
    std::lock_guard lock(slow_mu_);
    slow_release_ = true;
    slow_cv_.notify_all();
  }
  Pong got;
  ASSERT_TRUE(Receive(*slow, &got));
  EXPECT_EQ(got.text(), "async: slow");
  slow->CloseSend();
  auto end = Receive(*slow, &got);
  ASSERT_FALSE(end);
  EXPECT_EQ(slow->Trailer().Get("Grpc-Message"), "end 1");
}

// Calls spaced past the server's 200 ms idle time-out all succeed: the client never sends
// on a connection that said GOAWAY, and the server waits for it to close its side.
TEST_F(PendrelServer, CallsSpacedPastTheIdleTimeout) {
  Client client = NewClient({.Address = "unix:" + sock_, .reactor = &reactor_});
  for (int i = 0; i < 6; ++i) {
    Ping p;
    p.set_text(std::to_string(i));
    auto r = CallUnary<Pong>(Context::Background(), client, "/pendrel.test.Test/Unary", NewRequest(p));
    ASSERT_FALSE(r.err) << i << ": " << r.err->message();
    EXPECT_EQ(r.response.Msg.text(), "pong " + std::to_string(i));
    // Alternates between 250 ms, when the idle connection has timed out, and 190 ms, when the next
    // call lands just before the time-out and may meet a connection that is about to close.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 == 0 ? 250 : 190));
  }
}

// ---- Client against grpcio servers ----

struct Certs {
  std::string ca, cert, key;
};

Certs MakeCerts(const fs::path& dir) {
  std::string d = dir.string();
  std::string cmd =
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=testca "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost "
      ">/dev/null 2>&1 && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in "
      "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile ext.cnf >/dev/null 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);
  return {d + "/ca.pem", d + "/server.pem", d + "/server.key"};
}

class GrpcioServer : public testing::Test {
 protected:
  Ping Hello() {
    Ping p;
    p.set_text("there");
    p.set_n(41);
    return p;
  }
  // The same two calls serve each transport: one that succeeds, with n going from 41 to 42, and
  // one that fails. A failed ASSERT leaves only this helper, and the calling test goes on.
  void ExpectCalls(const Client& client) {
    auto ok = CallUnary<Pong>(Context::Background(), client, "/pendrel.test.Test/Unary", NewRequest(Hello()));
    ASSERT_FALSE(ok.err) << ok.err->message();
    EXPECT_EQ(ok.response.Msg.text(), "pong there");
    EXPECT_EQ(ok.response.Msg.n(), 42);
    // grpcio answers an error with the status in the head: the code's name is the text.
    auto fail = CallUnary<Pong>(Context::Background(), client, "/pendrel.test.Test/Fail", NewRequest(Hello()));
    ASSERT_TRUE(fail.err);
    EXPECT_EQ(ErrorCode(*fail.err), codes::NotFound);
    EXPECT_EQ(fail.err->message(), "NotFound");
  }
  TempDir dir_;
  http::Reactor reactor_{2};
};

TEST_F(GrpcioServer, CallUnaryOverUnixSocket) {
  std::string sock = (dir_.path() / "py.sock").string();
  Child py({"/usr/bin/python3", std::string(PENDREL_TESTDATA) + "/grpc_server.py", "unix:" + sock});
  // Waiting for this line keeps the first call from going out before the script says it is up.
  ASSERT_THAT(py.ReadLine(), HasSubstr("ready"));
  ExpectCalls(NewClient({.Address = "unix:" + sock, .reactor = &reactor_}));
}

TEST_F(GrpcioServer, CallUnaryOverTcp) {
  Child py({"/usr/bin/python3", std::string(PENDREL_TESTDATA) + "/grpc_server.py", "tcp"});
  std::string line = py.ReadLine();
  ASSERT_THAT(line, HasSubstr("ready"));
  // The line must be "ready ", six characters, followed by the port: "ready 50051" leaves "50051".
  ExpectCalls(NewClient({.Address = "127.0.0.1:" + line.substr(6), .reactor = &reactor_}));
}

// The ":443" form speaks HTTP/2 over TLS. The grpcio server cannot take port 443 here, so
// the client made for "localhost:443" is pointed at the server's port.
TEST_F(GrpcioServer, CallUnaryOverTlsWithTestCa) {
  Certs certs = MakeCerts(dir_.path());
  Child py({"/usr/bin/python3", std::string(PENDREL_TESTDATA) + "/grpc_server.py", "tls", certs.cert, certs.key});
  std::string line = py.ReadLine();
  ASSERT_THAT(line, HasSubstr("ready"));
  std::string port = line.substr(6);

  Client client = NewClient({.Address = "localhost:443", .ca_file = certs.ca, .reactor = &reactor_});
  ASSERT_EQ(client.Host, "https://localhost:443");
  // TLS was already chosen from the address, so changing Host moves only the port. The name stays
  // localhost, which the certificate covers.
  client.Host = "https://localhost:" + port;
  ExpectCalls(client);

  // Without the test CA the certificate check fails; Insecure skips it.
  Client untrusted = NewClient({.Address = "localhost:443", .reactor = &reactor_});
  // Same server and same address as before; only the missing ca_file differs, so the failure must
  // come from the certificate check. It arrives in err, like a failed status.
  untrusted.Host = client.Host;
  auto r = CallUnary<Pong>(Context::Background(), untrusted, "/pendrel.test.Test/Unary", NewRequest(Hello()));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), HasSubstr("tls handshake"));
  Client insecure = NewClient({.Address = "localhost:443", .Insecure = true, .reactor = &reactor_});
  insecure.Host = client.Host;
  ExpectCalls(insecure);
}

}  // namespace
}  // namespace pendrel
