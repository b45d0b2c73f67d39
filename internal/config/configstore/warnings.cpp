#include <charconv>
#include <map>
#include <set>

#include "internal/config/configstore/configstore.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::config::configstore {
namespace {

namespace core = storage::core;
using platform::Sprintf;

constexpr uint32_t kMaxPort = 65535;

bool IsPort(std::string_view text) {
  uint32_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  return !text.empty() && ec == std::errc() && ptr == end && v >= 1 && v <= kMaxPort;
}

// What is wrong with a "host" or "host:port" text, or none.
std::optional<std::string> HostPortFault(std::string_view text, bool port_required) {
  if (text.find("://") != std::string_view::npos) return "has a scheme";
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (port_required) return "has no port";
    return std::nullopt;
  }
  if (text.find(':', colon + 1) != std::string_view::npos) return "has more than one \":\"";
  if (!IsPort(text.substr(colon + 1))) return "has no port from 1 to 65535";
  return std::nullopt;
}

void CheckTarget(const CallingApi& api, std::vector<std::string>& out) {
  if (api.Target == "@") return;
  if (auto fault = HostPortFault(api.Target, false)) {
    out.push_back(
        Sprintf("calling API %s: target %q %s; write host (HTTPS on port 443) or host:port (plain HTTP), "
                "until then its requests fail",
                api.Id, api.Target, *fault));
  }
}

// Backends that name a socket, a built-in server, a Nomad job or one of QX's APIs are
// resolved later; anything else must be host:port.
void CheckBackend(std::string_view what, std::string_view id, const std::string& backend,
                  std::vector<std::string>& out) {
  if (backend.starts_with("@")) return;
  for (const char* prefix : {"internal:", "nomad:", "calling:", "retrier:", "serving:"}) {
    if (backend.starts_with(prefix) && backend.find("://") == std::string::npos) return;
  }
  if (auto fault = HostPortFault(backend, true)) {
    out.push_back(
        Sprintf("%s %s: backend %q %s; write host:port, until then the built-in echo server answers "
                "in its place",
                what, id, backend, *fault));
  }
}

bool StoredSecretReference(std::string_view ref) {
  return !ref.empty() && !ref.starts_with("session:") && !ref.starts_with("vault:");
}

void CheckSecret(core::Rx& rx, const CallingApi& api, std::string_view where, const std::optional<std::string>& ref,
                 std::set<std::string>& seen, std::vector<std::string>& out) {
  if (!ref || !StoredSecretReference(*ref)) return;
  auto has = core::HasSecret(rx, *ref);
  if (!has || *has) return;
  if (!seen.insert(api.Id + "\n" + *ref).second) return;
  out.push_back(
      Sprintf("calling API %s: %s uses secret %q, which is not stored; until it is, its requests are "
              "refused (401)",
              api.Id, where, *ref));
}

void CheckSecrets(core::Rx& rx, const CallingApi& api, std::vector<std::string>& out) {
  std::set<std::string> seen;
  for (const auto& h : api.ApplyHeader) CheckSecret(rx, api, Sprintf("header %q", h.Id), h.Secret, seen, out);
  for (const auto& q : api.ApplyQuery) CheckSecret(rx, api, Sprintf("query parameter %q", q.Id), q.Secret, seen, out);
  for (const auto& op : api.Operations) {
    for (const auto& h : op.ApplyHeaders) {
      CheckSecret(rx, api, Sprintf("operation %s, header %q", op.Id, h.Id), h.Secret, seen, out);
    }
  }
}

// Every listener port of the stored configuration with what listens there; a port held
// by two of them is named once.
void CheckPorts(core::Rx& rx, std::vector<std::string>& out) {
  std::map<uint32_t, std::vector<std::string>> users;
  if (auto apis = core::ListCallingApis(rx)) {
    for (const auto& api : *apis) {
      if (api.Port && *api.Port != 0) users[*api.Port].push_back("calling API " + api.Id);
    }
  }
  if (auto apis = core::ListServingApis(rx)) {
    for (const auto& api : *apis) {
      if (api.Port && *api.Port != 0) users[*api.Port].push_back("serving API " + api.Id);
    }
  }
  if (core::CountIngressHosts(rx) > 0) {
    users[core::PortValue(rx, "http-port")].push_back("the ingress hosts (http_port)");
    users[core::PortValue(rx, "https-port")].push_back("the ingress hosts (https_port)");
  }
  for (const auto& [port, names] : users) {
    if (names.size() < 2) continue;
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    out.push_back(Sprintf("port %d is given to %s; only one of them can listen there", port, list));
  }
}

template <class T>
void CheckDuplicates(std::string_view what, const std::vector<T>& list, std::vector<std::string>& out) {
  std::map<std::string_view, int> count;
  for (const auto& v : list) {
    if (++count[v.Id] == 2)
      out.push_back(Sprintf("%s %s is defined more than once; the last one is stored", what, v.Id));
  }
}

}  // namespace

std::vector<std::string> ImportWarnings(core::Rx& rx, const Config& config, std::string_view source) {
  std::vector<std::string> out;
  CheckDuplicates("user", config.Users, out);
  CheckDuplicates("certificate", config.Certificates, out);
  CheckDuplicates("acme_provider", config.ACMEProviders, out);
  CheckDuplicates("secret", config.Secrets, out);
  CheckDuplicates("calling API", config.CallingApis, out);
  CheckDuplicates("serving API", config.ServingApis, out);
  CheckDuplicates("ingress host", config.IngressHosts, out);
  CheckDuplicates("block", config.Blocks, out);
  for (const auto& api : config.CallingApis) CheckTarget(api, out);
  for (const auto& api : config.CallingApis) CheckSecrets(rx, api, out);
  for (const auto& api : config.ServingApis) CheckBackend("serving API", api.Id, api.Backend, out);
  for (const auto& host : config.IngressHosts) CheckBackend("ingress host", host.Id, host.Backend, out);
  CheckPorts(rx, out);
  for (const auto& w : out) platform::log::Warnf("%s: %s", source, w);
  return out;
}

platform::Result<std::vector<std::string>> ApplyAndWarn(core::Tx& tx, const Config& config, std::string_view source) {
  if (auto ok = Apply(tx, config, source); !ok) return std::unexpected(ok.error());
  return ImportWarnings(tx, config, source);
}

}  // namespace qx::config::configstore
