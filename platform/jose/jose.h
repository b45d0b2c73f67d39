#pragma once
// JSON Object Signing and Encryption on OpenSSL 3: JSON Web Keys (RFC 7517, 7518 §6),
// their thumbprints (RFC 7638), JWS in the compact and the flattened JSON serialization
// (RFC 7515) with ES256 and RS256, and JWTs (RFC 7519).
//
//   auto key = jose::Key::GenerateEc256();               // P-256 private key
//   key->set_kid("1718000000");
//   jose::Header h{.typ = "dpop+jwt", .embed_jwk = true};
//   auto proof = jose::SignJwt(*key, h, R"({"htm":"POST","htu":"https://x/token"})");
//
// ES256 signatures are the 64-byte R || S form of RFC 7518 §3.4, never DER. Keys are
// immutable values apart from their "kid" and may be shared between threads; every
// operation runs on the caller's thread and does not block. Error kinds: kInvalidArgument
// for malformed input (JWK, JSON, Base64url, PEM, a key of the wrong type), kPermission for
// a signature that does not verify, kUnknown for a failure inside OpenSSL.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, for callers that build on the same key

namespace platform::jose {

enum class KeyType { kEc256, kRsa };

class Key {
 public:
  // A new ECDSA key on P-256 / a new RSA key of `bits` bits, from the secure random source.
  static Result<Key> GenerateEc256();
  static Result<Key> GenerateRsa(int bits);
  // A JWK as JSON text: "kty" "EC" with "crv" "P-256", "x", "y" and optionally "d", or
  // "kty" "RSA" with "n", "e" and optionally "d", "p", "q", "dp", "dq", "qi". The point is
  // checked to lie on the curve, and a private part to match the public one. Members that
  // are not key material ("kid", "use", "alg", ...) are kept and written back out.
  static Result<Key> FromJwk(std::string_view json);
  // PEM: "PRIVATE KEY" (PKCS#8), "RSA PRIVATE KEY" (PKCS#1), "EC PRIVATE KEY" (SEC 1) or
  // "PUBLIC KEY" (SubjectPublicKeyInfo). Only P-256 EC keys and RSA keys are taken.
  static Result<Key> FromPem(std::string_view pem);
  // Takes a reference on an OpenSSL key (P-256 or RSA).
  static Result<Key> FromNative(evp_pkey_st* pkey);

  Key(const Key&);
  Key& operator=(const Key&);
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  ~Key();

  KeyType type() const;
  bool is_private() const;
  // "ES256" or "RS256".
  std::string Algorithm() const;
  // The "kid" member; empty when the key has none.
  const std::string& kid() const;
  void set_kid(std::string kid);

  // The key without its private part; its JWK keeps "kid" and the other members.
  Key Public() const;
  // JWK as compact JSON text, members in byte order. PrivateJwk fails for a public key.
  std::string PublicJwk() const;
  Result<std::string> PrivateJwk() const;
  // RFC 7638 thumbprint: Base64url of the SHA-256 of the required members.
  std::string Thumbprint() const;

  // PEM forms: PKCS#8 "PRIVATE KEY", PKCS#1 "RSA PRIVATE KEY" (RSA keys only) and
  // SubjectPublicKeyInfo "PUBLIC KEY".
  Result<std::string> PrivateKeyPkcs8Pem() const;
  Result<std::string> PrivateKeyPkcs1Pem() const;
  std::string PublicKeyPem() const;

  // The OpenSSL key, owned by this Key (take your own reference to keep it longer).
  evp_pkey_st* native() const;

 private:
  struct Impl;
  explicit Key(std::shared_ptr<Impl> impl);
  std::shared_ptr<const Impl> impl_;  // shared between copies; never changed once made
  std::string kid_;
};

// Members of a JWS protected header besides "alg", which is always the key's algorithm.
// Members are written in this order: "alg", "typ", "kid", "jwk", "nonce", "url", then the
// members of `extra`.
struct Header {
  std::string typ;         // "typ" when not empty
  std::string kid;         // "kid" when not empty
  bool embed_jwk = false;  // "jwk": the public JWK of the signing key
  std::string nonce;       // "nonce" when not empty (ACME)
  std::string url;         // "url" when not empty (ACME)
  std::string extra;       // JSON object text whose members are appended; empty = none
};

// The protected header as JSON text.
Result<std::string> ProtectedHeader(const Key& key, const Header& header);

// Signs `payload` (any bytes; empty for an ACME POST-as-GET) with a private key.
// Compact: BASE64URL(header) "." BASE64URL(payload) "." BASE64URL(signature).
Result<std::string> SignCompact(const Key& key, const Header& header, std::string_view payload);
// Flattened JSON: {"protected":...,"payload":...,"signature":...} as compact JSON text.
Result<std::string> SignFlattened(const Key& key, const Header& header, std::string_view payload);

struct Verified {
  std::string protected_header;  // the decoded header JSON text
  std::string payload;           // the decoded payload bytes
};
// Checks a compact or flattened JWS against `key` (public or private): the header's "alg"
// must be the key's algorithm ("none" and every other value are refused).
Result<Verified> VerifyCompact(const Key& key, std::string_view jws);
Result<Verified> VerifyFlattened(const Key& key, std::string_view json);
// Splits a compact JWS without checking the signature (to read a token's header or
// claims); the header must be a JSON object.
Result<Verified> DecodeCompactUnverified(std::string_view jws);

// Registered claims of RFC 7519 §4.1; an empty text or a zero time leaves a claim out.
// Times are whole seconds since the Unix epoch.
struct Claims {
  std::string iss;
  std::string sub;
  std::string aud;                    // a single audience, written as a text
  std::vector<std::string> aud_list;  // "aud" as a list; takes the place of `aud` when set
  std::string jti;
  long long exp = 0;
  long long nbf = 0;
  long long iat = 0;
  std::string extra;  // JSON object text whose members follow the registered ones
};
// The claims as a compact JSON object text, registered members first in the order above.
Result<std::string> ClaimsJson(const Claims& claims);
// A signed JWT in the compact serialization. `claims_json` must be a JSON object.
Result<std::string> SignJwt(const Key& key, const Header& header, std::string_view claims_json);
Result<std::string> SignJwt(const Key& key, const Header& header, const Claims& claims);

// Base64url without padding (RFC 7515 §2). Decoding refuses padding, white space and
// characters outside the alphabet.
std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace platform::jose
