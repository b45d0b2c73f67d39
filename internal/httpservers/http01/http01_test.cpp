/*
 * Drives the challenge server from outside: each exchange opens a unix socket, sends a
 * hand-written HTTP/1.1 request and compares the raw reply. Exchange does the round trip and Body
 * cuts the payload out of it. The server's log lines go through Capture into one global list,
 * which the fixture empties before a test and the tests drain with TakeLog. Present has to come
 * before a request and CleanUp after it, and the tests check what the socket path answers on both
 * sides of that window. The Forwarded parser is tested directly, without a server.
 */
#include "internal/httpservers/http01/http01.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpservers/http01/testing.h"
#include "platform/testsupport/tempdir.h"

namespace qx::httpservers::http01 {
namespace {

using ::testing::HasSubstr;

// Guards log_lines: the server's handler threads append while the test thread drains the list.
std::mutex log_mu;
std::vector<std::string> log_lines;
// The sink is a plain function pointer that cannot carry state, so the captured lines have to live
// at namespace scope.
void Capture(const std::string& line) {
  std::lock_guard l(log_mu);
  log_lines.push_back(line);
}
std::vector<std::string> TakeLog() {
  std::lock_guard l(log_mu);
  // The list is swapped for an empty one under the lock, so a line is handed out once and a later
  // count starts from zero.
  return std::exchange(log_lines, {});
}

// One HTTP/1.1 exchange over the unix socket; the whole response text.
std::string Exchange(const std::string& socket, const std::string& method, const std::string& path,
                     const std::string& headers) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The size limit keeps the copy inside sun_path and terminated; a longer socket path would be
  // cut off and the connect would miss the socket.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // `headers` must end each of its lines with CRLF, since the fixed headers follow it directly.
  // "Connection: close" matters to the read loop below, which ends when the server closes its
  // side; on a connection kept open it would go on waiting.
  std::string req = method + " " + path + " HTTP/1.1\r\n" + headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string Body(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  // The offset 4 skips the blank-line separator itself. A reply without one, such as "connect
  // failed", yields an empty body.
  return p == std::string::npos ? "" : response.substr(p + 4);
}

class Http01Test : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = (dir_ / "acme.sock").string();
    SetLogSinkForTest(Capture);
    // Throws away lines left over from an earlier test, because the list outlives the fixture.
    TakeLog();
  }
  // Null puts the log back on standard error.
  void TearDown() override { SetLogSinkForTest(nullptr); }
  platform::testsupport::TempDir dir_;
  std::string socket_;
};

// The challenge path answers the key authorization only to a GET for the domain; the
// socket exists (with its mode) only between Present and CleanUp.
TEST_F(Http01Test, AnswersTheChallengeOnlyForTheDomain) {
  auto p = NewUnixProviderServer(socket_, 0640);
  EXPECT_EQ(p->GetAddress(), socket_);
  p->CleanUp("example.org", "tok", "tok.thumb");  // nothing presented: returns at once
  ASSERT_TRUE(p->Present("example.org", "tok", "tok.thumb"));
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports for a socket and leaves the permissions to
  // compare with 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  struct Case {
    std::string method, path, host;
    int status;
    std::string body;
  };
  // Two different refusals are told apart: a wrong method or host on the challenge path still gets
  // 200 but with the body "TEST", while another token's path gets 404. The ":80" case shows that a
  // port after the domain does not spoil the match.
  const Case cases[] = {
      {"GET", "/.well-known/acme-challenge/tok", "example.org", 200, "tok.thumb"},
      {"GET", "/.well-known/acme-challenge/tok", "example.org:80", 200, "tok.thumb"},
      {"POST", "/.well-known/acme-challenge/tok", "example.org", 200, "TEST"},
      {"GET", "/.well-known/acme-challenge/tok", "other.org", 200, "TEST"},
      {"GET", "/.well-known/acme-challenge/other", "example.org", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.host);
    auto r = Exchange(socket_, c.method, c.path, "Host: " + c.host + "\r\n");
    // The surrounding spaces pin the match to the status field, as in "HTTP/1.1 200 OK".
    EXPECT_THAT(r, HasSubstr(" " + std::to_string(c.status) + " "));
    EXPECT_EQ(Body(r), c.body);
    if (c.body == "tok.thumb") {
      EXPECT_THAT(r, HasSubstr("Content-Type: text/plain"));
    }
  }
  auto log = TakeLog();
  // Five requests give four lines: two served, then two warnings for the POST and for other.org.
  // The 404 request logs nothing, and so index 2 is the POST.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "[INFO] [example.org] Served key authentication");
  EXPECT_EQ(log[2],
            "[WARN] Received request for domain example.org with method POST but the domain did not "
            "match any challenge. Please ensure you are passing the Host header properly.");
  for (const auto& l : log) EXPECT_THAT(l, ::testing::Not(HasSubstr("tok.thumb")));

  // A second provider cannot take the socket while the first holds it.
  auto second = NewUnixProviderServer(socket_, 0644);
  auto busy = second->Present("example.org", "t2", "t2.x");
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().message(), HasSubstr("could not start HTTP server for challenge: "));
  // The failed Present left nothing serving, so this must neither block nor remove the socket that
  // the first provider still holds.
  second->CleanUp("example.org", "t2", "t2.x");  // returns at once

  p->CleanUp("example.org", "tok", "tok.thumb");
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_EQ(Exchange(socket_, "GET", "/.well-known/acme-challenge/tok", "Host: example.org\r\n"), "connect failed");
  // The socket is free for the next request.
  ASSERT_TRUE(second->Present("example.org", "t2", "t2.x"));
  // The provider whose Present failed earlier is used again here, so a failed attempt must leave
  // it ready for another one.
  EXPECT_EQ(Body(Exchange(socket_, "GET", "/.well-known/acme-challenge/t2", "Host: example.org\r\n")), "t2.x");
}

TEST_F(Http01Test, MatchersReadTheDomainWhereTheyAreTold) {
  struct Case {
    std::string proxy_header, domain, headers;
    bool served;
    std::string name;
  };
  // `name` is the header the warning must mention, so it is empty where the request is served and
  // no warning is read. An IPv6 domain needs its brackets: "[::1]:80" begins with "[::1]", but
  // "::1" does not. The Forwarded cases carry a matching Host header where they must fail, which
  // proves that Host is not used as a fallback.
  const Case cases[] = {
      {"", "::1", "Host: [::1]:80\r\n", true, "Host"},
      {"host", "::1", "Host: ::1\r\n", false, "Host"},
      {"forwarded", "example.org", "Host: x\r\nForwarded: for=\"[2001:db8::1]\";host=example.org, host=a\r\n", true,
       ""},
      {"forwarded", "example.org", "Host: example.org\r\nForwarded: host=other.org\r\n", false, "Forwarded"},
      {"forwarded", "example.org", "Host: example.org\r\nForwarded: for=\"x\r\n", false, "Forwarded"},
      {"x-forwarded-host", "example.org", "Host: x\r\nX-Forwarded-Host: example.org\r\n", true, ""},
      {"x-forwarded-host", "example.org", "Host: example.org\r\n", false, "X-Forwarded-Host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_header + " " + c.headers);
    auto p = NewUnixProviderServer(socket_, 0644);
    p->SetProxyHeader(c.proxy_header);
    ASSERT_TRUE(p->Present(c.domain, "tok", "tok.k"));
    EXPECT_EQ(Body(Exchange(socket_, "GET", "/.well-known/acme-challenge/tok", c.headers)),
              c.served ? "tok.k" : "TEST");
    p->CleanUp(c.domain, "tok", "tok.k");
    auto log = TakeLog();
    // One request per provider gives one line, either served or warned; draining the list in each
    // round keeps the index at 0.
    ASSERT_EQ(log.size(), 1u);
    if (!c.served) {
      EXPECT_THAT(log[0], HasSubstr("passing the " + c.name + " header properly"));
    }
  }
}

TEST(ParseForwardedHeader, ReadsElementsAndReportsBadInput) {
  using Elements = std::vector<std::map<std::string, std::string>>;
  auto ok = ParseForwardedHeader(R"(For="[2001:db8:cafe::17]:4711"; Host=example.com;proto=http, for=192.0.2.43)");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Elements{{{"for", "[2001:db8:cafe::17]:4711"}, {"host", "example.com"}, {"proto", "http"}},
                           {{"for", "192.0.2.43"}}}));
  // A trailing ";" or "," adds neither an empty parameter nor an empty element.
  EXPECT_EQ(*ParseForwardedHeader("host=a;"), (Elements{{{"host", "a"}}}));
  EXPECT_EQ(*ParseForwardedHeader("host=a,"), (Elements{{{"host", "a"}}}));
  EXPECT_EQ(*ParseForwardedHeader(""), Elements{});

  // Positions count bytes from 0. In for="abc the quote is at 4 and the text ends at 8, the place
  // where the closing quote is missed; in for=a@b the "@" is at 5.
  const std::pair<std::string, std::string> bad[] = {
      {R"(for="abc)", "unterminated quoted-string at pos 8"},
      {R"("abc")", "unexpected quoted string as pos 0"},
      {"for=a@b", "invalid token character at pos 5: @"},
  };
  for (const auto& [value, text] : bad) {
    auto r = ParseForwardedHeader(value);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().message(), text);
  }
}

}  // namespace
}  // namespace qx::httpservers::http01
