#pragma once
// Commands that watch and control the managed Envoy through its admin socket
// (envoy::admin). Each attempt builds its own client and connection; several commands run
// at once.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/envoy/admin/admin.h"
#include "platform/base/context.h"
#include "platform/tui/tea.h"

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

struct StatisticsMsg {
  envoy::admin::Stats Stats;
};

struct ServerInfoMsg {
  envoy::admin::ServerInfo ServerInfo;
};

// The ports Envoy's listeners listen on, with the listener's name.
struct PortStatusMsg {
  std::map<uint32_t, std::string> Ports;
};
// Delivered when the user confirms a restart.
struct RestartEnvoyMsg {};

// The listener and cluster answers, sorted by name.
using envoy::admin::ClustersPtr;
using envoy::admin::ListenersPtr;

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
