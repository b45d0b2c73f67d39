// The sign-in server on its unix socket, driven with curl, against a fake OAuth2
// authorization server on loopback (testdata/fake_provider.py).
#include "internal/httpservers/auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/httpservers/auth/oauth2_handlers/oauth2_handlers.h"
#include "internal/httpservers/auth/sessions/web.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/curl/test_server.h"
#include "platform/http/server.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"
#include "platform/time/time.h"

namespace qx::httpservers::auth {
namespace {

namespace fs = std::filesystem;
namespace core = storage::core;
using config::OAuthCredential;
using config::OAuthSession;
using ::testing::HasSubstr;
using ::testing::Not;

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
  // The first Set-Cookie value whose cookie name starts with `name`.
  std::string SetCookie(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == "set-cookie" && v.starts_with(name)) return v;
    }
    return "";
  }
};

// "name=value" of a Set-Cookie value.
std::string CookiePair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }
std::string CookieValue(const std::string& set_cookie) {
  std::string pair = CookiePair(set_cookie);
  return pair.substr(pair.find('=') + 1);
}

std::string QueryValue(const std::string& url, const std::string& name) {
  auto [form, err] = sessions::DecodeForm(url.substr(url.find('?') + 1));
  return sessions::FormValue(form, name);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SigninServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()));
    ASSERT_TRUE(core::Setup(nullptr));
    ASSERT_GT(provider_.port(), 0);
    ASSERT_TRUE(SaveHost());
    platform::log::SetLevel(platform::log::Level::kDebug);
    platform::log::SetHook([this](platform::log::Level, std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += std::string(line) + "\n";
    });
    options_.oauth2.post_error = [this](const platform::Context&, const platform::Error& err) {
      std::lock_guard lock(mu_);
      posted_.push_back(err.message());
    };
    sock_ = base::WebSocketName();
    Start();
  }
  void Start() {
    stop_ = auth::Run(done_, wg_, "auth server", options_);
    ASSERT_TRUE(platform::testsupport::WaitUntilListening(sock_, std::chrono::milliseconds(5000)));
  }
  // Serves with `options_` as changed by the test from here on.
  void Restart() {
    stop_->Send(true);
    wg_.Wait();
    auto first = done_.WaitFirst();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->Is(platform::ErrorKind::kServerClosed)) << first->message();
    Start();
  }
  void TearDown() override {
    stop_->Send(true);
    wg_.Wait();
    auto first = done_.WaitFirst();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->Is(platform::ErrorKind::kServerClosed)) << first->message();
    platform::log::SetHook(nullptr);
    platform::log::SetLevel(platform::log::Level::kInfo);
    core::ResetForTest();
    base::ResetForTest();
  }

  static config::OAuthClient Client(std::string id, std::string token_mode) {
    config::OAuthClient c;
    c.Id = std::move(id);
    c.ClientID = "cid-" + c.Id;
    c.ClientSecret = "s3cret";
    c.AccessTokenURL = "/token/" + token_mode;
    return c;
  }

  platform::Status SaveHost() {
    const std::string p = provider_.url();
    config::IngressHost host;
    host.Id = "shop.test";
    host.Backend = "internal:echo";
    auto corp = Client("corp", "json");
    corp.AuthorizeURL = p + "/authorize?old=1";
    corp.Scopes = std::vector<std::string>{"openid", "email"};
    corp.AuthorizeParameters = {{"prompt", "consent"}};
    corp.AccessTokenParameters = {{"audience", "api"}};
    auto form = Client("form", "form");
    form.AuthorizeURL = p + "/authorize";
    form.AuthorizeParameters = {{"scope", "extra"}};
    host.OAuthClients = {corp,
                         form,
                         Client("bare", "bare"),
                         Client("norotate", "norotate"),
                         Client("bad", "status400"),
                         Client("slow", "slow"),
                         Client("huge", "huge"),
                         Client("broken", "json")};
    for (auto& c : host.OAuthClients) {
      c.AccessTokenURL = p + c.AccessTokenURL;
      if (c.AuthorizeURL.empty()) c.AuthorizeURL = c.Id == "broken" ? "http://[bad/authorize" : p + "/authorize";
    }
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    if (!tx) return std::unexpected(tx.error());
    core::ReadWriteScope commit(*tx);
    return core::SaveIngressHost(*tx, host);
  }

  // One request through curl; `args` adds headers and options.
  Reply Get(const std::string& path, const std::string& args = "", const std::string& host = "shop.test") {
    const fs::path head = dir_.path() / "head.txt";
    const fs::path body = dir_.path() / "body.txt";
    const std::string code = platform::testsupport::Capture(
        "curl -s -D " + head.string() + " -o " + body.string() + " -w '%{http_code}' --unix-socket " + sock_ +
        " -H 'Host: " + host + "' " + args + " 'http://x" + path + "'");
    Reply r;
    r.status = std::atoi(code.c_str());
    r.body = ReadFile(body);
    std::istringstream lines(ReadFile(head));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos || line.starts_with("HTTP/")) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t start = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(name, start == std::string::npos ? "" : line.substr(start));
    }
    return r;
  }

  // Sign-in then callback for `client`; `cookie` is a session cookie pair to present.
  Reply SignIn(const std::string& client, const std::string& cookie = "", const std::string& args = "") {
    Reply start = Get("/@" + client + "/signin", args);
    EXPECT_EQ(start.status, 303);
    const std::string state = QueryValue(start.Header("location"), "state");
    std::string cookies = CookiePair(start.SetCookie("oauth-state-"));
    if (!cookie.empty()) cookies += "; " + cookie;
    return Get("/@" + client + "/callback?code=the-code&state=" + state, args + " -H 'Cookie: " + cookies + "'");
  }

  std::vector<OAuthSession> Sessions() {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    EXPECT_TRUE(rx);
    core::ReadOnlyScope scope(*rx);
    return core::ListOAuthSessions(*rx).value_or(std::vector<OAuthSession>{});
  }
  void StoreSession(const OAuthSession& s) {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx);
    core::ReadWriteScope commit(*tx);
    ASSERT_TRUE(core::SaveOAuthSession(*tx, s));
  }
  void Exec(const std::string& sql) {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx);
    core::ReadWriteScope commit(*tx);
    ASSERT_TRUE(tx->Exec(sql)) << sql;
  }
  // The token requests the provider received, in order.
  std::vector<nlohmann::json> TokenRequests() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(ReadFile(provider_log_));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::string> Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

  platform::testsupport::TempDir dir_;
  fs::path provider_log_ = dir_.path() / "provider.jsonl";
  platform::curl::testing::PythonServer provider_{{AUTH_TESTDATA "/fake_provider.py", provider_log_.string()}};
  std::string sock_;
  Options options_;  // what start-up would hand the server
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
  std::mutex mu_;
  std::string log_;
  std::vector<std::string> posted_;
};

// Paths reach their handler family; everything else is 404, unclean paths 301.
TEST_F(SigninServer, RoutesByPath) {
  struct Case {
    std::string path, host;
    int status;
    std::string location_or_body;
  };
  const Case cases[] = {
      {"/@corp/signin", "shop.test", 303, ""},
      {"/@/signin", "shop.test", 404, "404 page not found\n"},  // no ATProto handlers set
      {"/@a/b/signin", "shop.test", 404, "404 page not found\n"},
      {"/@corp/signin/", "shop.test", 404, "404 page not found\n"},
      {"/@corp/other", "shop.test", 404, "404 page not found\n"},
      {"/", "shop.test", 404, "404 page not found\n"},
      {"/@nobody/signin", "shop.test", 404, "404 page not found\n"},  // no such client
      {"/@corp/signin", "other.test", 404, "404 page not found\n"},   // no such host
      {"/@corp/signin", "shop.test:8443", 303, ""},                   // the host is named without its port,
      {"/@corp/signin", "SHOP.Test.:443", 303, ""},                   // case or trailing dot
      {"/@corp/signin", "shop.test.x:443", 404, "404 page not found\n"},
      {"//@corp/./signin", "shop.test", 301, "/@corp/signin"},
      {"/@corp/x/../token?a=1", "shop.test", 301, "/@corp/token?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.host);
    Reply r = Get(c.path, "--path-as-is", c.host);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r.Header("location"), c.location_or_body);
    } else if (c.status == 404) {
      EXPECT_EQ(r.body, c.location_or_body);
    }
  }
  // The callback address keeps the Host value as the browser sent it.
  EXPECT_THAT(Get("/@corp/signin", "", "shop.test:8443").Header("location"),
              HasSubstr("redirect_uri=https%3A%2F%2Fshop.test%3A8443%2F%40corp%2Fcallback&"));
  // The ATProto family plugs in behind "/@/".
  options_.atproto = {.signin = [](platform::http::Request& r, platform::http::ResponseWriter& w) {
    (void)w.Write("atproto " + r.path);
  }};
  Restart();
  EXPECT_EQ(Get("/@/signin").body, "atproto /@/signin");
  EXPECT_EQ(Get("/@/jwks.json").status, 404);
}

// The sign-in redirect carries the client's fields in sorted order and a fresh state,
// which is kept in an HttpOnly, SameSite=Lax cookie for that client.
TEST_F(SigninServer, SigninRedirectsWithState) {
  Reply r = Get("/@corp/signin");
  ASSERT_EQ(r.status, 303);
  const std::string location = r.Header("location");
  const std::string state = QueryValue(location, "state");
  ASSERT_EQ(state.size(), 36u);
  EXPECT_EQ(location, provider_.url() +
                          "/authorize?client_id=cid-corp&prompt=consent&redirect_uri=https%3A%2F%2Fshop.test%2F%40corp%"
                          "2Fcallback&response_type=code&scope=openid+email&state=" +
                          state);  // the address's own query is dropped
  const std::string cookie = r.SetCookie("oauth-state-636f7270");
  EXPECT_EQ(cookie, "oauth-state-636f7270=" + state + "; Path=/@corp/; Max-Age=900; HttpOnly; SameSite=Lax");

  // A fresh state every time; Secure when the browser came over HTTPS.
  Reply again = Get("/@corp/signin", "-H 'X-Forwarded-Proto: https'");
  EXPECT_NE(QueryValue(again.Header("location"), "state"), state);
  EXPECT_THAT(again.SetCookie("oauth-state-"), HasSubstr("; Secure"));

  // No scopes: an empty "scope"; a parameter named "scope" adds a second value.
  Reply form = Get("/@form/signin");
  EXPECT_THAT(form.Header("location"), HasSubstr("&scope=&scope=extra&state="));

  // An authorization address that does not parse.
  Reply broken = Get("/@broken/signin");
  EXPECT_EQ(broken.status, 500);
  EXPECT_FALSE(broken.body.empty());
  EXPECT_EQ(broken.SetCookie("oauth-state-"), "");
}

// A callback must bring back the state kept for that client; otherwise nothing is asked
// of the provider and nothing is stored.
TEST_F(SigninServer, CallbackChecksState) {
  Reply start = Get("/@corp/signin");
  const std::string state = QueryValue(start.Header("location"), "state");
  const std::string cookie = CookiePair(start.SetCookie("oauth-state-"));
  const std::string other = CookiePair(Get("/@form/signin").SetCookie("oauth-state-"));
  struct Case {
    std::string cookie, query;
  };
  const Case cases[] = {
      {"", "code=c&state=" + state},       // no cookie
      {cookie, "code=c"},                  // no state
      {cookie, "code=c&state=x" + state},  // another state
      {other, "code=c&state=" + state},    // another client's cookie
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie + " " + c.query);
    Reply r = Get("/@corp/callback?" + c.query, c.cookie.empty() ? "" : "-H 'Cookie: " + c.cookie + "'");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "state mismatch\n");
    EXPECT_THAT(r.SetCookie("oauth-state-636f7270"), HasSubstr("Max-Age=0"));  // used up
  }
  EXPECT_EQ(Get("/@corp/callback?code=%zz", "-H 'Cookie: " + cookie + "'").body,
            "bad form: invalid URL escape \"%zz\"\n");
  EXPECT_TRUE(TokenRequests().empty());
  EXPECT_TRUE(Sessions().empty());
}

// The code exchange: the token request's form and headers, the stored credential, the
// session cookie, and a fresh session id at every sign-in. Nothing secret is logged.
TEST_F(SigninServer, CallbackExchangesCodeAndStoresCredential) {
  Reply r = SignIn("corp");
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("location"), "/");
  auto requests = TokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/token/json");
  EXPECT_EQ(requests[0]["body"],
            "audience=api&client_id=cid-corp&client_secret=s3cret&code=the-code&grant_type=authorization_code&"
            "redirect_uri=https%3A%2F%2Fshop.test%2F%40corp%2Fcallback");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Basic Y2lkLWNvcnA6czNjcmV0");  // cid-corp:s3cret
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0]["headers"]["Accept"], "*/*");
  EXPECT_EQ(requests[0]["headers"]["Cache-Control"], "no-cache");

  // The session cookie: host-only, HttpOnly, SameSite=Lax, 7 days.
  const std::string set_cookie = r.SetCookie("session");
  const std::string id = CookieValue(set_cookie);
  ASSERT_EQ(id.size(), 36u);
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const OAuthSession s = sessions[0];  // a copy: `sessions` is read again below
  EXPECT_EQ(s.Id, id);
  EXPECT_EQ(s.Host, "shop.test");
  EXPECT_EQ(s.Expires.Sub(s.Created), std::chrono::hours(24 * 7));
  EXPECT_EQ(set_cookie,
            "session=" + id + "; Path=/; Expires=" + sessions::HttpDate(s.Expires) + "; HttpOnly; SameSite=Lax");
  ASSERT_EQ(s.OAuthCredentials.size(), 1u);
  const OAuthCredential& c = s.OAuthCredentials[0];
  EXPECT_EQ(c.Provider, "corp");
  EXPECT_EQ(c.Client, "corp");
  EXPECT_EQ(c.AccessToken, "at-1");
  EXPECT_EQ(c.TokenType, "bearer");
  EXPECT_EQ(c.IdentityToken, "id-1");
  EXPECT_EQ(c.RefreshToken, "rt-1");
  EXPECT_EQ(c.Scope, "read write");
  EXPECT_EQ(c.ExpiresIn, 3600);
  EXPECT_EQ(c.Redirect, "");
  EXPECT_FALSE(c.Created.IsZero());

  // The token endpoint hands out the stored access token.
  Reply token = Get("/@corp/token", "-H 'Cookie: session=" + id + "'");
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(token.body, "at-1");
  EXPECT_EQ(token.Header("cache-control"), "no-store");

  // Signing in again (over HTTPS): a new session id, the old record gone, one credential
  // for the client holding the new tokens.
  Reply again = SignIn("corp", "session=" + id, "-H 'X-Forwarded-Proto: https'");
  ASSERT_EQ(again.status, 303);
  const std::string id2 = CookieValue(again.SetCookie("session"));
  EXPECT_NE(id2, id);
  EXPECT_THAT(again.SetCookie("session"), HasSubstr("; HttpOnly; Secure; SameSite=Lax"));
  sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Id, id2);
  EXPECT_EQ(sessions[0].Created, s.Created);
  ASSERT_EQ(sessions[0].OAuthCredentials.size(), 1u);
  EXPECT_EQ(sessions[0].OAuthCredentials[0].AccessToken, "at-2");
  EXPECT_EQ(Get("/@corp/token", "-H 'Cookie: session=" + id + "'").status, 404);  // the old id is void

  // Other answer forms: form-encoded with a charset; JSON without a Content-Type, with
  // "expires_in" as a string (stored as 0). Credentials of other clients are appended.
  ASSERT_EQ(SignIn("form", "session=" + id2).status, 303);
  sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const std::string id3 = sessions[0].Id;
  ASSERT_EQ(SignIn("bare", "session=" + id3).status, 303);
  sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].OAuthCredentials.size(), 3u);
  const auto& form = sessions[0].OAuthCredentials[1];
  EXPECT_EQ(form.Client, "form");
  EXPECT_EQ(form.AccessToken, "at-3");
  EXPECT_EQ(form.RefreshToken, "rt-3");
  EXPECT_EQ(form.ExpiresIn, 3600);
  const auto& bare = sessions[0].OAuthCredentials[2];
  EXPECT_EQ(bare.AccessToken, "at-4");
  EXPECT_EQ(bare.ExpiresIn, 0);

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("CONTENT TYPE [application/json]"));
  for (const std::string& secret : {std::string("at-1"), std::string("rt-1"), std::string("s3cret"), id, id2, id3}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

// A token request that fails, or outlasts the time limit, answers 500 and stores nothing;
// a failed status is also posted for the terminal UI.
TEST_F(SigninServer, CallbackTokenRequestFailures) {
  Reply r = SignIn("bad");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "access token request failed with status 400\n");
  EXPECT_EQ(Posted(), std::vector<std::string>{"access token request failed with status 400"});

  // An answer past the bound of a token answer is refused, not held.
  Reply huge = SignIn("huge");
  EXPECT_EQ(huge.status, 500);
  EXPECT_THAT(huge.body, HasSubstr("exceeds 1048576 bytes"));
  EXPECT_EQ(huge.SetCookie("session"), "");

  // The provider never answers in time. While the exchange waits, the database's writer
  // is free for others.
  options_.oauth2.request_timeout = std::chrono::seconds(3);
  Restart();
  Reply slow;
  std::thread browser([&] { slow = SignIn("slow"); });
  for (int i = 0; i < 500 && TokenRequests().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(TokenRequests().size(), 2u);
  {
    auto bounded = platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(2));
    auto tx = core::ReadWriteConnection(bounded.ctx, "test");
    EXPECT_TRUE(tx);
    if (tx) core::CloseReadWrite(*tx);
  }
  browser.join();
  EXPECT_EQ(slow.status, 500);
  EXPECT_FALSE(slow.body.empty());
  EXPECT_TRUE(Sessions().empty());
  EXPECT_EQ(slow.SetCookie("session"), "");
}

// A session that cannot be stored answers 500, never a redirect that claims success.
TEST_F(SigninServer, FailedSessionStoreAnswers500) {
  ASSERT_EQ(SignIn("corp").status, 303);
  const std::string id = Sessions().at(0).Id;
  Exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON oauthsessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON oauthsessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  Reply r = SignIn("corp", "session=" + id);
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("refused"));
  EXPECT_EQ(r.SetCookie("session"), "");  // the browser keeps its old cookie
  EXPECT_THAT(Log(), HasSubstr("Error saving credential: "));

  Reply out = Get("/@corp/signout", "-H 'Cookie: session=" + id + "'");
  EXPECT_EQ(out.status, 500);
  EXPECT_THAT(out.body, HasSubstr("refused"));

  Reply refresh = Get("/@corp/refresh", "-H 'Cookie: session=" + id + "'");
  EXPECT_EQ(refresh.status, 500);
  EXPECT_THAT(refresh.body, HasSubstr("refused"));
  EXPECT_EQ(Sessions().at(0).OAuthCredentials.at(0).AccessToken, "at-1");  // unchanged
}

// Refresh exchanges the refresh token, keeps a new one when the server rotates it, and
// stores the result; without a credential, a refresh token or a 200 it fails.
TEST_F(SigninServer, RefreshKeepsARotatedRefreshToken) {
  ASSERT_EQ(SignIn("corp").status, 303);
  const std::string id = Sessions().at(0).Id;
  const std::string cookie = "-H 'Cookie: session=" + id + "'";

  Reply r = Get("/@corp/refresh", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "at-2");
  auto requests = TokenRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"], "grant_type=refresh_token&refresh_token=rt-1");
  EXPECT_EQ(requests[1]["headers"]["Authorization"], "Basic Y2lkLWNvcnA6czNjcmV0");
  auto s = Sessions().at(0);
  EXPECT_EQ(s.Id, id);  // a refresh keeps the session id
  const auto& c = s.OAuthCredentials.at(0);
  EXPECT_EQ(c.AccessToken, "at-2");
  EXPECT_EQ(c.RefreshToken, "rt-2");  // rotated: the new one is kept
  EXPECT_EQ(c.Scope, "read");
  EXPECT_EQ(c.IdentityToken, "id-1");
  EXPECT_GT(c.Updated, c.Created);
  EXPECT_EQ(Get("/@corp/token", cookie).body, "at-2");

  // A server that does not rotate: the old refresh token stays, a missing scope empties it.
  ASSERT_EQ(SignIn("norotate", "session=" + id).status, 303);
  const std::string id2 = Sessions().at(0).Id;
  EXPECT_EQ(Get("/@norotate/refresh", "-H 'Cookie: session=" + id2 + "'").body, "at-4");
  const auto n = Sessions().at(0).OAuthCredentials.at(1);
  EXPECT_EQ(n.RefreshToken, "rt-3");
  EXPECT_EQ(n.Scope, "");

  // Failures.
  OAuthSession stored;
  stored.Id = "11111111-2222-4333-8444-555555555555";
  stored.Host = "shop.test";
  stored.Created = platform::Time::Now();
  stored.Expires = stored.Created + std::chrono::hours(1);
  stored.OAuthCredentials = {{.Provider = "bad", .Client = "bad", .AccessToken = "x", .RefreshToken = "r"},
                             {.Provider = "form", .Client = "form", .AccessToken = "y"}};
  StoreSession(stored);
  const std::string other = "-H 'Cookie: session=" + stored.Id + "'";
  EXPECT_EQ(Get("/@bad/refresh", other).body, "refresh failed\n");
  EXPECT_EQ(Get("/@form/refresh", other).body, "no refresh token\n");
  EXPECT_EQ(Get("/@corp/refresh", other).status, 404);  // no credential for the client
  EXPECT_EQ(Get("/@corp/refresh").status, 404);         // no session
  EXPECT_EQ(Get("/@corp/token").status, 404);
}

// A stored session past its expiry counts as absent everywhere.
TEST_F(SigninServer, ExpiredSessionIsAbsent) {
  OAuthSession s;
  s.Id = "11111111-2222-4333-8444-555555555555";
  s.Host = "shop.test";
  s.Created = platform::Time::Now() - std::chrono::hours(24 * 8);
  s.Expires = s.Created + std::chrono::hours(24 * 7);
  s.OAuthCredentials = {{.Provider = "corp", .Client = "corp", .AccessToken = "old", .RefreshToken = "r"}};
  StoreSession(s);
  const std::string cookie = "session=" + s.Id;
  EXPECT_EQ(Get("/@corp/token", "-H 'Cookie: " + cookie + "'").status, 404);
  EXPECT_EQ(Get("/@corp/refresh", "-H 'Cookie: " + cookie + "'").status, 404);
  EXPECT_EQ(Get("/@corp/signout", "-H 'Cookie: " + cookie + "'").status, 303);
  EXPECT_TRUE(TokenRequests().empty());

  // A sign-in starts a new session instead of extending the expired one.
  Reply r = SignIn("corp", cookie);
  ASSERT_EQ(r.status, 303);
  EXPECT_NE(CookieValue(r.SetCookie("session")), s.Id);
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& got : sessions) {
    if (got.Id == s.Id) {
      EXPECT_EQ(got.OAuthCredentials, s.OAuthCredentials);  // untouched
    }
  }
}

// Sign-out removes only that client's credential and keeps the session.
TEST_F(SigninServer, SignoutRemovesTheClientsCredential) {
  ASSERT_EQ(SignIn("corp").status, 303);
  ASSERT_EQ(SignIn("form", "session=" + Sessions().at(0).Id).status, 303);
  const std::string id = Sessions().at(0).Id;
  Reply r = Get("/@corp/signout", "-H 'Cookie: session=" + id + "'");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("location"), "/");
  EXPECT_EQ(r.SetCookie("session"), "");
  auto s = Sessions().at(0);
  EXPECT_EQ(s.Id, id);
  ASSERT_EQ(s.OAuthCredentials.size(), 1u);
  EXPECT_EQ(s.OAuthCredentials[0].Client, "form");
  EXPECT_EQ(Get("/@corp/signout", "-H 'Cookie: session=" + id + "'").status, 303);  // nothing left: fine
  EXPECT_EQ(Get("/@corp/signout").status, 303);                                     // no session: nothing stored
  EXPECT_EQ(Sessions().size(), 1u);
}

}  // namespace
}  // namespace qx::httpservers::auth
