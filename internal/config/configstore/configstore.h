#pragma once
// Parsed configurations become stored configuration (Apply) and stored configuration
// becomes configurations again for export (the Extract operations).
//
// Threads: each runs on the caller's thread inside the caller's transaction, and blocks
// on SQLite. Errors are the configuration database's (internal/storage/core).
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/storage/core/core.h"
#include "platform/base/error.h"

namespace qx::config::configstore {

// Checks every user's public key first (CheckUserKeys of sshkey.h): a key that fails
// writes nothing and its error, naming the user, is returned. Then writes the top-level
// attributes that are set as settings ("http-port", "https-port",
// "ssh-port", "host-name", "host-key", "telemetry-host"; `name` is not stored), then inserts or replaces
// every entity by id, in the order users, certificates, ACME providers, secrets, calling
// APIs, serving APIs, ingress hosts, blocks. Nothing is deleted. Returns the first
// failure at once; what was written before stays in the caller's transaction. On every
// return the six caches are emptied, and again once the caller's transaction commits
// successfully. `source` names the origin in the log line only.
platform::Status Apply(storage::core::Tx& tx, const Config& config, std::string_view source);

// What an import leaves silently wrong, one line each, read in `rx` after `config` was
// applied there: a calling target that is not host or host:port (a scheme, a bad port), a
// serving or ingress backend of that kind, a header's or query parameter's secret that is
// not stored, a port given to two listeners (calling and serving APIs, the ingress ports
// while hosts exist), an id defined twice in `config` (the last one is stored). Each line
// is also logged as a warning with `source`. Changes nothing and never fails.
std::vector<std::string> ImportWarnings(storage::core::Rx& rx, const Config& config, std::string_view source);

// Apply, then ImportWarnings in the same transaction once Apply succeeded: the warnings,
// or Apply's error.
platform::Result<std::vector<std::string>> ApplyAndWarn(storage::core::Tx& tx, const Config& config,
                                                        std::string_view source);

// The top-level attributes from the settings; a setting that is missing, fails to read,
// or (for ports) is not a decimal number is left out. Never fails.
platform::Status ExtractTopLevelConfig(Config& config, storage::core::Rx& rx);
// Top-level attributes, then ACME providers, calling APIs, serving APIs, ingress hosts
// and blocks, appended in id order; the first listing error is returned.
platform::Status ExtractBasicConfig(Config& config, storage::core::Rx& rx);
// Appends every secret in id order; a listing failure (for example values that do not
// decrypt under the passphrase) appends nothing and is returned.
platform::Status ExtractSecrets(Config& config, storage::core::Rx& rx);
// Appends the certificate of `host_name` ("certificate not found for %s" when there is
// none), or every certificate when `host_name` is empty.
platform::Status ExtractCertificates(Config& config, storage::core::Rx& rx, std::string_view host_name);

}  // namespace qx::config::configstore
