/*
 * Turns a textual reference into a backend or a secret value by splitting off its prefix and
 * asking the matching source: the configuration store, Nomad, Vault, or the text itself. Resolver
 * holds only its options, so what outlasts a call sits in the cache the options point to. Vault
 * lookups first find a token, then an address, then send the request, and stop at the first
 * failure. The free functions at the end forward to one installed Resolver, which Setup must
 * provide first.
 */
#include "internal/config/names/names.h"

#include <cassert>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal/base/base.h"
#include "internal/config/names/hashicorp.h"
#include "platform/base/format.h"

namespace qx::config::names {
namespace {

using platform::Context;
using platform::ErrorKind;
using platform::Sprintf;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    // Without a further separator `at` is npos; the count is then larger than the rest, and substr
    // cuts it to the end of `s`.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A decimal number with an optional sign that fits an int; anything else gives 0.
int Atoi(std::string_view s) {
  // from_chars accepts a leading minus but no plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so without the end check "80x" would
  // give 80. A number too large for int is reported through `ec`.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// A variable set to an empty text counts as unset, so callers go on to their next source.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

platform::Error CantFindCredential() { return platform::Error("can't find credential", ErrorKind::kNotFound); }

}  // namespace

platform::Error ResolutionError(std::string s) { return platform::Error(std::move(s), ErrorKind::kResolution); }

// The outer kind becomes kResolution, but the code of the cause is carried over.
platform::Error ResolutionError(std::string s, const platform::Error& e) {
  return platform::Error::Wrap(std::move(s), e, ErrorKind::kResolution, e.code());
}

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)) {
  // Checked only in builds with assertions; the methods below use both pointers without a further
  // test.
  assert(options_.store != nullptr && options_.cache != nullptr);
}

platform::Result<Backend> Resolver::ResolveBackend(const Context& ctx, std::string_view reference) const {
  const auto parts = Split(reference, ':');
  // Must come before the two-part case: "nomad:web" would otherwise be read as a host named
  // "nomad" with port 0. "nomad:a:b:c" has four parts and drops through to the parse error.
  if (parts.size() >= 2 && parts.size() <= 3 && parts[0] == "nomad") {
    return ResolveNomad(ctx, parts[1], parts.size() == 3 ? parts[2] : std::string_view(), reference);
  }
  if (parts.size() == 2) {
    if (parts[0] == "calling" || parts[0] == "retrier" || parts[0] == "serving") {
      return ResolveApi(ctx, parts[0], parts[1], reference);
    }
    const std::string_view host = parts[0] == "localhost" ? "127.0.0.1" : parts[0];
    return Backend{.host = std::string(host), .port = Atoi(parts[1])};
  }
  return std::unexpected(ResolutionError(Sprintf("failed to resolve name %s", reference),
                                         platform::Error("failed to parse", ErrorKind::kInvalidArgument)));
}

platform::Result<Backend> Resolver::ResolveApi(const Context& ctx, std::string_view kind, std::string_view id,
                                               std::string_view reference) const {
  auto reader = options_.store->ReadOnly(ctx, Sprintf("%s: name resolution", kind));
  if (!reader) return std::unexpected(reader.error());
  const std::string failed = Sprintf("failed to resolve name %s", reference);
  // The API's port with 127.0.0.1, else the socket of its kind.
  auto pick = [&](const auto& listed) -> platform::Result<Backend> {
    // The store's list error becomes the held cause; an id that is not in the list fails below
    // with the same text but no cause.
    if (!listed) return std::unexpected(ResolutionError(failed, listed.error()));
    for (const auto& api : *listed) {
      if (api.Id != id) continue;
      // Port 0 means no port: the listener is on the socket.
      if (api.Port && *api.Port != 0) return Backend{.host = "127.0.0.1", .port = static_cast<int>(*api.Port)};
      if (kind == "calling") return Backend{.socket_path = base::CallingSocketName(id)};
      if (kind == "retrier") return Backend{.socket_path = base::RetrierSocketName(id)};
      return Backend{.socket_path = base::ServingSocketName(id)};
    }
    return std::unexpected(ResolutionError(failed));
  };
  // A retrier has no list of its own: "retrier:" ids are looked up among the calling APIs, and the
  // kind matters again only for the socket name. The transaction stays open until the reader goes
  // out of scope on return.
  if (kind == "serving") return pick((*reader)->ListServingApis());
  return pick((*reader)->ListCallingApis());
}

platform::Result<Backend> Resolver::ResolveNomad(const Context& ctx, std::string_view job, std::string_view service,
                                                 std::string_view reference) const {
  const platform::curl::Client client(options_.http);  // one client for both requests of the lookup
  auto found = LookupNomadService(ctx, client, NomadAddress(), job, service);
  if (!found) {
    // The returned error shows only the reference, so the alert carries the Nomad text. The test
    // is needed because calling an empty std::function throws.
    if (options_.post_alert) options_.post_alert(found.error().message(), "");
    return std::unexpected(ResolutionError(Sprintf("failed to resolve name %s", reference), found.error()));
  }
  return Backend{.host = found->Address, .port = static_cast<int>(found->Port)};
}

platform::Result<std::string> Resolver::ResolveSecret(const Context& ctx, std::string_view reference,
                                                      std::string_view session_id) const {
  // 8 and 6 are the lengths of "session:" and "vault:". A stored secret whose id begins with
  // either prefix can't be reached through this method.
  if (reference.starts_with("session:")) return SessionSecret(ctx, reference.substr(8), session_id);
  if (reference.starts_with("vault:")) return VaultSecret(ctx, reference.substr(6));
  return LocalSecret(ctx, reference);
}

std::optional<std::string> Resolver::CachedSecret(std::string_view reference) const {
  // Uses the same prefixes as ResolveSecret, so a cache entry that happens to bear such a name is
  // not returned for them.
  if (reference.starts_with("session:") || reference.starts_with("vault:")) return std::nullopt;
  return options_.cache->GetSecret(reference);
}

platform::Result<std::string> Resolver::SessionSecret(const Context& ctx, std::string_view provider,
                                                      std::string_view session_id) const {
  auto reader = options_.store->ReadOnly(ctx, "resolve session secret");
  if (!reader) return std::unexpected(reader.error());
  auto token = (*reader)->GetOAuthSessionSecret(session_id, provider);
  // Whatever the reason for the failed read, the caller sees the same cause.
  if (!token) {
    return std::unexpected(
        ResolutionError(Sprintf("failed to resolve session secret %s (is the proxy-session header set?)", provider),
                        CantFindCredential()));
  }
  return std::move(*token);
}

platform::Result<std::string> Resolver::VaultSecret(const Context& ctx, std::string_view rest) const {
  // "team/app:password" gives engine "team", name "app" and key "password"; "a/b/c" gives engine
  // "a/b", name "c" and an empty key. Parts after the second are ignored.
  const auto parts = Split(rest, ':');
  const std::string_view path = parts[0];
  const std::string_view key = parts.size() > 1 ? parts[1] : std::string_view();
  std::string_view engine = "qx";
  std::string_view name = path;
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    engine = path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  const std::string failed = Sprintf("failed to resolve vault secret %s", rest);
  // The token comes first, so without one neither the address is looked up nor a request sent.
  auto token = VaultToken(ctx);
  if (!token) return std::unexpected(ResolutionError(failed, token.error()));
  const platform::curl::Client client(options_.http);
  auto value = ReadVaultEntry(ctx, client, VaultAddress(), *token, engine, name, key);
  if (!value) return std::unexpected(ResolutionError(failed, value.error()));
  return std::move(*value);
}

platform::Result<std::string> Resolver::LocalSecret(const Context& ctx, std::string_view id) const {
  if (auto cached = options_.cache->GetSecret(id)) return std::move(*cached);
  // Taken before the transaction opens, so that the number handed to SaveSecret is no newer than
  // the value read. Taken afterwards, it could label an old value with a newer generation.
  const uint64_t generation = options_.cache->Generation();
  auto reader = options_.store->ReadOnly(ctx, "resolve local secret");
  if (!reader) return std::unexpected(reader.error());
  auto secret = (*reader)->GetSecret(id);
  // Closes the transaction before the cache is touched; `secret` holds its own value and stays
  // usable.
  reader->reset();
  if (!secret)
    return std::unexpected(ResolutionError(Sprintf("failed to resolve secret %s", id), CantFindCredential()));
  // Reached only on success, so a missing secret is looked up again next time.
  options_.cache->SaveSecret(id, secret->Value, generation);
  return std::move(secret->Value);
}

platform::Result<std::string> Resolver::VaultToken(const Context& ctx) const {
  {
    // A transaction that can't be opened ends the search with the store's error, while a missing
    // or empty stored secret goes on to the file. The enclosing block closes the transaction
    // before the file is read.
    auto reader = options_.store->ReadOnly(ctx, "get vault token");
    if (!reader) return std::unexpected(reader.error());
    auto stored = (*reader)->GetSecret("vault");
    if (stored && !stored->Value.empty()) return std::move(stored->Value);
  }
  if (std::ifstream in(options_.vault_token_file, std::ios::binary); in) {
    std::ostringstream content;
    content << in.rdbuf();
    // A file that opens decides the result, even when blank. Streaming an empty file sets a
    // failure flag on `content`, not the bad flag of `in`, so the result is an empty token and
    // VAULT_TOKEN is not consulted.
    if (!in.bad()) return TrimSpace(content.str());
  }
  if (auto env = Env("VAULT_TOKEN")) return std::move(*env);
  return platform::Fail("no vault token", ErrorKind::kNotFound);
}

std::string Resolver::DiscoverAddress(std::string_view api_id, std::string_view label, const char* env_var,
                                      int port) const {
  // Opened with a context that never ends; a store that cannot open one is passed over.
  if (auto reader = options_.store->ReadOnly(Context::Background(), label)) {
    auto api = (*reader)->GetCallingApi(api_id);
    // An API without a port, or with port 0, does not count as found, and the search goes on to
    // the environment.
    if (api && api->Port && *api->Port != 0) return Sprintf("http://localhost:%d", *api->Port);
  }
  if (auto env = Env(env_var)) return std::move(*env);
  return Sprintf("http://localhost:%d", port);
}

std::string Resolver::VaultAddress() const {
  if (auto cached = options_.cache->GetAddress("vault")) return std::move(*cached);
  // Read before the discovery for the same reason as in LocalSecret. The fallback address is saved
  // too, so a later change of VAULT_ADDR shows only once the entry is gone from the cache.
  const uint64_t generation = options_.cache->Generation();
  std::string address = DiscoverAddress("vault", "lookup vault url", "VAULT_ADDR", 8200);
  options_.cache->SaveAddress("vault", address, generation);
  return address;
}

std::string Resolver::NomadAddress() const { return DiscoverAddress("nomad", "nomad url", "NOMAD_ADDR", 4646); }

namespace {
std::mutex installed_mu;
// Callers must hold installed_mu while they use the reference.
std::shared_ptr<Resolver>& Installed() {
  static auto* r = new std::shared_ptr<Resolver>();  // never destroyed: used until exit
  return *r;
}
// Returns a copy of the pointer, so the lock is not held during a slow resolution, and a resolver
// in use stays alive when Setup or Reset replaces it.
std::shared_ptr<Resolver> Current() {
  std::lock_guard lock(installed_mu);
  return Installed();
}
platform::Error NotSetUp() { return platform::Error("name resolution is not set up", ErrorKind::kResolution); }
}  // namespace

void Setup(ResolverOptions options) {
  // Built before the lock is taken, which keeps the locked part to a pointer assignment.
  auto r = std::make_shared<Resolver>(std::move(options));
  std::lock_guard lock(installed_mu);
  Installed() = std::move(r);
}

void Reset() {
  std::lock_guard lock(installed_mu);
  Installed().reset();
}

platform::Result<Backend> ResolveBackend(const Context& ctx, std::string_view reference) {
  auto r = Current();
  if (!r) return std::unexpected(NotSetUp());
  return r->ResolveBackend(ctx, reference);
}

platform::Result<std::string> ResolveSecret(const Context& ctx, std::string_view reference,
                                            std::string_view session_id) {
  auto r = Current();
  if (!r) return std::unexpected(NotSetUp());
  return r->ResolveSecret(ctx, reference, session_id);
}

std::optional<std::string> CachedSecret(std::string_view reference) {
  auto r = Current();
  if (!r) return std::nullopt;
  return r->CachedSecret(reference);
}

}  // namespace qx::config::names
