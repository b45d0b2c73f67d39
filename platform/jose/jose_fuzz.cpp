// The JOSE readers: the first byte picks JWK, PEM, compact or flattened JWS (checked
// against a fixed key and unverified), or Base64url; the rest is their input. A key that
// reads must write a JWK that reads back to the same thumbprint.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/jose/jose.h"

namespace jose = platform::jose;

namespace {

const jose::Key& VerifyKey() {
  static const jose::Key key = *jose::Key::GenerateEc256();
  return key;
}

void CheckKeyRoundTrip(const jose::Key& key) {
  std::string jwk = key.PublicJwk();
  auto again = jose::Key::FromJwk(jwk);
  // PEM takes RSA keys of any size; JWKs only from 2048 bits on. OpenSSL checks that a
  // modulus is composite with random Miller-Rabin bases, so a made-up modulus with small
  // enough factors may pass once and fail the next time; a real key (two primes) always
  // passes.
  if (!again && key.type() == jose::KeyType::kRsa &&
      (again.error().message().find("shorter than 2048") != std::string::npos ||
       again.error().message().find("does not check out") != std::string::npos)) {
    return;
  }
  if (!again || again->Thumbprint() != key.Thumbprint()) {
    fprintf(stderr, "public JWK does not read back: %s\n", jwk.c_str());
    abort();
  }
  if (key.is_private()) {
    auto priv = key.PrivateJwk();
    if (!priv || !jose::Key::FromJwk(*priv)) {
      fprintf(stderr, "private JWK does not read back\n");
      abort();
    }
  }
  (void)key.PublicKeyPem();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto key = jose::Key::FromJwk(in)) CheckKeyRoundTrip(*key);
      break;
    case 1:
      if (auto key = jose::Key::FromPem(in)) CheckKeyRoundTrip(*key);
      break;
    case 2:
      (void)jose::VerifyCompact(VerifyKey(), in);
      break;
    case 3:
      (void)jose::VerifyFlattened(VerifyKey(), in);
      break;
    case 4:
      (void)jose::DecodeCompactUnverified(in);
      break;
    case 5:
      if (auto bytes = jose::Base64UrlDecode(in)) {
        if (jose::Base64UrlDecode(jose::Base64UrlEncode(*bytes)) != *bytes) abort();
      }
      break;
  }
  return 0;
}
