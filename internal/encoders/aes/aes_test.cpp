#include "internal/encoders/aes/aes.h"
#include "internal/encoders/aes/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace qx::encoders::aes {
namespace {

using testing::HasSubstr;

// Vectors made with the openssl command-line tool, independently of this code:
//   SALT=000102030405060708090a0b0c0d0e0f  IV=f0e1d2c3b4a5968778695a4b3c2d1e0f
//   KEY=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:correct horse'
//           -kdfopt hexsalt:$SALT -kdfopt iter:4096 PBKDF2 | tr -d :)   (one line)
//   (echo -n $IV | xxd -r -p; printf 'Hello, <QX> & "friends"\n' |
//      openssl enc -aes-256-cbc -K $KEY -iv $IV) | base64 -w0
//   stored = "!" + base64(SALT bytes) + ":" + that
// The bad-padding vectors encrypt one block with `-nopad` whose last bytes are not
// PKCS#7 padding: "0123456789abcde\x00", "0123456789abcd\x01\x03", "0123456789abcde\x11".
constexpr char kPassphrase[] = "correct horse";
constexpr char kSaltB64[] = "AAECAwQFBgcICQoLDA0ODw==";
constexpr char kVector[] = "!AAECAwQFBgcICQoLDA0ODw==:8OHSw7Sllod4aVpLPC0eD5II1T1EbbzwMc63VsoAX23GWT6c27KeFuBcAH/LVKO+";
constexpr char kVectorText[] = "Hello, <QX> & \"friends\"\n";
// "0123456789abcdef": a text of one whole block gets a whole block of padding.
constexpr char kVector16[] =
    "!AAECAwQFBgcICQoLDA0ODw==:8OHSw7Sllod4aVpLPC0eD6ApZFWYwceeX5VqpZh0tISYeeKGCkRBkM3/8BqYGb6n";

class AesTest : public testing::Test {
 protected:
  void TearDown() override { ResetForTest(); }
};

// No passphrase: values pass through; encrypted ones cannot be read.
TEST_F(AesTest, WithoutPassphrase) {
  ResetForTest();
  for (std::string text : {"", "{\n  \"id\": \"a\"\n}", "!x:y", "plain"}) {
    auto enc = EncryptString(text);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(*enc, text);
  }
  auto dec = DecryptString(kVector);
  ASSERT_FALSE(dec.has_value());
  EXPECT_EQ(dec.error().message(), "database is encrypted and requires a passphrase");
  EXPECT_EQ(dec.error().kind(), platform::ErrorKind::kEncryption);
}

TEST_F(AesTest, RoundTripWithFreshIvAndProcessSalt) {
  SetPassphrase("pw");
  const std::string salt_part = "!" + Base64Encode(ProcessSalt()) + ":";
  std::string text;
  for (int n = 0; n <= 40; ++n, text += static_cast<char>('a' + n % 26)) {
    auto a = EncryptString(text);
    auto b = EncryptString(text);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);  // new IV each time
    EXPECT_EQ(a->substr(0, salt_part.size()), salt_part);
    EXPECT_EQ(b->substr(0, salt_part.size()), salt_part);
    // IV + padded text: length rounded up to the next whole block (a full block when aligned).
    auto body = Base64Decode(a->substr(salt_part.size()));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), 16 + (text.size() / 16 + 1) * 16) << n;
    EXPECT_EQ(*DecryptString(*a), text);
    EXPECT_EQ(*DecryptString(*b), text);
  }
  EXPECT_EQ(ProcessSalt().size(), kSaltBytes);
}

// Texts that are not in the encrypted form come back unchanged, without error.
TEST_F(AesTest, NotEncryptedFormsPassUnchanged) {
  for (bool with_passphrase : {false, true}) {
    SetPassphrase(with_passphrase ? "pw" : "");
    for (std::string text : {"", "!", "!abc", "!a:b:c", "!::", "{\"id\":\"x\"}", "x!a:b"}) {
      auto r = DecryptString(text);
      ASSERT_TRUE(r.has_value()) << text;
      EXPECT_EQ(*r, text);
    }
  }
}

// Values written elsewhere (openssl here, an earlier process in practice) decrypt with
// the salt they carry.
TEST_F(AesTest, DecryptsIndependentOpensslVector) {
  SetPassphrase(kPassphrase);
  auto r = DecryptString(kVector);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, kVectorText);
  auto r16 = DecryptString(kVector16);
  ASSERT_TRUE(r16.has_value()) << r16.error().message();
  EXPECT_EQ(*r16, "0123456789abcdef");
  EXPECT_EQ(Base64Decode(std::string(kVector16).substr(std::string(kVector16).find(':') + 1))->size(), 48u);
}

TEST_F(AesTest, WrongPassphraseOrMalformedValueIsAnError) {
  SetPassphrase("wrong horse");
  auto wrong = DecryptString(kVector);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message(), HasSubstr("padding"));

  SetPassphrase(kPassphrase);
  const std::string salt = std::string("!") + kSaltB64 + ":";
  struct Case {
    std::string stored, want;
  };
  const Case cases[] = {
      {"!AAE*:AAAA", "illegal base64 data at input byte 3"},        // salt not Base64
      {"!AAECAw=:AAAA", "illegal base64 data"},                     // salt badly padded
      {salt + "8OHS#7Sl", "illegal base64 data at input byte 4"},   // body not Base64
      {salt + "8OHSw7Sllod4aVpLPC0eDw==", "ciphertext too short"},  // IV only
      {salt, "ciphertext too short"},                               // empty body
      {salt + Base64Encode(std::string(33, 'x')), "multiple of the block size"},
      {salt + "8OHSw7Sllod4aVpLPC0eD3oZj7wo++TsnkJA61a7asM=", "padding"},  // last byte 0
      {salt + "8OHSw7Sllod4aVpLPC0eDxenOarWnwDb8YZHcslpPJw=", "padding"},  // 3, but "\x01\x03"
      {salt + "8OHSw7Sllod4aVpLPC0eD/1Za3Wd+1Zt2Nt19cXDmaE=", "padding"},  // 17 > block
  };
  for (const auto& c : cases) {
    auto r = DecryptString(c.stored);
    ASSERT_FALSE(r.has_value()) << c.stored;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.stored;
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::kEncryption);
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string raw, text;
  };
  const Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {std::string("\0\0\0", 3), "AAAA"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    EXPECT_EQ(*Base64Decode(c.text), c.raw);
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nZg=="), "foof");  // line breaks are skipped
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v-A==", "Zm8=A", "=Zm8"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

// Encrypted values written by this code read back with the openssl tool (a real peer).
TEST_F(AesTest, OpensslReadsWhatWeWrite) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
  SetPassphrase(kPassphrase);
  const std::string text = "secret value with <html> & \"quotes\"";
  auto stored = EncryptString(text);
  ASSERT_TRUE(stored.has_value());
  const size_t colon = stored->find(':');
  auto salt = Base64Decode(stored->substr(1, colon - 1));
  auto body = Base64Decode(stored->substr(colon + 1));
  ASSERT_TRUE(salt && body);
  auto hex = [](std::string_view b) {
    std::string out;
    for (unsigned char c : b) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  const std::string cmd =
      "KEY=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:" + std::string(kPassphrase) +
      "' -kdfopt hexsalt:" + hex(*salt) + " -kdfopt iter:4096 PBKDF2 | tr -d :) && echo " +
      Base64Encode(body->substr(16)) + " | openssl base64 -d -A | openssl enc -d -aes-256-cbc -K $KEY -iv " +
      hex(body->substr(0, 16));
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, text);
}

// Many tasks encrypt and decrypt at once; the key is derived once per salt and shared.
TEST_F(AesTest, ConcurrentUse) {
  SetPassphrase(kPassphrase);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 20; ++i) {
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto enc = EncryptString(text);
        auto dec = enc ? DecryptString(*enc) : enc;
        auto vec = DecryptString(kVector);
        if (!dec || *dec != text || !vec || *vec != kVectorText) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qx::encoders::aes
