// The ATProto handlers behind the sign-in server's unix socket, driven with curl, against
// the loopback ATProto network (DNS, PLC directory, PDS and authorization server).
#include "internal/httpservers/auth/atproto_handlers/atproto_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/auth/atproto/testing/peers.h"
#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/httpservers/auth/auth.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "platform/jose/jose.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"

namespace qx::httpservers::auth::atproto_handlers {
namespace {

namespace fs = std::filesystem;
namespace core = storage::core;
using json = nlohmann::json;
using ::testing::HasSubstr;

// The account that the default routes and the DNS record describe. Configure builds its PLC route
// from this value, and it is also the default token subject.
const std::string kDid = "did:plc:abcdefghijklmnopqrstuvwx";
// Configure gives this DID neither a PLC route nor a DNS record, so a token that names it is for
// an account other than the one signed in and cannot be resolved.
const std::string kOtherDid = "did:plc:zzzzzzzzzzzzzzzzzzzzzzzz";
// The scopes of app.test from SetUp, joined by a space in the same order. The order matters: the
// callback refuses a token that lists the same scopes the other way round.
const std::string kScope = "atproto transition:generic";

// Authorization server metadata that passes the sign-in checks. Failure cases copy it and change
// one field, so keep the rest valid, or a case would fail for another reason. The "?old=1" on the
// authorization endpoint is there to show that the redirect replaces an existing query.
json metadata() {
  return {{"issuer", "https://auth.test"},
          {"authorization_endpoint", "https://auth.test/authorize?old=1"},
          {"token_endpoint", "https://auth.test/token"},
          {"pushed_authorization_request_endpoint", "https://auth.test/par"},
          {"response_types_supported", {"code"}},
          {"grant_types_supported", {"authorization_code", "refresh_token"}},
          {"code_challenge_methods_supported", {"S256"}},
          {"token_endpoint_auth_methods_supported", {"none", "private_key_jwt"}},
          {"token_endpoint_auth_signing_alg_values_supported", {"ES256"}},
          {"scopes_supported", {"atproto", "transition:generic"}},
          {"authorization_response_iss_parameter_supported", true},
          {"require_pushed_authorization_requests", true},
          {"dpop_signing_alg_values_supported", {"ES256"}},
          {"client_id_metadata_document_supported", true}};
}
// A route that holds a list of one response. Tests that need a sequence, such as a nonce demand
// followed by success, write the "responses" list out themselves.
json answer(int status, const json& body, const json& headers = json::object()) {
  return {{"responses", {{{"status", status}, {"body", body}, {"headers", headers}}}}};
}
// A token endpoint body that the callback accepts with its defaults: subject and scope equal what
// was asked for. The lifetime of 3600 seconds is what the Callback test measures the stored
// expiration against.
json token(const std::string& access, const std::string& refresh, const std::string& sub = kDid,
           const std::string& scope = kScope) {
  return {{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}, {"scope", scope}, {"sub", sub},
          {"token_type", "DPoP"}};
}

// What one curl call brought back. A header that the response lacks leaves its field empty, which
// tests use to tell that no new cookie was set.
struct Reply {
  int status = 0;
  std::string location, cookie, content_type, body;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The form of a logged request body.
std::map<std::string, std::string> FormOf(const std::string& body) {
  std::map<std::string, std::string> out;
  std::istringstream in(body);
  // Splits at '&'. A repeated name keeps its last value, because the map entry is assigned again.
  for (std::string pair; std::getline(in, pair, '&');) {
    auto eq = pair.find('=');
    // A pair without '=' gives its whole text as both name and value: find returns npos, npos + 1
    // wraps to 0, and substr(0, npos) is the full string.
    std::string v = pair.substr(eq + 1), d;
    for (size_t i = 0; i < v.size(); ++i) {
      // Undoes form encoding: "atproto+transition%3Ageneric" becomes "atproto transition:generic".
      // The two hex digits are read as one byte and skipped with i += 2. A '%' with fewer than two
      // characters after it is copied as it is.
      if (v[i] == '+')
        d += ' ';
      else if (v[i] == '%' && i + 2 < v.size())
        d += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)), i += 2;
      else
        d += v[i];
    }
    // Names are stored undecoded, which suits the plain parameter names looked up here.
    out[pair.substr(0, eq)] = d;
  }
  return out;
}

// Runs the sign-in server inside the test process on a unix socket, with a database in a temporary
// directory. A test sends requests through Call, then checks two other sides: the stored sessions,
// read straight from the database, and the requests the peers logged. Any test that signs in must
// first fill client_jwk_ and then call Configure.
class AtprotoSignin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(peers_.failure(), "");
    // The base directories come first and storage second; TearDown resets them in the opposite
    // order.
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()));
    ASSERT_TRUE(core::Setup(nullptr));
    // Three hosts for three setups: app.test has a name and scopes, loop.test only a local port,
    // so its defaults show, and plain.test no ATProto client at all.
    config::IngressHost host{.Id = "app.test", .Backend = "internal:echo"};
    host.ATProtoClient =
        config::ATProtoClient{.Name = "App", .Scopes = std::vector<std::string>{"atproto", "transition:generic"}};
    config::IngressHost loop{.Id = "loop.test", .Backend = "internal:echo"};
    loop.ATProtoClient = config::ATProtoClient{.Local = 8080};
    config::IngressHost plain{.Id = "plain.test", .Backend = "internal:echo"};
    {
      // The block ends the write transaction before the server starts, so the handlers find the
      // hosts committed and can write themselves.
      auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
      ASSERT_TRUE(tx);
      core::ReadWriteScope commit(*tx);
      for (const auto& h : {host, loop, plain}) ASSERT_TRUE(core::SaveIngressHost(*tx, h));
    }
    // The empty function stands for after_signin: no configuration push follows a sign-in in these
    // tests.
    const auth::ATProtoHandlers handlers{
        .signin = [](platform::http::Request& r, platform::http::ResponseWriter& w) { SigninHandler({}, r, w); },
        .signout = SignoutHandler,
        .callback = CallbackHandler,
        .refresh = RefreshHandler,
        .client_metadata = ClientMetadataHandler,
        .jwks = JWKSHandler};
    sock_ = base::WebSocketName();
    stop_ = auth::Run(done_, wg_, "auth server", {.atproto = handlers});
    // Run starts the server without promising that the socket is ready. Waiting up to 5 seconds
    // keeps the first curl call from racing it.
    ASSERT_TRUE(platform::testsupport::WaitUntilListening(sock_, std::chrono::milliseconds(5000)));
  }
  void TearDown() override {
    // The order matters: ask the server to stop, wait for its threads and its completion, and only
    // then reset storage and base, which a running handler could still be using.
    stop_->Send(true);
    wg_.Wait();
    (void)done_.WaitFirst();
    core::ResetForTest();
    base::ResetForTest();
  }

  // One request through the sign-in server's socket; `args` are more curl arguments.
  Reply Call(const std::string& path, const std::string& args = "", const std::string& host = "app.test") {
    // Both files are shared by all calls of a test, so calls must run one after another.
    const fs::path head = dir_.path() / "head.txt";
    const fs::path body = dir_.path() / "body.txt";
    // The body goes to a file, so standard output holds just the status code from -w. The host in
    // the URL is a placeholder: the socket decides where the request goes and the Host header
    // which ingress host it means. `args` reaches the shell as written, so callers quote it
    // themselves.
    const std::string code = platform::testsupport::Capture(
        "curl -s -D " + head.string() + " -o " + body.string() + " -w '%{http_code}' --unix-socket " + sock_ +
        " -H 'Host: " + host + "' " + args + " 'http://x" + path + "'");
    Reply r{.status = std::atoi(code.c_str()), .body = ReadFile(body)};
    std::istringstream lines(ReadFile(head));
    for (std::string line; std::getline(lines, line);) {
      // Header lines end in CRLF and getline removes only the LF. A remaining '\r' would break the
      // exact comparisons of locations and content types.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Header names are matched in lower case, but values are cut from the original line, since
      // session ids and paths must keep their case.
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("location: ")) r.location = line.substr(10);
      if (lower.starts_with("content-type: ")) r.content_type = line.substr(14);
      // Keeps only name=value and drops the attributes. In "set-cookie: session=abc; Path=/" the
      // ';' is at 23, so 23 - 12 = 11 characters remain: "session=abc". Without a ';' the rest of
      // the line is taken.
      if (lower.starts_with("set-cookie: ")) r.cookie = line.substr(12, line.find(';') - 12);
    }
    return r;
  }
  static std::string WithCookie(const std::string& cookie) { return "-H 'Cookie: " + cookie + "'"; }

  // The host's public key as served.
  json ClientKey() {
    // Besides reading the key, this request makes the host's key if none exists yet, so later
    // sign-ins are signed with the key returned here.
    Reply keys = Call("/@/jwks.json");
    EXPECT_EQ(keys.status, 200) << keys.body;
    return json::parse(keys.body)["keys"][0];
  }

  // The network: kDid lives on pds.test, whose authorization server is auth.test; the
  // handle alice.test names kDid through DNS. `extra` adds or replaces routes.
  void Configure(const json& extra = json::object(), const json& token_route = {}) {
    // A token_route left out is a null JSON value, which selects the default answer with at-1 and
    // rt-1. In the DNS data only alice.test has a record, so bob.test is a handle that cannot be
    // resolved.
    json routes = {
        {"plc.test /" + kDid,
         answer(200, {{"id", kDid}, {"service", {{{"id", "#atproto_pds"}, {"serviceEndpoint", "https://pds.test"}}}}})},
        {"pds.test /.well-known/oauth-protected-resource",
         answer(200, {{"authorization_servers", {"https://auth.test"}}})},
        {"auth.test /.well-known/oauth-authorization-server", answer(200, metadata())},
        {"auth.test /par", answer(201, {{"request_uri", "urn:ietf:params:oauth:request_uri:r1"}, {"expires_in", 60}})},
        {"auth.test /token", token_route.is_null() ? answer(200, token("at-1", "rt-1")) : token_route}};
    // An existing key replaces its default route and a new key adds one. Passing {} for `extra`
    // gives null, over which items() yields nothing, so the defaults stay.
    for (auto& [k, v] : extra.items()) routes[k] = v;
    // The request log starts again with each configuration: tests read Logged(...)[0] after
    // Configure as the first request since then.
    ASSERT_TRUE(peers_.Configure(
        {{"routes", routes}, {"dns", {{"_atproto.alice.test", {"did=" + kDid}}}}, {"client_jwk", client_jwk_}}));
  }

  std::vector<config::OAuthSession> Sessions() {
    // A new read connection per call, so the list shows what the handlers have committed up to
    // now.
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    core::ReadOnlyScope scope(*rx);
    return core::ListOAuthSessions(*rx).value_or(std::vector<config::OAuthSession>{});
  }
  // The stored session that the cookie names.
  std::optional<config::OAuthSession> SessionOf(const std::string& cookie) {
    // The cookie holds the bare session id after "session=". An empty cookie therefore matches no
    // session.
    for (const auto& s : Sessions()) {
      if ("session=" + s.Id == cookie) return s;
    }
    return std::nullopt;
  }
  // Starts a sign-in for `input`; returns the cookie and the pending credential.
  std::pair<std::string, config::ATProtoCredential> Start(const std::string& input, const std::string& more = "") {
    // The data option makes curl send a POST. Encoding the input lets '@', ':', '/' and '?' arrive
    // unchanged; fields in `more` are added to the same form.
    Reply start = Call("/@/signin", "--data-urlencode 'handle=" + input + "' " + more);
    EXPECT_EQ(start.status, 303) << start.body;
    EXPECT_THAT(start.location, HasSubstr("https://auth.test/authorize?client_id="));
    auto s = SessionOf(start.cookie);
    EXPECT_TRUE(s && s->ATProtoCredential) << start.cookie;
    // EXPECT does not stop the test, and ASSERT cannot be used in a function that returns a value.
    // Returning empty values avoids dereferencing a missing session or credential.
    if (!s || !s->ATProtoCredential) return {};
    return {start.cookie, *s->ATProtoCredential};
  }
  // The logged requests for `path`.
  std::vector<json> Logged(const std::string& path) {
    std::vector<json> out;
    for (const auto& e : peers_.Log()) {
      // A prefix match, so a path with a query is found too. The order of the log is kept, and
      // tests index into it to pick out retries.
      if (e["path"].get<std::string>().starts_with(path)) out.push_back(e);
    }
    return out;
  }

  ::qx::auth::atproto::testing::Peers peers_{{"plc.test", "pds.test", "auth.test", "alice.test", "bob.test"}};
  // The host's public key, which Configure hands to the peers for checking client assertions.
  // Assign it before Configure; the logged assertion has an "error" entry when its check fails.
  json client_jwk_;
  platform::testsupport::TempDir dir_;
  std::string sock_;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
};

// The key is made on first use and kept in the host's configuration; metadata and key set
// describe the host's client; a loopback host uses the loopback client id.
TEST_F(AtprotoSignin, ClientKeyMetadataAndKeySet) {
  // This GET is the first use of the client, so it makes the key. The read of the configuration
  // below depends on it having run.
  Reply page = Call("/@/signin");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.content_type, HasSubstr("text/html"));
  EXPECT_THAT(page.body, HasSubstr("<title>Sign in</title>"));
  EXPECT_THAT(page.body, HasSubstr(R"(<form method="POST" action="/@/signin">)"));
  EXPECT_THAT(page.body, HasSubstr(R"(name="handle" required)"));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("<script")));
  std::string stored;
  {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    core::ReadOnlyScope scope(*rx);
    stored = core::GetIngressHost(*rx, "app.test")->ATProtoClient->Key.value_or("");
  }
  ASSERT_FALSE(stored.empty());
  // The key is stored as base64url without padding.
  EXPECT_EQ(stored.find('='), std::string::npos);
  auto jwk_text = platform::jose::Base64UrlDecode(stored);
  ASSERT_TRUE(jwk_text);
  // The decoded text is JSON indented by two spaces, unlike the DPoP key in a session, which is
  // compact.
  EXPECT_THAT(*jwk_text, HasSubstr("{\n  \""));
  const json private_jwk = json::parse(*jwk_text);
  EXPECT_TRUE(private_jwk.contains("d"));

  const json key = ClientKey();
  Reply again = Call("/@/jwks.json");
  EXPECT_EQ(again.content_type, "application/json");
  EXPECT_EQ(json::parse(again.body)["keys"][0], key) << "the key is made once";
  EXPECT_EQ(key["kid"], private_jwk["kid"]);
  EXPECT_EQ(key["x"], private_jwk["x"]);
  // "d" is the private part of the key. It must be in the stored key and must never appear in the
  // served set.
  EXPECT_FALSE(key.contains("d"));

  Reply md = Call("/@/client-metadata.json");
  ASSERT_EQ(md.status, 200);
  EXPECT_EQ(md.content_type, "application/json");
  // Compared as text, so the member order and the compact form are checked as well as the values.
  EXPECT_EQ(md.body,
            R"({"application_type":"web","client_id":"https://app.test/@/client-metadata.json","client_name":"App",)"
            R"("client_uri":"https://app.test","dpop_bound_access_tokens":true,)"
            R"("grant_types":["authorization_code","refresh_token"],"jwks_uri":"https://app.test/@/jwks.json",)"
            R"("redirect_uris":["https://app.test/@/callback"],"response_types":["code"],)"
            R"("scope":"atproto transition:generic","token_endpoint_auth_method":"private_key_jwt",)"
            R"("token_endpoint_auth_signing_alg":"ES256"})");

  const json loop = json::parse(Call("/@/client-metadata.json", "", "loop.test").body);
  // The loopback id carries the redirect address and scope in its own query. With no scopes
  // configured it names the default ones, while the document's "scope" stays empty.
  EXPECT_EQ(loop["client_id"],
            "http://localhost?redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2F%40%2Fcallback"
            "&scope=atproto+transition%3Ageneric");
  EXPECT_EQ(loop["client_uri"], "http://127.0.0.1:8080");
  EXPECT_EQ(loop["redirect_uris"], json::array({"http://127.0.0.1:8080/@/callback"}));
  EXPECT_EQ(loop["jwks_uri"], "http://127.0.0.1:8080/@/jwks.json");
  EXPECT_EQ(loop["client_name"], "");
  EXPECT_EQ(loop["scope"], "");

  // The host is found by name whatever the Host value's port, case or trailing dot; the
  // client's addresses keep the Host value as the browser sent it.
  for (const std::string host : {"app.test:8443", "App.Test.:443", "app.test."}) {
    EXPECT_EQ(Call("/@/signin", "", host).status, 200) << host;
    EXPECT_EQ(json::parse(Call("/@/jwks.json", "", host).body)["keys"][0], key) << host;
  }
  EXPECT_EQ(json::parse(Call("/@/client-metadata.json", "", "app.test:8443").body)["client_id"],
            "https://app.test:8443/@/client-metadata.json");

  EXPECT_EQ(Call("/@/signin", "-X PUT").body, "not found\n");
  EXPECT_EQ(Call("/@/signin", "-X DELETE").status, 404);
}

// A host without an ATProto client, or no host at all, answers 500 on every route.
TEST_F(AtprotoSignin, HostWithoutClient) {
  // The callback path has all three parameters, so its failure cannot come from the parameter
  // check and must come from the missing client.
  for (const std::string path : {"/@/signin", "/@/signout", "/@/callback?state=s&iss=i&code=c", "/@/refresh",
                                 "/@/client-metadata.json", "/@/jwks.json"}) {
    Reply r = Call(path, "", "plain.test");
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "unsupported\n") << path;
    EXPECT_EQ(Call(path, "", "nosuch.test").status, 500) << path;
    EXPECT_EQ(Call(path, "", "plain.test:8443").status, 500) << path;
  }
  EXPECT_EQ(Call("/@/signin", "-d handle=alice.test", "plain.test").body, "unsupported\n");
  // The requests are turned down before a session is made, so none is left behind.
  EXPECT_TRUE(Sessions().empty());
}

// A failed sign-in goes back to its target with an error code and keeps the browser's new
// session; nothing is pushed to the authorization server after the failing step.
TEST_F(AtprotoSignin, SigninFailures) {
  // Needed before the first Configure, so that the peers know the key and a case fails only at the
  // step it names.
  client_jwk_ = ClientKey();
  // `routes` replaces default routes and is null when the defaults do; `more` holds further curl
  // arguments; `location` is the full expected redirect.
  struct Case {
    std::string name, input, more;
    json routes;
    std::string location;
  };
  const json plc_missing = {{"plc.test /" + kDid, answer(404, "no such DID")}};
  const json no_auth_server = {
      {"pds.test /.well-known/oauth-protected-resource", answer(200, {{"authorization_servers", json::array()}})}};
  json bad_md = metadata();
  bad_md["require_pushed_authorization_requests"] = false;
  const json bad_metadata = {{"auth.test /.well-known/oauth-authorization-server", answer(200, bad_md)}};
  json bad_endpoint_md = metadata();
  // An address with an unclosed '[' cannot be parsed as a URL.
  bad_endpoint_md["authorization_endpoint"] = "http://[bad";
  const json bad_endpoint = {{"auth.test /.well-known/oauth-authorization-server", answer(200, bad_endpoint_md)}};
  const json par_refused = {{"auth.test /par", answer(500, {{"error", "server_error"}})}};
  // Without a target the user returns to the sign-in page. A target on another host becomes "/":
  // browsers read "//evil.test/x" as an address on evil.test. The code is appended as "?e=" even
  // when the target already has a query.
  const std::vector<Case> cases = {
      {"neither handle nor DID", "not a handle!", "", {}, "/@/signin?e=handle-invalid"},
      {"a single label", "@localhost", "", {}, "/@/signin?e=handle-invalid"},
      {"target with a query", "bad..name", "-d 'redirect=/app?tab=1'", {}, "/app?tab=1?e=handle-invalid"},
      {"target on another host", "bad..name", "-d 'redirect=//evil.test/x'", {}, "/?e=handle-invalid"},
      {"redirect in the query", "bad..name", "", {}, "/q?e=handle-invalid"},
      {"unknown handle", "bob.test", "", {}, "/@/signin?e=handle-unresolved"},
      {"DID without document", kDid, "", plc_missing, "/@/signin?e=service-unresolved"},
      {"unsupported DID method", "did:key:z6Mk", "", {}, "/@/signin?e=service-unresolved"},
      {"PDS names no server", kDid, "", no_auth_server, "/@/signin?e=invalid-auth-server"},
      {"PDS address over http", "http://pds.test", "", {}, "/@/signin?e=handle-invalid"},
      {"metadata fails the checks", "@alice.test", "", bad_metadata, "/@/signin?e=invalid-auth-metadata"},
      {"PAR refused", kDid, "", par_refused, "/@/signin?e=failed-auth"},
      {"authorization endpoint unusable", kDid, "", bad_endpoint, "/@/signin?e=invalid-auth-metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.routes.is_null() ? json::object() : c.routes);
    // The case is picked by its name, so renaming it also changes the request. It shows that the
    // target is read from the URL's query when the form has none.
    const std::string path = c.name == "redirect in the query" ? "/@/signin?redirect=/q" : "/@/signin";
    Reply r = Call(path, "--data-urlencode 'handle=" + c.input + "' " + c.more);
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.location, c.location);
    auto s = SessionOf(r.cookie);
    ASSERT_TRUE(s) << "the browser's session is stored all the same";
    EXPECT_FALSE(s->ATProtoCredential);
    EXPECT_EQ(s->Host, "app.test");
  }
  // A PDS address with nothing usable after the scheme.
  Configure();
  EXPECT_EQ(Call("/@/signin", "-d 'handle=https://'").location, "/@/signin?e=invalid-auth-server");
}

// Sign-in by handle (leading "@"), by DID and by PDS address; the credential each leaves.
TEST_F(AtprotoSignin, SigninInputs) {
  client_jwk_ = ClientKey();
  // The server first demands a nonce and then accepts. The client has to repeat the request with
  // "n-par", which is why two requests are logged below and the second is the one examined.
  Configure({{"auth.test /par",
              {{"responses",
                {{{"status", 400}, {"body", {{"error", "use_dpop_nonce"}}}, {"headers", {{"DPoP-Nonce", "n-par"}}}},
                 {{"status", 201}, {"body", {{"request_uri", "urn:r:1"}, {"expires_in", 60}}}}}}}}});
  auto [cookie, cred] = Start("@alice.test", "-d redirect=/home");
  EXPECT_EQ(cred.Handle, "alice.test");
  EXPECT_EQ(cred.Did, kDid);
  EXPECT_EQ(cred.Pds, "https://pds.test");
  EXPECT_EQ(cred.Issuer, "https://auth.test");
  EXPECT_EQ(cred.Redirect, "/home");
  // The nonce is kept with the credential, so the token request can use it at once.
  EXPECT_EQ(cred.DpopAuthNonce, "n-par");
  EXPECT_EQ(cred.State.size(), 20u);
  EXPECT_FALSE(cred.PkceVerifier.empty());
  // An empty access token marks a sign-in that is still pending; the callback fills it.
  EXPECT_TRUE(cred.AccessToken.empty());
  const json dpop = json::parse(cred.DpopPrivateJwk);
  EXPECT_TRUE(dpop.contains("d"));
  EXPECT_TRUE(dpop.contains("kid"));
  EXPECT_EQ(cred.DpopPrivateJwk.find('\n'), std::string::npos) << "compact JSON";
  auto par = Logged("/par");
  ASSERT_EQ(par.size(), 2u);
  const auto form = FormOf(par[1]["body"]);
  EXPECT_EQ(form.at("login_hint"), "alice.test");
  EXPECT_EQ(form.at("scope"), kScope);
  EXPECT_EQ(form.at("client_id"), "https://app.test/@/client-metadata.json");
  EXPECT_EQ(form.at("redirect_uri"), "https://app.test/@/callback");
  EXPECT_EQ(form.at("state"), cred.State);
  ASSERT_FALSE(par[1]["client_assertion"].contains("error")) << par[1]["client_assertion"];
  EXPECT_EQ(par[1]["client_assertion"]["claims"]["aud"], json::array({"https://auth.test"}));
  // The proof is signed with the key stored in the session. The later token request must use the
  // same key, or the tokens would be bound to another one.
  EXPECT_EQ(par[1]["dpop"]["header"]["jwk"]["kid"], dpop["kid"]);

  // A second sign-in in the same browser replaces the pending credential whole.
  Configure();
  Reply second = Call("/@/signin", "-d handle=" + kDid + " " + WithCookie(cookie));
  ASSERT_EQ(second.status, 303);
  // The server's own "?old=1" is gone, and the client id is percent-encoded while the request URI
  // is passed as received.
  EXPECT_EQ(second.location,
            "https://auth.test/authorize?client_id=https%3A%2F%2Fapp.test%2F%40%2Fclient-metadata.json"
            "&request_uri=urn:ietf:params:oauth:request_uri:r1");
  EXPECT_TRUE(second.cookie.empty()) << "the browser keeps its session";
  auto again = SessionOf(cookie);
  ASSERT_TRUE(again && again->ATProtoCredential);
  EXPECT_EQ(again->ATProtoCredential->Handle, kDid);
  EXPECT_EQ(again->ATProtoCredential->Redirect, "");
  // The earlier "n-par" must not carry over: this time the server sent no nonce.
  EXPECT_EQ(again->ATProtoCredential->DpopAuthNonce, "");
  EXPECT_NE(again->ATProtoCredential->State, cred.State);
  EXPECT_EQ(FormOf(Logged("/par")[0]["body"]).at("login_hint"), kDid);

  // A PDS address: no DID, no login hint; path, query and user information are dropped.
  Configure();
  auto [pds_cookie, pds_cred] = Start("https://user@pds.test/some/path?x=1");
  // The input is kept as typed; only the PDS field is reduced to scheme and host.
  EXPECT_EQ(pds_cred.Handle, "https://user@pds.test/some/path?x=1");
  EXPECT_EQ(pds_cred.Pds, "https://pds.test");
  // The account is unknown until the callback reads the token's subject.
  EXPECT_EQ(pds_cred.Did, "");
  EXPECT_EQ(FormOf(Logged("/par")[0]["body"]).count("login_hint"), 0u);
  EXPECT_EQ(Logged("/.well-known/oauth-protected-resource")[0]["host"], "pds.test");
}

// The callback's checks in order, then a completed sign-in: tokens stored, a fresh session
// id, back to the stored target.
TEST_F(AtprotoSignin, Callback) {
  client_jwk_ = ClientKey();
  Configure();
  auto [cookie, cred] = Start(kDid, "-d redirect=/home");
  const std::string ok = "state=" + cred.State + "&iss=https%3A%2F%2Fauth.test&code=c1";
  struct Case {
    std::string query, cookie;
    int status;
    std::string body;
  };
  // The rows follow the order of the checks: parameters, session, state, issuer. An empty "code="
  // counts as missing. The unknown session id is well formed, so it fails because nothing is
  // stored under it.
  const std::vector<Case> cases = {
      {"state=" + cred.State + "&iss=https://auth.test", cookie, 400, "request lacks required parameters\n"},
      {"error=access_denied&state=" + cred.State + "&iss=https://auth.test&code=", cookie, 400,
       "request lacks required parameters\n"},
      {ok, "", 400, "no matching session\n"},
      {ok, "session=00000000-0000-4000-8000-000000000000", 400, "no matching session\n"},
      {"state=other&iss=https://auth.test&code=c", cookie, 400, "incoming state did not match session state\n"},
      {"state=" + cred.State + "&iss=https://x.test&code=c", cookie, 400,
       "incoming iss did not match authserver iss\n"},
  };
  // All rows share one pending sign-in. A refused callback must leave it usable, since the same
  // state succeeds afterwards.
  for (const auto& c : cases) {
    Reply r = Call("/@/callback?" + c.query, c.cookie.empty() ? "" : WithCookie(c.cookie));
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_TRUE(Logged("/token").empty()) << "no code exchange before the checks pass";
  EXPECT_TRUE(SessionOf(cookie)->ATProtoCredential->AccessToken.empty());

  // With a repeated parameter the first value counts: the added "state=second" does not disturb
  // the check.
  Reply done = Call("/@/callback?" + ok + "&state=second", WithCookie(cookie));
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location, "/home");
  ASSERT_FALSE(done.cookie.empty());
  EXPECT_NE(done.cookie, cookie);
  EXPECT_FALSE(SessionOf(cookie)) << "the id the browser had before is gone";
  auto s = SessionOf(done.cookie);
  ASSERT_TRUE(s && s->ATProtoCredential);
  EXPECT_EQ(s->ATProtoCredential->AccessToken, "at-1");
  EXPECT_EQ(s->ATProtoCredential->RefreshToken, "rt-1");
  EXPECT_EQ(s->ATProtoCredential->Did, kDid);
  // 3600 seconds from now is 60 minutes; the bounds of 50 and 70 leave room for slow runs.
  EXPECT_TRUE(s->ATProtoCredential->Expiration.After(platform::Time::Now().Add(std::chrono::minutes(50))));
  EXPECT_TRUE(s->ATProtoCredential->Expiration.Before(platform::Time::Now().Add(std::chrono::minutes(70))));
  auto exchange = Logged("/token");
  ASSERT_EQ(exchange.size(), 1u);
  const auto form = FormOf(exchange[0]["body"]);
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_EQ(form.at("code"), "c1");
  // The verifier made at sign-in must be the one sent here, since the server compares it with the
  // challenge from the pushed request.
  EXPECT_EQ(form.at("code_verifier"), cred.PkceVerifier);
  EXPECT_FALSE(exchange[0]["client_assertion"].contains("error")) << exchange[0]["client_assertion"];
  EXPECT_EQ(exchange[0]["dpop"]["header"]["jwk"]["kid"], json::parse(cred.DpopPrivateJwk)["kid"]);
}

// The token's scope and subject must be the ones asked for.
TEST_F(AtprotoSignin, CallbackRefusesTokens) {
  client_jwk_ = ClientKey();
  struct Case {
    std::string name, input;
    json token;
    std::string body, did;
  };
  const std::string scope_error = "did not receive correct scopes from token request\n";
  const std::string subject_error = "token subject does not match the signed-in account\n";
  // Scopes are compared as one string, so their order counts. For a PDS address no DID was stored,
  // so the subject itself has to lead back to the same servers: kDid does so through its PLC
  // route, kOtherDid has none. An empty `body` marks the case that succeeds.
  const std::vector<Case> cases = {
      {"scopes in another order", kDid, token("a", "r", kDid, "transition:generic atproto"), scope_error, ""},
      {"fewer scopes", kDid, token("a", "r", kDid, "atproto"), scope_error, ""},
      {"another account", kDid, token("a", "r", kOtherDid), subject_error, ""},
      {"PDS address, unknown subject", "https://pds.test", token("a", "r", kOtherDid), subject_error, ""},
      {"PDS address, account found", "https://pds.test", token("a", "r", kDid), "", kDid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure({}, answer(200, c.token));
    auto [cookie, cred] = Start(c.input, "-d redirect=/");
    Reply r = Call("/@/callback?state=" + cred.State + "&iss=https://auth.test&code=c", WithCookie(cookie));
    if (c.body.empty()) {
      EXPECT_EQ(r.status, 303) << r.body;
      EXPECT_EQ(r.location, "/");
      auto s = SessionOf(r.cookie);
      ASSERT_TRUE(s && s->ATProtoCredential);
      EXPECT_EQ(s->ATProtoCredential->Did, c.did);
      continue;
    }
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.body);
    // The lookup uses the old cookie: a refused token does not move the session to a new id
    // either.
    EXPECT_TRUE(SessionOf(cookie)->ATProtoCredential->AccessToken.empty()) << "nothing stored";
  }
}

// Refresh renews the tokens (with the nonce the server demands) and answers the token
// response; sign-out removes the credential and keeps the session.
TEST_F(AtprotoSignin, RefreshAndSignout) {
  client_jwk_ = ClientKey();
  // Answers are used up in order: the code exchange, a nonce demand and the repeated refresh, then
  // the refusal of the second refresh. Adding a token request anywhere in this test shifts them.
  Configure({}, {{"responses",
                  {{{"status", 200}, {"body", token("at-1", "rt-1")}},
                   {{"status", 400}, {"body", {{"error", "use_dpop_nonce"}}}, {"headers", {{"DPoP-Nonce", "n-2"}}}},
                   {{"status", 200}, {"body", token("at-2", "rt-2")}},
                   {{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}}});
  auto [started, cred] = Start(kDid);
  Reply done = Call("/@/callback?state=" + cred.State + "&iss=https://auth.test&code=c", WithCookie(started));
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location, "/") << "no stored target";
  const std::string cookie = done.cookie;

  EXPECT_EQ(Call("/@/refresh").body, "no matching session\n");
  Reply refreshed = Call("/@/refresh", WithCookie(cookie));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.content_type, "text/plain; charset=utf-8");
  // The nonce member comes from the handler and not from the server's body. The text is compared
  // exactly, including indentation and member order.
  EXPECT_EQ(refreshed.body, R"({
  "dpop_authserver_nonce": "n-2",
  "access_token": "at-2",
  "refresh_token": "rt-2",
  "expires_in": 3600,
  "scope": "atproto transition:generic",
  "sub": ")" + kDid + R"(",
  "token_type": "DPoP"
})");
  auto s = SessionOf(cookie);
  ASSERT_TRUE(s && s->ATProtoCredential);
  EXPECT_EQ(s->ATProtoCredential->AccessToken, "at-2");
  EXPECT_EQ(s->ATProtoCredential->RefreshToken, "rt-2");
  EXPECT_EQ(s->ATProtoCredential->DpopAuthNonce, "n-2");
  auto calls = Logged("/token");
  // One code exchange and two refresh attempts, the first answered with the nonce demand. Index 2
  // is the attempt that succeeded.
  ASSERT_EQ(calls.size(), 3u);
  // The refresh token in use is the old one; rt-2 replaces it only once the answer is stored.
  EXPECT_EQ(FormOf(calls[2]["body"]).at("refresh_token"), "rt-1");
  EXPECT_EQ(FormOf(calls[2]["body"]).at("grant_type"), "refresh_token");
  EXPECT_EQ(calls[2]["dpop"]["claims"]["nonce"], "n-2");

  Reply refused = Call("/@/refresh", WithCookie(cookie));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "token refresh error: invalid_grant\n");
  EXPECT_EQ(SessionOf(cookie)->ATProtoCredential->AccessToken, "at-2") << "a failed refresh stores nothing";

  // Sign-out: same-host targets only; the session stays, without its credential.
  Reply out = Call("/@/signout", "-d redirect=https://evil.test/ " + WithCookie(cookie));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.location, "/");
  s = SessionOf(cookie);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ATProtoCredential);
  // Without a credential the requested target is ignored, and the user is sent to the sign-in
  // page.
  Reply again = Call("/@/signout?redirect=/bye", WithCookie(cookie));
  EXPECT_EQ(again.location, "/@/signin") << "nothing left to sign out of";
  EXPECT_EQ(Call("/@/signout").location, "/@/signin");
  EXPECT_EQ(Call("/@/refresh", WithCookie(cookie)).body, "no matching session\n");
  // Counted after the requests without a cookie, so sessions they may have left do not affect the
  // comparison below.
  const size_t sessions = Sessions().size();

  Configure();
  auto [second, cred2] = Start(kDid);
  ASSERT_EQ(Call("/@/callback?state=" + cred2.State + "&iss=https://auth.test&code=c", WithCookie(second)).status, 303);
  // The sign-in adds one session and the callback moves it to a new id. A callback that left the
  // old one in place would give two more.
  EXPECT_EQ(Sessions().size(), sessions + 1);
}

}  // namespace
}  // namespace qx::httpservers::auth::atproto_handlers
