/*
 * Converts P-256 and RSA keys between OpenSSL, JWK and PEM forms, and signs and checks JWS and JWT
 * texts with them. The key readers end in a Key, whose copies share one Impl with the OpenSSL key
 * while each holds its own kid. Signing builds the protected header, encodes header and payload,
 * signs the joined text and then lays out the parts as compact or flattened JSON. Checking takes
 * either layout apart and hands the three encoded parts to CheckParts. Failures travel as Result
 * errors, and OpenSSL's error queue is cleared where a failed call is an ordinary outcome.
 */
#include "platform/jose/jose.h"

#include <array>
#include <cstring>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/jose/ossl.h"
#include "platform/json/value.h"

namespace platform::jose {
namespace {

using ossl::Bio;
using ossl::Bn;
using ossl::OpensslError;
using ossl::Pkey;
using ossl::PkeyCtx;

constexpr size_t kEcCoordBytes = 32;  // P-256 field and order size
// OpenSSL's name for the curve that a JWK calls "P-256".
constexpr char kP256[] = "prime256v1";

// Members that carry key material; everything else in a JWK is kept as given.
bool IsKeyMember(const std::string& name) {
  // A name missing from this list is copied into `members` by FromJwk and printed by PublicJwk, so
  // a new private member has to be listed here before keys that carry it are read.
  static constexpr std::array<std::string_view, 13> kMembers = {"kty", "crv", "x",  "y",  "d",  "n",  "e",
                                                                "p",   "q",   "dp", "dq", "qi", "oth"};
  for (auto m : kMembers) {
    if (name == m) return true;
  }
  return false;
}

// With `pad` the number is filled with leading zero bytes to that width, otherwise it takes its
// shortest form: the value 1 gives 31 zero bytes and 0x01 for `pad` 32, and one byte for `pad` 0.
// JWK wants fixed width for EC coordinates and the shortest form for RSA numbers.
std::string BnBytes(const BIGNUM* bn, size_t pad) {
  size_t n = pad ? pad : static_cast<size_t>(BN_num_bytes(bn));
  std::string out(n, '\0');
  if (pad) {
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  } else {
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  }
  return out;
}

Result<Bn> GetBn(EVP_PKEY* pkey, const char* name) {
  // Starting from null makes OpenSSL allocate the number; the returned Bn then owns it.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return std::unexpected(OpensslError(Sprintf("read %s", name)));
  return Bn(bn);
}

// `exact_len` 0 accepts any length but zero. EC callers pass 32, so a coordinate whose leading
// zero byte was dropped, 31 bytes long, is refused.
Result<Bn> BnFromB64(const nlohmann::json& jwk, const char* member, size_t exact_len) {
  auto it = jwk.find(member);
  if (it == jwk.end() || !it->is_string())
    return Fail(Sprintf("jwk: missing member %q", member), ErrorKind::kInvalidArgument);
  auto raw = Base64UrlDecode(it->get<std::string>());
  if (!raw)
    return std::unexpected(Error::Wrap(Sprintf("jwk: member %q: %s", member, raw.error().message()), raw.error()));
  if (raw->empty() || (exact_len && raw->size() != exact_len)) {
    return Fail(Sprintf("jwk: member %q has %d bytes", member, raw->size()), ErrorKind::kInvalidArgument);
  }
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), static_cast<int>(raw->size()), nullptr);
  if (!bn) return std::unexpected(OpensslError("decode big number"));
  return Bn(bn);
}

// The point must be on the curve (or the modulus sane), and a private part must match;
// `form` names where the key came from in the error.
Status CheckKey(EVP_PKEY* pkey, bool with_private, const char* form) {
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  bool ok = check && EVP_PKEY_public_check(check.get()) == 1;
  // The pairwise check needs a private part, so it runs just for keys that claim one, and after
  // the public half has passed.
  if (ok && with_private) ok = EVP_PKEY_pairwise_check(check.get()) == 1;
  if (ok) return {};
  ERR_clear_error();
  return Fail(Sprintf("%s: the key does not check out (point not on the curve or private part does not match)", form),
              ErrorKind::kInvalidArgument);
}

Result<Pkey> FromParams(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  // The builder holds pointers to the pushed big numbers until this call copies them, so callers
  // must keep those numbers alive up to here.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld), OSSL_PARAM_free);
  if (!params) return std::unexpected(OpensslError("build key parameters"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    ERR_clear_error();
    return Fail("jwk: the key parameters do not form a key", ErrorKind::kInvalidArgument);
  }
  Pkey pkey(raw);
  // `selection` does two jobs: it tells OpenSSL which parts to import and decides whether the
  // private part is matched against the public one.
  if (auto ok = CheckKey(pkey.get(), selection == EVP_PKEY_KEYPAIR, "jwk"); !ok) return std::unexpected(ok.error());
  return pkey;
}

Result<Pkey> EcFromJwk(const nlohmann::json& jwk) {
  auto crv = jwk.find("crv");
  if (crv == jwk.end() || !crv->is_string() || crv->get<std::string>() != "P-256") {
    return Fail("jwk: only the curve \"P-256\" is supported", ErrorKind::kInvalidArgument);
  }
  auto x = BnFromB64(jwk, "x", kEcCoordBytes);
  if (!x) return std::unexpected(x.error());
  auto y = BnFromB64(jwk, "y", kEcCoordBytes);
  if (!y) return std::unexpected(y.error());
  // OpenSSL takes an EC public key as one octet string: the byte 0x04, then X and Y at 32 bytes
  // each, 65 in total. Padding keeps Y at offset 33 even when X starts with zero bytes.
  unsigned char point[1 + 2 * kEcCoordBytes];
  point[0] = 0x04;  // uncompressed
  BN_bn2binpad(x->get(), point + 1, kEcCoordBytes);
  BN_bn2binpad(y->get(), point + 1 + kEcCoordBytes, kEcCoordBytes);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kP256, 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
  // Declared outside the block below because the builder refers to it until FromParams has run.
  Bn d;
  int selection = EVP_PKEY_PUBLIC_KEY;
  if (jwk.contains("d")) {
    auto dv = BnFromB64(jwk, "d", kEcCoordBytes);
    if (!dv) return std::unexpected(dv.error());
    d = std::move(*dv);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    selection = EVP_PKEY_KEYPAIR;
  }
  return FromParams("EC", selection, bld.get());
}

// A public key needs "n" and "e". Once "d" is present, both primes and the three CRT values are
// required too, so a key with just "n", "e" and "d" is refused for the missing "p".
Result<Pkey> RsaFromJwk(const nlohmann::json& jwk) {
  struct Member {
    const char* jwk;
    const char* param;
  };
  static constexpr Member kPublic[] = {{"n", OSSL_PKEY_PARAM_RSA_N}, {"e", OSSL_PKEY_PARAM_RSA_E}};
  static constexpr Member kPrivate[] = {
      {"d", OSSL_PKEY_PARAM_RSA_D},          {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},    {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  if (jwk.contains("oth"))
    return Fail("jwk: RSA keys with more than two primes are not supported", ErrorKind::kInvalidArgument);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // Owns the numbers the builder points to. Moving a Bn into the vector moves the handle and not
  // the BIGNUM, so the pushed pointers stay good.
  std::vector<Bn> keep;
  auto push = [&](const Member& m) -> Status {
    auto bn = BnFromB64(jwk, m.jwk, 0);
    if (!bn) return std::unexpected(bn.error());
    OSSL_PARAM_BLD_push_BN(bld.get(), m.param, bn->get());
    keep.push_back(std::move(*bn));
    return {};
  };
  for (const auto& m : kPublic) {
    if (auto s = push(m); !s) return std::unexpected(s.error());
  }
  // `keep[0]` is the modulus because kPublic lists "n" first. Significant bits count, not bytes:
  // 256 bytes with a zero first byte hold at most 2040 bits and are refused.
  if (BN_num_bits(keep[0].get()) < 2048)
    return Fail("jwk: RSA modulus shorter than 2048 bits", ErrorKind::kInvalidArgument);
  int selection = EVP_PKEY_PUBLIC_KEY;
  if (jwk.contains("d")) {
    for (const auto& m : kPrivate) {
      if (auto s = push(m); !s) return std::unexpected(s.error());
    }
    selection = EVP_PKEY_KEYPAIR;
  }
  return FromParams("RSA", selection, bld.get());
}

// Only P-256 EC keys and RSA keys are used here.
Result<KeyType> TypeOf(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "RSA")) return KeyType::kRsa;
  if (EVP_PKEY_is_a(pkey, "EC")) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
        std::string_view(group, len) == kP256) {
      return KeyType::kEc256;
    }
    return Fail("unsupported EC curve (only P-256)", ErrorKind::kInvalidArgument);
  }
  return Fail("unsupported key type (only EC P-256 and RSA)", ErrorKind::kInvalidArgument);
}

// Finds out by reading the private number and wiping the copy at once. For a public key the read
// fails as a matter of course, so the queued error is dropped.
bool HasPrivate(EVP_PKEY* pkey, KeyType type) {
  BIGNUM* bn = nullptr;
  const char* name = type == KeyType::kRsa ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  bool ok = EVP_PKEY_get_bn_param(pkey, name, &bn) == 1;
  BN_clear_free(bn);
  ERR_clear_error();
  return ok;
}

std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// JSON object text or empty → object; anything else is refused.
Result<nlohmann::ordered_json> ObjectOrEmpty(std::string_view text, const char* what) {
  // Lets callers leave `extra` unset. The ordered parser keeps the members in the order they were
  // written.
  if (text.empty()) return nlohmann::ordered_json::object();
  auto v = json::ParseOrdered(text);
  if (!v) return std::unexpected(Error::Wrap(Sprintf("%s: %s", what, v.error().message()), v.error()));
  if (!v->is_object()) return Fail(Sprintf("%s: not a JSON object", what), ErrorKind::kInvalidArgument);
  return std::move(*v);
}

}  // namespace

// Shared between copies of a Key and left unchanged once the Key is built. The kid therefore lives
// in Key itself: set_kid on one copy does not touch the others.
struct Key::Impl {
  Pkey pkey;
  KeyType type = KeyType::kEc256;
  bool priv = false;
  nlohmann::json members;  // non-key JWK members other than "kid"
};

Key::Key(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::Key(const Key&) = default;
Key& Key::operator=(const Key&) = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;

// Takes a reference of its own, so the caller still owns and frees the one it passed. The type is
// checked first, which leaves the count untouched on failure.
Result<Key> Key::FromNative(evp_pkey_st* pkey) {
  if (!pkey) return Fail("no key", ErrorKind::kInvalidArgument);
  auto type = TypeOf(pkey);
  if (!type) return std::unexpected(type.error());
  EVP_PKEY_up_ref(pkey);
  auto impl = std::make_shared<Impl>();
  impl->pkey.reset(pkey);
  impl->type = *type;
  impl->priv = HasPrivate(pkey, *type);
  impl->members = nlohmann::json::object();
  return Key(std::move(impl));
}

Result<Key> Key::GenerateEc256() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kP256));
  if (!pkey) return std::unexpected(OpensslError("generate EC P-256 key"));
  // The count goes from 1 to 2 inside FromNative and back to 1 when the local handle ends.
  return FromNative(pkey.get());
}

Result<Key> Key::GenerateRsa(int bits) {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!pkey) return std::unexpected(OpensslError(Sprintf("generate RSA %d key", bits)));
  return FromNative(pkey.get());
}

// Members that are neither key material nor "kid", such as "use", are kept and come out again in
// PublicJwk and PrivateJwk.
Result<Key> Key::FromJwk(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return std::unexpected(Error::Wrap(Sprintf("jwk: %s", parsed.error().message()), parsed.error()));
  const nlohmann::json& jwk = *parsed;
  if (!jwk.is_object()) return Fail("jwk: not a JSON object", ErrorKind::kInvalidArgument);
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->is_string()) return Fail("jwk: missing member \"kty\"", ErrorKind::kInvalidArgument);
  // A placeholder error; both branches that go on replace it.
  Result<Pkey> pkey = Fail("", ErrorKind::kInvalidArgument);
  if (*kty == "EC") {
    pkey = EcFromJwk(jwk);
  } else if (*kty == "RSA") {
    pkey = RsaFromJwk(jwk);
  } else {
    return Fail(Sprintf("jwk: unsupported key type %q", kty->get<std::string>()), ErrorKind::kInvalidArgument);
  }
  if (!pkey) return std::unexpected(pkey.error());
  auto type = TypeOf(pkey->get());
  if (!type) return std::unexpected(type.error());
  auto impl = std::make_shared<Impl>();
  impl->type = *type;
  // Presence is enough here: with "d" in the JWK, the builders above have already loaded it and
  // matched it to the public half, or failed.
  impl->priv = jwk.contains("d");
  impl->members = nlohmann::json::object();
  impl->pkey = std::move(*pkey);
  std::string kid;
  for (const auto& [name, value] : jwk.items()) {
    if (IsKeyMember(name)) continue;
    if (name == "kid") {
      if (!value.is_string()) return Fail("jwk: \"kid\" is not a text", ErrorKind::kInvalidArgument);
      kid = value.get<std::string>();
      continue;
    }
    impl->members[name] = value;
  }
  // `impl` is empty after the move, so the kid is set on the Key.
  Key key(std::move(impl));
  key.kid_ = std::move(kid);
  return key;
}

// Tries a private key first and then a public one in SubjectPublicKeyInfo form. FromNative narrows
// the result to P-256 and RSA.
Result<Key> Key::FromPem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Noted before the fallback fills `pkey` with a public key, for which CheckKey must skip the
  // pairwise check.
  const bool with_private = pkey != nullptr;
  if (!pkey) {
    ERR_clear_error();
    // The first attempt has used up its BIO, so the second one reads the text from the start
    // through a new one.
    Bio again(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    pkey.reset(PEM_read_bio_PUBKEY(again.get(), nullptr, nullptr, nullptr));
  }
  if (!pkey) {
    ERR_clear_error();
    return Fail("no PEM key found", ErrorKind::kInvalidArgument);
  }
  if (auto ok = CheckKey(pkey.get(), with_private, "pem"); !ok) return std::unexpected(ok.error());
  return FromNative(pkey.get());
}

KeyType Key::type() const { return impl_->type; }
bool Key::is_private() const { return impl_->priv; }
// The key type alone fixes the algorithm: ProtectedHeader writes this value and CheckParts insists
// on it.
std::string Key::Algorithm() const { return impl_->type == KeyType::kRsa ? "RS256" : "ES256"; }
const std::string& Key::kid() const { return kid_; }
void Key::set_kid(std::string kid) { kid_ = std::move(kid); }
evp_pkey_st* Key::native() const { return impl_->pkey.get(); }

// A key that is already public returns a copy sharing the same Impl. Otherwise a new Impl is
// built, with the extra members and the kid carried over.
Key Key::Public() const {
  if (!impl_->priv) return *this;
  // Re-encode the public half alone: SubjectPublicKeyInfo in DER and back.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(impl_->pkey.get(), &der);
  // d2i_PUBKEY advances the pointer it is given, so a second one is used and `der` stays fit for
  // OPENSSL_free.
  const unsigned char* p = der;
  Pkey pub(len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr);
  OPENSSL_free(der);
  auto impl = std::make_shared<Impl>();
  impl->pkey = std::move(pub);
  impl->type = impl_->type;
  impl->priv = false;
  impl->members = impl_->members;
  Key k(std::move(impl));
  k.kid_ = kid_;
  return k;
}

namespace {

// The key members of a JWK; `with_private` adds the private ones.
nlohmann::json KeyMembers(EVP_PKEY* pkey, KeyType type, bool with_private) {
  // EC numbers are padded to 32 bytes and so give 43 characters each. RSA numbers use the shortest
  // form: the exponent 65537 is the bytes 01 00 01 and becomes "AQAB". A number that cannot be
  // read gives an empty text.
  nlohmann::json j = nlohmann::json::object();
  auto b64 = [&](const char* param, size_t pad) {
    auto bn = GetBn(pkey, param);
    return bn ? Base64UrlEncode(BnBytes(bn->get(), pad)) : std::string();
  };
  if (type == KeyType::kEc256) {
    j["kty"] = "EC";
    j["crv"] = "P-256";
    j["x"] = b64(OSSL_PKEY_PARAM_EC_PUB_X, kEcCoordBytes);
    j["y"] = b64(OSSL_PKEY_PARAM_EC_PUB_Y, kEcCoordBytes);
    if (with_private) j["d"] = b64(OSSL_PKEY_PARAM_PRIV_KEY, kEcCoordBytes);
  } else {
    j["kty"] = "RSA";
    j["n"] = b64(OSSL_PKEY_PARAM_RSA_N, 0);
    j["e"] = b64(OSSL_PKEY_PARAM_RSA_E, 0);
    if (with_private) {
      j["d"] = b64(OSSL_PKEY_PARAM_RSA_D, 0);
      j["p"] = b64(OSSL_PKEY_PARAM_RSA_FACTOR1, 0);
      j["q"] = b64(OSSL_PKEY_PARAM_RSA_FACTOR2, 0);
      j["dp"] = b64(OSSL_PKEY_PARAM_RSA_EXPONENT1, 0);
      j["dq"] = b64(OSSL_PKEY_PARAM_RSA_EXPONENT2, 0);
      j["qi"] = b64(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 0);
    }
  }
  return j;
}

}  // namespace

std::string Key::PublicJwk() const {
  nlohmann::json j = impl_->members;
  // Merging the key members over the kept ones lets values taken from the real key win; the kid
  // comes last and is left out when empty.
  j.update(KeyMembers(impl_->pkey.get(), impl_->type, false));
  if (!kid_.empty()) j["kid"] = kid_;
  return j.dump();  // nlohmann::json keeps members in byte order
}

Result<std::string> Key::PrivateJwk() const {
  if (!impl_->priv) return Fail("jwk: not a private key", ErrorKind::kInvalidArgument);
  nlohmann::json j = impl_->members;
  j.update(KeyMembers(impl_->pkey.get(), impl_->type, true));
  if (!kid_.empty()) j["kid"] = kid_;
  return j.dump();
}

// Kept members and the kid play no part, and a private key gives the same value as its public
// half.
std::string Key::Thumbprint() const {
  // RFC 7638 §3.2: the required members only, in byte order, no white space. The values
  // are Base64url texts, so the JSON writer adds no escapes.
  nlohmann::json j = KeyMembers(impl_->pkey.get(), impl_->type, false);
  return Base64UrlEncode(Sha256(j.dump()));
}

namespace {

// The data pointer leads into the BIO's own buffer, so the text is copied out before the caller's
// BIO ends. An empty buffer counts as a failed write.
Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0) return std::unexpected(OpensslError("write PEM"));
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<std::string> Key::PrivateKeyPkcs8Pem() const {
  if (!impl_->priv) return Fail("not a private key", ErrorKind::kInvalidArgument);
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the PEM holds the key unencrypted.
  if (PEM_write_bio_PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(OpensslError("write PKCS#8 key"));
  }
  return BioText(bio.get());
}

// "type-specific" selects the traditional layout of the key's type, which is PKCS#1 for RSA; EC
// keys are turned away above all because PKCS#1 has no form for them.
Result<std::string> Key::PrivateKeyPkcs1Pem() const {
  if (!impl_->priv || impl_->type != KeyType::kRsa) return Fail("not an RSA private key", ErrorKind::kInvalidArgument);
  Bio bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(impl_->pkey.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr),
      OSSL_ENCODER_CTX_free);
  if (!enc || OSSL_ENCODER_to_bio(enc.get(), bio.get()) != 1) return std::unexpected(OpensslError("write PKCS#1 key"));
  return BioText(bio.get());
}

// The return type has no room for an error, so a failed write shows as an empty text.
std::string Key::PublicKeyPem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), impl_->pkey.get());
  auto text = BioText(bio.get());
  return text ? *text : std::string();
}

// ---- JWS ----

namespace {

// Returns the signature as JWS wants it. OpenSSL's output already has that form for RSA, where
// PKCS#1 v1.5 padding is the default, while ECDSA output is converted from DER.
Result<std::string> RawSign(const Key& key, std::string_view input) {
  if (!key.is_private()) return Fail("jws: signing needs a private key", ErrorKind::kInvalidArgument);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.native()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, data, input.size()) != 1) {
    return std::unexpected(OpensslError("jws: sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size()) != 1) {
    return std::unexpected(OpensslError("jws: sign"));
  }
  // An ECDSA signature in DER varies in length and often ends short of the reported maximum, so
  // the unused tail is cut before decoding.
  sig.resize(len);
  if (key.type() == KeyType::kRsa) return sig;
  // ES256 (RFC 7518 §3.4): DER ECDSA-Sig-Value → R || S, each 32 bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())),
                                                           ECDSA_SIG_free);
  if (!es) return std::unexpected(OpensslError("jws: decode ECDSA signature"));
  // DER drops leading zero bytes; padding restores them, so the result is 64 bytes even for a
  // small R or S.
  return BnBytes(ECDSA_SIG_get0_r(es.get()), kEcCoordBytes) + BnBytes(ECDSA_SIG_get0_s(es.get()), kEcCoordBytes);
}

// Reverses the conversion of RawSign: 64 bytes of R and S are wrapped in DER, since that is what
// EVP expects for EC keys.
bool RawVerify(const Key& key, std::string_view input, std::string_view sig) {
  // Declared at function level because `sig` is pointed at it below and must stay readable until
  // the verification.
  std::string der;
  if (key.type() == KeyType::kEc256) {
    // Besides refusing odd lengths, this guarantees the 32 bytes that each of the two reads below
    // takes.
    if (sig.size() != 2 * kEcCoordBytes) return false;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
    const auto* s = reinterpret_cast<const unsigned char*>(sig.data());
    BIGNUM* r = BN_bin2bn(s, kEcCoordBytes, nullptr);
    BIGNUM* ss = BN_bin2bn(s + kEcCoordBytes, kEcCoordBytes, nullptr);
    // On success the ECDSA_SIG owns `r` and `ss`. On failure ownership stays here, hence the
    // frees; BN_free accepts null.
    if (!es || !r || !ss || ECDSA_SIG_set0(es.get(), r, ss) != 1) {
      BN_free(r);
      BN_free(ss);
      return false;
    }
    unsigned char* out = nullptr;
    int n = i2d_ECDSA_SIG(es.get(), &out);
    if (n <= 0) return false;
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    sig = der;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors, so
  // the result is compared with 1 instead of being used as a truth value.
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.native()) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  return ok;
}

struct Signed {
  std::string header_b64;
  std::string payload_b64;
  std::string signature_b64;
};

Result<Signed> SignParts(const Key& key, const Header& header, std::string_view payload) {
  auto protected_header = ProtectedHeader(key, header);
  if (!protected_header) return std::unexpected(protected_header.error());
  Signed s{Base64UrlEncode(*protected_header), Base64UrlEncode(payload), {}};
  // The signature covers the encoded texts with the dot between them, not the raw header and
  // payload.
  auto sig = RawSign(key, s.header_b64 + "." + s.payload_b64);
  if (!sig) return std::unexpected(sig.error());
  s.signature_b64 = Base64UrlEncode(*sig);
  return s;
}

// A null key skips the algorithm, "crit" and signature checks and just decodes. Malformed header
// or payload gives kInvalidArgument; with a key, a failed check gives kPermission.
Result<Verified> CheckParts(const Key* key, std::string_view header_b64, std::string_view payload_b64,
                            std::string_view sig_b64) {
  auto header = Base64UrlDecode(header_b64);
  if (!header) return std::unexpected(Error::Wrap("jws: header: " + header.error().message(), header.error()));
  auto parsed = json::Parse(*header);
  if (!parsed || !parsed->is_object()) return Fail("jws: the header is not a JSON object", ErrorKind::kInvalidArgument);
  auto payload = Base64UrlDecode(payload_b64);
  if (!payload) return std::unexpected(Error::Wrap("jws: payload: " + payload.error().message(), payload.error()));
  if (key) {
    auto alg = parsed->find("alg");
    // The header does not choose how the signature is checked; it has to name the key's own
    // algorithm. A token saying "none" or "HS256" stops here, before its signature is looked at.
    if (alg == parsed->end() || !alg->is_string() || alg->get<std::string>() != key->Algorithm()) {
      return Fail(Sprintf("jws: algorithm is not %s", key->Algorithm()), ErrorKind::kPermission);
    }
    // No header extension is understood, so a critical one cannot be honoured (RFC 7515 §4.1.11).
    if (parsed->contains("crit")) return Fail("jws: unsupported critical header", ErrorKind::kPermission);
    auto sig = Base64UrlDecode(sig_b64);
    // Built from the texts as received. Serializing the header again could change spacing or
    // member order and break a good signature.
    std::string input = std::string(header_b64) + "." + std::string(payload_b64);
    if (!sig || !RawVerify(*key, input, *sig)) return Fail("jws: signature does not verify", ErrorKind::kPermission);
  }
  return Verified{std::move(*header), std::move(*payload)};
}

Result<Verified> SplitCompact(const Key* key, std::string_view jws) {
  size_t a = jws.find('.');
  // Without a first dot the second search is skipped, because npos + 1 wraps to 0 and would start
  // over. For "aa.bbb.c" the dots are at 2 and 6, giving "aa", then 3 characters from 3, then the
  // rest from 7.
  size_t b = a == std::string_view::npos ? a : jws.find('.', a + 1);
  if (b == std::string_view::npos || jws.find('.', b + 1) != std::string_view::npos) {
    return Fail("jws: not a compact serialization (three parts)", ErrorKind::kInvalidArgument);
  }
  return CheckParts(key, jws.substr(0, a), jws.substr(a + 1, b - a - 1), jws.substr(b + 1));
}

}  // namespace

// Members appear in the order they are set here. Those of `header.extra` come last and replace
// earlier ones of the same name, except "alg", which is refused so that the header cannot disagree
// with the signing key.
Result<std::string> ProtectedHeader(const Key& key, const Header& header) {
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  h["alg"] = key.Algorithm();
  if (!header.typ.empty()) h["typ"] = header.typ;
  if (!header.kid.empty()) h["kid"] = header.kid;
  // Public() strips the private half first. The text is parsed again so that it is embedded as an
  // object and not as a quoted string.
  if (header.embed_jwk) h["jwk"] = nlohmann::ordered_json::parse(key.Public().PublicJwk());
  if (!header.nonce.empty()) h["nonce"] = header.nonce;
  if (!header.url.empty()) h["url"] = header.url;
  auto extra = ObjectOrEmpty(header.extra, "jws header");
  if (!extra) return std::unexpected(extra.error());
  for (auto& [name, value] : extra->items()) {
    if (name == "alg") return Fail("jws header: \"alg\" comes from the key", ErrorKind::kInvalidArgument);
    h[name] = value;
  }
  return h.dump();
}

Result<std::string> SignCompact(const Key& key, const Header& header, std::string_view payload) {
  auto s = SignParts(key, header, payload);
  if (!s) return std::unexpected(s.error());
  return s->header_b64 + "." + s->payload_b64 + "." + s->signature_b64;
}

Result<std::string> SignFlattened(const Key& key, const Header& header, std::string_view payload) {
  auto s = SignParts(key, header, payload);
  if (!s) return std::unexpected(s.error());
  nlohmann::ordered_json j;
  j["protected"] = s->header_b64;
  j["payload"] = s->payload_b64;
  j["signature"] = s->signature_b64;
  return j.dump();
}

Result<Verified> VerifyCompact(const Key& key, std::string_view jws) { return SplitCompact(&key, jws); }

// The signature part is not even decoded, so nothing vouches for the result. It suits a look at
// the header, for instance to pick a key before VerifyCompact.
Result<Verified> DecodeCompactUnverified(std::string_view jws) { return SplitCompact(nullptr, jws); }

Result<Verified> VerifyFlattened(const Key& key, std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return Fail("jws: not a JSON object", ErrorKind::kInvalidArgument);
  // The pointers lead into `parsed`. A member that is absent and one that is not a string are
  // treated alike.
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto it = parsed->find(name);
    return it != parsed->end() && it->is_string() ? &*it : nullptr;
  };
  const auto* prot = member("protected");
  const auto* payload = member("payload");
  const auto* sig = member("signature");
  if (!prot || !payload || !sig)
    return Fail("jws: missing protected, payload or signature", ErrorKind::kInvalidArgument);
  return CheckParts(&key, prot->get<std::string>(), payload->get<std::string>(), sig->get<std::string>());
}

// ---- JWT ----

Result<std::string> ClaimsJson(const Claims& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.iss.empty()) j["iss"] = c.iss;
  if (!c.sub.empty()) j["sub"] = c.sub;
  // A non-empty list wins over the single audience and is written as an array, even with one
  // entry; `aud` is written as a plain string.
  if (!c.aud_list.empty()) {
    j["aud"] = c.aud_list;
  } else if (!c.aud.empty()) {
    j["aud"] = c.aud;
  }
  if (!c.jti.empty()) j["jti"] = c.jti;
  // Zero means unset for the three times, so a claim with the value 0 has to come through `extra`.
  if (c.exp) j["exp"] = c.exp;
  if (c.nbf) j["nbf"] = c.nbf;
  if (c.iat) j["iat"] = c.iat;
  auto extra = ObjectOrEmpty(c.extra, "jwt claims");
  if (!extra) return std::unexpected(extra.error());
  // Runs last, so an "iss" in `extra` replaces the one from `c.iss`.
  for (auto& [name, value] : extra->items()) j[name] = value;
  return j.dump();
}

Result<std::string> SignJwt(const Key& key, const Header& header, std::string_view claims_json) {
  // Parsing serves as a check alone: the text is signed exactly as given, with its spacing and
  // member order.
  auto claims = json::Parse(claims_json);
  if (!claims || !claims->is_object())
    return Fail("jwt: the claims are not a JSON object", ErrorKind::kInvalidArgument);
  return SignCompact(key, header, claims_json);
}

Result<std::string> SignJwt(const Key& key, const Header& header, const Claims& claims) {
  auto text = ClaimsJson(claims);
  if (!text) return std::unexpected(text.error());
  return SignCompact(key, header, *text);
}

// ---- Base64url ----

namespace {
// The index is the 6-bit value. The last two characters, for 62 and 63, are what sets this
// alphabet apart from plain Base64.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // This is the exact length without padding: 1, 2, 3 and 4 bytes give 2, 3, 4 and 6 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The cast keeps a byte of 0x80 or more from turning negative and filling the upper bits of `v`.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The last group is filled up with zero bits and gets no "=": "M" becomes "TQ" with 4 zero bits,
  // "Ma" becomes "TWE" with 2.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    // Covers "+", "/", "=" and white space too, so padded or plain Base64 text is refused where
    // these occur.
    return -1;
  };
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("illegal base64url data: bad length", ErrorKind::kInvalidArgument);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = value(text[i]);
    if (v < 0) return Fail(Sprintf("illegal base64url data at input byte %d", i), ErrorKind::kInvalidArgument);
    // Old bits are not cleared but drop out at the top of the unsigned value; just the low `bits`
    // bits still count.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so that every text decodes from exactly one byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail("illegal base64url data: trailing bits", ErrorKind::kInvalidArgument);
  }
  return out;
}

}  // namespace platform::jose
