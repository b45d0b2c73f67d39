/*
 * Checks the cookie, form, redirect and UUID helpers on plain values, then the session functions
 * against a real store in a temporary directory. The early tests need no setup and compare exact
 * text, so a change in attribute order or error wording shows up here. The last test sets up base
 * and core itself and resets both at its end, since that state outlives a single test.
 */
#include "internal/httpservers/auth/sessions/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/base/base.h"
#include "internal/httpservers/auth/sessions/web.h"
#include "internal/storage/core/core.h"
#include "platform/http/headers.h"
#include "platform/testsupport/tempdir.h"

namespace qx::httpservers::auth::sessions {
namespace {

namespace core = storage::core;

TEST(ReadCookie, FirstWellFormedCookieOfTheName) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  // An empty value and no cookie are different results: "session=" yields "", whereas "session"
  // without an equals sign yields std::nullopt.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"session=a"}, "a"},
      {{"x=1; session=a; session=b"}, "a"},  // only the first counts
      {{"x=1", "session=b"}, "b"},           // every Cookie line, in order
      {{"session=a", "session=b"}, "a"},
      {{"  session=\"a\" ; y=2"}, "a"},  // quotes and blanks removed
      {{"sessionx=a; xsession=b"}, std::nullopt},
      {{"session=a\\b; session=c"}, "c"},  // a malformed value is skipped
      {{"session"}, std::nullopt},
      {{"session="}, ""},
  };
  for (const auto& c : cases) {
    platform::http::Headers h;
    for (const auto& l : c.lines) h.Add("Cookie", l);
    EXPECT_EQ(ReadCookie(h, "session"), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

// Only paths on this host survive; anything a browser could read as another host is "/".
TEST(SafeRedirect, KeepsOnlySameHostPaths) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/app?x=1#top", "/app?x=1#top"},
      {"/a//b", "/a//b"},
      {"", "/"},
      {"app", "/"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"https://evil.example/", "/"},
      {"javascript:alert(1)", "/"},
      {"/\t/evil.example", "/"},  // browsers drop the tab
      {"/a\r\nSet-Cookie: x=1", "/"},
      {" /a", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeRedirect(c.in), c.want) << c.in;
}

TEST(DecodeForm, KeepsGoodPairsAndReportsTheFirstBadOne) {
  // The empty pair between the two ampersands is dropped, "c" without an equals sign gets an empty
  // value, and %21 is byte 33, the exclamation mark. Both values of a stay, in order.
  auto [form, err] = DecodeForm("a=1&b=x+y%21&&c&a=2");
  EXPECT_FALSE(err);
  EXPECT_EQ(form, (Form{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"a", "2"}}));
  EXPECT_EQ(FormValue(form, "a"), "1");
  EXPECT_EQ(FormValue(form, "z"), "");

  // Three pairs fail in different ways: %zz has no hex digits, "b=2;x" holds a semicolon, and %4
  // is cut short. Decoding still goes on to d, and the error reported is the one for %zz because
  // it came first.
  auto [bad, bad_err] = DecodeForm("a=%zz&b=2;x&c=%4&d=4");
  EXPECT_EQ(bad, (Form{{"d", "4"}}));
  ASSERT_TRUE(bad_err);
  EXPECT_EQ(bad_err->message(), "invalid URL escape \"%zz\"");
}

TEST(Cookies, SetCookieTextAndHttpDate) {
  // The offset of 3600 seconds makes this a local time one hour ahead of UTC, which proves that
  // the date is converted and not merely labelled GMT.
  auto t = platform::Time::Date(2026, 3, 1, 8, 4, 5, 0, 3600);  // 07:04:05 UTC
  EXPECT_EQ(HttpDate(t), "Sun, 01 Mar 2026 07:04:05 GMT");
  EXPECT_EQ(CookieString({.name = "a", .value = "b", .path = "/", .expires = t, .http_only = true}),
            "a=b; Path=/; Expires=Sun, 01 Mar 2026 07:04:05 GMT; HttpOnly");
  // An empty value and a zero Max-Age must both still be written, since together they form the
  // cookie that makes a browser forget the old one.
  EXPECT_EQ(CookieString({.name = "a",
                          .value = "",
                          .path = "/x/",
                          .max_age = std::chrono::seconds(0),
                          .http_only = true,
                          .secure = true,
                          .same_site_lax = true}),
            "a=; Path=/x/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");

  platform::http::Headers plain, https;
  // Upper case on purpose: the scheme is compared without regard to case.
  https.Add("X-Forwarded-Proto", "HTTPS");
  EXPECT_EQ(SessionCookie("id", t, plain),
            "session=id; Path=/; Expires=Sun, 01 Mar 2026 07:04:05 GMT; HttpOnly; SameSite=Lax");
  EXPECT_EQ(SessionCookie("id", t, https),
            "session=id; Path=/; Expires=Sun, 01 Mar 2026 07:04:05 GMT; HttpOnly; Secure; SameSite=Lax");
}

TEST(RandomUUID, Version4Text) {
  // The fixed 4 opening the third group is the version; the fourth group opens with 8, 9, a or b
  // because the variant fixes its top two bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = RandomUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A repeated id would be swallowed by the set and leave fewer than 100 entries.
  EXPECT_EQ(seen.size(), 100u);
}

OAuthCredential Cred(std::string client, std::string token) {
  return {.Provider = client, .Client = client, .AccessToken = std::move(token)};
}

// Put replaces the last entry of a client in place or appends; Delete removes the last
// entry of a client; Get returns the first.
TEST(SessionCredentials, PutGetDelete) {
  OAuthSession s;
  PutSessionCredential(s, Cred("a", "1"));
  PutSessionCredential(s, Cred("b", "2"));
  // The second Put for a overwrites slot 0, so the size stays 2 and b keeps its place.
  PutSessionCredential(s, Cred("a", "3"));
  ASSERT_EQ(s.OAuthCredentials.size(), 2u);
  EXPECT_EQ(s.OAuthCredentials[0], Cred("a", "3"));
  EXPECT_EQ(s.OAuthCredentials[1], Cred("b", "2"));
  EXPECT_EQ(GetSessionCredential(s, "b"), Cred("b", "2"));
  EXPECT_EQ(GetSessionCredential(s, "c"), std::nullopt);

  // Assigned directly because Put would never build a list with the same client twice. With such a
  // list Get sees token 1 at the front, while Put and Delete work on the entry at the back.
  s.OAuthCredentials = {Cred("a", "1"), Cred("b", "2"), Cred("a", "3")};
  EXPECT_EQ(GetSessionCredential(s, "a"), Cred("a", "1"));
  PutSessionCredential(s, Cred("a", "4"));
  EXPECT_EQ(s.OAuthCredentials, (std::vector<OAuthCredential>{Cred("a", "1"), Cred("b", "2"), Cred("a", "4")}));
  DeleteSessionCredential(s, "a");
  EXPECT_EQ(s.OAuthCredentials, (std::vector<OAuthCredential>{Cred("a", "1"), Cred("b", "2")}));
  // Deleting a client that is not in the list must change nothing.
  DeleteSessionCredential(s, "c");
  EXPECT_EQ(s.OAuthCredentials.size(), 2u);
}

TEST(Sessions, ExpiryAndSavingTheEmptySession) {
  const auto now = platform::Time::Now();
  OAuthSession s;
  // A default-constructed session has a zero Expires, which lies before now.
  EXPECT_TRUE(Expired(s, now));  // no expiry recorded
  s.Expires = now + std::chrono::seconds(1);
  EXPECT_FALSE(Expired(s, now));
  // Exactly at the expiry time the session is already over.
  EXPECT_TRUE(Expired(s, now + std::chrono::seconds(1)));

  platform::testsupport::TempDir dir;
  ASSERT_TRUE(base::Setup(0, dir.str(), dir.str()));
  ASSERT_TRUE(core::Setup(nullptr));
  {
    // The inner block destroys the scope and the connection before the resets at the end of the
    // test.
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx);
    core::ReadWriteScope commit(*tx);
    OAuthSession empty;
    EXPECT_TRUE(Save(*tx, empty));
    // A zero Updated shows that Save returned before doing anything, not just that no row was
    // written.
    EXPECT_TRUE(empty.Updated.IsZero());
    EXPECT_EQ(core::CountOAuthSessions(*tx), 0);

    OAuthSession live;
    live.Id = "id-1";
    live.Expires = now + std::chrono::hours(1);
    ASSERT_TRUE(Save(*tx, live));
    EXPECT_FALSE(live.Updated.IsZero());
    platform::http::Headers h;
    h.Add("Cookie", "session=id-1");
    auto read = ReadSession(*tx, h);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, live);

    // Save does not look at the expiry, so it stores the outdated record under the same id; it is
    // ReadSession that then refuses it.
    live.Expires = now - std::chrono::seconds(1);
    ASSERT_TRUE(Save(*tx, live));
    EXPECT_FALSE(ReadSession(*tx, h));
  }
  // Torn down in the reverse order of the setup above.
  core::ResetForTest();
  base::ResetForTest();
}

}  // namespace
}  // namespace qx::httpservers::auth::sessions
