#pragma once
// The applied listener set: one HTTP server per listener (TCP port or unix socket; a TLS
// listener adds a TlsFront before a private loopback server). A listener whose
// configuration changes keeps its socket and serves new requests with the new
// configuration; a listener that leaves the set is shut down in the background.
// Apply is called by the listener discovery stream only; the admin thread reads.
#include <cstdint>
#include <functional>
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

struct ListenerStatus {
  std::string name;
  Endpoint local;    // the bound address (the real port when 0 was asked)
  std::string json;  // the resource as applied
};

class ListenerManager {
 public:
  // `admit` (when set) is the overload manager's global limit on active downstream
  // connections, shared with the admin interface: a place per connection, held while it is
  // open; null past the limit, and the connection is closed at once.
  ListenerManager(platform::http::Reactor& reactor, ProxyEnv env,
                  std::function<std::shared_ptr<void>()> admit = nullptr);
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
  std::function<std::shared_ptr<void>()> admit_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Running>> running_;
};

}  // namespace tools::standin
