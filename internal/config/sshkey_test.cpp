#include "internal/config/sshkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace qx::config {
namespace {

using platform::testsupport::Child;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using testing::HasSubstr;
using testing::Not;

// Options are read as sshd reads them: comma-separated, quoted values with blanks and \"
// escapes, names in any case. Anything else is an error (and so, stored, refuses everyone).
TEST(ParseAuthorizedKey, OptionForms) {
  using Opts = std::vector<KeyOption>;
  struct Case {
    std::string line;
    bool ok;
    Opts options;
  };
  const Case cases[] = {
      {"ssh-ed25519 AAAA comment", true, {}},
      {"  ecdsa-sha2-nistp256 AAAA", true, {}},
      {"no-pty ssh-rsa AAAA c", true, {{"no-pty", std::nullopt}}},
      {R"(from="127.0.0.1",command="echo hi" ssh-ed25519 AAAA c)",
       true,
       {{"from", "127.0.0.1"}, {"command", "echo hi"}}},
      {R"(command="say \"a b\"",NO-PTY ssh-ed25519 AAAA)",
       true,
       {{"command", R"(say "a b")"}, {"no-pty", std::nullopt}}},
      {R"(environment="A=1 2",restrict,pty ssh-ed25519 AAAA x y)",
       true,
       {{"environment", "A=1 2"}, {"restrict", std::nullopt}, {"pty", std::nullopt}}},
      {R"(from="a,b" sk-ssh-ed25519@openssh.com AAAA)", true, {{"from", "a,b"}}},
      {"ssh-ed25519", false, {}},                           // no key data
      {"garbage", false, {}},                               // no key type
      {R"(command="echo hi ssh-ed25519 AAAA)", false, {}},  // quote never ends
      {R"(frobnicate ssh-ed25519 AAAA)", false, {}},        // unknown option
      {R"(from=127.0.0.1 ssh-ed25519 AAAA)", false, {}},    // value not quoted
      {R"(from ssh-ed25519 AAAA)", false, {}},              // value missing
      {R"(no-pty,,pty ssh-ed25519 AAAA)", false, {}},       // empty option
      {R"(command="x"y ssh-ed25519 AAAA)", false, {}},      // junk after the value
      {R"(no-pty)", false, {}},                             // options only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto k = ParseAuthorizedKey(c.line);
    ASSERT_EQ(k.has_value(), c.ok) << (k ? "" : k.error().message());
    if (!k) continue;
    EXPECT_EQ(k->options, c.options);
    EXPECT_THAT(k->type, testing::AnyOf("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", "sk-ssh-ed25519@openssh.com"));
    EXPECT_EQ(k->base64, "AAAA");
  }
}

// What an import accepts is what a login can read: a misspelt option, a key that does not
// decode, an unknown type and a private key are refused with a reason that quotes no key
// material; blank and "#" keys pass (the login skips them).
TEST(CheckPublicKey, RefusesWhatALoginCannotRead) {
  TempDir dir;
  const auto file = (dir.path() / "k").string();
  Child keygen({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ops@laptop", "-f", file});
  ASSERT_EQ(keygen.Wait(), 0) << keygen.Stderr();
  std::string pub = ReadFile(file + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  const std::string priv = ReadFile(file);
  const std::string body = pub.substr(pub.find(' ') + 1, pub.rfind(' ') - pub.find(' ') - 1);
  // A line of the private key's Base64 body, as it would be pasted on its own.
  const std::string priv_line =
      priv.substr(priv.find('\n') + 1, priv.find('\n', priv.find('\n') + 1) - priv.find('\n') - 1);

  struct Case {
    std::string key;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {pub, ""},
      {"  " + pub + "\n", ""},
      {R"(from="10.0.0.0/8",no-port-forwarding )" + pub, ""},
      {"command=\"x\" " + pub, ""},  // known options pass; the login decides about them
      {"", ""},
      {"# " + body, ""},
      {"no-port-fowarding " + pub, "unknown option \"no-port-fowarding\""},
      {"ssh-ed25519 " + body.substr(0, 40) + " x", "the key data does not decode as \"ssh-ed25519\""},
      {"ssh-foo " + body, "unknown key type \"ssh-foo\""},
      {"ssh-ed25519", "no key found"},
      {body, "unknown option (a word of "},
      {priv, "this is a private key"},
      {priv_line, "this is a private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto ok = CheckPublicKey(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << ok.error().message();
      continue;
    }
    ASSERT_FALSE(ok.has_value());
    EXPECT_THAT(ok.error().message(), HasSubstr(c.error));
    EXPECT_THAT(ok.error().message(), Not(HasSubstr(body.substr(20, 16))));
    EXPECT_THAT(ok.error().message(), Not(HasSubstr(priv_line.substr(20, 16))));
  }

  Config conf;
  conf.Users = {{.Id = "ops", .PublicKey = pub}, {.Id = "dev", .PublicKey = priv}};
  auto users = CheckUserKeys(conf);
  ASSERT_FALSE(users.has_value());
  EXPECT_THAT(users.error().message(), HasSubstr("user \"dev\": public_key: this is a private key"));
  conf.Users.pop_back();
  EXPECT_TRUE(CheckUserKeys(conf).has_value());
}

}  // namespace
}  // namespace qx::config
