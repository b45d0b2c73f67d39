#pragma once
// Six process-wide caches in front of the configuration database, so the request path
// spares a database read per proxied request. Maps from a text key to a value, created
// empty, without size limit or expiry; an entry stays until ClearAll (which only the
// configuration apply calls). Records are shared: every reader that finds one gets the
// same immutable record.
//
// Threads: every operation is safe from any number of threads at once and never blocks
// on I/O. A get that finds its name logs a debug line (only when debug is on).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace qx::cache {

// "vault" or "nomad": the service's base address.
void SaveAddress(std::string_view name, std::string value);
std::optional<std::string> GetAddress(std::string_view name);

// Calling API id -> record.
void SaveCallingApi(std::string_view name, config::CallingApi value);
std::shared_ptr<const config::CallingApi> GetCallingApi(std::string_view name);  // null when absent

// Host name -> record.
void SaveIngressHost(std::string_view name, config::IngressHost value);
std::shared_ptr<const config::IngressHost> GetIngressHost(std::string_view name);

// Secret id -> value.
void SaveSecret(std::string_view name, std::string value);
std::optional<std::string> GetSecret(std::string_view name);

// Serving API id -> record.
void SaveServingApi(std::string_view name, config::ServingApi value);
std::shared_ptr<const config::ServingApi> GetServingApi(std::string_view name);

// "host-name", "ssh-port", "ssh-command-name" -> text.
void SaveSetting(std::string_view name, std::string value);
std::optional<std::string> GetSetting(std::string_view name);

void ClearAddresses();
void ClearCallingApis();
void ClearIngressHosts();
void ClearSecrets();
void ClearServingApis();
void ClearSettings();
// Empties the six caches one after another, in the order above.
void ClearAll();

}  // namespace qx::cache
