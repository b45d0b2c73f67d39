/*
 * Moves configuration between Config records and the database, inside a transaction that the
 * caller opens and ends. Apply checks the user keys, writes settings and then each entity list,
 * and stops at the first failure. The Extract functions go the other way, filling in top-level
 * fields and appending listed records to the Config they are given. Lookup caches sit beside the
 * database, so Apply empties them both at once and after the commit.
 */
#include "internal/config/configstore/configstore.h"

#include <charconv>

#include "internal/cache/cache.h"
#include "internal/config/json.h"
#include "internal/config/sshkey.h"
#include "internal/storage/xdb/xdb.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::config::configstore {
namespace {

using platform::Status;
namespace core = storage::core;

// Saves in list order, so of two records with the same id the later one stays stored. A failure
// ends the loop but leaves the earlier records written in the transaction.
template <class T, class SaveFn>
Status SaveAll(core::Tx& tx, const std::vector<T>& list, SaveFn save) {
  for (const auto& v : list) {
    if (auto ok = save(tx, v); !ok) return ok;
  }
  return {};
}

Status ApplySettings(core::Tx& tx, const Config& c) {
  struct Entry {
    const char* key;
    std::optional<std::string> text;
  };
  auto port = [](const std::optional<uint32_t>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return platform::Sprintf("%d", *p);
  };
  const Entry entries[] = {{"http-port", port(c.HTTPPort)}, {"https-port", port(c.HTTPSPort)},
                           {"ssh-port", port(c.SSHPort)},   {"host-name", c.HostName},
                           {"host-key", c.HostKey},         {"telemetry-host", c.TelemetryHost}};
  for (const auto& e : entries) {
    // An absent attribute leaves the stored setting as it was. A present but empty text is
    // written, and ExtractTopLevelConfig later reads it back as absent.
    if (!e.text) continue;
    if (auto ok = core::SaveSetting(tx, e.key, *e.text); !ok) return ok;
  }
  return {};
}

Status ApplyEntities(core::Tx& tx, const Config& c) {
  if (auto ok = ApplySettings(tx, c); !ok) return ok;
  if (auto ok = SaveAll(tx, c.Users, core::SaveUser); !ok) return ok;
  if (auto ok = SaveAll(tx, c.Certificates, core::SaveCertificate); !ok) return ok;
  if (auto ok = SaveAll(tx, c.ACMEProviders, core::SaveACMEProvider); !ok) return ok;
  if (auto ok = SaveAll(tx, c.Secrets, core::SaveSecret); !ok) return ok;
  if (auto ok = SaveAll(tx, c.CallingApis, core::SaveCallingApi); !ok) return ok;
  if (auto ok = SaveAll(tx, c.ServingApis, core::SaveServingApi); !ok) return ok;
  if (auto ok = SaveAll(tx, c.IngressHosts, core::SaveIngressHost); !ok) return ok;
  return SaveAll(tx, c.Blocks, core::SaveBlock);
}

// Accepts only a text that is decimal digits from start to end. "8443" gives 8443; "80a" parses 80
// but stops before the end, so it is refused, as are "", "-1" and "4294967296", which overflows
// uint32_t.
std::optional<uint32_t> ParsePort(const std::string& text) {
  uint32_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Moves the elements instead of copying them; `from` must not be read for its contents afterwards.
template <class T>
void Append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The whole list is fetched before `to` is touched, so a failed listing leaves `to` unchanged.
template <class T, class ListFn>
Status AppendListed(std::vector<T>& to, core::Rx& rx, ListFn list) {
  auto got = list(rx);
  if (!got) return std::unexpected(got.error());
  Append(to, std::move(*got));
  return {};
}

}  // namespace

Status Apply(core::Tx& tx, const Config& config, std::string_view source) {
  // A key that no login could read is refused before anything of the configuration is
  // written: stored, it would refuse every login.
  Status result = CheckUserKeys(config);
  if (result) result = ApplyEntities(tx, config);
  // Runs after a failure too: records saved before the failing one are still in the transaction,
  // and the caller decides whether it commits.
  cache::ClearAll();
  // A lookup between this clear and the commit still reads the old records and may cache
  // them again; they must not outlive the commit.
  tx.AfterCommit(cache::ClearAll);
  platform::log::Debugf("Applied QX configuration from %s", source);
  return result;
}

// Assigns only the settings that yield a value; a field already set in `config` keeps its value
// otherwise. Read errors are treated like missing settings, so the result is success in every
// case.
Status ExtractTopLevelConfig(Config& config, core::Rx& rx) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto v = core::GetSetting(rx, key);
    if (!v || v->empty()) return std::nullopt;
    return std::move(*v);
  };
  auto port = [&](const char* key) -> std::optional<uint32_t> {
    auto v = core::GetSetting(rx, key);
    if (!v) return std::nullopt;
    return ParsePort(*v);
  };
  if (auto v = text("name")) config.Name = std::move(v);
  if (auto v = port("http-port")) config.HTTPPort = v;
  if (auto v = port("https-port")) config.HTTPSPort = v;
  if (auto v = port("ssh-port")) config.SSHPort = v;
  if (auto v = text("host-name")) config.HostName = std::move(v);
  if (auto v = text("host-key")) config.HostKey = std::move(v);
  if (auto v = text("telemetry-host")) config.TelemetryHost = std::move(v);
  return {};
}

// Leaves out users, secrets and certificates, which a full export has to add itself. When a
// listing fails, the kinds appended before it remain in `config`.
Status ExtractBasicConfig(Config& config, core::Rx& rx) {
  (void)ExtractTopLevelConfig(config, rx);
  if (auto ok = AppendListed(config.ACMEProviders, rx, core::ListACMEProviders); !ok) return ok;
  if (auto ok = AppendListed(config.CallingApis, rx, core::ListCallingApis); !ok) return ok;
  if (auto ok = AppendListed(config.ServingApis, rx, core::ListServingApis); !ok) return ok;
  if (auto ok = AppendListed(config.IngressHosts, rx, core::ListIngressHosts); !ok) return ok;
  return AppendListed(config.Blocks, rx, core::ListBlocks);
}

// A listing failure is returned: under a wrong passphrase the secrets do not decrypt, and
// an export must fail rather than come out empty as if there were none.
Status ExtractSecrets(Config& config, core::Rx& rx) { return AppendListed(config.Secrets, rx, core::ListSecrets); }

Status ExtractCertificates(Config& config, core::Rx& rx, std::string_view host_name) {
  if (host_name.empty()) return AppendListed(config.Certificates, rx, core::ListCertificates);
  auto text = storage::xdb::GetText(rx, "certificates", host_name);
  if (!text) return std::unexpected(text.error());
  // An empty text means there is no such row; it becomes kNotFound, so callers can tell it from a
  // failed read.
  if (text->empty()) {
    return platform::Fail(platform::Sprintf("certificate not found for %s", host_name), platform::ErrorKind::kNotFound);
  }
  // Decoded before anything is appended, so a malformed record leaves `config` unchanged.
  auto cert = FromJson<Certificate>(*text);
  if (!cert) return std::unexpected(cert.error());
  config.Certificates.push_back(std::move(*cert));
  return {};
}

}  // namespace qx::config::configstore
