#include "internal/auth/atproto/syntax/syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::auth::atproto::syntax {
namespace {

struct Case {
  std::string text;
  std::string error;  // empty: accepted unchanged
};

// A handle of `n` bytes made of 63-byte labels and a last label starting with a letter.
std::string HandleOfSize(size_t n) {
  std::string h;
  while (n - h.size() > 64) h += std::string(63, 'a') + ".";
  h += std::string(n - h.size(), 'b');
  return h;
}

TEST(ParseDID, AcceptsAndRejectsAsTheLengthAndPatternRulesSay) {
  const std::string long_web = "did:web:" + std::string(2048 - 8, 'a');
  const Case cases[] = {
      {"did:plc:abcdefghijklmnopqrstuvwx", ""},  // 32-byte fast path
      {"did:plc:abcdefghijklmnopqrst-vwx", ""},  // fast path refused, pattern allows "-"
      {"did:web:example.com", ""},
      {"did:web:localhost%3A8080", ""},
      {"did:key:zQ3sh:a_b.c-d", ""},
      {"", "expected DID, got empty string"},
      {long_web, ""},                                        // exactly 2048 bytes
      {long_web + "a", "DID is too long (2048 chars max)"},  // 2049 bytes
      {"did:web:example.com:", "DID syntax didn't validate via regex"},
      {"did:web:example.com%", "DID syntax didn't validate via regex"},
      {"DID:PLC:abcdefghijklmnopqrstuvwx", "DID syntax didn't validate via regex"},
      {"did:Web:example.com", "DID syntax didn't validate via regex"},
      {"did:web:example.com\n", "DID syntax didn't validate via regex"},  // no trailing line feed
      {"did:plc:abcdefghijklmnopqrstuvw\n", "DID syntax didn't validate via regex"},
      {"did::abc", "DID syntax didn't validate via regex"},
      {"did:web:exa mple.com", "DID syntax didn't validate via regex"},
      {"at://did:plc:abc", "DID syntax didn't validate via regex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = ParseDID(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ParseHandle, AcceptsAndRejectsAsTheLengthAndPatternRulesSay) {
  const std::string h253 = HandleOfSize(253);
  ASSERT_EQ(h253.size(), 253u);
  const std::string h254 = HandleOfSize(254);
  const std::string regex_err = "handle syntax didn't validate via regex: ";
  const Case cases[] = {
      {"alice.example.com", ""},
      {"Alice.Example.COM", ""},  // no case folding: returned as typed
      {"a.co", ""},
      {"xn--bcher-kva.example", ""},
      {"1ab.example.com", ""},  // only the last label must begin with a letter
      {h253, ""},
      {"", "expected handle, got empty string"},
      {h254, "handle is too long (253 chars max)"},
      {"localhost", regex_err + "localhost"},  // one label
      {"alice.example.123", regex_err + "alice.example.123"},
      {"alice.example.1com", regex_err + "alice.example.1com"},
      {"@alice.example.com", regex_err + "@alice.example.com"},
      {"alice.example.com.", regex_err + "alice.example.com."},
      {"-alice.example.com", regex_err + "-alice.example.com"},
      {"alice-.example.com", regex_err + "alice-.example.com"},
      {"alice..example.com", regex_err + "alice..example.com"},
      {"alice.example.com\n", regex_err + "alice.example.com\n"},
      {std::string(64, 'a') + ".com", regex_err + std::string(64, 'a') + ".com"},  // label over 63
      {std::string(63, 'a') + ".com", ""},
      {"al_ice.example.com", regex_err + "al_ice.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = ParseHandle(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qx::auth::atproto::syntax
