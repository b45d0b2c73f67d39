#pragma once
// The applied listener set: one HTTP server per listener (TCP port or unix socket; a TLS
// listener adds a TlsFront before a private loopback server). A listener whose
// configuration changes keeps its socket and serves new requests with the new
// configuration; a listener that leaves the set is shut down in the background.
// Apply is called by the listener discovery stream only; the admin thread reads.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/standin/model.h"
#include "tools/standin/proxy.h"

namespace platform::http {
class Reactor;
}

namespace tools::standin {

// The overload manager's global limit on active downstream connections: the connections of
// every listener and of the admin interface count together, and a connection accepted past
// the limit is closed at once. Shared by the servers; a place keeps its limit alive.
class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  explicit ConnectionLimit(int64_t max) : max_(max) {}
  // A place for one connection, held while it is open; null when every place is taken.
  std::shared_ptr<void> Admit();

 private:
  const int64_t max_;
  std::atomic<int64_t> active_{0};
};

struct ListenerStatus {
  std::string name;
  Endpoint local;    // the bound address (the real port when 0 was asked)
  std::string json;  // the resource as applied
};

class ListenerManager {
 public:
  ListenerManager(platform::http::Reactor& reactor, ProxyEnv env, std::shared_ptr<ConnectionLimit> limit = nullptr);
  ~ListenerManager();
  // Applies the set; returns one error text per listener that could not be applied
  // (bad bind included). Listeners not in `specs` stop.
  std::vector<std::string> Apply(const std::vector<std::shared_ptr<const ListenerSpec>>& specs);
  std::vector<ListenerStatus> Statuses() const;
  void StopAll();

  struct Running;

 private:
  platform::http::Reactor& reactor_;
  ProxyEnv env_;
  std::shared_ptr<ConnectionLimit> limit_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Running>> running_;
};

}  // namespace tools::standin
