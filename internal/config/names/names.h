#pragma once
// Backend and secret references of configuration entities turned into something usable:
// ResolveBackend gives a serving API's or ingress host's backend as a unix socket path or
// a host and port (Nomad services, QX's own calling and serving APIs, host:port);
// ResolveSecret gives the value behind a header's or query parameter's secret reference
// (a session's access token, a Vault KV version 2 entry, a stored secret).
//
// Blocking: Nomad and Vault are asked over HTTP on the caller's thread (each request
// bounded by 60 seconds and the caller's context) and the configuration database is read
// in short read-only transactions. Call from the blocking pool or a worker thread, never
// from a reactor thread; CachedSecret alone never blocks. Safe from many threads at once; the only shared state is in
// the caches.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/names/sources.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/curl/client.h"

namespace qx::config::names {

// A resolved backend: exactly one of `socket_path` and `host` is set; `port` goes with the
// host (0 with a socket).
struct Backend {
  std::string socket_path;
  std::string host;
  int port = 0;
};

// The error of a failed resolution: its text is `s` only; the cause `e` (may be absent)
// is held, not shown. Kind kResolution.
platform::Error ResolutionError(std::string s);
platform::Error ResolutionError(std::string s, const platform::Error& e);

struct ResolverOptions {
  ConfigStore* store = nullptr;      // required; not owned; outlives the resolver
  ResolutionCache* cache = nullptr;  // required; not owned; outlives the resolver
  // Posts an AlertMsg (message, title) to the terminal UI; absent or no UI: nothing.
  std::function<void(std::string_view message, std::string_view title)> post_alert;
  // Where the Vault token may be stored by the platform (tests point elsewhere).
  std::string vault_token_file = "/secrets/vault_token";
  // Nomad and Vault requests: 60 seconds each, body included; a new connection each.
  platform::curl::Options http;
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions options);

  // References (split at every ":"):
  //   "nomad:" job [":" service]  the first (or named) service of the job's first running
  //                               allocation; on failure an alert with the Nomad error
  //   "calling:" / "retrier:" / "serving:" id
  //                               127.0.0.1 and the API's port, else its socket
  //                               ("calling-", "retrier-", "serving-" + id)
  //   host ":" port               "localhost" becomes 127.0.0.1; a port that is not a
  //                               decimal number gives 0
  // Errors: "failed to resolve name %s" (cause "failed to parse" for any other shape, or
  // the Nomad failure); a transaction that cannot be opened fails with the store's error.
  platform::Result<Backend> ResolveBackend(const platform::Context& ctx, std::string_view reference) const;

  // References: "session:" provider (the provider's access token in session `session_id`),
  // "vault:" path [":" key] (a Vault KV version 2 entry; a path without "/" is in engine
  // "qx"), anything else a stored secret's id (cached). Errors: "failed to resolve session
  // secret %s (is the proxy-session header set?)", "failed to resolve vault secret %s",
  // "failed to resolve secret %s", or the store's error when no transaction can be had.
  platform::Result<std::string> ResolveSecret(const platform::Context& ctx, std::string_view reference,
                                              std::string_view session_id) const;
  // The value of ResolveSecret when it is had without blocking (a stored secret's id whose
  // value is in the secrets cache); none otherwise, and then nothing was done.
  std::optional<std::string> CachedSecret(std::string_view reference) const;

  // Base addresses (scheme and authority, no trailing "/"): the calling API "vault" or
  // "nomad" on localhost when it has a port, else VAULT_ADDR / NOMAD_ADDR when set, else
  // http://localhost:8200 / :4646. The Vault address is kept in the address cache under
  // "vault"; the Nomad address is looked up every time.
  std::string VaultAddress() const;
  std::string NomadAddress() const;
  // The Vault token: the stored secret "vault" when not empty, else the token file's
  // trimmed content when it can be read, else VAULT_TOKEN when not empty; else "no vault
  // token". Never logged.
  platform::Result<std::string> VaultToken(const platform::Context& ctx) const;

 private:
  platform::Result<Backend> ResolveApi(const platform::Context& ctx, std::string_view kind, std::string_view id,
                                       std::string_view reference) const;
  platform::Result<Backend> ResolveNomad(const platform::Context& ctx, std::string_view job, std::string_view service,
                                         std::string_view reference) const;
  platform::Result<std::string> SessionSecret(const platform::Context& ctx, std::string_view provider,
                                              std::string_view session_id) const;
  platform::Result<std::string> VaultSecret(const platform::Context& ctx, std::string_view rest) const;
  platform::Result<std::string> LocalSecret(const platform::Context& ctx, std::string_view id) const;
  std::string DiscoverAddress(std::string_view api_id, std::string_view label, const char* env_var, int port) const;

  ResolverOptions options_;
};

// Process-wide: one resolver per running qx; every rebuild and processor resolves through it.
// Installed by start-up once the storage is ready. Until then (or after a test's Reset)
// both operations fail with "name resolution is not set up".
void Setup(ResolverOptions options);
platform::Result<Backend> ResolveBackend(const platform::Context& ctx, std::string_view reference);
platform::Result<std::string> ResolveSecret(const platform::Context& ctx, std::string_view reference,
                                            std::string_view session_id);
// Never blocks; none also while no resolver is installed.
std::optional<std::string> CachedSecret(std::string_view reference);

}  // namespace qx::config::names
