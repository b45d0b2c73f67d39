#pragma once
// An ACME client (RFC 8555): directory, nonces, account registration, orders,
// authorizations with the HTTP-01 challenge, finalization with a CSR, polling and the
// certificate chain download.
//
//   auto client = acme::Client::New(ctx, {.directory_url = url, .user = &user});
//   (*client)->SetHttp01Provider(&responder);
//   auto reg = (*client)->Register(ctx, /*terms_agreed=*/true);   // new or existing account
//   user.registration = *reg;
//   auto cert = (*client)->Obtain(ctx, {.domains = {"example.org"}, .bundle = true});
//
// Blocking: every call runs on the caller's thread over libcurl (never a reactor thread)
// and is bounded by the HTTP time limit per request, the certificate time-out for the
// order, and the context. A Client is used by one thread at a time. Nothing secret (keys,
// key authorizations, JWS bodies) is logged.
//
// Error kinds: kInvalidArgument for bad input or an answer that cannot be read; kNetwork
// for transport failures; kPermission for an ACME problem document, whose text is
// "acme: error: <status> :: <type> :: <detail>"; kDeadline when the order or an
// authorization did not become valid in time; kCancelled when the context ended.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/jose/jose.h"

namespace platform::acme {

// The account resource returned by registration.
struct Registration {
  std::string uri;     // the account URL ("kid" of later requests)
  std::string status;  // "valid", "deactivated", "revoked"
  std::vector<std::string> contact;
  std::string body;  // the account object as the server sent it (JSON text)
};

// The account the client acts for.
class User {
 public:
  virtual ~User() = default;
  virtual std::string GetEmail() const = 0;
  // Null until the account is registered.
  virtual const Registration* GetRegistration() const = 0;
  virtual const jose::Key& GetPrivateKey() const = 0;
};

// Answers HTTP-01 challenges: Present makes the key authorization available at
// "/.well-known/acme-challenge/<token>" of the domain; CleanUp withdraws it.
class Http01Provider {
 public:
  virtual ~Http01Provider() = default;
  virtual Status Present(const std::string& domain, const std::string& token, const std::string& key_authorization) = 0;
  virtual void CleanUp(const std::string& domain, const std::string& token, const std::string& key_authorization) = 0;
};

enum class CertificateKeyType { kRsa2048, kRsa4096, kEc256 };

struct Config {
  std::string directory_url;
  const User* user = nullptr;  // not owned; must outlive the client
  CertificateKeyType certificate_key_type = CertificateKeyType::kRsa2048;
  // How long the order may take from the challenge answers to the issued certificate.
  std::chrono::seconds certificate_timeout{30};
  std::chrono::seconds http_timeout{30};          // each HTTP request
  std::chrono::milliseconds poll_interval{1000};  // between status polls
  std::string user_agent = "qx-acme";
};

struct ObtainRequest {
  std::vector<std::string> domains;  // the first is the certificate's common name
  bool bundle = true;                // the certificate followed by its issuer chain
};

struct CertificateResource {
  std::string domain;           // the first domain
  std::string cert_url;         // where the certificate was downloaded
  std::string private_key_pem;  // the certificate's key: PKCS#1 for RSA, SEC 1 for EC
  std::string certificate_pem;  // the certificate, with its issuer chain when bundled
  std::string issuer_pem;       // the issuer chain alone
};

class Client {
 public:
  // Reads the directory. The user must hold a private key (EC P-256 or RSA).
  static Result<std::unique_ptr<Client>> New(const Context& ctx, Config config);
  ~Client();

  // Not owned; must outlive the client. Without one, Obtain fails.
  void SetHttp01Provider(Http01Provider* provider);

  // Creates the account for the user's key with the user's e-mail as its contact (none
  // when empty), or finds the existing account of that key. Terms of service must be
  // agreed.
  Result<Registration> Register(const Context& ctx, bool terms_agreed);
  // Finds the existing account of the user's key; kNotFound when there is none.
  Result<Registration> ResolveAccountByKey(const Context& ctx);

  // Orders, validates, finalizes and downloads a certificate for the domains. Needs the
  // user's registration. The certificate key is made here (the configured key type).
  Result<CertificateResource> Obtain(const Context& ctx, const ObtainRequest& request);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::acme
