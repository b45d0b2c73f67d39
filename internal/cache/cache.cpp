#include "internal/cache/cache.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/base/log.h"

namespace qx::cache {
namespace {

// A concurrent map; readers share the lock.
template <class V>
class Map {
 public:
  explicit Map(const char* hit_line) : hit_line_(hit_line) {}
  void Save(std::string_view name, V value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(std::string(name), std::move(value));
  }
  std::optional<V> Get(std::string_view name) {
    std::optional<V> v;
    {
      std::shared_lock lock(mu_);
      auto it = map_.find(name);
      if (it == map_.end()) return std::nullopt;
      v = it->second;
    }
    platform::log::Debugf(hit_line_, name);
    return v;
  }
  void Clear() {
    std::unique_lock lock(mu_);
    map_.clear();
  }

 private:
  const char* hit_line_;
  std::shared_mutex mu_;
  std::map<std::string, V, std::less<>> map_;
};

template <class T>
using RecordMap = Map<std::shared_ptr<const T>>;

// Never destroyed: used until the process exits.
auto& addresses = *new Map<std::string>("Using cached address for %s");
auto& calling_apis = *new RecordMap<config::CallingApi>("Using cached calling API %s");
auto& ingress_hosts = *new RecordMap<config::IngressHost>("Using cached ingress host %s");
auto& secrets = *new Map<std::string>("Using cached secret %s");
auto& serving_apis = *new RecordMap<config::ServingApi>("Using cached serving API %s");
auto& settings = *new Map<std::string>("Using cached setting %s");

}  // namespace

void SaveAddress(std::string_view name, std::string value) { addresses.Save(name, std::move(value)); }
std::optional<std::string> GetAddress(std::string_view name) { return addresses.Get(name); }

void SaveCallingApi(std::string_view name, config::CallingApi value) {
  calling_apis.Save(name, std::make_shared<const config::CallingApi>(std::move(value)));
}
std::shared_ptr<const config::CallingApi> GetCallingApi(std::string_view name) {
  return calling_apis.Get(name).value_or(nullptr);
}

void SaveIngressHost(std::string_view name, config::IngressHost value) {
  ingress_hosts.Save(name, std::make_shared<const config::IngressHost>(std::move(value)));
}
std::shared_ptr<const config::IngressHost> GetIngressHost(std::string_view name) {
  return ingress_hosts.Get(name).value_or(nullptr);
}

void SaveSecret(std::string_view name, std::string value) { secrets.Save(name, std::move(value)); }
std::optional<std::string> GetSecret(std::string_view name) { return secrets.Get(name); }

void SaveServingApi(std::string_view name, config::ServingApi value) {
  serving_apis.Save(name, std::make_shared<const config::ServingApi>(std::move(value)));
}
std::shared_ptr<const config::ServingApi> GetServingApi(std::string_view name) {
  return serving_apis.Get(name).value_or(nullptr);
}

void SaveSetting(std::string_view name, std::string value) { settings.Save(name, std::move(value)); }
std::optional<std::string> GetSetting(std::string_view name) { return settings.Get(name); }

void ClearAddresses() { addresses.Clear(); }
void ClearCallingApis() { calling_apis.Clear(); }
void ClearIngressHosts() { ingress_hosts.Clear(); }
void ClearSecrets() { secrets.Clear(); }
void ClearServingApis() { serving_apis.Clear(); }
void ClearSettings() { settings.Clear(); }

void ClearAll() {
  ClearAddresses();
  ClearCallingApis();
  ClearIngressHosts();
  ClearSecrets();
  ClearServingApis();
  ClearSettings();
}

}  // namespace qx::cache
