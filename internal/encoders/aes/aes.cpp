/*
 * Encrypts and decrypts single strings with AES-256-CBC under a key derived from a process-wide
 * passphrase by PBKDF2. An encrypted value is "!" + Base64(salt) + ":" + Base64(IV + ciphertext),
 * so it carries what DecryptString needs besides the passphrase. EncryptString uses one salt per
 * process and a new IV per value; both directions get their key from DeriveKey, which caches keys
 * by salt. Without a passphrase, EncryptString returns its text unchanged, so SetPassphrase must
 * run before values that are to be encrypted.
 */
#include "internal/encoders/aes/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::encoders::aes {
namespace {

using platform::ErrorKind;
using platform::Result;

// The AES block size, which is also the length of the CBC IV.
constexpr size_t kBlockBytes = 16;
constexpr size_t kKeyBytes = 32;
// Not stored in the encrypted value: changing the count, the hash or the key length makes existing
// values undecryptable.
constexpr int kIterations = 4096;
using Key = std::array<unsigned char, kKeyBytes>;

// The passphrase and the keys derived from it. Written by SetPassphrase (start-up) and
// tests; read by every encryption. A reader lock keeps concurrent readers cheap.
struct State {
  // Guards both members below; they must change together, as the cached keys belong to one
  // passphrase.
  std::shared_mutex mu;
  std::string passphrase;
  std::map<std::string, Key> keys;  // salt -> key, for the current passphrase
};

State& GetState() {
  static State state;
  return state;
}

void Wipe(std::string& s) {
  // OPENSSL_cleanse is used because a compiler may drop an ordinary overwrite of memory that is
  // not read again.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

platform::Error CryptoError(std::string_view what) {
  return platform::Error(platform::Sprintf("%s failed", what), ErrorKind::kEncryption);
}

// The key for `salt` under the current passphrase, from the cache or derived (outside
// the lock: 4096 rounds take a while) and then cached.
Result<Key> DeriveKey(const std::string& salt) {
  State& st = GetState();
  std::string passphrase;
  {
    // The key is returned by value, so callers can wipe their copy without touching the cache.
    std::shared_lock lock(st.mu);
    if (auto it = st.keys.find(salt); it != st.keys.end()) return it->second;
    // Copied so that the derivation can run without the lock; the copy is also compared below to
    // detect a change of passphrase.
    passphrase = st.passphrase;
  }
  Key key{};
  const int ok = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   kIterations, EVP_sha256(), static_cast<int>(key.size()), key.data());
  if (ok != 1) {
    Wipe(passphrase);
    return std::unexpected(CryptoError("key derivation"));
  }
  {
    std::unique_lock lock(st.mu);
    // Cache only when the passphrase did not change meanwhile.
    if (st.passphrase == passphrase) {
      // Values written by different processes bring different salts, so the cache needs a bound.
      // When full it is emptied whole, and dropped salts are derived again on next use.
      if (st.keys.size() >= kMaxCachedKeys) st.keys.clear();
      // Two threads may derive the same salt at once; emplace keeps the first entry, and both keys
      // are equal.
      st.keys.emplace(salt, key);
    }
  }
  Wipe(passphrase);
  return key;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CBC over whole blocks, padding handled by the caller.
Result<std::string> Cbc(bool encrypt, const Key& key, const unsigned char* iv, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError("cipher"));
  // With padding off, EVP_CipherFinal_ex fails on a partial block. EncryptString therefore pads
  // first, and DecryptString checks the length first.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(CryptoError("cipher"));
  }
  // One block more than the input, the room OpenSSL asks for in an update; the resize below cuts
  // the string to the bytes written.
  std::string out(in.size() + kBlockBytes, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    return std::unexpected(CryptoError("cipher"));
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet, or -1 for other characters. "=" also gives -1, so Base64Decode handles
// it before calling this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts stop bytes above 127 from sign-extending into the higher bits. "Man" is 0x4D616E,
    // split into 19, 22, 5 and 46, which gives "TWFu".
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "==", two give three and "=": "M" becomes "TQ=="
    // and "Ma" becomes "TWE=".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Significant characters with their offsets in the input (line breaks are skipped).
  std::vector<std::pair<char, size_t>> chars;
  chars.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') chars.emplace_back(text[i], i);
  }
  auto bad = [](size_t at) {
    return platform::Fail(platform::Sprintf("illegal base64 data at input byte %d", at), ErrorKind::kEncryption);
  };
  // Empty text passes and decodes to an empty string. For an incomplete quantum the error gives
  // the offset of the last significant character.
  if (chars.size() % 4 != 0) return bad(chars.empty() ? 0 : chars.back().second);
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t q = 0; q < chars.size(); q += 4) {
    const bool last = q + 4 == chars.size();
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const auto [c, at] = chars[q + j];
      if (c == '=') {
        // Padding only in the last quantum, in its last one or two places.
        if (!last || j < 2 || (j == 2 && chars[q + 3].first != '=')) return bad(at);
        ++pad;
        // Shifting in zero bits keeps the real bytes in place: "TQ==" ends with 77 in the top
        // byte, and pad == 2 then lets only that byte out.
        v <<= 6;
        continue;
      }
      const int d = Base64Value(c);
      if (d < 0 || pad > 0) return bad(at);
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

void SetPassphrase(std::string_view passphrase) {
  State& st = GetState();
  // Exclusive, so no reader sees the new passphrase beside keys of the old one.
  std::unique_lock lock(st.mu);
  // Wiped before the assignment, which may move to a new buffer and free the old one with its text
  // still in it.
  Wipe(st.passphrase);
  st.passphrase.assign(passphrase);
  // clear() alone would free the keys without overwriting them.
  for (auto& [salt, key] : st.keys) OPENSSL_cleanse(key.data(), key.size());
  st.keys.clear();
}

// An empty passphrase turns encryption off and empties the key cache; the process salt stays as it
// is.
void ResetForTest() { SetPassphrase(""); }

bool HasPassphrase() {
  State& st = GetState();
  std::shared_lock lock(st.mu);
  return !st.passphrase.empty();
}

const std::string& ProcessSalt() {
  // The initialiser runs once, even with concurrent first callers. Sharing one salt lets later
  // encryptions reuse the cached key instead of deriving it per value.
  static const std::string salt = [] {
    std::string s(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(s.size())) != 1) {
      platform::log::Errorf("Error generating salt: %v\n", CryptoError("random source"));
      s.assign(kSaltBytes, '\0');
    }
    return s;
  }();
  return salt;
}

Result<std::string> EncryptString(std::string_view text) {
  if (!HasPassphrase()) return std::string(text);
  const std::string& salt = ProcessSalt();
  auto key = DeriveKey(salt);
  if (!key) return std::unexpected(key.error());

  // PKCS#7: 1..16 bytes, each holding the count; a whole block when already aligned.
  const size_t pad = kBlockBytes - text.size() % kBlockBytes;
  // A 5-byte text gets eleven bytes of value 11, and a 16-byte text gets sixteen of value 16. Even
  // empty text fills one block, which is why DecryptString can demand an IV plus at least one
  // block.
  std::string plain(text);
  plain.append(pad, static_cast<char>(pad));

  unsigned char iv[kBlockBytes];
  // A new IV for each value makes equal texts encrypt differently, although they share salt and
  // key.
  if (RAND_bytes(iv, sizeof iv) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(CryptoError("random source"));
  }
  auto cipher = Cbc(true, *key, iv, plain);
  // Text and key are wiped before the result is examined, so the failure path is covered too.
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(key->data(), key->size());
  if (!cipher) return std::unexpected(cipher.error());

  std::string body(reinterpret_cast<const char*>(iv), sizeof iv);
  body += *cipher;
  // Neither "!" nor ":" is in the Base64 alphabet, so DecryptString can split the value without
  // ambiguity.
  return "!" + Base64Encode(salt) + ":" + Base64Encode(body);
}

Result<std::string> DecryptString(std::string_view stored) {
  // 1-2. Only "!" followed by exactly two ":"-separated parts is an encrypted value.
  if (stored.empty() || stored.front() != '!') return std::string(stored);
  const std::string_view rest = stored.substr(1);
  const size_t colon = rest.find(':');
  // Text such as "!note" or "!a:b:c" does not have this shape and is returned unchanged. Once the
  // shape matches, later problems are errors.
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
    return std::string(stored);
  }
  // 3. The value's own salt: values written by earlier processes carry theirs.
  auto salt = Base64Decode(rest.substr(0, colon));
  if (!salt) return std::unexpected(salt.error());
  // 4.
  if (!HasPassphrase()) {
    return platform::Fail("database is encrypted and requires a passphrase", ErrorKind::kEncryption);
  }
  // 5-6.
  auto key = DeriveKey(*salt);
  if (!key) return std::unexpected(key.error());
  auto body = Base64Decode(rest.substr(colon + 1));
  if (!body) return std::unexpected(body.error());
  // 7.
  if (body->size() < 2 * kBlockBytes) return platform::Fail("ciphertext too short", ErrorKind::kEncryption);
  // The IV is one whole block, so testing the full body also tests the ciphertext behind it.
  if (body->size() % kBlockBytes != 0) {
    return platform::Fail("ciphertext is not a multiple of the block size", ErrorKind::kEncryption);
  }
  // 8.
  auto plain = Cbc(false, *key, reinterpret_cast<const unsigned char*>(body->data()),
                   std::string_view(*body).substr(kBlockBytes));
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain) return std::unexpected(plain.error());
  // 9. The last byte gives the padding length; every padding byte must hold it.
  const auto pad = static_cast<unsigned char>(plain->back());
  // The length check above guarantees at least one decrypted block, so back() is valid. The range
  // test comes first and keeps the loop below inside the string.
  bool ok = pad >= 1 && pad <= kBlockBytes && pad <= plain->size();
  for (size_t i = 0; ok && i < pad; ++i) ok = static_cast<unsigned char>((*plain)[plain->size() - 1 - i]) == pad;
  if (!ok) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return platform::Fail("invalid padding (wrong passphrase?)", ErrorKind::kEncryption);
  }
  // 10.
  plain->resize(plain->size() - pad);
  // plain is a Result, so returning *plain without the move would copy the text.
  return std::move(*plain);
}

}  // namespace qx::encoders::aes
