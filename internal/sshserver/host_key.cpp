#include "internal/sshserver/host_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>

#include "internal/storage/core/core.h"
#include "platform/base/format.h"

namespace qx::sshserver {
namespace {

using platform::Error;
using platform::Result;

constexpr std::string_view kHostKeySetting = "host-key";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Key material lives in this buffer; it is wiped when the buffer goes away.
class SecretBytes {
 public:
  ~SecretBytes() { OPENSSL_cleanse(b_.data(), b_.size()); }
  void U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b_.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  void Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    b_.append(s);
  }
  void Raw(std::string_view s) { b_.append(s); }
  void Byte(uint8_t v) { b_.push_back(static_cast<char>(v)); }
  size_t size() const { return b_.size(); }
  std::string_view view() const { return b_; }

 private:
  std::string b_;
};

std::string WrapBase64(std::string_view bytes) {
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

// The unencrypted "openssh-key-v1" container holding one Ed25519 key.
Result<std::string> OpenSshEd25519(EVP_PKEY* key) {
  std::array<unsigned char, 32> pub{}, priv{};
  size_t pub_len = pub.size(), priv_len = priv.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &pub_len) != 1 ||
      EVP_PKEY_get_raw_private_key(key, priv.data(), &priv_len) != 1 || pub_len != 32 || priv_len != 32) {
    OPENSSL_cleanse(priv.data(), priv.size());
    return platform::Fail("host key: cannot read the Ed25519 key", platform::ErrorKind::kInvalidArgument);
  }
  const std::string_view pub_v(reinterpret_cast<const char*>(pub.data()), pub.size());
  const std::string_view priv_v(reinterpret_cast<const char*>(priv.data()), priv.size());

  SecretBytes public_blob;
  public_blob.Str("ssh-ed25519");
  public_blob.Str(pub_v);

  uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  SecretBytes private_blob;
  private_blob.U32(check);
  private_blob.U32(check);
  private_blob.Str("ssh-ed25519");
  private_blob.Str(pub_v);
  SecretBytes pair;  // the private key followed by the public key
  pair.Raw(priv_v);
  pair.Raw(pub_v);
  private_blob.Str(pair.view());
  private_blob.Str("");  // comment
  for (uint8_t pad = 1; private_blob.size() % 8 != 0; ++pad) private_blob.Byte(pad);
  OPENSSL_cleanse(priv.data(), priv.size());

  SecretBytes file;
  file.Raw(std::string_view("openssh-key-v1\0", 15));
  file.Str("none");  // cipher
  file.Str("none");  // kdf
  file.Str("");      // kdf options
  file.U32(1);
  file.Str(public_blob.view());
  file.Str(private_blob.view());
  return WrapBase64(file.view());
}

}  // namespace

Result<std::string> GetHostKey(const platform::Context& ctx) {
  auto rx = storage::core::ReadOnlyConnection(ctx, "ssh get host key");
  if (!rx) return std::unexpected(rx.error());
  storage::core::ReadOnlyScope scope(*rx);
  return storage::core::GetSetting(*rx, kHostKeySetting);
}

Result<std::string> GenerateEd25519Pem() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return platform::Fail("generate Ed25519 host key failed");
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return platform::Fail("encode Ed25519 host key failed");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> GetOrCreateHostKey(const platform::Context& ctx) {
  auto stored = GetHostKey(ctx);
  if (!stored) return stored;  // unreadable: never replaced
  if (!stored->empty()) return stored;
  auto pem = GenerateEd25519Pem();
  if (!pem) return pem;
  // A failed commit is only logged: the new key still serves.
  storage::core::TxStep failed{};
  auto saved = storage::core::WithTx(
      ctx, "ssh create host key",
      [&](storage::core::Tx& tx) { return storage::core::SaveSetting(tx, kHostKeySetting, *pem); }, &failed);
  if (!saved && failed != storage::core::TxStep::kCommit) return std::unexpected(saved.error());
  return pem;
}

Result<std::string> LoadableHostKey(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::string(pem);
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();  // another key type or format: the SSH library reads it itself
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::string(pem);
  return OpenSshEd25519(key.get());
}

}  // namespace qx::sshserver
