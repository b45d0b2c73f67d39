#pragma once
// The admin interface on its unix socket (HTTP/1.1 and cleartext HTTP/2): "/ready",
// "/server_info", "/listeners", "/clusters", "/stats", "/config_dump" and
// "/quitquitquit", answered in Envoy's published JSON forms. Handlers run on the
// server's threads and only read through the sources below.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "tools/standin/listeners.h"

namespace platform::http {
class Reactor;
class Server;
}  // namespace platform::http

namespace tools::standin {

inline constexpr char kVersionNumber[] = "1.31.0";  // the Envoy release whose API this follows

struct AdminSources {
  std::string bootstrap_json;  // the bootstrap as read (protobuf JSON)
  std::string node_id, node_cluster;
  std::set<std::string> static_clusters;
  std::function<std::vector<ListenerStatus>()> listeners;
  std::function<std::map<std::string, std::shared_ptr<Upstream>>()> clusters;
  std::function<std::string()> cds_version, lds_version;
  std::function<void()> quit;
  std::chrono::steady_clock::time_point start;
  std::atomic<uint64_t>* requests = nullptr;
};

// The bodies, without sockets (tests call them directly).
std::string ServerInfoJson(const AdminSources& s);
std::string ListenersJson(const AdminSources& s);
std::string ClustersJson(const AdminSources& s);
std::string StatsJson(const AdminSources& s, const std::string& filter);
std::string ConfigDumpJson(const AdminSources& s);

platform::Result<std::unique_ptr<platform::http::Server>> StartAdmin(
    platform::http::Reactor& reactor, const std::string& socket_path, std::shared_ptr<AdminSources> sources,
    std::function<std::shared_ptr<void>()> admit = nullptr);

}  // namespace tools::standin
