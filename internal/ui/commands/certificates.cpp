#include "internal/ui/commands/certificates.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/base.h"
#include "internal/events/events.h"
#include "internal/httpservers/http01/http01.h"
#include "internal/storage/core/core.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/commands/detail/x509.h"
#include "platform/acme/acme.h"
#include "platform/base/context.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/jose/jose.h"

namespace qx::ui::commands {
namespace {

namespace core = storage::core;
using platform::Context;
using platform::Errorf;
using platform::jose::Key;

constexpr char kAuthorityId[] = "qx";
constexpr char kSelfSignedAuthority[] = "QX (self-signed)";
constexpr char kAcmeAuthority[] = "LetsEncrypt";
constexpr char kAcmeProviderId[] = "letsencrypt";
constexpr int kAuthorityKeyBits = 4096;
constexpr int kHostKeyBits = 4096;
constexpr int kStatusTries = 10;
constexpr mode_t kChallengeSocketMode = 0644;
constexpr char kSuccess[] = "Your certificate was successfully generated!";

std::mutex address_mu;
std::string& DirectoryAddress() {
  static std::string* address = new std::string("https://acme-v02.api.letsencrypt.org/directory");
  return *address;
}
std::atomic<std::chrono::milliseconds> status_pause{std::chrono::milliseconds(1000)};

// Reads the host's stored credential in its own read-only transaction; nothing when it
// cannot be read (a missing record included).
std::optional<config::Certificate> StoredCredential(const std::string& id, std::string_view label) {
  auto rx = core::ReadOnlyConnection(Context::Background(), label);
  if (!rx) return std::nullopt;
  core::ReadOnlyScope scope(*rx);
  auto cert = core::GetCertificate(*rx, id);
  if (!cert) return std::nullopt;
  return std::move(*cert);
}

RequestConfirmationMsg ReplaceQuestion(const config::Certificate& existing, Msg confirmation) {
  return RequestConfirmationMsg{platform::Sprintf("This host already has credentials signed by %s. Replace them?",
                                                  existing.Authority.value_or("")),
                                std::move(confirmation)};
}

platform::Status GenerateCertificateAuthority(core::Tx& tx, const std::string& name) {
  auto key = Key::GenerateRsa(kAuthorityKeyBits);
  if (!key) return std::unexpected(key.error());
  auto cert = detail::AuthorityCertificatePem(*key);
  if (!cert) return std::unexpected(cert.error());
  auto pem = key->PrivateKeyPkcs8Pem();
  if (!pem) return std::unexpected(pem.error());
  return core::SaveCertificate(tx,
                               {.Id = name, .Domain = name, .Authority = name, .PrivateKey = *pem, .Contents = *cert});
}

// The self-signed step's reads and writes in the transaction `tx`.
platform::Status StoreSelfSignedCertificate(core::Tx& tx, const config::IngressHost& host) {
  // 1-2. The authority, made on first use.
  if (auto ca = core::GetCertificate(tx, kAuthorityId); !ca || ca->Contents.empty()) {
    if (auto made = GenerateCertificateAuthority(tx, kAuthorityId); !made) return made;
  }
  auto ca = core::GetCertificate(tx, kAuthorityId);
  if (!ca) return std::unexpected(ca.error());
  // 3. Its certificate.
  auto cert_block = detail::FirstPemBlock(ca->Contents);
  if (!cert_block || cert_block->type != "CERTIFICATE") {
    return platform::Fail("failed to decode PEM block containing certificate for qx ca");
  }
  if (auto parsed = detail::ParseCertificateDer(cert_block->der); !parsed) {
    return std::unexpected(Errorf("failed to parse certificate for %s: %v", ca->Id, parsed.error()));
  }
  // 4. Its key: PKCS#8, RSA.
  auto key_block = ca->PrivateKey ? detail::FirstPemBlock(*ca->PrivateKey) : std::nullopt;
  if (!key_block || key_block->type != "PRIVATE KEY") return platform::Fail("failed to decode PEM private key");
  auto ca_key = detail::ParsePkcs8RsaDer(key_block->der);
  if (!ca_key) return std::unexpected(Errorf("failed to parse PKCS1 private key: %w", ca_key.error()));
  if (!*ca_key) return platform::Fail("not an RSA private key");
  // 5-6. The host certificate with a new key, signed by the authority.
  auto host_key = Key::GenerateRsa(kHostKeyBits);
  if (!host_key) return std::unexpected(host_key.error());
  auto cert = detail::HostCertificatePem(host.Id, *host_key, cert_block->der, **ca_key);
  if (!cert) return std::unexpected(cert.error());
  auto key_pem = host_key->PrivateKeyPkcs1Pem();
  if (!key_pem) return std::unexpected(key_pem.error());
  // 7. Store it under the host's id.
  if (auto saved = core::SaveCertificate(tx, {.Id = host.Id,
                                              .Domain = host.Id,
                                              .Authority = kSelfSignedAuthority,
                                              .PrivateKey = *key_pem,
                                              .Contents = *cert});
      !saved) {
    return saved;
  }
  return {};
}

// The whole self-signed step in one write transaction (held through both key
// generations, so other writers wait). What was saved before a failure stays stored.
platform::Status GenerateSelfSignedCertificate(const config::IngressHost& host) {
  return core::WithTx(Context::Background(), "commands generate self-signed certificate",
                      [&](core::Tx& tx) { return StoreSelfSignedCertificate(tx, host); });
}

Msg GenerationStep(const config::IngressHost& host, bool confirmed) {
  if (auto valid = core::ValidateIngressHost(host); !valid) return valid.error();
  if (!confirmed) {
    if (auto existing = StoredCredential(host.Id, "commands generate certificate, get existing certificate")) {
      return ReplaceQuestion(*existing, GenerateCertificateMsg{host});
    }
  }
  events::SendToProgram(events::AlertMsg{"Generating a certificate", ""});
  if (auto made = GenerateSelfSignedCertificate(host); !made) return made.error();
  return events::AlertMsg{kSuccess, ""};
}

// The ACME account of one request; never stored (every request registers anew).
class AcmeUser : public platform::acme::User {
 public:
  AcmeUser(std::string email, Key key) : email_(std::move(email)), key_(std::move(key)) {}
  std::string GetEmail() const override { return email_; }
  const platform::acme::Registration* GetRegistration() const override { return reg_ ? &*reg_ : nullptr; }
  const Key& GetPrivateKey() const override { return key_; }
  void SetRegistration(platform::acme::Registration reg) { reg_ = std::move(reg); }

 private:
  std::string email_;
  std::optional<platform::acme::Registration> reg_;
  Key key_;
};

platform::Result<config::ACMEProvider> AcmeProvider() {
  auto rx = core::ReadOnlyConnection(Context::Background(), "commands request tls certificate, get acme provider");
  if (!rx) return std::unexpected(rx.error());
  core::ReadOnlyScope scope(*rx);
  return core::GetACMEProvider(*rx, kAcmeProviderId);
}

platform::Status SaveAcmeCredential(const config::Certificate& cert) {
  return core::WithTx(Context::Background(), "commands request tls certificate, save certificate",
                      [&](core::Tx& tx) { return core::SaveCertificate(tx, cert); });
}

Msg RequestStep(const config::IngressHost& host, bool confirmed) {
  if (auto valid = core::ValidateIngressHost(host); !valid) return valid.error();
  // 1. Ask before replacing.
  if (!confirmed) {
    if (auto existing = StoredCredential(host.Id, "commands request tls certificate, get certificate for host")) {
      return ReplaceQuestion(*existing, RequestCertificateMsg{host});
    }
  }
  // 2. The provider record; no transaction is held past this point while the authority is
  // talked to.
  auto provider = AcmeProvider();
  if (!provider || provider->Id.empty()) return platform::Error("a 'letsencrypt' ACME provider must be configured");
  if (provider->Email.value_or("").empty()) {
    return platform::Error("the LetsEncrypt User setting must be set to a valid email address");
  }
  // 3-5. A new account key, the client and the challenge responder.
  auto account_key = Key::GenerateEc256();
  if (!account_key) return account_key.error();
  AcmeUser user(*provider->Email, std::move(*account_key));
  const Context ctx = Context::Background();
  auto client = platform::acme::Client::New(ctx, {.directory_url = ACMEDirectoryAddress(),
                                                  .user = &user,
                                                  .certificate_key_type = platform::acme::CertificateKeyType::kRsa2048,
                                                  .certificate_timeout = std::chrono::seconds(30)});
  if (!client) return client.error();
  auto responder = httpservers::http01::NewUnixProviderServer(base::ACMESocketName(), kChallengeSocketMode);
  (*client)->SetHttp01Provider(responder.get());
  // 6. Register, terms agreed.
  auto reg = (*client)->Register(ctx, true);
  if (!reg) return reg.error();
  user.SetRegistration(std::move(*reg));
  // 7-8. Obtain the bundle for the host.
  events::SendToProgram(events::AlertMsg{"Requesting a certificate", ""});
  auto issued = (*client)->Obtain(ctx, {.domains = {host.Id}, .bundle = true});
  if (!issued) return issued.error();
  // 9. Store it.
  if (auto saved = SaveAcmeCredential({.Id = host.Id,
                                       .Domain = host.Id,
                                       .Authority = kAcmeAuthority,
                                       .PrivateKey = issued->private_key_pem,
                                       .Contents = issued->certificate_pem});
      !saved) {
    return saved.error();
  }
  platform::log::Infof("commands: certificate for %s stored", host.Id);
  return events::AlertMsg{kSuccess, ""};
}

platform::Time ExpirationFromCredential(const config::Certificate& cert) {
  auto block = detail::FirstPemBlock(cert.Contents);
  if (!block || block->type != "CERTIFICATE") {
    platform::log::Errorf("Failed to decode PEM block containing certificate for %s", cert.Id);
    return platform::Time();
  }
  auto end = detail::NotAfter(block->der);
  if (!end) {
    platform::log::Errorf("Failed to parse certificate for %s: %v", cert.Id, end.error());
    return platform::Time();
  }
  return *end;
}

}  // namespace

void SetACMEDirectoryAddress(std::string address) {
  std::lock_guard lock(address_mu);
  DirectoryAddress() = std::move(address);
}

std::string ACMEDirectoryAddress() {
  std::lock_guard lock(address_mu);
  return DirectoryAddress();
}

void SetCertificateStatusRetryPauseForTest(std::chrono::milliseconds pause) { status_pause = pause; }

Cmd GenerateCertificate(config::IngressHost host, bool confirmed) {
  std::string id = host.Id;
  return platform::tui::Sequence({[host = std::move(host), confirmed]() { return GenerationStep(host, confirmed); },
                                  GetTLSCredential(std::move(id)), UpdateEnvoy()});
}

Cmd RequestCertificate(config::IngressHost host, bool confirmed) {
  std::string id = host.Id;
  return platform::tui::Sequence({[host = std::move(host), confirmed]() { return RequestStep(host, confirmed); },
                                  GetTLSCredential(std::move(id)), UpdateEnvoy()});
}

Cmd DeleteCertificate(config::IngressHost host) {
  Cmd remove = [host = std::move(host)]() -> Msg {
    if (auto valid = core::ValidateIngressHost(host); !valid) return valid.error();
    auto deleted = core::WithTx(Context::Background(), "commands delete certificate",
                                [&](core::Tx& tx) { return core::DeleteCertificate(tx, host.Id); });
    if (!deleted) return deleted.error();
    return events::AlertMsg{platform::Sprintf("TLS credentials for %s have been removed", host.Id), ""};
  };
  return platform::tui::Sequence({std::move(remove), CheckCertificateStatus()});
}

Cmd CheckCertificateStatus() {
  return []() -> Msg {
    auto rx = core::ReadOnlyConnection(Context::Background(), "commands check certificate status");
    if (!rx) return rx.error();
    core::ReadOnlyScope scope(*rx);
    for (int attempt = 0; attempt < kStatusTries; ++attempt) {
      if (auto certs = core::ListCertificates(*rx)) {
        CertificateStatusMsg msg;
        for (const auto& c : *certs) {
          if (c.Authority) msg.Authorities[c.Id] = *c.Authority;
          msg.Expirations[c.Id] = ExpirationFromCredential(c);
        }
        return msg;
      }
      std::this_thread::sleep_for(status_pause.load());
    }
    return events::ReloadMsg{};
  };
}

Cmd GetTLSCredential(std::string id) {
  return [id = std::move(id)]() -> Msg {
    auto rx = core::ReadOnlyConnection(Context::Background(), "commands get tls credential");
    if (!rx) return rx.error();
    core::ReadOnlyScope scope(*rx);
    auto cert = core::GetCertificate(*rx, id);
    if (!cert) return {};
    return std::move(*cert);
  };
}

}  // namespace qx::ui::commands
