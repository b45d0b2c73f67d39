/*
 * Runs the resolver against an in-memory store and cache and, for Nomad and Vault, against a local
 * Python server that logs its requests. Each test changes the fixture's maps, environment
 * variables or token file, resolves a reference, then checks the result together with its traces:
 * transaction labels, alerts, cache entries and logged requests. The resolver keeps pointers to
 * the fixture's members, so changes made between calls take effect at once unless a value is
 * cached. TearDown checks that no transaction was left open.
 */
#include "internal/config/names/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/config/names/testing.h"
#include "platform/curl/test_server.h"
#include "platform/testsupport/tempdir.h"

namespace qx::config::names {
namespace {

namespace fs = std::filesystem;
using platform::Context;
using platform::ErrorKind;
using platform::curl::testing::ClosedPort;
using platform::curl::testing::PythonServer;
using ::testing::HasSubstr;

// In-memory stand-ins for the configuration database and the caches. Every opened
// transaction is counted, and must be closed again by the time a call returns.
struct FakeConfig : ConfigStore {
  std::vector<config::CallingApi> calling;
  std::vector<config::ServingApi> serving;
  std::map<std::string, std::string> secrets;
  std::map<std::pair<std::string, std::string>, std::string> sessions;  // (session, provider) -> token
  // open_error makes ReadOnly fail; list_error lets the transaction open but fails the two list
  // calls. Single lookups ignore list_error.
  std::optional<platform::Error> open_error, list_error;
  // One entry for each attempt to open a transaction, in order, failed attempts included. Tests
  // use it to tell whether, and why, the store was asked.
  std::vector<std::string> labels;
  // Readers alive at the moment; the constructor and destructor of Reader keep it balanced.
  int open = 0;

  // Works directly on the maps of its FakeConfig, so it sees changes made after it was opened and
  // must not outlive it.
  struct Reader : ConfigReader {
    FakeConfig* c;
    explicit Reader(FakeConfig* c) : c(c) { ++c->open; }
    ~Reader() override { --c->open; }
    platform::Result<std::vector<config::CallingApi>> ListCallingApis() override {
      if (c->list_error) return std::unexpected(*c->list_error);
      return c->calling;
    }
    platform::Result<std::vector<config::ServingApi>> ListServingApis() override {
      if (c->list_error) return std::unexpected(*c->list_error);
      return c->serving;
    }
    platform::Result<config::CallingApi> GetCallingApi(std::string_view id) override {
      for (const auto& a : c->calling) {
        if (a.Id == id) return a;
      }
      // The resolver treats any failure here as "no such API" and moves on to the next address
      // source, so this text never reaches a result.
      return platform::Fail("unexpected end of JSON input");
    }
    platform::Result<config::Secret> GetSecret(std::string_view id) override {
      auto it = c->secrets.find(std::string(id));
      // Callers replace this error or pass it over; the tests therefore expect "can't find
      // credential" or the next token source instead.
      if (it == c->secrets.end()) return platform::Fail("unexpected end of JSON input");
      return config::Secret{.Id = it->first, .Value = it->second};
    }
    platform::Result<std::string> GetOAuthSessionSecret(std::string_view session, std::string_view provider) override {
      auto it = c->sessions.find({std::string(session), std::string(provider)});
      if (it == c->sessions.end()) return platform::Fail("credential not found");
      return it->second;
    }
  };

  platform::Result<std::unique_ptr<ConfigReader>> ReadOnly(const Context&, std::string_view label) override {
    // Recorded before the error check, so that a refused opening still leaves its label.
    labels.emplace_back(label);
    if (open_error) return std::unexpected(*open_error);
    return std::make_unique<Reader>(this);
  }
};

// A cache without expiry: the generation is constant and ignored on saving, and entries stay until
// a test clears the maps. Tests also write to the maps directly to plant stale entries.
struct FakeCache : ResolutionCache {
  std::mutex mu;
  std::map<std::string, std::string> addresses, secrets;
  uint64_t Generation() override { return 0; }
  std::optional<std::string> GetAddress(std::string_view n) override { return Get(addresses, n); }
  void SaveAddress(std::string_view n, std::string v, uint64_t) override { Save(addresses, n, std::move(v)); }
  std::optional<std::string> GetSecret(std::string_view n) override { return Get(secrets, n); }
  void SaveSecret(std::string_view n, std::string v, uint64_t) override { Save(secrets, n, std::move(v)); }
  // Returns a copy made under the lock, so the caller holds no reference into the map.
  std::optional<std::string> Get(std::map<std::string, std::string>& m, std::string_view n) {
    std::lock_guard lock(mu);
    auto it = m.find(std::string(n));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  void Save(std::map<std::string, std::string>& m, std::string_view n, std::string v) {
    std::lock_guard lock(mu);
    m[std::string(n)] = std::move(v);
  }
};

// Leaving out the port gives an API that is reachable only through its socket.
config::CallingApi Calling(std::string id, std::optional<uint32_t> port = std::nullopt) {
  return {.Id = std::move(id), .Target = "api.example.com", .Port = port};
}

// Members are destroyed in reverse order of declaration, so the temporary directory goes last. A
// resolver made in a test body is a local there and is gone before the store and cache it points
// to.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "cache");
    // Gives the process its directories; the socket paths expected by Sock depend on them.
    ASSERT_TRUE(base::Setup(0, (dir_ / "data").string(), (dir_ / "cache").string()));
    // Values from the developer's own environment would otherwise decide the address and token
    // tests.
    for (const char* v : {"NOMAD_ADDR", "VAULT_ADDR", "VAULT_TOKEN"}) unsetenv(v);
    log_ = (dir_ / "requests.jsonl").string();
    config_.calling = {Calling("api1", 9000), Calling("api2")};
    // The three serving APIs cover the three port states: a real port, none, and 0. The last two
    // must both lead to the socket.
    config_.serving = {{.Id = "srv1", .Port = 7000}, {.Id = "srv2"}, {.Id = "srv3", .Port = 0}};
  }
  void TearDown() override {
    // Catches a Reader kept alive past a call, on failure paths as well as on success.
    EXPECT_EQ(config_.open, 0) << "every transaction is closed before the call returns";
    base::ResetForTest();
  }

  // Without WriteTokenFile the token file does not exist, so the default path on the machine plays
  // no part. The alert callback captures the fixture and copies both texts, because it is handed
  // views only.
  Resolver MakeResolver() {
    return Resolver({.store = &config_,
                     .cache = &cache_,
                     .post_alert =
                         [this](std::string_view m, std::string_view t) {
                           alerts_.push_back({std::string(m), std::string(t)});
                         },
                     .vault_token_file = (dir_ / "vault_token").string()});
  }
  // Starts the Nomad and Vault stand-in (tests run in this directory).
  std::unique_ptr<PythonServer> StartFake() {
    // The arguments are the script, its canned answers and the log that Requests reads back.
    auto s = std::make_unique<PythonServer>(
        std::vector<std::string>{"testdata/hashicorp_fake.py", "testdata/hashicorp.json", log_});
    // Port 0 means the server did not come up; the tests that use its address would then fail for
    // an unrelated reason.
    EXPECT_NE(s->port(), 0);
    return s;
  }
  // The log holds one JSON object per line, so the index in the result is the order of arrival.
  std::vector<nlohmann::json> Requests() {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the resolver opens it. Earlier content is replaced.
  void WriteTokenFile(const std::string& content) { std::ofstream(dir_ / "vault_token") << content; }
  std::string Sock(const std::string& name) { return base::RunDirectory() + "/" + name + ".sock"; }

  platform::testsupport::TempDir dir_;
  std::string log_;
  FakeConfig config_;
  FakeCache cache_;
  std::vector<std::pair<std::string, std::string>> alerts_;
};

void ExpectResolutionError(const platform::Error& e, const std::string& text, const std::string& cause) {
  EXPECT_EQ(e.kind(), ErrorKind::kResolution);
  EXPECT_EQ(e.message(), text);
  // An empty `cause` means that the cause is not checked, not that there must be none.
  if (cause.empty()) return;
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), cause);
}

// Every non-Nomad row of the backend reference table.
TEST_F(NamesTest, BackendReferences) {
  Resolver r = MakeResolver();
  struct Case {
    std::string ref;
    std::string socket, host;
    int port;
    std::string label;  // transaction opened, if any
  };
  const Case ok[] = {
      {"localhost:8080", "", "127.0.0.1", 8080, ""},
      {"localhost:http", "", "127.0.0.1", 0, ""},  // not a number: port 0, no error
      {"example.com:443", "", "example.com", 443, ""},
      {"10.1.2.3:", "", "10.1.2.3", 0, ""},
      {"internal:echo", "", "internal", 0, ""},  // built-ins are the cluster builders' own
      {"Calling:api1", "", "Calling", 0, ""},    // the words are compared exactly
      {"calling:api1", "", "127.0.0.1", 9000, "calling: name resolution"},
      {"calling:api2", Sock("calling-api2"), "", 0, "calling: name resolution"},
      {"retrier:api1", "", "127.0.0.1", 9000, "retrier: name resolution"},
      {"retrier:api2", Sock("retrier-api2"), "", 0, "retrier: name resolution"},
      {"serving:srv1", "", "127.0.0.1", 7000, "serving: name resolution"},
      {"serving:srv2", Sock("serving-srv2"), "", 0, "serving: name resolution"},
      {"serving:srv3", Sock("serving-srv3"), "", 0, "serving: name resolution"},  // port 0: the socket
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.ref);
    // Cleared for each row, so the comparison below sees only this reference's transactions.
    config_.labels.clear();
    auto b = r.ResolveBackend(Context::Background(), c.ref);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->socket_path, c.socket);
    EXPECT_EQ(b->host, c.host);
    EXPECT_EQ(b->port, c.port);
    // Rows with an empty label prove that plain host references never open the store.
    EXPECT_EQ(config_.labels, c.label.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.label});
  }

  // "calling:x:y" fails because only "nomad" may have three parts. "[::1]:80" is split at each
  // colon into "[", "", "1]" and "80", four parts, so a bracketed IPv6 address is not accepted.
  const char* unparsable[] = {"",      "justahost",   "@/run/app.sock", "a:b:c", "calling:x:y",
                              "nomad", "nomad:a:b:c", "[::1]:80"};
  for (const char* ref : unparsable) {
    SCOPED_TRACE(ref);
    auto b = r.ResolveBackend(Context::Background(), ref);
    ASSERT_FALSE(b);
    ExpectResolutionError(b.error(), std::string("failed to resolve name ") + ref, "failed to parse");
  }

  // Well-formed references to ids that are not in the list searched: "api1" is a calling API, so
  // "serving:api1" finds nothing, and "calling:" looks for an empty id.
  for (const char* ref : {"calling:missing", "serving:api1", "retrier:srv1", "calling:"}) {
    SCOPED_TRACE(ref);
    auto b = r.ResolveBackend(Context::Background(), ref);
    ASSERT_FALSE(b);
    ExpectResolutionError(b.error(), std::string("failed to resolve name ") + ref, "");
  }
  // Alerts belong to Nomad failures; none of the failures above may post one.
  EXPECT_TRUE(alerts_.empty());
}

// A list that cannot be read fails the reference; a transaction that cannot be opened
// fails with the store's own error.
TEST_F(NamesTest, BackendStoreFailures) {
  Resolver r = MakeResolver();
  // The transaction opens and the list call fails, so the error is wrapped with the reference's
  // name.
  config_.list_error = platform::Error("error decrypting string", ErrorKind::kEncryption);
  auto listed = r.ResolveBackend(Context::Background(), "calling:api1");
  ASSERT_FALSE(listed);
  ExpectResolutionError(listed.error(), "failed to resolve name calling:api1", "");

  // list_error is still set, but the opening fails first and its error comes back unwrapped, with
  // its own kind.
  config_.open_error = platform::Error("context canceled", ErrorKind::kCancelled);
  auto opened = r.ResolveBackend(Context::Background(), "serving:srv1");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "context canceled");
  EXPECT_EQ(opened.error().kind(), ErrorKind::kCancelled);
}

// Nomad rows: the first running allocation of the job, its first or named service; the
// request carries the filter expression and the JSON content type.
TEST_F(NamesTest, NomadBackends) {
  auto fake = StartFake();
  // The configuration holds no calling API named "nomad", so the address comes from this variable.
  setenv("NOMAD_ADDR", fake->url().c_str(), 1);
  Resolver r = MakeResolver();
  struct Case {
    std::string ref, host;
    int port;
  };
  // "nomad:web" and "nomad:web:http" give the same service, since "http" is the first one listed;
  // "metrics" must be found by name.
  const Case cases[] = {
      {"nomad:web", "10.0.0.1", 8080},
      {"nomad:web:metrics", "10.0.0.1", 9102},
      {"nomad:web:http", "10.0.0.1", 8080},
      {"nomad:odd", "10.0.0.4", 4},  // an id with "/" and ".." stays one path segment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto b = r.ResolveBackend(Context::Background(), c.ref);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->host, c.host);
    EXPECT_EQ(b->port, c.port);
    EXPECT_EQ(b->socket_path, "");
  }
  auto requests = Requests();
  // Only the first lookup's two requests are examined: the allocation list, then the services of
  // the allocation it named.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"],
            "/v1/allocations?filter=TaskGroup+matches+%22web%22+and+ClientStatus+matches+%22running%22");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[1]["path"], "/v1/allocation/a1-web/services");
  EXPECT_EQ(requests[1]["headers"]["content-type"], "application/json");
  EXPECT_TRUE(alerts_.empty());
  // The address is looked up before a request is sent, which makes it the first transaction.
  EXPECT_EQ(config_.labels.front(), "nomad url");
}

// Every Nomad failure fails the whole reference and alerts the terminal UI with its text.
TEST_F(NamesTest, NomadFailuresAlert) {
  auto fake = StartFake();
  setenv("NOMAD_ADDR", fake->url().c_str(), 1);
  Resolver r = MakeResolver();
  struct Case {
    std::string ref, alert;  // alert: exact text, or a prefix when it ends in "*"
  };
  // The first four rows fail on well-formed answers, the others on bodies that can't be decoded.
  // Prefixes keep the parser's wording out of the test.
  const Case cases[] = {
      {"nomad:nothing", "no allocation is found for job nothing"},
      {"nomad:web:db", "no service db is found for job web"},
      {"nomad:quiet", "no service is found for job quiet"},
      {"nomad:quiet:any", "no service any is found for job quiet"},
      {"nomad:garbage", "decoding nomad allocations: *"},
      {"nomad:ghost", "decoding nomad services: *"},  // Nomad answers 404 "alloc not found"
      {"nomad:brokensvc", "decoding nomad services: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    alerts_.clear();
    auto b = r.ResolveBackend(Context::Background(), c.ref);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "failed to resolve name " + c.ref);
    EXPECT_EQ(b.error().kind(), ErrorKind::kResolution);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].second, "");
    ASSERT_NE(b.error().cause(), nullptr);
    // The alert and the held cause must carry the same text, while the error's own message names
    // only the reference.
    EXPECT_EQ(alerts_[0].first, b.error().cause()->message());
    if (c.alert.ends_with('*')) {
      // Drops the "*" and tests for the remaining text at the start of the message.
      EXPECT_EQ(alerts_[0].first.rfind(c.alert.substr(0, c.alert.size() - 1), 0), 0u) << alerts_[0].first;
    } else {
      EXPECT_EQ(alerts_[0].first, c.alert);
    }
  }

  // An unreachable Nomad.
  alerts_.clear();
  // A port on which nothing listens, so the connection is refused at once and no timeout is
  // awaited.
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  setenv("NOMAD_ADDR", dead.c_str(), 1);
  auto b = r.ResolveBackend(Context::Background(), "nomad:web");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "failed to resolve name nomad:web");
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_THAT(alerts_[0].first, HasSubstr("Get \"" + dead + "/v1/allocations?filter="));
  // The outer kind is kResolution; Is must also find the network kind of the cause.
  EXPECT_TRUE(b.error().Is(ErrorKind::kNetwork));

  // A context that has ended stops the lookup.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Ended before the call, so the outcome does not depend on timing. The address still points to
  // the closed port, and the kind shows that cancellation, not the refused connection, is
  // reported.
  cancel();
  auto cancelled = r.ResolveBackend(ctx, "nomad:web");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::kCancelled));
}

// The Nomad address: the calling API "nomad" with a port, else NOMAD_ADDR, else port 4646;
// never cached.
TEST_F(NamesTest, NomadAddressDiscovery) {
  Resolver r = MakeResolver();
  EXPECT_EQ(r.NomadAddress(), "http://localhost:4646");
  setenv("NOMAD_ADDR", "http://nomad.example:1234", 1);
  EXPECT_EQ(r.NomadAddress(), "http://nomad.example:1234");
  config_.calling.push_back(Calling("nomad"));  // no port: passed over
  EXPECT_EQ(r.NomadAddress(), "http://nomad.example:1234");
  // The same API now has a port and takes precedence over the variable that is still set.
  config_.calling.back().Port = 4747;
  EXPECT_EQ(r.NomadAddress(), "http://localhost:4747");
  // None of the lookups so far left an entry, which is why each change above showed at once.
  EXPECT_TRUE(cache_.addresses.empty());
  // The API with port 4747 is still configured but can't be read, so the variable decides again
  // instead of the call failing.
  config_.open_error = platform::Error("pool closed", ErrorKind::kClosed);
  EXPECT_EQ(r.NomadAddress(), "http://nomad.example:1234");  // the store is skipped
  EXPECT_EQ(config_.labels.back(), "nomad url");

  // Through QX's own calling API "nomad" on localhost.
  config_.open_error.reset();
  auto fake = StartFake();
  config_.calling.back().Port = fake->port();
  // The variable leads to a closed port, so success proves that the request went through the
  // configured API's port.
  setenv("NOMAD_ADDR", ("http://127.0.0.1:" + std::to_string(ClosedPort())).c_str(), 1);
  auto b = r.ResolveBackend(Context::Background(), "nomad:web:metrics");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->port, 9102);
}

// Vault references: engine "qx" for a bare name, everything before the last "/" otherwise;
// the token goes in a Bearer header.
TEST_F(NamesTest, VaultSecrets) {
  auto fake = StartFake();
  setenv("VAULT_ADDR", fake->url().c_str(), 1);
  setenv("VAULT_TOKEN", "test-token", 1);
  Resolver r = MakeResolver();
  struct Case {
    std::string ref, value;
  };
  // The first row names no key and takes an entry the secret holds; "multi" has several, so its
  // rows name one. In "vault:multi:password:ignored" the third part has no effect.
  const Case cases[] = {
      {"vault:app", "p1"},
      {"vault:app:password", "p1"},
      {"vault:multi:user", "u2"},
      {"vault:multi:password:ignored", "p2"},
      {"vault:team/app:password", "p3"},
      {"vault:a/b/c:k", "v4"},
      {"vault:a/b/c", "v4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto v = r.ResolveSecret(Context::Background(), c.ref, "");
    ASSERT_TRUE(v) << v.error().message() << ": " << (v.error().cause() ? v.error().cause()->message() : "");
    EXPECT_EQ(*v, c.value);
  }
  auto requests = Requests();
  // Exactly one request per reference: Vault values are not cached, and finding the token and
  // address needs no HTTP.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0]["path"], "/v1/qx/data/app");
  // Index 4 is "vault:team/app:password" and index 5 is "vault:a/b/c:k". The segment "data" goes
  // between engine and name, so "a/b" and "c" become a/b/data/c.
  EXPECT_EQ(requests[4]["path"], "/v1/team/data/app");
  EXPECT_EQ(requests[5]["path"], "/v1/a/b/data/c");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer test-token");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");

  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Failure {
    std::string ref, cause;  // cause: exact, or a prefix when it ends in "*"
  };
  // A missing secret and a missing key end in the same cause, because an answer without entries
  // decodes to an empty map. A value that is not text fails the decoding instead.
  const Failure failures[] = {
      {"vault:app:user", "key not found in secret"}, {"vault:empty", "key not found in secret"},
      {"vault:missing", "key not found in secret"},  // 404: the status is not examined
      {"vault:notjson", "decoding vault secret: *"}, {"vault:number:n", "decoding vault secret: *"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.ref);
    auto v = r.ResolveSecret(Context::Background(), f.ref, "");
    ASSERT_FALSE(v);
    // The message shows the reference without its "vault:" prefix, which is 6 characters long.
    EXPECT_EQ(v.error().message(), "failed to resolve vault secret " + f.ref.substr(6));
    EXPECT_EQ(v.error().kind(), ErrorKind::kResolution);
    ASSERT_NE(v.error().cause(), nullptr);
    const std::string& cause = v.error().cause()->message();
    if (f.cause.ends_with('*')) {
      EXPECT_EQ(cause.rfind(f.cause.substr(0, f.cause.size() - 1), 0), 0u) << cause;
    } else {
      EXPECT_EQ(cause, f.cause);
    }
  }

  // A wrong token reads Vault's refusal, which holds no entry.
  setenv("VAULT_TOKEN", "wrong", 1);
  auto refused = r.ResolveSecret(Context::Background(), "vault:app", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause()->message(), "key not found in secret");

  // An unreachable Vault (the cached address is cleared, as an apply would).
  cache_.addresses.clear();
  setenv("VAULT_ADDR", dead.c_str(), 1);
  auto unreachable = r.ResolveSecret(Context::Background(), "vault:app", "");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "failed to resolve vault secret app");
  // The address lookup itself can't fail, so an unreachable server shows only when the request is
  // sent.
  EXPECT_TRUE(unreachable.error().Is(ErrorKind::kNetwork));
}

// The token: a non-empty stored secret "vault", else the token file (trimmed, possibly
// empty), else VAULT_TOKEN, else "no vault token".
TEST_F(NamesTest, VaultTokenSources) {
  Resolver r = MakeResolver();
  // No stored secret, no file and no variable: the search runs through the sources and ends in the
  // final error.
  auto none = r.ResolveSecret(Context::Background(), "vault:app", "");
  ASSERT_FALSE(none);
  ExpectResolutionError(none.error(), "failed to resolve vault secret app", "no vault token");

  setenv("VAULT_TOKEN", "from-env", 1);
  EXPECT_EQ(r.VaultToken(Context::Background()).value(), "from-env");
  // From here each step adds a source of higher rank and leaves the lower ones in place, so every
  // result also proves the order. The file exists now and wins over the variable, even though it
  // is empty.
  WriteTokenFile("");
  EXPECT_EQ(r.VaultToken(Context::Background()).value(), "") << "an empty file gives an empty token";
  WriteTokenFile("  from-file\n");
  EXPECT_EQ(r.VaultToken(Context::Background()).value(), "from-file");
  config_.secrets["vault"] = "";
  EXPECT_EQ(r.VaultToken(Context::Background()).value(), "from-file") << "an empty stored value is passed over";
  config_.secrets["vault"] = "from-store";
  EXPECT_EQ(r.VaultToken(Context::Background()).value(), "from-store");
  EXPECT_EQ(config_.labels.back(), "get vault token");

  // The file and the variable would both still give a token, but a store that can't be opened must
  // end the search and not fall back to them.
  config_.open_error = platform::Error("context deadline exceeded", ErrorKind::kDeadline);
  auto t = r.VaultToken(Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "context deadline exceeded");
  auto v = r.ResolveSecret(Context::Background(), "vault:app", "");
  ASSERT_FALSE(v);
  // Within a Vault reference the same store error is wrapped, unlike for stored and session
  // secrets, where it comes back as it is.
  ExpectResolutionError(v.error(), "failed to resolve vault secret app", "context deadline exceeded");
}

// The Vault address: the calling API "vault" with a port, else VAULT_ADDR, else port 8200;
// kept in the address cache until it is cleared.
TEST_F(NamesTest, VaultAddressDiscoveryIsCached) {
  Resolver r = MakeResolver();
  config_.calling.push_back(Calling("vault"));  // no port: passed over
  setenv("VAULT_ADDR", "http://vault.example:8201", 1);
  EXPECT_EQ(r.VaultAddress(), "http://vault.example:8201");
  // A changed variable must not show yet, since the second call is answered from the cache.
  setenv("VAULT_ADDR", "http://other.example:1", 1);
  EXPECT_EQ(r.VaultAddress(), "http://vault.example:8201") << "used until the caches are cleared";
  EXPECT_EQ(cache_.addresses["vault"], "http://vault.example:8201");
  // A single label for the two calls: the cached answer opened no transaction.
  EXPECT_EQ(config_.labels, std::vector<std::string>{"lookup vault url"});

  cache_.addresses.clear();
  // Set after the entry was cleared; the port now outranks VAULT_ADDR, which still names another
  // host.
  config_.calling.back().Port = 8300;
  EXPECT_EQ(r.VaultAddress(), "http://localhost:8300");
  cache_.addresses.clear();
  // With the API and the variable both gone, only the built-in port is left.
  config_.calling.pop_back();
  unsetenv("VAULT_ADDR");
  EXPECT_EQ(r.VaultAddress(), "http://localhost:8200");
  EXPECT_EQ(cache_.addresses["vault"], "http://localhost:8200") << "a fallback is cached too";
}

// "session:" references read the provider's token of the request's session.
TEST_F(NamesTest, SessionSecrets) {
  Resolver r = MakeResolver();
  // The key is session first, then provider, while the reference names only the provider and the
  // session comes as a separate argument.
  config_.sessions[{"s1", "github"}] = "gho_token";
  auto ok = r.ResolveSecret(Context::Background(), "session:github", "s1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "gho_token");
  EXPECT_EQ(config_.labels, std::vector<std::string>{"resolve session secret"});

  // The misses are an empty session, an unknown session, and a known session without a token for
  // the provider. They give the same error, which hints at the header.
  for (auto [provider, session] : {std::pair{"github", ""}, {"github", "s2"}, {"google", "s1"}}) {
    SCOPED_TRACE(std::string(provider) + "/" + session);
    auto v = r.ResolveSecret(Context::Background(), std::string("session:") + provider, session);
    ASSERT_FALSE(v);
    ExpectResolutionError(
        v.error(), std::string("failed to resolve session secret ") + provider + " (is the proxy-session header set?)",
        "can't find credential");
  }
  config_.open_error = platform::Error("pool closed", ErrorKind::kClosed);
  auto closed = r.ResolveSecret(Context::Background(), "session:github", "s1");
  ASSERT_FALSE(closed);
  // A store that can't be opened is not reported as a missing credential.
  EXPECT_EQ(closed.error().message(), "pool closed");
}

// Stored secrets are read once and then served from the secrets cache.
TEST_F(NamesTest, LocalSecretsAreCached) {
  Resolver r = MakeResolver();
  config_.secrets["api-key"] = "k1";
  // Asking the cache alone must not trigger a read, so the label check below still finds just one
  // transaction.
  EXPECT_EQ(r.CachedSecret("api-key"), std::nullopt) << "not read yet";
  auto first = r.ResolveSecret(Context::Background(), "api-key", "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "k1");
  EXPECT_EQ(config_.labels, std::vector<std::string>{"resolve local secret"});
  // Changed behind the cache's back: the next call must still give the old value, which shows that
  // the store was not read.
  config_.secrets["api-key"] = "k2";
  EXPECT_EQ(r.ResolveSecret(Context::Background(), "api-key", "").value(), "k1");
  EXPECT_EQ(config_.labels.size(), 1u) << "a cache hit reads no database";
  EXPECT_EQ(r.CachedSecret("api-key"), "k1");
  // Session and Vault references are never served from the secrets cache.
  cache_.secrets["session:github"] = cache_.secrets["vault:app"] = "stale";
  EXPECT_EQ(r.CachedSecret("session:github"), std::nullopt);
  EXPECT_EQ(r.CachedSecret("vault:app"), std::nullopt);
  // CachedSecret opened nothing for the hit or for the two refused prefixes.
  EXPECT_EQ(config_.labels.size(), 1u);

  auto missing = r.ResolveSecret(Context::Background(), "nope", "");
  ASSERT_FALSE(missing);
  ExpectResolutionError(missing.error(), "failed to resolve secret nope", "can't find credential");
  // A failure leaves no entry, so a secret added later is found on the next call.
  EXPECT_FALSE(cache_.secrets.contains("nope"));

  config_.open_error = platform::Error("context canceled", ErrorKind::kCancelled);
  // Needs an id that is not cached yet; "api-key" would be answered from the cache without opening
  // a transaction.
  auto cancelled = r.ResolveSecret(Context::Background(), "other", "");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCancelled);
}

// The process-wide operations use the resolver installed by Setup.
TEST_F(NamesTest, ProcessWideResolver) {
  // Even a plain host reference, which needs no store, is refused while no resolver is installed.
  auto before = ResolveBackend(Context::Background(), "localhost:1");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "name resolution is not set up");
  config_.secrets["s"] = "v";
  // Qualified because the gtest base class has a member named Setup that would hide the function.
  // The options left out keep their defaults, so no alert callback is set.
  names::Setup({.store = &config_, .cache = &cache_});
  EXPECT_EQ(ResolveBackend(Context::Background(), "localhost:1")->port, 1);
  EXPECT_EQ(ResolveSecret(Context::Background(), "s", "").value(), "v");
  EXPECT_EQ(CachedSecret("s"), "v");
  // Must happen before the test ends: the installed resolver points to this fixture's store and
  // cache and would outlive them.
  names::Reset();
  EXPECT_FALSE(ResolveSecret(Context::Background(), "s", ""));
  // The value is still in the cache, but without a resolver there is no way to it, and the answer
  // is none, not an error.
  EXPECT_EQ(CachedSecret("s"), std::nullopt);
}

}  // namespace
}  // namespace qx::config::names
