#pragma once
// Envoy's admin interface on its unix socket (base::AdminAddress): plain HTTP requests over
// cleartext HTTP/2, each on a client and connection of its own, so any number run at once.
// Blocking, on the caller's thread; no state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace envoy::admin::v3 {
class Listeners;
class Clusters;
}  // namespace envoy::admin::v3

namespace qx::envoy::admin {

// One answer: its status, its whole body (what was read when reading failed) and the time
// from the request to its headers.
struct Answer {
  int status = 0;
  std::string body;
  std::chrono::nanoseconds rtt{0};
};

// Sends one request (method and path such as "/ready") on a new client, closed on return.
platform::Result<Answer> Exchange(const platform::Context& ctx, const std::string& method, const std::string& path);

struct Stat {
  std::string Name;
  std::optional<double> Value;  // absent when the JSON value is not a number
};
struct Stats {
  std::vector<Stat> Stats;
  // The first stat of that name: its number truncated, -1 for a value of another type,
  // 0 when there is none.
  int64_t IntValue(std::string_view name) const;
};

struct Version {
  int64_t MajorNumber = 0;
  int64_t MinorNumber = 0;
  int64_t Patch = 0;
  std::string String() const;  // "v%d.%d.%d"
};
struct UserAgentBuildVersion {
  admin::Version Version;
};
struct Node {
  admin::UserAgentBuildVersion UserAgentBuildVersion;
};
struct ServerInfo {
  admin::Node Node;
  bool StandIn = false;  // the build metadata says "standin": the Envoy stand-in, not Envoy
  // What runs, as the operator reads it: "Envoy v1.31.0" or "Envoy stand-in v1.31.0".
  std::string Program() const;
};

// The listener and cluster answers, sorted by name.
using ListenersPtr = std::shared_ptr<const ::envoy::admin::v3::Listeners>;
using ClustersPtr = std::shared_ptr<const ::envoy::admin::v3::Clusters>;

// Decoders of the JSON answers; a body that does not decode is an error. Listeners and
// clusters decode strictly (an unknown field is an error) and come back sorted by name.
platform::Result<Stats> DecodeStats(std::string_view body);
platform::Result<ServerInfo> DecodeServerInfo(std::string_view body);
platform::Result<ListenersPtr> DecodeListeners(const std::string& body);
platform::Result<ClustersPtr> DecodeClusters(const std::string& body);

// One attempt each: the request's failure or the decoder's.
platform::Result<ListenersPtr> GetListeners(const platform::Context& ctx);
platform::Result<ClustersPtr> GetClusters(const platform::Context& ctx);
platform::Result<ServerInfo> GetServerInfo(const platform::Context& ctx);

// Runs `attempt` up to five times until it succeeds, waiting 100 ms after the first
// failure and twice as long after each next one (also after the fifth: about 3.1 s in
// all). A cancellation error ends it at once; after the fifth failure, the last error.
template <class T>
platform::Result<T> Retry(const std::function<platform::Result<T>()>& attempt) {
  auto pause = std::chrono::milliseconds(100);
  platform::Result<T> r = attempt();
  for (int tries = 1;; ++tries) {
    if (r || r.error().Is(platform::ErrorKind::kCancelled)) return r;
    std::this_thread::sleep_for(pause);
    pause *= 2;
    if (tries == 5) return r;
    r = attempt();
  }
}

}  // namespace qx::envoy::admin
