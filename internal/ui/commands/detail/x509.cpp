/*
 * Builds X.509 certificates with OpenSSL, a self-signed authority and host certificates signed by
 * it, and reads PEM and DER input back into blocks, keys and expiry times. Both builders chain
 * their steps into one `ok` flag: the first failure skips the remaining steps and is reported
 * once, with OpenSSL's error. The order matters, because names and the public key must be in place
 * before the extensions derived from them, and signing comes last since the signature covers
 * everything set before it. Certificates are held by owning pointers, so early returns free them.
 */
#include "internal/ui/commands/detail/x509.h"

#include <ctime>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "platform/base/format.h"
#include "platform/jose/ossl.h"

namespace qx::ui::commands::detail {
namespace {

using platform::Error;
using platform::jose::ossl::Bio;
using platform::jose::ossl::OpensslError;
using platform::jose::ossl::X509Ptr;

// Random, non-negative, below 2^63.
bool SetRandomSerial(X509* cert) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // The bytes are read as a big-endian number, so clearing the top bit of the first one keeps the
  // value below 2^63: 0xff becomes 0x7f.
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  bool ok = serial && X509_set_serialNumber(cert, serial) == 1;
  // The certificate keeps its own copy of the serial. Both free functions accept null, so a
  // failure further up needs no separate path.
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  return ok;
}

// Adds a name entry; empty values are written as they are (the string table would refuse
// them for some attributes, so the type is given directly).
bool AddName(X509_NAME* name, int nid, const std::string& value) {
  // Position -1 appends and set 0 starts a new name component, so entries keep the order of the
  // calls. The explicit length is what allows an empty value.
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_PRINTABLESTRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// now + years/months in calendar terms (normalised like a date addition: Jan 31 + 1 month
// is Mar 2 or 3).
bool SetValidity(X509* cert, int years, int months) {
  // The clock is read once, so both ends of the period derive from the same moment. timegm carries
  // overflowing fields: December (`tm_mon` 11) plus one month is 12, which becomes January of the
  // next year.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_year += years;
  tm.tm_mon += months;
  std::time_t end = timegm(&tm);
  return X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &now) && ASN1_TIME_set(X509_getm_notAfter(cert), end);
}

// `value` uses OpenSSL's configuration syntax. Words such as "hash" and "keyid" are computed from
// the certificates in `ctx`, which must already hold the key or identifier concerned.
bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

platform::Result<std::string> SignAndEncode(X509* cert, const platform::jose::Key& signer) {
  // X509_sign returns the signature's length on success, so only zero or less is a failure.
  if (X509_sign(cert, signer.native(), EVP_sha256()) <= 0) return std::unexpected(OpensslError("sign certificate"));
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) return std::unexpected(OpensslError("encode certificate"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

X509Ptr FromDer(const std::string& der) {
  // d2i_X509 advances the pointer it is given, hence the local one. The result is null for
  // malformed input.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Finding no block is a normal answer here. The queue is cleared so that this failure does not
    // turn up in a later, unrelated error.
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // Wiped before it is freed, because the block may be a private key.
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return block;
}

platform::Result<std::string> AuthorityCertificatePem(const platform::jose::Key& key) {
  X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 means X.509 v3, as the field counts from zero; extensions need v3. The issuer is set
  // after the last AddName because the name is copied at that moment, and it equals the subject
  // since the certificate signs itself. It is valid for ten years.
  bool ok = X509_set_version(cert.get(), 2) && SetRandomSerial(cert.get()) && AddName(name, NID_countryName, "US") &&
            AddName(name, NID_stateOrProvinceName, "California") && AddName(name, NID_localityName, "") &&
            AddName(name, NID_streetAddress, "") && AddName(name, NID_postalCode, "") &&
            AddName(name, NID_organizationName, "Halvorn") && X509_set_issuer_name(cert.get(), name) &&
            SetValidity(cert.get(), 10, 0) && X509_set_pubkey(cert.get(), key.native());
  X509V3_CTX ctx;
  // The certificate is both issuer and subject. The "hash" below is taken from its public key,
  // which is why the key is set first.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  ok = ok && AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
       AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
       AddExtension(cert.get(), &ctx, NID_ext_key_usage, "clientAuth,serverAuth") &&
       AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (!ok) return std::unexpected(OpensslError("build authority certificate"));
  return SignAndEncode(cert.get(), key);
}

platform::Result<std::string> HostCertificatePem(const std::string& host, const platform::jose::Key& host_key,
                                                 const std::string& authority_der,
                                                 const platform::jose::Key& authority_key) {
  X509Ptr issuer = FromDer(authority_der);
  if (!issuer) return std::unexpected(OpensslError("parse authority certificate"));
  X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool ok = X509_set_version(cert.get(), 2) && SetRandomSerial(cert.get()) &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get())) && SetValidity(cert.get(), 0, 1) &&
            X509_set_pubkey(cert.get(), host_key.native());
  X509V3_CTX ctx;
  // Issuer first, subject second: the authority key identifier below is read from the issuer.
  X509V3_set_ctx(&ctx, issuer.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match the host against this entry; for weather.example it is "DNS:weather.example".
  const std::string san = "DNS:" + host;
  ok = ok && AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
       AddExtension(cert.get(), &ctx, NID_ext_key_usage, "clientAuth,serverAuth") &&
       AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "01:02:03:04:06") &&
       AddExtension(cert.get(), &ctx, NID_subject_alt_name, san.c_str());
  // "keyid" copies the issuer's subject key identifier, so the extension is added only when the
  // authority has one.
  if (ok && X509_get_ext_by_NID(issuer.get(), NID_subject_key_identifier, -1) >= 0) {
    ok = AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid");
  }
  if (!ok) return std::unexpected(OpensslError(platform::Sprintf("build certificate for %s", host)));
  // The certificate carries the host's public key but is signed with the authority's private key.
  return SignAndEncode(cert.get(), authority_key);
}

// Checks that the bytes parse as a certificate; neither its signature nor its dates are examined.
platform::Status ParseCertificateDer(const std::string& der) {
  if (!FromDer(der)) return std::unexpected(OpensslError("x509: malformed certificate"));
  return {};
}

// Three outcomes: an error for malformed input or a key that cannot be wrapped, nullopt for a
// well-formed key that is not RSA, and otherwise the key. Callers must tell the first two apart.
platform::Result<std::optional<platform::jose::Key>> ParsePkcs8RsaDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* pkey = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!pkey) return std::unexpected(OpensslError("x509: malformed PKCS#8 private key"));
  // Frees `pkey` on each return below.
  platform::jose::ossl::Pkey owned(pkey);
  if (!EVP_PKEY_is_a(pkey, "RSA")) return std::nullopt;
  auto key = platform::jose::Key::FromNative(pkey);
  if (!key) return std::unexpected(key.error());
  return std::optional<platform::jose::Key>(std::move(*key));
}

platform::Result<platform::Time> NotAfter(const std::string& der) {
  X509Ptr cert = FromDer(der);
  if (!cert) return std::unexpected(OpensslError("x509: malformed certificate"));
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return std::unexpected(OpensslError("x509: malformed validity"));
  }
  // The fields are in UTC, so timegm is used; mktime would shift the result by the local time
  // zone.
  return platform::Time::FromUnix(timegm(&tm));
}

}  // namespace qx::ui::commands::detail
