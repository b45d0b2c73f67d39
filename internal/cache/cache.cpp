/*
 * Holds six process-wide maps from names to values and compiles the path templates of API records
 * as they are saved. The maps share one generation counter: a caller takes it before reading its
 * source and passes it to the save, which stores nothing if a clear came in between. API and host
 * records are handed out as shared pointers to const, so a caller can go on using one after a
 * clear has dropped it from its map.
 */
#include "internal/cache/cache.h"

#include <re2/re2.h>
#include <atomic>
#include <map>
#include <mutex>

#include <shared_mutex>

#include "platform/base/log.h"

namespace qx::cache {

// RE2 can be neither copied nor moved, so it sits behind a pointer to let the vector move its
// elements.
struct OperationPatterns::Pattern {
  std::string id;
  std::string method;
  std::unique_ptr<RE2> re;
};

OperationPatterns::OperationPatterns(const std::vector<config::ApiOperation>& operations) {
  static const RE2 placeholder("{[^\\/]*}");
  patterns_.reserve(operations.size());
  for (const auto& op : operations) {
    std::string pattern = op.Path;
    // The rewrite string has its own escaping, so its doubled backslash comes out as one:
    // "/users/{id}" becomes "/users/([^\/]*)". The star lets a placeholder match an empty segment
    // too, as in "/a//b/" for "/a/{x}/b/{y}".
    RE2::GlobalReplace(&pattern, placeholder, "([^\\\\/]*)");
    auto re = std::make_unique<RE2>("^" + pattern + "$", RE2::Quiet);
    // Skipping leaves positions here out of step with the operations, which is why each pattern
    // carries its own id and method.
    if (!re->ok()) continue;
    patterns_.push_back(Pattern{op.Id, op.Method, std::move(re)});
  }
}

// Defined here, where Pattern is complete; the vector cannot destroy or move its elements without
// that.
OperationPatterns::~OperationPatterns() = default;
OperationPatterns::OperationPatterns(OperationPatterns&&) noexcept = default;
OperationPatterns& OperationPatterns::operator=(OperationPatterns&&) noexcept = default;

std::string OperationPatterns::Match(std::string_view method, std::string_view path) const {
  // Without a "?" find gives npos and the whole path is kept; "/users?x=/y" becomes "/users".
  const std::string_view bare = path.substr(0, path.find('?'));
  // Walking backwards makes the first hit the last operation listed, so later entries override
  // earlier ones. The method is compared first to spare regular expression runs.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->method == method && RE2::FullMatch(bare, *it->re)) return it->id;
  }
  return "";
}

CallingApiRecord::CallingApiRecord(config::CallingApi record) : Compiled(std::move(record)) {
  header_names.reserve(ApplyHeader.size());
  // Reads the member the base has already filled; the parameter was moved from.
  for (const auto& h : ApplyHeader) {
    std::string name = h.Id;
    for (char& c : name) {
      // Changes ASCII letters only, whatever the locale: "X-Api-Key" becomes "x-api-key".
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    header_names.push_back(std::move(name));
  }
}

namespace {

// Atomic because each map has its own mutex and Generation reads without one. Clearing one map
// also turns away saves under way for the other five, which costs them only another miss.
std::atomic<uint64_t> generation{0};

// A concurrent map; readers share the lock. A clear moves the generation on under the
// map's lock, and a save compares it under the same lock, so a save that took its
// generation before a clear of this map never lands after it.
template <class V>
class Map {
 public:
  explicit Map(const char* hit_line) : hit_line_(hit_line) {}
  void Save(std::string_view name, V value, uint64_t taken) {
    std::unique_lock lock(mu_);
    // A reader takes 4, a clear moves the counter to 5, and the save with 4 is dropped, so data
    // read before the clear cannot come back.
    if (taken != generation.load()) return;
    map_.insert_or_assign(std::string(name), std::move(value));
  }
  std::optional<V> Get(std::string_view name) {
    std::optional<V> v;
    {
      std::shared_lock lock(mu_);
      auto it = map_.find(name);
      if (it == map_.end()) return std::nullopt;
      // Copied under the lock, since a save or clear may destroy the entry as soon as it is
      // released.
      v = it->second;
    }
    // Logged after the lock is released, so slow logging does not hold up writers.
    platform::log::Debugf(hit_line_, name);
    return v;
  }
  void Clear() {
    std::unique_lock lock(mu_);
    map_.clear();
    generation.fetch_add(1);
  }

 private:
  const char* hit_line_;
  std::shared_mutex mu_;
  std::map<std::string, V, std::less<>> map_;
};

template <class T>
using RecordMap = Map<std::shared_ptr<const T>>;

template <class T>
std::shared_ptr<const T> SaveRecord(RecordMap<T>& map, std::string_view name, T record, uint64_t taken) {
  // Built before the map's lock is taken. The caller keeps its own reference, so it has a usable
  // record even when the save is dropped.
  auto shared = std::make_shared<const T>(std::move(record));
  map.Save(name, shared, taken);
  return shared;
}

// Never destroyed: used until the process exits.
auto& addresses = *new Map<std::string>("Using cached address for %s");
auto& calling_apis = *new RecordMap<CallingApiRecord>("Using cached calling API %s");
auto& ingress_hosts = *new RecordMap<config::IngressHost>("Using cached ingress host %s");
auto& secrets = *new Map<std::string>("Using cached secret %s");
auto& serving_apis = *new RecordMap<ServingApiRecord>("Using cached serving API %s");
auto& settings = *new Map<std::string>("Using cached setting %s");

}  // namespace

uint64_t Generation() { return generation.load(); }

void SaveAddress(std::string_view name, std::string value, uint64_t taken) {
  addresses.Save(name, std::move(value), taken);
}
std::optional<std::string> GetAddress(std::string_view name) { return addresses.Get(name); }

std::shared_ptr<const CallingApiRecord> SaveCallingApi(std::string_view name, config::CallingApi value,
                                                       uint64_t taken) {
  return SaveRecord(calling_apis, name, CallingApiRecord(std::move(value)), taken);
}
std::shared_ptr<const CallingApiRecord> GetCallingApi(std::string_view name) {
  // A miss becomes a null pointer, which callers must check for.
  return calling_apis.Get(name).value_or(nullptr);
}

void SaveIngressHost(std::string_view name, config::IngressHost value, uint64_t taken) {
  ingress_hosts.Save(name, std::make_shared<const config::IngressHost>(std::move(value)), taken);
}
std::shared_ptr<const config::IngressHost> GetIngressHost(std::string_view name) {
  return ingress_hosts.Get(name).value_or(nullptr);
}

void SaveSecret(std::string_view name, std::string value, uint64_t taken) {
  secrets.Save(name, std::move(value), taken);
}
std::optional<std::string> GetSecret(std::string_view name) { return secrets.Get(name); }

std::shared_ptr<const ServingApiRecord> SaveServingApi(std::string_view name, config::ServingApi value,
                                                       uint64_t taken) {
  return SaveRecord(serving_apis, name, ServingApiRecord(std::move(value)), taken);
}
std::shared_ptr<const ServingApiRecord> GetServingApi(std::string_view name) {
  return serving_apis.Get(name).value_or(nullptr);
}

void SaveSetting(std::string_view name, std::string value, uint64_t taken) {
  settings.Save(name, std::move(value), taken);
}
std::optional<std::string> GetSetting(std::string_view name) { return settings.Get(name); }

void ClearAddresses() { addresses.Clear(); }
void ClearCallingApis() { calling_apis.Clear(); }
void ClearIngressHosts() { ingress_hosts.Clear(); }
void ClearSecrets() { secrets.Clear(); }
void ClearServingApis() { serving_apis.Clear(); }
void ClearSettings() { settings.Clear(); }

// Not one atomic step: a reader in between can find some maps empty and others still filled. The
// counter rises by six, so a save whose generation was taken midway, say 2 on the way from 0 to 6,
// is dropped if it comes after the last clear.
void ClearAll() {
  ClearAddresses();
  ClearCallingApis();
  ClearIngressHosts();
  ClearSecrets();
  ClearServingApis();
  ClearSettings();
}

}  // namespace qx::cache
