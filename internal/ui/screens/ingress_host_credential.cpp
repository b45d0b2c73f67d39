// The ingress host screen's view of its stored TLS credential: the RSA private key's
// components or the first certificate's fields, each as one two-space JSON object.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <ctime>
#include <optional>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "internal/encoders/aes/aes.h"
#include "internal/storage/core/core.h"
#include "internal/ui/screens/ingress_host.h"
#include "platform/base/context.h"
#include "platform/base/format.h"
#include "platform/jose/ossl.h"
#include "platform/json/writer.h"

namespace qx::ui::screens {
namespace {

namespace core = storage::core;
namespace ossl = platform::jose::ossl;
using platform::Errorf;
using platform::tui::Msg;

// Ties an OpenSSL object to its own free function, so early returns release it too.
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, ossl::Deleter<T, F>>;

// type is the label from the BEGIN line, such as "CERTIFICATE", and der holds the decoded bytes.
// The label is a claim by the text, so callers check it and then still parse the bytes.
struct PemBlock {
  std::string type;
  std::string der;
};

// The first PEM block of the text; nothing when there is none.
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  // The BIO reads the caller's memory in place, so text must stay alive until the read below is
  // done.
  ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio skips text before the first BEGIN line and allocates the three buffers on
  // success.
  const bool ok = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  std::optional<PemBlock> block;
  if (ok) block = PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  // OPENSSL_free accepts null, so a failed read can share this cleanup with a good one.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Text without a block leaves an entry in OpenSSL's error queue. Left there, it could turn up in
  // the message of a later, unrelated failure.
  ERR_clear_error();
  return block;
}

// An RSA key from PKCS#1 DER, else from PKCS#8 DER; nullopt when the PKCS#8 key is not RSA.
platform::Result<std::optional<ossl::Pkey>> ParseRsaPrivateKey(const std::string& der) {
  EVP_PKEY* raw = nullptr;
  // For RSA, "type-specific" selects the bare PKCS#1 structure. A PKCS#8 wrapper does not match it
  // and goes to the second attempt below.
  Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (decoder && OSSL_DECODER_from_data(decoder.get(), &p, &left) == 1 && raw != nullptr) {
    // The decoder allocated raw; from here the Pkey owns it.
    return std::optional<ossl::Pkey>(ossl::Pkey(raw));
  }
  // Drops the errors of the PKCS#1 attempt, so the detail reported below comes from the PKCS#8
  // one.
  ERR_clear_error();
  // The decoder may have advanced p, so the second attempt starts again from the first byte.
  p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  ossl::Pkey key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  if (!key) return std::unexpected(Errorf("failed to parse PKCS1 private key: %w", ossl::OpensslError("pkcs8")));
  // Separates the outcomes: bytes that do not parse are an error, while a sound key of another
  // type, such as EC, gives an empty optional that the caller words itself.
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return std::optional<ossl::Pkey>();
  return std::optional<ossl::Pkey>(std::move(key));
}

// The number as a JSON number literal in decimal.
std::string DecimalOf(const BIGNUM* bn) {
  // The result is written raw, so a missing number must still be valid JSON: the literal null.
  if (bn == nullptr) return "null";
  char* text = BN_bn2dec(bn);
  std::string out = text ? text : "null";
  OPENSSL_free(text);
  return out;
}

// bn starts as null, so OpenSSL allocates the number and owned frees it. If the key lacks the
// parameter, bn stays null and the field reads null. Raw keeps all the digits, since a 2048-bit
// value fits no integer type.
void WriteKeyParam(platform::json::Writer& w, const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, param, &bn);
  ossl::Bn owned(bn);
  w.Raw(DecimalOf(bn));
}

// The precomputed values follow from the others. With primes 61 and 53, the modulus is 3233;
// exponents 17 and 2753 give dp = 2753 mod 60 = 53, dq = 2753 mod 52 = 49, and qinv = 38, because
// 53 * 38 = 2014 = 33 * 61 + 1.
std::string RsaKeyJson(const EVP_PKEY* key) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("modulus");
  WriteKeyParam(w, key, OSSL_PKEY_PARAM_RSA_N);
  w.Key("publicExponent");
  WriteKeyParam(w, key, OSSL_PKEY_PARAM_RSA_E);
  w.Key("privateExponent");
  WriteKeyParam(w, key, OSSL_PKEY_PARAM_RSA_D);
  // The order counts: dp belongs to the first prime, dq to the second, and qinv is the inverse of
  // the second modulo the first.
  w.Key("primes").BeginArray();
  WriteKeyParam(w, key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  WriteKeyParam(w, key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  w.EndArray();
  w.Key("precomputed").BeginObject();
  w.Key("dp");
  WriteKeyParam(w, key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  w.Key("dq");
  WriteKeyParam(w, key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  w.Key("qinv");
  WriteKeyParam(w, key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  w.EndObject();
  w.EndObject();
  ERR_clear_error();
  return w.Take();
}

// A null string gives empty text, which is how an absent key identifier ends up as "". The
// explicit length keeps zero bytes inside the data.
std::string Bytes(const ASN1_STRING* s) {
  if (s == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: as a signed char, 0xab would be negative and index outside the
  // digits. Here it gives 10 and 11, written "ab".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The RFC 2253 form lists the parts in reverse of their stored order, so O=Example followed by
// CN=web reads "CN=web,O=Example". A failure gives an empty string.
std::string NameText(const X509_NAME* name) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO goes.
  return std::string(data, static_cast<size_t>(len));
}

// RFC 3339 in UTC.
std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  // The null check comes first because ASN1_TIME_to_tm takes null to mean the current time, which
  // would show a made-up date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32] = {};
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Known objects get OpenSSL's short name, such as "serverAuth"; others get their dotted number,
// which the final 1 asks for.
std::string ObjectName(const ASN1_OBJECT* obj) {
  const int nid = OBJ_obj2nid(obj);
  if (nid != NID_undef) return OBJ_nid2sn(nid);
  char buf[128] = {};
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

void WriteKeyUsage(platform::json::Writer& w, X509* cert) {
  static const std::pair<uint32_t, const char*> kUsages[] = {{KU_DIGITAL_SIGNATURE, "digitalSignature"},
                                                             {KU_NON_REPUDIATION, "contentCommitment"},
                                                             {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
                                                             {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
                                                             {KU_KEY_AGREEMENT, "keyAgreement"},
                                                             {KU_KEY_CERT_SIGN, "certSign"},
                                                             {KU_CRL_SIGN, "crlSign"},
                                                             {KU_ENCIPHER_ONLY, "encipherOnly"},
                                                             {KU_DECIPHER_ONLY, "decipherOnly"}};
  // OpenSSL returns UINT32_MAX when the certificate has no key usage extension. Without the test
  // below, such a certificate would appear to list all the usages. Bits 0x80 and 0x20, for
  // example, give digitalSignature and keyEncipherment, in table order.
  const uint32_t bits = X509_get_key_usage(cert);
  w.Key("keyUsage").BeginArray();
  if (bits != UINT32_MAX) {
    for (const auto& [bit, name] : kUsages) {
      if (bits & bit) w.String(name);
    }
  }
  w.EndArray();
  w.Key("extKeyUsage").BeginArray();
  // Null when the extension is absent, in which case the loop does not run and the array stays
  // empty.
  Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i)
    w.String(ObjectName(sk_ASN1_OBJECT_value(eku.get(), i)));
  w.EndArray();
}

// One extension can mix several kinds of name in any order, so they are sorted into lists first
// and each list is written as one array. Empty lists are still written, which keeps the set of
// keys fixed.
void WriteAlternativeNames(platform::json::Writer& w, X509* cert) {
  std::vector<std::string> dns, email, ip, uri;
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    switch (n->type) {
      case GEN_DNS:
        dns.push_back(Bytes(n->d.dNSName));
        break;
      case GEN_EMAIL:
        email.push_back(Bytes(n->d.rfc822Name));
        break;
      case GEN_URI:
        uri.push_back(Bytes(n->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD: {
        const std::string b = Bytes(n->d.iPAddress);
        char buf[INET6_ADDRSTRLEN] = {};
        // An address is raw bytes: 4 for IPv4, 16 for IPv6. Other lengths are skipped, because
        // inet_ntop would read past a shorter buffer.
        const int family = b.size() == 4 ? AF_INET : AF_INET6;
        if ((b.size() == 4 || b.size() == 16) && inet_ntop(family, b.data(), buf, sizeof buf)) ip.push_back(buf);
        break;
      }
      // Other kinds, such as directory names, get no list here, but their bytes remain in the raw
      // extension value.
      default:
        break;
    }
  }
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"dnsNames", &dns}, {"emailAddresses", &email}, {"ipAddresses", &ip}, {"uris", &uri}};
  for (const auto& [key, list] : lists) {
    w.Key(key).BeginArray();
    for (const auto& s : *list) w.String(s);
    w.EndArray();
  }
}

void WriteExtensions(platform::json::Writer& w, X509* cert) {
  w.Key("extensions").BeginArray();
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    char oid[128] = {};
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
    w.BeginObject()
        .Member("id", oid)
        .Key("critical")
        .Bool(X509_EXTENSION_get_critical(ext) != 0)
        .Member("value", encoders::aes::Base64Encode(Bytes(X509_EXTENSION_get_data(ext))))
        .EndObject();
  }
  w.EndArray();
}

// cert must have been parsed from der, because "raw" encodes the bytes as given instead of
// serializing cert again.
std::string CertificateJson(X509* cert, const std::string& der) {
  platform::json::Writer w;
  w.BeginObject();
  // X.509 counts versions from zero, so a stored 2 is shown as 3.
  w.Key("version").Int(X509_get_version(cert) + 1);
  // Serial numbers can be 20 bytes long, too wide for a 64-bit integer, so they pass through a
  // BIGNUM.
  ossl::Bn serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  w.Key("serialNumber").Raw(DecimalOf(serial.get()));
  const char* signature = OBJ_nid2ln(X509_get_signature_nid(cert));
  w.Member("signatureAlgorithm", signature ? signature : "unknown");
  // Null when OpenSSL cannot decode the public key. The algorithm then reads "unknown" and the
  // other fields are still shown.
  const EVP_PKEY* pub = X509_get0_pubkey(cert);
  const char* pub_type = pub ? EVP_PKEY_get0_type_name(pub) : nullptr;
  w.Member("publicKeyAlgorithm", pub_type ? pub_type : "unknown");
  w.Member("issuer", NameText(X509_get_issuer_name(cert)));
  w.Member("subject", NameText(X509_get_subject_name(cert)));
  w.Member("notBefore", TimeText(X509_get0_notBefore(cert)));
  w.Member("notAfter", TimeText(X509_get0_notAfter(cert)));
  WriteKeyUsage(w, cert);
  const uint32_t flags = X509_get_extension_flags(cert);
  // True when the basic constraints extension is present, whether or not it marks the certificate
  // as a CA.
  w.Key("basicConstraintsValid").Bool((flags & EXFLAG_BCONS) != 0);
  w.Key("isCA").Bool((flags & EXFLAG_CA) != 0);
  w.Member("subjectKeyId", Hex(Bytes(X509_get0_subject_key_id(cert))));
  w.Member("authorityKeyId", Hex(Bytes(X509_get0_authority_key_id(cert))));
  WriteAlternativeNames(w, cert);
  WriteExtensions(w, cert);
  w.Member("raw", encoders::aes::Base64Encode(der));
  w.EndObject();
  ERR_clear_error();
  return w.Take();
}

Msg PrivateKeyMessage(const config::Certificate& record) {
  auto block = record.PrivateKey ? FirstPemBlock(*record.PrivateKey) : std::nullopt;
  // The label decides before any parsing: a "PRIVATE KEY" block is refused here. PKCS#8 bytes are
  // read when they sit under the RSA label.
  if (!block || block->type != "RSA PRIVATE KEY") return platform::Error("failed to decode PEM private key");
  auto key = ParseRsaPrivateKey(block->der);
  if (!key) return key.error();
  // The parse succeeded, but the optional inside is empty: a key of another type.
  if (!*key) return platform::Error("not an RSA private key");
  return DisplayTextMsg{"Private Key", RsaKeyJson((*key)->get())};
}

Msg CertificateMessage(const config::Certificate& record) {
  // Takes the first block, so for a chain this shows the certificate that comes first.
  auto block = FirstPemBlock(record.Contents);
  if (!block || block->type != "CERTIFICATE") {
    return platform::Error("failed to decode PEM block containing certificate");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
  if (!cert) return ossl::OpensslError("x509: malformed certificate");
  return DisplayTextMsg{"Certificate", CertificateJson(cert.get(), block->der)};
}

}  // namespace

// Both strings are moved into the lambda because it runs after this call has returned.
platform::tui::Cmd DisplayTLSCredential(std::string host_id, std::string part) {
  return [host_id = std::move(host_id), part = std::move(part)]() -> Msg {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "screen ingress host display tls credential");
    if (!rx) return rx.error();
    std::optional<config::Certificate> record;
    {
      // The braces end the read transaction before parsing and formatting, which need just the
      // copied record.
      core::ReadOnlyScope scope(*rx);
      auto got = core::GetCertificate(*rx, host_id);
      // A missing row reads as empty JSON text.
      if (!got && got.error().message() == "unexpected end of JSON input") {
        return Errorf("there are no TLS credentials for %s", host_id);
      }
      if (!got) return got.error();
      record = std::move(*got);
    }
    // part is examined after the lookup, so a host without a credential reports that first, even
    // for an unknown part.
    if (part == "privatekey") return PrivateKeyMessage(*record);
    if (part == "certificate") return CertificateMessage(*record);
    return Errorf("unknown part %s", part);
  };
}

}  // namespace qx::ui::screens
