#pragma once
// Six process-wide caches in front of the configuration database, so the request path
// spares a database read per proxied request. Maps from a text key to a value, created
// empty, without size limit or expiry; an entry stays until ClearAll (which only the
// configuration apply calls). A reader that misses takes the caches' Generation before it
// reads the database and hands it to the save: a clear in between (a commit that may have
// changed what it read) moves the generation on, and the save then stores nothing. Records are shared: every reader
// that finds one gets the same immutable record. A cached API record carries its operations' path templates compiled,
// so matching a request compiles nothing.
//
// Threads: every operation is safe from any number of threads at once and never blocks
// on I/O. A get that finds its name logs a debug line (only when debug is on).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace re2 {
class RE2;
}

namespace qx::cache {

// The operations of an API with their path templates compiled once. Each template becomes
// a regular expression anchored at both ends, in which every "{...}" placeholder (a brace,
// characters other than "/", a brace) matches one path segment and every other character
// keeps its regular-expression meaning; a template that does not compile matches nothing.
class OperationPatterns {
 public:
  explicit OperationPatterns(const std::vector<config::ApiOperation>& operations);
  ~OperationPatterns();
  OperationPatterns(OperationPatterns&&) noexcept;
  OperationPatterns& operator=(OperationPatterns&&) noexcept;

  // The id of the last operation whose method equals `method` exactly and whose template
  // matches `path` before its first "?"; "" when none.
  std::string Match(std::string_view method, std::string_view path) const;

 private:
  struct Pattern;
  std::vector<Pattern> patterns_;
};

// A cached API record: the stored record and its compiled operations.
template <class Api>
struct Compiled : Api {
  explicit Compiled(Api record) : Api(std::move(record)), operations(this->Operations) {}
  OperationPatterns operations;
};
// A cached calling API also holds the names of the headers it sets, in lower case.
struct CallingApiRecord : Compiled<config::CallingApi> {
  explicit CallingApiRecord(config::CallingApi record);
  std::vector<std::string> header_names;  // of ApplyHeader, in its order
};
using ServingApiRecord = Compiled<config::ServingApi>;

// Moved on by every clear; a save given an older one stores nothing.
uint64_t Generation();

// "vault" or "nomad": the service's base address.
void SaveAddress(std::string_view name, std::string value, uint64_t generation);
std::optional<std::string> GetAddress(std::string_view name);

// Calling API id -> record. Save returns the record (also when it was not stored).
std::shared_ptr<const CallingApiRecord> SaveCallingApi(std::string_view name, config::CallingApi value,
                                                       uint64_t generation);
std::shared_ptr<const CallingApiRecord> GetCallingApi(std::string_view name);  // null when absent

// Host name -> record.
void SaveIngressHost(std::string_view name, config::IngressHost value, uint64_t generation);
std::shared_ptr<const config::IngressHost> GetIngressHost(std::string_view name);

// Secret id -> value.
void SaveSecret(std::string_view name, std::string value, uint64_t generation);
std::optional<std::string> GetSecret(std::string_view name);

// Serving API id -> record. Save returns the record (also when it was not stored).
std::shared_ptr<const ServingApiRecord> SaveServingApi(std::string_view name, config::ServingApi value,
                                                       uint64_t generation);
std::shared_ptr<const ServingApiRecord> GetServingApi(std::string_view name);

// "host-name", "ssh-port", "ssh-command-name" -> text.
void SaveSetting(std::string_view name, std::string value, uint64_t generation);
std::optional<std::string> GetSetting(std::string_view name);

void ClearAddresses();
void ClearCallingApis();
void ClearIngressHosts();
void ClearSecrets();
void ClearServingApis();
void ClearSettings();
// Process-wide: one set of caches per running qx; the request path and the apply share it.
// Empties the six caches one after another, in the order above.
void ClearAll();

}  // namespace qx::cache
