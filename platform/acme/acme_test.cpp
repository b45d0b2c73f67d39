/*
 * Runs the client against a local pebble ACME server, with a small HTTP server answering the
 * validation requests. The fixture starts pebble and makes curl accept its CA before a client is
 * created; the client then reads key and registration from the fixture's user, which tests alter
 * between calls. The responder records what the client presents and withdraws, so the tests can
 * check the challenge sequence as well as the final result.
 */
#include "platform/acme/acme.h"

#include <filesystem>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/acme/testing/pebble.h"
#include "platform/curl/client.h"
#include "platform/curl/testing.h"
#include "platform/http/reactor.h"
#include "platform/http/server.h"
#include "platform/testsupport/tempdir.h"

namespace platform::acme {
namespace {

using ::testing::HasSubstr;

// The fields are open so that a test can swap the key or set the registration while a client holds
// a pointer to this object.
struct TestUser : User {
  std::string email;
  jose::Key key = *jose::Key::GenerateEc256();
  std::optional<Registration> reg;
  std::string GetEmail() const override { return email; }
  // The pointer leads into the optional, so it is good only until `reg` is next assigned or reset.
  const Registration* GetRegistration() const override { return reg ? &*reg : nullptr; }
  const jose::Key& GetPrivateKey() const override { return key; }
};

// An HTTP-01 responder on the port pebble's validation authority checks.
class Responder : public Http01Provider {
 public:
  // The port must be the one pebble validates against, or its requests never arrive here.
  explicit Responder(int port) : server_(reactor_, [this](auto& r, auto& w) { Serve(r, w); }) {
    EXPECT_TRUE(server_.ListenTcp("127.0.0.1", port));
    EXPECT_TRUE(server_.Start());
  }
  // Shuts the server down while the mutex and the map its handler uses still exist.
  ~Responder() override { (void)server_.Shutdown(); }

  Status Present(const std::string& domain, const std::string& token, const std::string& key_auth) override {
    std::lock_guard l(mu_);
    // Recorded before the failure switch is looked at, so failed attempts are counted too. The
    // entry has the form "domain token key_auth" and keeps the real key authorization even when
    // another answer is served.
    presented.push_back(domain + " " + token + " " + key_auth);
    if (fail_present) return Fail("no socket for you");
    answers_[token] = answer_override.empty() ? key_auth : answer_override;
    return {};
  }
  void CleanUp(const std::string&, const std::string& token, const std::string&) override {
    std::lock_guard l(mu_);
    // Tokens are recorded in order, then removed from the map, after which a request for one gets
    // a 404.
    cleaned.push_back(token);
    answers_.erase(token);
  }

  // Taken by Present and CleanUp on the thread running Obtain and by Serve when a validation
  // request comes in.
  std::mutex mu_;
  std::vector<std::string> presented, cleaned;
  int served = 0;
  bool fail_present = false;
  std::string answer_override;

 private:
  void Serve(http::Request& r, http::ResponseWriter& w) {
    std::lock_guard l(mu_);
    constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
    // A path outside the prefix is mapped to end() as well, so foreign paths and unknown tokens
    // share the 404 below.
    auto it = r.path.starts_with(kPrefix) ? answers_.find(r.path.substr(kPrefix.size())) : answers_.end();
    if (it == answers_.end()) return http::WriteError(w, "404 page not found", 404);
    ++served;
    (void)w.Write(it->second);
  }
  std::map<std::string, std::string> answers_;
  http::Reactor reactor_{1};
  // Built from `reactor_`, so it must stay declared after it; it is then also destroyed first.
  http::Server server_;
};

class AcmeTest : public ::testing::Test {
 protected:
  // The CA override has to be in place before NewClient, which reads the directory from pebble
  // straight away.
  void SetUp() override {
    auto p = testing::Pebble::Start({.dir = dir_.str()});
    ASSERT_TRUE(p) << p.error().message();
    pebble_ = std::move(*p);
    curl::SetTestOverrides({.ca_file = pebble_->ca_file()});
    user_.email = "ops@example.org";
  }
  // Also runs when SetUp stopped at its assertion; resetting an empty pointer does nothing.
  void TearDown() override {
    pebble_.reset();
    curl::ResetTestOverrides();
  }

  // Polls every 100 ms where the default is 1000 ms, to keep the tests short. A function that
  // returns a value cannot use ASSERT, so it returns null on failure and each test asserts on the
  // pointer.
  std::unique_ptr<Client> NewClient() {
    auto c = Client::New(
        ctx_,
        {.directory_url = pebble_->directory_url(), .user = &user_, .poll_interval = std::chrono::milliseconds(100)});
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  Context ctx_ = Context::Background();
  testsupport::TempDir dir_;
  std::unique_ptr<testing::Pebble> pebble_;
  // A fixture member, so it outlives the clients, which are local to the tests and hold its
  // address.
  TestUser user_;
};

// A new key registers a new account with the contact; registering again or resolving by
// key finds the same account; an unknown key has none.
TEST_F(AcmeTest, RegistersNewAndFindsExistingAccounts) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto reg = client->Register(ctx_, true);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->status, "valid");
  EXPECT_THAT(reg->contact, ::testing::ElementsAre("mailto:ops@example.org"));
  auto again = client->Register(ctx_, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uri, reg->uri);
  auto found = client->ResolveAccountByKey(ctx_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->uri, reg->uri);

  // Refused inside the client before any request is sent.
  EXPECT_FALSE(client->Register(ctx_, false));
  // Replaces the key in place. The client asks for the key on each request, so the same client now
  // signs with one the server has not seen.
  user_.key = *jose::Key::GenerateEc256();
  auto none = client->ResolveAccountByKey(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::kNotFound);
}

// The whole order with a real HTTP-01 validation: the chain verifies against pebble's
// root, names the domain, and matches the returned key.
TEST_F(AcmeTest, ObtainsACertificateThroughHttp01) {
  // Declared before the client because the client keeps only a plain pointer to it.
  Responder responder(pebble_->http_port());
  auto client = NewClient();
  ASSERT_TRUE(client);
  client->SetHttp01Provider(&responder);
  // The provider is already set, so the failure comes from the first signed post, which finds no
  // account URL to use as "kid".
  auto missing = client->Obtain(ctx_, {.domains = {"localhost"}});  // not registered yet
  ASSERT_FALSE(missing);
  user_.reg = *client->Register(ctx_, true);

  auto cert = client->Obtain(ctx_, {.domains = {"localhost"}, .bundle = true});
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(cert->domain, "localhost");
  // The configuration leaves the key type at its default of RSA 2048, which is written as PKCS#1.
  EXPECT_THAT(cert->private_key_pem, HasSubstr("BEGIN RSA PRIVATE KEY"));
  EXPECT_THAT(cert->certificate_pem, HasSubstr(cert->issuer_pem));
  // Needed beside the check above, since an empty issuer would be a substring of any text.
  EXPECT_FALSE(cert->issuer_pem.empty());
  ASSERT_EQ(responder.presented.size(), 1u);
  ASSERT_EQ(responder.cleaned.size(), 1u);
  // `cleaned[0]` is the token, so this expects "localhost T T.thumbprint" for a token T and shows
  // that the withdrawn token is the presented one.
  EXPECT_THAT(responder.presented[0], HasSubstr("localhost " + responder.cleaned[0] + " " + responder.cleaned[0] + "." +
                                                user_.key.Thumbprint()));
  // A lower bound, as the validating side may fetch the answer more than once.
  EXPECT_GE(responder.served, 1);

  // Leaf: names the domain, carries the returned key, verifies up to pebble's root.
  auto root = pebble_->Root();
  ASSERT_TRUE(root) << root.error().message();
  // The BIO reads the string's own memory without copying it, so `cert` must not change until the
  // BIO is freed.
  BIO* b = BIO_new_mem_buf(cert->certificate_pem.data(), static_cast<int>(cert->certificate_pem.size()));
  // The leaf comes first in the bundle; the loop below reads on until no certificate is left and
  // collects the rest as the chain.
  X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  STACK_OF(X509)* chain = sk_X509_new_null();
  while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) sk_X509_push(chain, c);
  BIO_free(b);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
  auto key = jose::Key::FromPem(cert->private_key_pem);
  ASSERT_TRUE(key);
  // Compares the public half of the returned key with the one in the certificate.
  EXPECT_EQ(X509_check_private_key(leaf, key->native()), 1);
  BIO* rb = BIO_new_mem_buf(root->data(), static_cast<int>(root->size()));
  X509* root_cert = PEM_read_bio_X509(rb, nullptr, nullptr, nullptr);
  BIO_free(rb);
  ASSERT_NE(root_cert, nullptr);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, which is why `root_cert` is freed separately below.
  X509_STORE_add_cert(store, root_cert);
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  // Only the store's root is a trust anchor; the certificates in `chain` merely help to build the
  // path to it.
  X509_STORE_CTX_init(vctx, store, leaf, chain);
  EXPECT_EQ(X509_verify_cert(vctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  X509_STORE_CTX_free(vctx);
  X509_STORE_free(store);
  X509_free(root_cert);
  X509_free(leaf);
  sk_X509_pop_free(chain, X509_free);
}

// A provider that cannot present fails the order without a clean-up; a wrong answer
// fails the authorization with the server's detail, and is cleaned up.
TEST_F(AcmeTest, ChallengeFailuresAreReported) {
  Responder responder(pebble_->http_port());
  auto client = NewClient();
  ASSERT_TRUE(client);
  client->SetHttp01Provider(&responder);
  user_.reg = *client->Register(ctx_, true);

  // Present fails before an answer is stored, so the client has nothing to withdraw and does not
  // call CleanUp.
  responder.fail_present = true;
  auto failed = client->Obtain(ctx_, {.domains = {"localhost"}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("no socket for you"));
  EXPECT_TRUE(responder.cleaned.empty());

  responder.fail_present = false;
  // Present now succeeds but the server is given a text that differs from the key authorization,
  // so the failure arises in validation.
  responder.answer_override = "wrong.answer";
  auto wrong = client->Obtain(ctx_, {.domains = {"localhost"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::kPermission);
  EXPECT_THAT(wrong.error().message(), HasSubstr("authorization failed"));
  // The first order added nothing to this list, so the single entry belongs to the second one.
  EXPECT_EQ(responder.cleaned.size(), 1u);
}

}  // namespace
}  // namespace platform::acme
