#include "internal/config/hcl/hcl.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/schema.h"
#include "platform/testsupport/tempdir.h"

namespace qx::config::hcl {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

// The fixtures, wherever the test runs from.
const std::string kTestdata = std::string(QX_SOURCE_DIR) + "/internal/config/hcl/testdata/";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The records testdata/full.hcl holds.
Config FullConfig() {
  Config c;
  c.Name = "fixture";
  c.HTTPPort = 8080;
  c.HTTPSPort = 8443;
  c.SSHPort = 2222;
  c.HostName = "qx.example.com";
  c.HostKey =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  c.TelemetryHost = "telemetry.example.com";
  c.Users = {
      {"alice", "Alice",
       "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOPffLNmAp0e+cWblSUBZ1nigWUDWIoKi9cY3xDMBA7s alice@example"},
      {"bob", std::nullopt, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH5xzMu6vzpwyO5Mr5FxuYliuLB4OaldxXU1UgyhEFh8 bob"}};
  c.Certificates = {{"www.example.com", "www", "example.com", "letsencrypt",
                     "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n",
                     "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}};
  c.ACMEProviders = {{"le", "Let's Encrypt", "ops@example.com"}};
  c.Secrets = {{"token", "API token", "s3cr\"et\t\\"}};

  CallingApi vault;
  vault.Id = "vault";
  vault.Name = "Vault";
  vault.Target = "vault.example.com:8200";
  vault.Insecure = true;
  vault.Port = 9000;
  vault.Protocol = "http1";
  vault.ApplyHeader = {{"Authorization", std::nullopt, "token", std::nullopt, std::nullopt},
                       {"X-Scoped", "v", std::nullopt, "sa@example.com",
                        std::vector<std::string>{"https://www.googleapis.com/auth/cloud-platform", "openid"}}};
  vault.ApplyQuery = {{"key", "k", "token"}};
  vault.RequireJwt = JwtAuth{"https://example.com/.well-known/jwks.json"};
  vault.Operations = {
      {"list", "List", "GET", "/v1/items", "Lists items", {{"X-Op", "1", std::nullopt, std::nullopt, std::nullopt}}},
      {"create", std::nullopt, "POST", "/v1/items", std::nullopt, {}}};
  CallingApi plain;
  plain.Id = "plain";
  plain.Target = "plain.example.com";
  plain.Insecure = false;
  c.CallingApis = {vault, plain};

  ServingApi app;
  app.Id = "app";
  app.Name = "App";
  app.Backend = "nomad:app";
  app.Port = 7000;
  app.Tunnel = "t1";
  app.Protocol = "http2";
  app.RequireBasic = BasicAuth{"alice:$apr1$hash\n"};
  app.RequireATProto = ATProtoAuth{std::vector<std::string>{"alice.bsky.social"},
                                   std::vector<std::string>{"did:plc:abc", "did:web:example.com"}};
  app.RequireAPIKey = APIKeyAuth{"ci:aGFzaA==",
                                 APIKeyAuthority{"apikeys.googleapis.com", "sa@example.com",
                                                 std::vector<std::string>{"s1"}, "app.endpoints.example.cloud.goog"},
                                 std::vector<std::string>{"/healthz"}};
  app.GrpcJsonTranscoder = GrpcJsonTranscoder{std::vector<std::string>{"pkg.v1.Service"}};
  app.Operations = {{"get", std::nullopt, "GET", "/get", std::nullopt, {}}};
  ServingApi bare;
  bare.Id = "bare";
  bare.Backend = "localhost:9";
  bare.GrpcJsonTranscoder = GrpcJsonTranscoder{std::vector<std::string>{}};
  c.ServingApis = {app, bare};

  IngressHost host;
  host.Id = "app.example.com";
  host.Name = "Ingress";
  host.Backend = "serving:app";
  host.Protocol = "http2";
  OAuthClient google;
  google.Id = "google";
  google.Name = "Google";
  google.Description = "Google sign-in";
  google.ClientID = "cid";
  google.ClientSecret = "csecret";
  google.Server = "accounts.google.com";
  google.AuthorizeURL = "https://accounts.google.com/o/oauth2/v2/auth";
  google.AccessTokenURL = "https://oauth2.googleapis.com/token";
  google.AuthorizeParameters = {{"prompt", "consent"}, {"access_type", "offline"}};
  google.AccessTokenParameters = {{"audience", "x"}};
  google.Scopes = std::vector<std::string>{"openid", "email"};
  host.OAuthClients = {google};
  host.ATProtoClient = ATProtoClient{"QX", std::vector<std::string>{"atproto"}, 8123, "k"};
  c.IngressHosts = {host};

  c.Blocks = {{"203.0.113.7", 32, "scanner", "2026-12-17T02:00:00+01:00"},
              {"198.51.100.0", std::nullopt, std::nullopt, std::nullopt}};
  return c;
}

// The fixture reads into the expected records, writes the golden text byte for byte, and
// the golden text reads back to the same records (less the false flag the writer drops).
TEST(ConfigHcl, FixtureReadsWritesGoldenAndReadsBack) {
  auto read = Read(kTestdata + "full.hcl");
  ASSERT_TRUE(read) << read.error().message();
  Config want = FullConfig();
  EXPECT_EQ(*read, want);

  std::string written = WriteToBytes(*read);
  if (std::getenv("QX_UPDATE_GOLDEN")) std::ofstream(kTestdata + "full.golden.hcl") << written;
  EXPECT_EQ(written, Slurp(kTestdata + "full.golden.hcl"));

  auto again = ReadBytes(written, "golden.hcl");
  ASSERT_TRUE(again) << again.error().message();
  want.CallingApis[1].Insecure.reset();
  EXPECT_EQ(*again, want);
}

// Texts that a heredoc or a careless escape would alter survive a write and a read in
// every place a text can stand (non-NFC text comes back composed; labels keep their bytes).
TEST(ConfigHcl, TrickyTextsRoundTrip) {
  const std::string cases[] = {
      "",
      "tab\there",
      "back\\slash",
      "one-line literal \\n escape",
      "pem\n-----END-----\n",
      "two lines\nno final break",
      "empty\n\nline\n",
      "cr\r\nlf\r\n",
      "x\nEND\ny\n",
      "  END\n",
      "quote \" here",
      "${not} %{interp} $${x}\n",
      "e\u0301 decomposed",
      "\u4e2d\u6587 \U0001F600 \u00a0 \u200d",
      "\\\n\\\n",
      "\x01\x7f",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    Config c;
    c.HostKey = text;
    c.Secrets = {{text.empty() ? "id" : text, text, text}};
    c.Certificates = {{"c", std::nullopt, std::nullopt, std::nullopt, text, text}};
    CallingApi api;
    api.Id = "a";
    api.Target = text;
    api.ApplyHeader = {{"h", text, std::nullopt, std::nullopt, std::vector<std::string>{text, "b"}}};
    c.CallingApis = {api};
    c.Blocks = {{"b", 0, text, std::nullopt}};

    std::string hcl = WriteToBytes(c);
    auto back = ReadBytes(hcl, "t.hcl");
    ASSERT_TRUE(back) << back.error().message() << "\n" << hcl;
    std::string nfc = text == "e\u0301 decomposed" ? "\u00e9 decomposed" : text;
    Config want = c;
    want.HostKey = nfc;
    want.Secrets[0].Name = nfc;
    want.Secrets[0].Value = nfc;
    want.Certificates[0].PrivateKey = nfc;
    want.Certificates[0].Contents = nfc;
    want.CallingApis[0].Target = nfc;
    want.CallingApis[0].ApplyHeader[0].Value = nfc;
    want.CallingApis[0].ApplyHeader[0].Scopes = std::vector<std::string>{nfc, "b"};
    want.Blocks[0].Description = nfc;
    EXPECT_EQ(*back, want) << hcl;
  }
}

TEST(ConfigHcl, LayoutEdgeCases) {
  EXPECT_EQ(WriteToBytes(Config{}), "");

  Config only;
  only.ACMEProviders = {{"a", std::nullopt, std::nullopt}, {"b", std::nullopt, std::nullopt}};
  only.Blocks = {{"10.0.0.1", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(WriteToBytes(only), "\nacme_provider \"a\" {\n}\n\nacme_provider \"b\" {\n}\n\nblock \"10.0.0.1\" {\n}\n");

  Config attrs;
  attrs.Name = "n";
  attrs.SSHPort = 22;
  attrs.Secrets = {{"s", std::nullopt, "v"}};
  EXPECT_EQ(WriteToBytes(attrs), "name     = \"n\"\nssh_port = 22\n\nsecret \"s\" {\n  value = \"v\"\n}\n");

  Config cert;
  cert.Certificates = {{"h", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        "-----BEGIN CERTIFICATE-----\nAB\"C\n-----END CERTIFICATE-----\n"}};
  EXPECT_EQ(WriteToBytes(cert),
            "\ncertificate \"h\" {\n  contents = <<END\n-----BEGIN CERTIFICATE-----\nAB\"C\n"
            "-----END CERTIFICATE-----\nEND\n}\n");
  auto back = ReadBytes(WriteToBytes(cert), "c.hcl");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cert);
}

// Values the writing rules leave out read back absent.
TEST(ConfigHcl, DroppedValuesReadBackAbsent) {
  Config c;
  CallingApi api;
  api.Id = "a";
  api.Target = "t";
  api.Insecure = false;
  api.ApplyHeader = {{"h", std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{}}};
  c.CallingApis = {api};
  ServingApi s;
  s.Id = "s";
  s.Backend = "b";
  s.RequireATProto = ATProtoAuth{std::vector<std::string>{}, std::vector<std::string>{}};
  s.RequireAPIKey = APIKeyAuth{std::nullopt, std::nullopt, std::vector<std::string>{}};
  s.GrpcJsonTranscoder = GrpcJsonTranscoder{};  // never set: written as []
  c.ServingApis = {s};
  IngressHost h;
  h.Id = "h";
  h.Backend = "b";
  h.ATProtoClient = ATProtoClient{std::nullopt, std::vector<std::string>{}, 0, ""};
  c.IngressHosts = {h};

  std::string hcl = WriteToBytes(c);
  EXPECT_THAT(hcl, testing::Not(HasSubstr("insecure")));
  EXPECT_THAT(hcl, testing::Not(HasSubstr("local")));
  EXPECT_THAT(hcl, testing::Not(HasSubstr("key =")));
  EXPECT_THAT(hcl, HasSubstr("services = []"));
  auto back = ReadBytes(hcl, "t.hcl");
  ASSERT_TRUE(back) << back.error().message() << "\n" << hcl;
  EXPECT_FALSE(back->CallingApis[0].Insecure.has_value());
  EXPECT_FALSE(back->CallingApis[0].ApplyHeader[0].Scopes.has_value());
  EXPECT_FALSE(back->ServingApis[0].RequireATProto->Handles.has_value());
  EXPECT_FALSE(back->ServingApis[0].RequireATProto->Dids.has_value());
  EXPECT_FALSE(back->ServingApis[0].RequireAPIKey->Exclude.has_value());
  EXPECT_EQ(back->ServingApis[0].GrpcJsonTranscoder->Services, std::vector<std::string>{});
  EXPECT_EQ(back->IngressHosts[0].ATProtoClient, ATProtoClient{});

  // A user with an empty public key is written with `public_key = ""` (the attribute is
  // required) and reads back the same.
  Config u;
  u.Users = {{"u", std::nullopt, ""}};
  EXPECT_EQ(WriteToBytes(u), "\nuser \"u\" {\n  public_key = \"\"\n}\n");
  auto user = ReadBytes(WriteToBytes(u), "u.hcl");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Users, u.Users);
}

TEST(ConfigHcl, SameLabelTwiceKeepsBothInFileOrder) {
  auto c = ReadBytes("secret \"s\" {\n  value = \"1\"\n}\nsecret \"s\" {\n  value = \"2\"\n}\n", "t");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->Secrets.size(), 2u);
  EXPECT_EQ(c->Secrets[0].Value, "1");
  EXPECT_EQ(c->Secrets[1].Value, "2");
}

// Each kind of bad input fails with its diagnostic, and nothing else is returned.
TEST(ConfigHcl, BadInputsGiveTheirDiagnostic) {
  struct Case {
    const char* src;
    const char* text;
  };
  const Case cases[] = {
      // syntax error
      {"name = \"x\n", "f.hcl:1,8-10: Unterminated template string; No closing marker was found for the string."},
      // misspelt attribute
      {"secret \"s\" {\n  nmae  = \"x\"\n  value = \"v\"\n}\n",
       "f.hcl:2,3-7: Unsupported argument; An argument named \"nmae\" is not expected here."},
      // block type not listed
      {"secrets \"s\" {\n}\n",
       "f.hcl:1,1-8: Unsupported block type; Blocks of type \"secrets\" are not expected here."},
      // missing required attribute
      {"calling \"a\" {\n}\n",
       "f.hcl:1,13-14: Missing required argument; The argument \"target\" is required, but no definition was found."},
      // missing label
      {"user {\n  public_key = \"k\"\n}\n",
       "f.hcl:1,1-5: Missing id for user; All user blocks must have 1 labels (id)."},
      // extra label
      {"serving \"a\" {\n  backend = \"b\"\n  require_basic \"x\" {\n  }\n}\n",
       "f.hcl:3,17-20: Extraneous label for require_basic; No labels are expected for require_basic blocks."},
      // second at-most-one block
      {"calling \"a\" {\n  target = \"t\"\n  require_jwt {\n  }\n  require_jwt {\n  }\n}\n",
       "f.hcl:5,3-14: Duplicate require_jwt block; Only one require_jwt block is allowed. Another was defined at "
       "f.hcl:3,3-14."},
      // negative port
      {"http_port = -1\n",
       "f.hcl:1,13-15: Incorrect attribute value type; Inappropriate value for attribute \"http_port\": value must be "
       "between 0 and 4294967295."},
      // fractional port
      {"ssh_port = 22.5\n",
       "f.hcl:1,12-16: Incorrect attribute value type; Inappropriate value for attribute \"ssh_port\": a whole number "
       "is required."},
      // wrong type for a flag and a list
      {"calling \"a\" {\n  target   = \"t\"\n  insecure = \"yes\"\n}\n",
       "f.hcl:3,14-19: Incorrect attribute value type; Inappropriate value for attribute \"insecure\": bool required."},
      {"serving \"a\" {\n  backend = \"b\"\n  grpc_json {\n    services = \"s\"\n  }\n}\n",
       "f.hcl:4,16-19: Incorrect attribute value type; Inappropriate value for attribute \"services\": list of string "
       "required."},
      // required list missing
      {"serving \"a\" {\n  backend = \"b\"\n  grpc_json {\n  }\n}\n",
       "f.hcl:3,13-14: Missing required argument; The argument \"services\" is required, but no definition was found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto r = ReadBytes(c.src, "f.hcl");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::kInvalidArgument);
  }
}

TEST(ConfigHcl, SeveralErrorsReportTheFirstAndTheCount) {
  auto r = ReadBytes("nmae = \"x\"\nhttp_port = \"eighty\"\nuser \"u\" {\n}\nsecret \"s\" \"t\" {\n}\n", "f.hcl");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "f.hcl:1,1-5: Unsupported argument; An argument named \"nmae\" is not expected here., "
            "and 3 other diagnostic(s)");
}

TEST(ConfigHcl, ReadAndWriteFiles) {
  const platform::testsupport::TempDir dir;
  auto missing = Read((dir / "none.hcl").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (dir / "none.hcl").string() +
                                           ": Failed to read file; The configuration file \"" +
                                           (dir / "none.hcl").string() + "\" could not be read.");

  Config c = FullConfig();
  std::string path = (dir / "out.hcl").string();
  { std::ofstream(path) << "old"; }
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(Write(c, path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // exported configuration holds secrets
  EXPECT_EQ(Slurp(path), WriteToBytes(c));
  auto back = Read(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Secrets, c.Secrets);

  auto failed = Write(c, (dir / "no/such/dir.hcl").string());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("open " + (dir / "no/such/dir.hcl").string()));
}

// A body with every attribute and block the schema table lists, in table order and in the
// canonical layout less the "=" alignment; `skip` names one "Record.hcl" field to leave out.
void SchemaBody(const schema::Record& r, int depth, const std::string& skip, std::string& out) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (const schema::Field& f : r.fields) {
    if (std::string(r.name) + "." + std::string(f.hcl) == skip) continue;
    if (f.kind == schema::Kind::kBlock) {
      const schema::Record* nested = schema::Find(f.record);
      if (depth == 0) out += "\n";
      out += indent + std::string(f.hcl) + (nested->labelled ? " \"id\"" : "") + " {\n";
      SchemaBody(*nested, depth + 1, skip, out);
      out += indent + "}\n";
      continue;
    }
    out += indent + std::string(f.hcl) + " = ";
    switch (f.type) {
      case schema::Type::kText:
        out += "\"v\"";
        break;
      case schema::Type::kPort:
        out += "1";
        break;
      case schema::Type::kInteger:
        out += "2";
        break;
      case schema::Type::kFlag:
        out += "true";
        break;
      case schema::Type::kTextList:
        out += "[\"x\"]";
        break;
      case schema::Type::kRecord:
        break;
    }
    out += "\n";
  }
}

std::string Unaligned(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ' && !out.empty() && out.back() != '\n' &&
        out.back() != ' ') {
      size_t j = i;
      while (j < text.size() && text[j] == ' ') ++j;
      if (j < text.size() && text[j] == '=') {
        i = j - 2;  // keep one space
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The reader and writer agree with the records' schema table: every listed attribute and
// block reads, is written back in table order, and every required attribute is required.
TEST(ConfigHcl, AgreesWithTheSchemaTable) {
  std::string text;
  SchemaBody(schema::kConfig, 0, "", text);
  auto read = ReadBytes(text, "schema.hcl");
  ASSERT_TRUE(read) << read.error().message() << "\n" << text;
  EXPECT_EQ(Unaligned(WriteToBytes(*read)), text);

  for (const schema::Record* r : schema::All()) {
    for (const schema::Field& f : r->fields) {
      if (!f.required) continue;
      std::string field = std::string(r->name) + "." + std::string(f.hcl);
      SCOPED_TRACE(field);
      std::string without;
      SchemaBody(schema::kConfig, 0, field, without);
      auto bad = ReadBytes(without, "schema.hcl");
      ASSERT_FALSE(bad);
      EXPECT_THAT(bad.error().message(), HasSubstr("Missing required argument; The argument \"" + std::string(f.hcl)));
    }
  }
}

}  // namespace
}  // namespace qx::config::hcl
