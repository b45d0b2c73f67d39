#include "internal/ui/commands/certificates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/xdb/xdb.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/commands/detail/x509.h"
#include "internal/ui/commands/testing.h"
#include "platform/acme/testing/pebble.h"
#include "platform/curl/client.h"
#include "platform/curl/testing.h"
#include "platform/jose/jose.h"
#include "platform/testsupport/tempdir.h"

namespace qx::ui::commands {
namespace {

namespace core = storage::core;
using platform::tui::As;
using ::testing::HasSubstr;

std::string ErrorText(const Msg& m) {
  auto* e = As<platform::Error>(m);
  return e ? e->message() : "<not an error>";
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert ParsePem(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return c;
}

// Seconds from now to the certificate's end of validity.
int64_t SecondsLeft(const X509* c) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(c));
  return int64_t{days} * 86400 + secs;
}

// True when `leaf` verifies against `root` for TLS servers and names `host`.
bool Verifies(X509* leaf, X509* root, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1 && X509_check_host(leaf, host.c_str(), 0, 0, nullptr) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

class CertificateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ok = core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  void TearDown() override { core::ResetForTest(); }
  template <class F>
  void Write(F f) {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx);
    f(*tx);
    core::CloseReadWrite(*tx);
  }
  std::optional<config::Certificate> Stored(const std::string& id) {
    auto m = GetTLSCredential(id)();
    auto* c = As<config::Certificate>(m);
    return c ? std::optional(*c) : std::nullopt;
  }
  // Runs the first command of a sequence (the step itself) and returns its message.
  Msg Step(const Cmd& maker_result, size_t expected_steps) {
    auto seq = maker_result();
    auto* steps = As<platform::tui::SequenceMsg>(seq);
    EXPECT_NE(steps, nullptr);
    if (!steps) return {};
    EXPECT_EQ(steps->cmds.size(), expected_steps);
    return steps->cmds[0]();
  }

  platform::testsupport::TempDir root_;
};

// The first generation makes the authority "qx" (10 years) and the host credential
// (1 month) it signs; a second host reuses the authority; a third run asks first.
TEST_F(CertificateCommandsTest, SelfSignedCredentialsShareTheProgramsAuthority) {
  auto m = Step(GenerateCertificate({.Id = "a.example", .Backend = "internal:echo"}, false), 3);
  ASSERT_NE(As<events::AlertMsg>(m), nullptr) << ErrorText(m);
  EXPECT_EQ(As<events::AlertMsg>(m)->Message, "Your certificate was successfully generated!");

  auto ca = Stored("qx");
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->Domain, "qx");
  EXPECT_EQ(ca->Authority, "qx");
  EXPECT_THAT(ca->PrivateKey.value_or(""), HasSubstr("-----BEGIN PRIVATE KEY-----"));
  Cert ca_cert = ParsePem(ca->Contents);
  ASSERT_TRUE(ca_cert);
  EXPECT_EQ(X509_check_ca(ca_cert.get()), 1);
  EXPECT_NEAR(SecondsLeft(ca_cert.get()), 3652LL * 86400, 2 * 86400);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(ca_cert.get()), subject, sizeof subject);
  EXPECT_THAT(subject, HasSubstr("/C=US/ST=California/L=/street=/postalCode=/O=Halvorn"));
  EXPECT_EQ(X509_get_ext_by_NID(ca_cert.get(), NID_commonName, -1), -1);

  auto a = Stored("a.example");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Authority, "QX (self-signed)");
  EXPECT_EQ(a->Domain, "a.example");
  EXPECT_FALSE(a->Name);
  EXPECT_THAT(a->PrivateKey.value_or(""), HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  Cert a_cert = ParsePem(a->Contents);
  ASSERT_TRUE(a_cert);
  EXPECT_TRUE(Verifies(a_cert.get(), ca_cert.get(), "a.example"));
  EXPECT_EQ(X509_check_ca(a_cert.get()), 0);
  EXPECT_NEAR(SecondsLeft(a_cert.get()), 30LL * 86400, 2 * 86400);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(a_cert.get());
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), ASN1_STRING_length(ski)),
            std::string("\x01\x02\x03\x04\x06", 5));
  auto a_key = platform::jose::Key::FromPem(*a->PrivateKey);
  ASSERT_TRUE(a_key);
  EXPECT_EQ(X509_check_private_key(a_cert.get(), a_key->native()), 1);

  // A second host: the same authority signs.
  ASSERT_NE(As<events::AlertMsg>(Step(GenerateCertificate({.Id = "b.example"}, false), 3)), nullptr);
  EXPECT_EQ(Stored("qx")->Contents, ca->Contents);
  EXPECT_TRUE(Verifies(ParsePem(Stored("b.example")->Contents).get(), ca_cert.get(), "b.example"));

  // Again for "a": the replace question, whose answer reruns it confirmed.
  auto q = Step(GenerateCertificate({.Id = "a.example"}, false), 3);
  auto* ask = As<RequestConfirmationMsg>(q);
  ASSERT_NE(ask, nullptr) << ErrorText(q);
  EXPECT_EQ(ask->Prompt, "This host already has credentials signed by QX (self-signed). Replace them?");
  auto* answer = As<GenerateCertificateMsg>(ask->Confirmation);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Host.Id, "a.example");
  EXPECT_EQ(Stored("a.example")->Contents, a->Contents);  // nothing replaced yet
  ASSERT_NE(As<events::AlertMsg>(Step(GenerateCertificate(answer->Host, true), 3)), nullptr);
  EXPECT_NE(Stored("a.example")->Contents, a->Contents);
  EXPECT_EQ(core::ReadOnlyConnectionCount(), 0);
  EXPECT_EQ(core::ReadWriteConnectionCount(), 0);
}

// A damaged authority record fails every generation with the text that names the damage.
TEST_F(CertificateCommandsTest, DamagedAuthorityRecordsAreReported) {
  auto ec = *platform::jose::Key::GenerateEc256();
  auto rsa = *platform::jose::Key::GenerateRsa(2048);
  const std::string cert = *detail::AuthorityCertificatePem(rsa);
  const std::string bad_der = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    config::Certificate ca;
    std::string text;
  };
  const Case cases[] = {
      {"PKCS#1 key",
       {.Id = "qx", .PrivateKey = *rsa.PrivateKeyPkcs1Pem(), .Contents = cert},
       "failed to decode PEM private key"},
      {"no key", {.Id = "qx", .Contents = cert}, "failed to decode PEM private key"},
      {"EC key", {.Id = "qx", .PrivateKey = *ec.PrivateKeyPkcs8Pem(), .Contents = cert}, "not an RSA private key"},
      {"contents not PEM",
       {.Id = "qx", .PrivateKey = *rsa.PrivateKeyPkcs8Pem(), .Contents = "junk"},
       "failed to decode PEM block containing certificate for qx ca"},
      {"contents not a certificate",
       {.Id = "qx", .PrivateKey = *rsa.PrivateKeyPkcs8Pem(), .Contents = bad_der},
       "failed to parse certificate for qx: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveCertificate(tx, c.ca)); });
    auto m = Step(GenerateCertificate({.Id = "a.example"}, true), 3);
    EXPECT_THAT(ErrorText(m), ::testing::StartsWith(c.text));
    EXPECT_FALSE(Stored("a.example"));
  }
  // The reserved id never becomes a host credential.
  EXPECT_THAT(ErrorText(Step(GenerateCertificate({.Id = "qx"}, true), 3)), HasSubstr("reserved"));
  EXPECT_THAT(ErrorText(Step(RequestCertificate({.Id = "qx"}, true), 3)), HasSubstr("reserved"));
  EXPECT_THAT(ErrorText(Step(DeleteCertificate({.Id = "qx"}), 2)), HasSubstr("reserved"));
}

// Status lists every record (the authority too) with its authority and expiry; unreadable
// contents give the zero time; removal reports even when there was nothing to remove.
TEST_F(CertificateCommandsTest, StatusAndRemoval) {
  auto key = *platform::jose::Key::GenerateEc256();
  const std::string cert = *detail::AuthorityCertificatePem(key);
  Write([&](core::Tx& tx) {
    ASSERT_TRUE(core::SaveCertificate(tx, {.Id = "qx", .Domain = "qx", .Authority = "qx", .Contents = cert}));
    ASSERT_TRUE(core::SaveCertificate(tx, {.Id = "a.example", .Authority = "LetsEncrypt", .Contents = cert}));
    ASSERT_TRUE(core::SaveCertificate(tx, {.Id = "junk.example", .Authority = "x", .Contents = "not pem"}));
    ASSERT_TRUE(core::SaveCertificate(tx, {.Id = "plain.example", .Contents = cert}));
  });
  auto m = CheckCertificateStatus()();
  auto* status = As<CertificateStatusMsg>(m);
  ASSERT_NE(status, nullptr) << ErrorText(m);
  EXPECT_EQ(status->Authorities,
            (std::map<std::string, std::string>{{"a.example", "LetsEncrypt"}, {"junk.example", "x"}, {"qx", "qx"}}));
  ASSERT_EQ(status->Expirations.size(), 4u);
  EXPECT_TRUE(status->Expirations.at("junk.example").IsZero());
  EXPECT_NEAR(status->Expirations.at("qx").Unix() - platform::Time::Now().Unix(), 3652LL * 86400, 2 * 86400);
  EXPECT_EQ(status->Expirations.at("plain.example").Unix(), status->Expirations.at("qx").Unix());

  for (const char* id : {"a.example", "never.example"}) {
    auto removed = Step(DeleteCertificate({.Id = id}), 2);
    ASSERT_NE(As<events::AlertMsg>(removed), nullptr) << ErrorText(removed);
    EXPECT_EQ(As<events::AlertMsg>(removed)->Message, std::string("TLS credentials for ") + id + " have been removed");
  }
  EXPECT_FALSE(Stored("a.example"));
  EXPECT_FALSE(GetTLSCredential("a.example")().has_value());  // nothing, not an error
  EXPECT_EQ(As<CertificateStatusMsg>(CheckCertificateStatus()())->Expirations.count("a.example"), 0u);

  // A listing that keeps failing ends in ReloadMsg, not an error.
  SetCertificateStatusRetryPauseForTest(std::chrono::milliseconds(1));
  Write([](core::Tx& tx) { ASSERT_TRUE(storage::xdb::SaveText(tx, "certificates", "broken", "{not json")); });
  EXPECT_NE(As<events::ReloadMsg>(CheckCertificateStatus()()), nullptr);
  SetCertificateStatusRetryPauseForTest(std::chrono::milliseconds(1000));
}

// Relays TCP connections on 127.0.0.1:port to a unix socket, as Envoy's ingress listener
// does for the challenge path.
class Relay {
 public:
  Relay(int port, std::string socket) : socket_(std::move(socket)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : pumps_) t.join();
  }

 private:
  void Accept() {
    while (!stop_) {
      int in = ::accept(listener_, nullptr, nullptr);
      if (in < 0) return;
      int out = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un u{};
      u.sun_family = AF_UNIX;
      std::snprintf(u.sun_path, sizeof u.sun_path, "%s", socket_.c_str());
      if (::connect(out, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      pumps_.emplace_back([in, out] {
        std::thread back([in, out] { Pump(out, in); });
        Pump(in, out);
        back.join();
        ::close(in);
        ::close(out);
      });
    }
  }
  static void Pump(int from, int to) {
    char buf[4096];
    for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
      if (::write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  std::string socket_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

// The request reads the provider, registers, answers the HTTP-01 challenge on the "acme"
// socket and stores the issued chain with its key; it asks before replacing.
TEST_F(CertificateCommandsTest, RequestsACertificateFromTheAuthority) {
  EXPECT_EQ(ErrorText(Step(RequestCertificate({.Id = "localhost"}, false), 3)),
            "a 'letsencrypt' ACME provider must be configured");
  Write([](core::Tx& tx) { ASSERT_TRUE(core::SaveACMEProvider(tx, {.Id = "letsencrypt"})); });
  EXPECT_EQ(ErrorText(Step(RequestCertificate({.Id = "localhost"}, false), 3)),
            "the LetsEncrypt User setting must be set to a valid email address");
  Write(
      [](core::Tx& tx) { ASSERT_TRUE(core::SaveACMEProvider(tx, {.Id = "letsencrypt", .Email = "ops@example.org"})); });

  auto setup = base::Setup(0, root_.str(), root_.str());
  ASSERT_TRUE(setup) << setup.error().message();
  auto pebble = platform::acme::testing::Pebble::Start({.dir = root_.str()});
  ASSERT_TRUE(pebble) << pebble.error().message();
  platform::curl::SetTestOverrides({.ca_file = (*pebble)->ca_file()});
  SetACMEDirectoryAddress((*pebble)->directory_url());
  {
    Relay relay((*pebble)->http_port(), base::ACMESocketName());
    auto m = Step(RequestCertificate({.Id = "localhost"}, false), 3);
    ASSERT_NE(As<events::AlertMsg>(m), nullptr) << ErrorText(m);
    EXPECT_EQ(As<events::AlertMsg>(m)->Message, "Your certificate was successfully generated!");
  }
  EXPECT_FALSE(std::filesystem::exists(base::ACMESocketName()));  // only while presented
  auto stored = Stored("localhost");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Authority, "LetsEncrypt");
  EXPECT_EQ(stored->Domain, "localhost");
  EXPECT_THAT(stored->PrivateKey.value_or(""), HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  auto root = (*pebble)->Root();
  ASSERT_TRUE(root);
  Cert leaf = ParsePem(stored->Contents);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_check_private_key(leaf.get(), platform::jose::Key::FromPem(*stored->PrivateKey)->native()), 1);
  EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_GE(std::count(stored->Contents.begin(), stored->Contents.end(), '\n'), 20);
  size_t certs = 0;
  for (size_t p = 0; (p = stored->Contents.find("BEGIN CERTIFICATE", p)) != std::string::npos; ++p) ++certs;
  EXPECT_GE(certs, 2u);  // the issuer chain follows

  auto q = Step(RequestCertificate({.Id = "localhost"}, false), 3);
  auto* ask = As<RequestConfirmationMsg>(q);
  ASSERT_NE(ask, nullptr) << ErrorText(q);
  EXPECT_EQ(ask->Prompt, "This host already has credentials signed by LetsEncrypt. Replace them?");
  EXPECT_NE(As<RequestCertificateMsg>(ask->Confirmation), nullptr);

  platform::curl::ResetTestOverrides();
  pebble->reset();
  base::ResetForTest();
}

}  // namespace
}  // namespace qx::ui::commands
