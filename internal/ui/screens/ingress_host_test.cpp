/*
 * Drives the ingress host screen in a real window over a test database and checks what it draws,
 * stores and writes. The fixture saves one host; a test then pushes the screen, sends keys or
 * messages, and reads the result from the rendered text, the window stack or the store. The main
 * screen lies at the bottom of the stack, so the host screen has depth 2 when pushed directly and
 * a screen opened from it depth 3. The credential display is also run as a bare command.
 * Certificates come from the openssl program, which must be on the PATH.
 */
#include "internal/ui/screens/ingress_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/encoders/aes/aes.h"
#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/traffic/testutil.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"
#include "platform/jose/jose.h"
#include "platform/tui/ansi.h"

namespace qx::ui::screens {
namespace {

namespace core = storage::core;
namespace tui = platform::tui;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using tui::Msg;

using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;

// Serves as host id, credential id and certificate name alike; the screen finds the credential by
// the id it shares with the host.
constexpr char kHost[] = "web.example";

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// comparison that follows.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A PEM block of the type around the bytes.
std::string Pem(const std::string& type, const std::string& der) {
  // The label is not checked against the bytes, which lets tests put an EC key or plain junk under
  // an RSA label. Base64 is cut at 64 characters: 100 of them give lines of 64 and 36, and "junk"
  // gives the single line "anVuaw==".
  const std::string b64 = encoders::aes::Base64Encode(der);
  std::string out = "-----BEGIN " + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

// The bytes of a one-block PEM text.
std::string Der(const std::string& pem) {
  std::istringstream in(pem);
  std::string b64;
  for (std::string line; std::getline(in, line);) {
    // Drops the BEGIN and END lines and joins the rest, undoing the line breaks that Pem adds.
    if (line.rfind("-----", 0) != 0) b64 += line;
  }
  return *encoders::aes::Base64Decode(b64);
}

class IngressHostScreenTest : public screen_testing::ScreenDbTest {
 protected:
  IngressHostScreenTest() : ScreenDbTest(140) {}
  void SetUp() override {
    ScreenDbTest::SetUp();
    // Protocol is left unset, which is why the property line is expected to say "default".
    host_ = {.Id = kHost, .Name = "Web", .Backend = "http://127.0.0.1:9"};
    Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveIngressHost(tx, host_).has_value()); });
  }
  void SaveCertificate(const config::Certificate& c) {
    // ASSERT_TRUE returns from the lambda alone: a failed save marks the test as failed, but the
    // test body goes on.
    Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveCertificate(tx, c).has_value()); });
  }
  // Any failed read gives nullopt, not just a missing row. The record is returned by value, so it
  // outlives the read transaction.
  std::optional<config::Certificate> StoredCertificate(const std::string& id) {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    core::ReadOnlyScope scope(*rx);
    auto c = core::GetCertificate(*rx, id);
    if (!c) return std::nullopt;
    return *c;
  }
  bool HostStored() {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    core::ReadOnlyScope scope(*rx);
    return core::GetIngressHost(*rx, kHost).has_value();
  }
  // A self-signed RSA 2048 certificate for `cn` made by the openssl program, with its key
  // as PKCS#8 ("PRIVATE KEY") and as PKCS#1 ("RSA PRIVATE KEY").
  struct Made {
    std::string cert, pkcs8, pkcs1;
  };
  // Each cn gets its own directory under root_, so a second certificate does not overwrite the
  // first. cn also goes into the shell command, so it should be a plain host-like name.
  Made MakeCertificate(const std::string& cn) {
    const auto dir = root_ / cn;
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    // The first command writes the certificate and a PKCS#8 key; the second rewrites that key as
    // PKCS#1, which "-traditional" asks for. They are joined by &&, so the exit status is zero
    // only if both worked.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/k8.pem -out " + d +
                            "/c.pem -subj /CN=" + cn + " -days 30 -addext subjectAltName=DNS:" + cn +
                            " >/dev/null 2>&1 && openssl rsa -in " + d + "/k8.pem -traditional -out " + d +
                            "/k1.pem >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {ReadFile(dir / "c.pem"), ReadFile(dir / "k8.pem"), ReadFile(dir / "k1.pem")};
  }
  // Hands the command returned by the window to Drive, so that the screen's first load is carried
  // out before a test looks at it.
  void Push() { Drive(*window_, window_->Push(NewIngressHostScreen(*window_, host_))); }
  std::string ErrorText(const Msg& m) {
    const auto* e = tui::As<platform::Error>(m);
    return e ? e->message() : "(no error)";
  }

  config::IngressHost host_;
};

// The property line, the host's own ingress traffic only, and the screens its keys open.
TEST_F(IngressHostScreenTest, ShowsTheHostAndItsTrafficAndOpensItsScreens) {
  // The five seconds fix the order of the rows: the newer /second comes first and /first below it,
  // which the cursor check at the end relies on.
  const auto now = platform::Time::Now();
  Insert({.Kind = 3, .Time = now - std::chrono::seconds(5), .Api = kHost, .Method = "GET", .Path = "/first"});
  Insert({.Kind = 3, .Time = now, .Api = kHost, .Method = "GET", .Path = "/second"});
  // The last two rows each differ from the host's traffic in one field, Api or Kind, so each
  // proves one of the two filters.
  Insert({.Kind = 3, .Time = now, .Api = "other.example", .Method = "GET", .Path = "/theirs"});
  Insert({.Kind = 1, .Time = now, .Api = kHost, .Method = "GET", .Path = "/calling"});
  Push();
  EXPECT_EQ(window_->Top()->Title(), "Web");
  std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr(" Host web.example Backend http://127.0.0.1:9 Protocol default"));
  EXPECT_THAT(view, Not(HasSubstr(" CA ")));
  EXPECT_THAT(view, HasSubstr("Ingress Traffic for web.example"));
  EXPECT_THAT(view, HasSubstr("/first"));
  EXPECT_THAT(view, HasSubstr("/second"));
  EXPECT_THAT(view, Not(HasSubstr("/theirs")));
  EXPECT_THAT(view, Not(HasSubstr("/calling")));

  // A credential of another id is not this host's.
  Send(*window_, config::Certificate{.Id = "other.example", .Authority = "Other CA"});
  EXPECT_THAT(Plain(*window_), Not(HasSubstr("Other CA")));

  struct Case {
    const char* key;
    const char* title;  // of the screen it opens
  };
  const Case cases[] = {{"t", "Traffic"}, {"o", "OAuth Sessions"}, {"w", "Write A File"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Key(*window_, c.key);
    // Main screen, host screen and the opened one make three. ASSERT stops the test here, since
    // "esc" would otherwise close the host screen itself.
    ASSERT_EQ(window_->Depth(), 3u);
    EXPECT_EQ(window_->Top()->Title(), c.title);
    Key(*window_, "esc");
  }
  Key(*window_, "w");
  EXPECT_THAT(Plain(*window_), HasSubstr("web.example.hcl"));
  Key(*window_, "esc");
  Key(*window_, "e");
  EXPECT_EQ(window_->Depth(), 3u);
  Key(*window_, "esc");

  // "k" asks for the key (there is none) and leaves the traffic cursor where "down" put it.
  Key(*window_, "down");
  Key(*window_, "k");
  EXPECT_THAT(Plain(*window_), HasSubstr("there are no TLS credentials for web.example"));
  Key(*window_, "esc");
  // "down" moved the cursor from /second to /first. Had "k" also reached the table, the cursor
  // would be back on /second and "enter" would open that row.
  Key(*window_, "enter");
  EXPECT_THAT(window_->Top()->Title(), StartsWith("Ingress on "));
  EXPECT_THAT(Plain(*window_), HasSubstr("GET /first"));
}

TEST_F(IngressHostScreenTest, AnUnsetOrEmptyProtocolReadsDefault) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Protocol default"}, {"", "Protocol default"}, {"http2", "Protocol http2"}};
  for (const auto& [protocol, shown] : cases) {
    SCOPED_TRACE(shown);
    host_.Protocol = protocol;
    // The screen reads the host again as it opens, so the protocol must be stored too; otherwise
    // the saved record would replace the one passed in.
    Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveIngressHost(tx, host_).has_value()); });
    Push();  // on top of the last: uncovering the main screen would query Envoy
    EXPECT_THAT(Plain(*window_), HasSubstr(shown));
  }
}

// Each reload reads the host again; a failed one shows the error and keeps the host shown.
TEST_F(IngressHostScreenTest, ReloadsTheHostAndKeepsItWhenReadingFails) {
  Push();
  // The store now has port 10 while the screen still holds port 9, so the new value can appear
  // only through the reload.
  host_.Backend = "http://127.0.0.1:10";
  Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveIngressHost(tx, host_).has_value()); });
  Send(*window_, events::ReloadMsg{});
  EXPECT_THAT(Plain(*window_), HasSubstr("Backend http://127.0.0.1:10"));

  // With the row gone, the next reload fails at reading the host.
  Write([](core::Tx& tx) { ASSERT_TRUE(core::DeleteIngressHost(tx, kHost).has_value()); });
  Send(*window_, events::ReloadMsg{});
  EXPECT_THAT(Plain(*window_), HasSubstr("Error: ingress host web.example: "));
  // The error covers the screen, so the host is looked for in what is drawn behind the top one.
  EXPECT_THAT(tui::StripAnsi(window_->Background(window_->Top())), HasSubstr("Backend http://127.0.0.1:10"));
}

// The stored credential's parts as JSON, and each way a credential cannot be shown.
TEST_F(IngressHostScreenTest, DisplaysTheStoredCredential) {
  // Calls the command that DisplayTLSCredential returns, with no window involved, and gives back
  // its bare message.
  auto run = [](const std::string& part) { return DisplayTLSCredential(kHost, part)(); };
  EXPECT_EQ(ErrorText(run("certificate")), "there are no TLS credentials for web.example");
  EXPECT_EQ(ErrorText(run("privatekey")), "there are no TLS credentials for web.example");

  const Made made = MakeCertificate(kHost);
  // Checks the tool's output first: a PKCS#8 block here would make the display refuse the key and
  // hide the real cause.
  ASSERT_THAT(made.pkcs1, HasSubstr("BEGIN RSA PRIVATE KEY"));
  SaveCertificate({.Id = kHost, .Authority = "Test CA", .PrivateKey = made.pkcs1, .Contents = made.cert});
  auto key = run("privatekey");
  const auto* key_text = tui::As<DisplayTextMsg>(key);
  ASSERT_NE(key_text, nullptr) << ErrorText(key);
  EXPECT_EQ(key_text->Title, "Private Key");
  EXPECT_THAT(key_text->Content, StartsWith("{\n  \"modulus\": "));
  // 65537 is the public exponent openssl uses by default for new RSA keys.
  EXPECT_THAT(key_text->Content, HasSubstr("\"publicExponent\": 65537"));
  auto cert = run("certificate");
  const auto* cert_text = tui::As<DisplayTextMsg>(cert);
  ASSERT_NE(cert_text, nullptr) << ErrorText(cert);
  EXPECT_EQ(cert_text->Title, "Certificate");
  EXPECT_THAT(cert_text->Content, HasSubstr("\"subject\": \"CN=web.example\""));
  // Two spaces per level: the array's element sits at four, its closing bracket at two.
  EXPECT_THAT(cert_text->Content, HasSubstr("\"dnsNames\": [\n    \"web.example\"\n  ]"));
  // Needs the credential saved above; without one, the missing credential would be reported before
  // the part is examined.
  EXPECT_EQ(ErrorText(run("bogus")), "unknown part bogus");

  // Through the screen: the JSON viewer opens with the title.
  Push();
  Key(*window_, "c");
  EXPECT_EQ(window_->Top()->Title(), "Certificate");
  Key(*window_, "esc");
  Key(*window_, "k");
  EXPECT_EQ(window_->Top()->Title(), "Private Key");
  Key(*window_, "esc");

  // A sound key of the wrong type. Under an RSA label it gets through the PKCS#8 parse and is
  // turned away by the type check, while "junk" fails both parses.
  const std::string ec_der = Der(*platform::jose::Key::GenerateEc256()->PrivateKeyPkcs8Pem());
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string contents;
    std::string part;
    // Compared as a prefix, because the parse failure goes on with detail from OpenSSL.
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"pkcs8 block", made.pkcs8, made.cert, "privatekey", "failed to decode PEM private key"},
      {"no key", std::nullopt, made.cert, "privatekey", "failed to decode PEM private key"},
      {"ec key in an rsa block", Pem("RSA PRIVATE KEY", ec_der), made.cert, "privatekey", "not an RSA private key"},
      {"junk in an rsa block", Pem("RSA PRIVATE KEY", "junk"), made.cert, "privatekey",
       "failed to parse PKCS1 private key: "},
      {"contents not pem", made.pkcs1, "not pem", "certificate", "failed to decode PEM block containing certificate"},
      {"key as contents", made.pkcs1, made.pkcs1, "certificate", "failed to decode PEM block containing certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saves under the same id each round, so each case replaces the credential of the one before.
    SaveCertificate({.Id = kHost, .PrivateKey = c.key, .Contents = c.contents});
    EXPECT_THAT(ErrorText(run(c.part)), StartsWith(c.error));
  }
  // A PKCS#8 RSA key inside an "RSA PRIVATE KEY" block is read too.
  SaveCertificate({.Id = kHost, .PrivateKey = Pem("RSA PRIVATE KEY", Der(made.pkcs8)), .Contents = made.cert});
  // These bytes fail the PKCS#1 attempt and are read by the PKCS#8 one, so this covers the
  // fallback.
  EXPECT_NE(tui::As<DisplayTextMsg>(run("privatekey")), nullptr);
  // The label is right but the bytes are no certificate, so the failure comes from the X.509 parse
  // and not from the PEM check.
  SaveCertificate({.Id = kHost, .Contents = Pem("CERTIFICATE", "junk")});
  EXPECT_NE(tui::As<platform::Error>(run("certificate")), nullptr);
}

// "g" makes a self-signed credential (the line gains its authority), a second "g" asks
// before replacing it, "x" removes it without asking, and "f" needs an ACME provider.
TEST_F(IngressHostScreenTest, GeneratesAndDeletesTheCredential) {
  // A small authority stands in for the one the first generation would make.
  const Made ca = MakeCertificate("test-ca");
  SaveCertificate({.Id = "qx", .Domain = "qx", .Authority = "qx", .PrivateKey = ca.pkcs8, .Contents = ca.cert});
  Push();
  Key(*window_, "g");
  EXPECT_THAT(Plain(*window_), HasSubstr("Protocol default  CA QX (self-signed)"));
  // ASSERT guards the dereference on the next line.
  ASSERT_TRUE(StoredCertificate(kHost).has_value());
  // Kept to compare the whole record after "n": a regenerated credential would differ in its key
  // and contents.
  const auto generated = *StoredCertificate(kHost);

  Key(*window_, "g");
  EXPECT_THAT(Plain(*window_),
              HasSubstr("This host already has credentials signed by QX (self-signed). Replace them?"));
  Key(*window_, "n");
  EXPECT_EQ(StoredCertificate(kHost), generated);

  Key(*window_, "x");
  EXPECT_THAT(Plain(*window_), Not(HasSubstr("QX (self-signed)")));
  EXPECT_FALSE(StoredCertificate(kHost).has_value());
  // "x" removes the host's record alone; the authority that signed it stays for later hosts.
  EXPECT_TRUE(StoredCertificate("qx").has_value());

  // The credential is gone by now, so no question about replacing it comes first and the missing
  // provider is what gets reported.
  Key(*window_, "f");
  EXPECT_THAT(Plain(*window_), HasSubstr("a 'letsencrypt' ACME provider must be configured"));
}

// Deleting asks first; yes removes the host (not its credential), closes the screen and
// reloads the overview under it.
TEST_F(IngressHostScreenTest, DeletesTheHostAfterConfirmation) {
  // The contents need not be a certificate, since this test checks just that the record survives.
  SaveCertificate({.Id = kHost, .Authority = "Test CA", .Contents = "x"});
  // Opens the overview first and reaches the host through it, so that the deletion has a list to
  // return to.
  Drive(*window_, window_->Push(NewIngressScreen(*window_)));
  Key(*window_, "enter");
  ASSERT_EQ(window_->Top()->Title(), "Web");
  Key(*window_, "delete");
  EXPECT_THAT(Plain(*window_), HasSubstr("Are you sure that you want to delete this host? There is no undo."));
  Key(*window_, "n");
  EXPECT_TRUE(HostStored());
  EXPECT_EQ(window_->Top()->Title(), "Web");
  Key(*window_, "delete");
  Key(*window_, "y");
  EXPECT_FALSE(HostStored());
  EXPECT_TRUE(StoredCertificate(kHost).has_value());
  // Main screen and overview: the host screen has been closed.
  EXPECT_EQ(window_->Depth(), 2u);
  // The overview listed the host before, so a count of zero shows that it was read again after the
  // pop.
  EXPECT_THAT(Plain(*window_), HasSubstr("0 Hosts"));
}

// A new file is written at once; an existing one is overwritten only after "y".
TEST_F(IngressHostScreenTest, WritesTheCredentialToAFile) {
  SaveCertificate({.Id = kHost, .Authority = "Test CA", .Contents = "PEM TEXT"});
  Push();
  const auto file = root_ / "web.example.hcl";
  // Sends the picker's result directly, which skips choosing a file by hand and starts at the
  // write itself.
  Send(*window_, commands::PickFileForWritingMsg{file.string(), ""});
  ASSERT_TRUE(std::filesystem::exists(file)) << Plain(*window_);
  EXPECT_THAT(ReadFile(file), HasSubstr("PEM TEXT"));

  // The temporary stream closes at the end of the statement, so "keep" is on disk before the next
  // message is sent.
  std::ofstream(file) << "keep";
  Send(*window_, commands::PickFileForWritingMsg{file.string(), ""});
  EXPECT_THAT(Plain(*window_), HasSubstr("A file named web.example.hcl already exists. Overwrite it?"));
  Key(*window_, "n");
  // Compares the whole file: after "n" nothing may be replaced or appended.
  EXPECT_EQ(ReadFile(file), "keep");
  Send(*window_, commands::PickFileForWritingMsg{file.string(), ""});
  Key(*window_, "y");
  EXPECT_THAT(ReadFile(file), HasSubstr("PEM TEXT"));
}

}  // namespace
}  // namespace qx::ui::screens
