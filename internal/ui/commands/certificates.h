#pragma once
// Certificate commands: TLS credentials for ingress hosts, served by the next Envoy
// update. Self-signed certificates are issued by the program's own certificate authority
// (the record "qx", made on first use); ACME certificates come from the configured
// directory (Let's Encrypt in production) with an HTTP-01 challenge answered on the run
// directory's "acme" socket. Each maker returns a command, or a sequence of commands, that
// runs off the UI loop and yields one message; failures are yielded as the error. Every
// storage step opens and closes its own labelled transaction. Private keys are only stored
// as the storage stores every secret (encrypted when a passphrase is set) and never logged.
#include <chrono>
#include <map>
#include <string>

#include "internal/config/config.h"
#include "platform/time/time.h"
#include "platform/tui/tea.h"

namespace qx::ui::commands {

using platform::tui::Cmd;
using platform::tui::Msg;

// The authority of every stored credential that has one, and the end of validity of each
// credential's first certificate (the zero time when it cannot be read), by record id.
struct CertificateStatusMsg {
  std::map<std::string, std::string> Authorities;
  std::map<std::string, platform::Time> Expirations;
};
// Answers to the replace question: rerun with confirmation given.
struct GenerateCertificateMsg {
  config::IngressHost Host;
};
struct RequestCertificateMsg {
  config::IngressHost Host;
};

// Sequence: a self-signed credential for the host (asks first when one exists and
// `confirmed` is false), GetTLSCredential, UpdateEnvoy.
Cmd GenerateCertificate(config::IngressHost host, bool confirmed);
// Sequence: an ACME credential for the host (same question), GetTLSCredential,
// UpdateEnvoy.
Cmd RequestCertificate(config::IngressHost host, bool confirmed);
// Sequence: removes the host's credential, then CheckCertificateStatus. No push to Envoy.
Cmd DeleteCertificate(config::IngressHost host);
// CertificateStatusMsg; ReloadMsg when the certificates cannot be listed (10 tries).
Cmd CheckCertificateStatus();
// The stored config::Certificate of the id; nothing when it cannot be read.
Cmd GetTLSCredential(std::string id);

// The ACME authority's directory address: Let's Encrypt unless a test set its own.
std::string ACMEDirectoryAddress();

}  // namespace qx::ui::commands
