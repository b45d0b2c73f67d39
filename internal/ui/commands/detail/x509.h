#pragma once
// The X.509 work of the certificate commands: the authority and host certificate
// profiles, the first PEM block of a text, and a certificate's end of validity. Only the
// certificate commands include this.
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/jose/jose.h"
#include "platform/time/time.h"

namespace qx::ui::commands::detail {

struct PemBlock {
  std::string type;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};
// The first PEM block of the text; nothing when there is none.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

// A self-signed authority certificate for the key (10 years, CA, certificate signing),
// PEM "CERTIFICATE".
platform::Result<std::string> AuthorityCertificatePem(const platform::jose::Key& key);
// A host certificate for `host` signed by the authority (1 month, server and client
// authentication), PEM "CERTIFICATE". `authority_der` is the authority's certificate.
platform::Result<std::string> HostCertificatePem(const std::string& host, const platform::jose::Key& host_key,
                                                 const std::string& authority_der,
                                                 const platform::jose::Key& authority_key);

// Parse checks used on stored records.
platform::Status ParseCertificateDer(const std::string& der);
// A PKCS#8 private key: nullopt when it parses but is not an RSA key.
platform::Result<std::optional<platform::jose::Key>> ParsePkcs8RsaDer(const std::string& der);
// The end of validity of a DER certificate.
platform::Result<platform::Time> NotAfter(const std::string& der);

}  // namespace qx::ui::commands::detail
