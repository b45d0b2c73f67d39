#pragma once
// Commands that watch and control the managed Envoy through its admin socket. Each
// attempt builds its own client and connection; several commands run at once.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/tui/tea.h"

namespace envoy::admin::v3 {
class Listeners;
class Clusters;
}  // namespace envoy::admin::v3

namespace qx::ui::commands {

using platform::tui::Cmd;
using platform::tui::Msg;

// Envoy's readiness: its state word (or "UNAVAILABLE" styled inactive), the HTTP status
// (503 when unreachable) and the time to the answer's headers.
struct StatusMsg {
  std::string Message;
  int Code = 0;
  std::chrono::nanoseconds RTT{0};
};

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
struct StatisticsMsg {
  commands::Stats Stats;
};

struct Version {
  int64_t MajorNumber = 0;
  int64_t MinorNumber = 0;
  int64_t Patch = 0;
  std::string String() const;  // "v%d.%d.%d"
};
struct UserAgentBuildVersion {
  commands::Version Version;
};
struct Node {
  commands::UserAgentBuildVersion UserAgentBuildVersion;
};
struct ServerInfo {
  commands::Node Node;
};
struct ServerInfoMsg {
  commands::ServerInfo ServerInfo;
};

// The ports Envoy's listeners listen on, with the listener's name.
struct PortStatusMsg {
  std::map<uint32_t, std::string> Ports;
};
// Delivered when the user confirms a restart.
struct RestartEnvoyMsg {};

// The listener and cluster answers, sorted by name.
using ListenersPtr = std::shared_ptr<const ::envoy::admin::v3::Listeners>;
using ClustersPtr = std::shared_ptr<const ::envoy::admin::v3::Clusters>;

Cmd GetEnvoyStatus(platform::Context ctx);
Cmd GetEnvoyStatistics(platform::Context ctx);
Cmd GetEnvoyListeners(platform::Context ctx);   // yields ListenersPtr
Cmd GetEnvoyClusters(platform::Context ctx);    // yields ClustersPtr
Cmd GetEnvoyServerInfo(platform::Context ctx);  // yields ServerInfoMsg
// Fifteen passes a second apart, each posting PortStatusMsg; yields nothing.
Cmd CheckPortStatus(platform::Context ctx);
// Unconfirmed: asks first when Envoy answers. Confirmed: quits Envoy, yields ReloadMsg.
Cmd RestartEnvoy(bool confirmed);

}  // namespace qx::ui::commands
