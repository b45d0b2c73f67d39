#pragma once
// The HTTP connection manager of one listener: runs the configured HTTP filters in order
// on each request (header mutation, basic auth, RBAC, external processing, router),
// forwards it with retries, runs the response back through the external processors,
// answers the downstream peer and writes one access-log line. Runs on the server's
// thread for the exchange and blocks it.
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/standin/model.h"
#include "tools/standin/upstream.h"

namespace platform::http {
class Request;
class ResponseWriter;
class Reactor;
}  // namespace platform::http

namespace tools::standin {

// Access-log files shared by every listener; SIGUSR1 reopens them.
class AccessLogFiles {
 public:
  ~AccessLogFiles();
  void Write(const std::string& path, const std::string& line);
  void Reopen();

 private:
  std::mutex mu_;
  std::map<std::string, FILE*> files_;
};

// The applied cluster set with one Upstream per cluster; replaced as a whole.
class ClusterTable {
 public:
  explicit ClusterTable(platform::http::Reactor& reactor) : reactor_(reactor) {}
  std::shared_ptr<Upstream> Get(const std::string& name) const;
  // Keeps the Upstream of an unchanged cluster (its connections), makes new ones.
  void Replace(const std::map<std::string, std::shared_ptr<const ClusterSpec>>& specs);
  std::map<std::string, std::shared_ptr<Upstream>> Snapshot() const;

 private:
  platform::http::Reactor& reactor_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Upstream>> upstreams_;
};

struct ProxyEnv {
  ClusterTable* clusters = nullptr;
  AccessLogFiles* logs = nullptr;
  std::atomic<uint64_t>* requests = nullptr;
};

// The downstream peer as the listener saw it.
struct Peer {
  std::string address;  // "ip:port"; for a unix-socket peer the listener's path
  bool unix_socket = false;
  bool tls = false;
};

void ServeRequest(const ListenerSpec& l, const ProxyEnv& env, const Peer& peer, platform::http::Request& req,
                  platform::http::ResponseWriter& w);

// Cancels the processing streams still draining after their requests and waits for them
// (at most `bound`); called at shutdown before the reactor goes.
void EndDrains(Millis bound);

// One rendered access-log line (exposed for tests).
struct LogFacts {
  const HeaderList* request = nullptr;
  const HeaderList* response = nullptr;
  std::chrono::system_clock::time_point start;
  int status = 0;
  std::string flags;
  std::string protocol;
  uint64_t bytes_received = 0, bytes_sent = 0;
  Millis duration{0};
  std::string remote;
  std::string upstream_host;
  std::string upstream_cluster;
  std::string route_name;
};
std::string RenderLog(const std::vector<FormatPart>& format, const LogFacts& f);

}  // namespace tools::standin
