#pragma once
// The terminal UI's asynchronous commands. A maker returns a Cmd and does no work itself;
// the program runs the Cmd off its loop and delivers its one message (or none). A failure
// is delivered as the platform::Error itself. Every command that needs storage opens its
// own transaction, with a fixed label, and closes it on every way out.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/base/error.h"
#include "platform/tui/tea.h"

namespace qx::ui::commands {

using platform::tui::Cmd;
using platform::tui::Msg;

// Asks the window to confirm; on "yes" it delivers `Confirmation`.
struct RequestConfirmationMsg {
  std::string Prompt;
  Msg Confirmation;
};
// Delivered by the quit confirmation: the window ends the program.
struct QuitMsg {};

struct HeartbeatMsg {};
struct UNameMsg {
  std::string UName;
};
struct CallingApisMsg {
  std::vector<config::CallingApi> CallingApis;
};
struct ServingApisMsg {
  std::vector<config::ServingApi> ServingApis;
};
struct IngressHostsMsg {
  std::vector<config::IngressHost> IngressHosts;
};
// Traffic for the list whose tag is `Tag`: newest first, at most 100.
struct UpdateTrafficMsg {
  std::string Tag;
  std::vector<storage::traffic::Traffic> Traffic;
};
// The answer a screen puts in a confirmation to delete what it shows.
struct ConfirmDeletionMsg {};
// The answer a screen puts in a confirmation: write its file to `File`.
struct ConfirmWriteMsg {
  std::string File;
};

// The file pickers' results: the chosen path and the opener's tag.
struct PickFileForReadingMsg {
  std::string File;
  std::string Tag;
};
struct PickFileForWritingMsg {
  std::string File;
  std::string Tag;
};

// One record of a traffic view, to open in the exchange screen. Views replace their lists
// whole, so the record stays valid.
struct PushTrafficItemMsg {
  std::shared_ptr<const storage::traffic::Traffic> Item;
};
Cmd PushTrafficItem(std::shared_ptr<const storage::traffic::Traffic> item);

// Yields ReloadMsg at once (a command, not a maker).
Msg Reload();
// HeartbeatMsg after `wait`.
Cmd Heartbeat(std::chrono::seconds wait);
// AlertMsg with the text and an empty title.
Cmd Alert(std::string message);
// The error itself; no command for an absent error.
Cmd Error(const platform::Error& error);
Cmd Error(const platform::Status& status);

// Process-wide: one push at a time per running qx; a newer one cancels the one before.
// Pushes the stored configuration to Envoy; cancels the push started before. Yields
// nothing.
Cmd UpdateEnvoy();
// The system description for the status line, computed once per process.
Cmd GetUName();

Cmd GetCallingApis();   // sorted by port, an absent port as 0
Cmd GetServingApis();   // sorted by port, an absent port as 0
Cmd GetIngressHosts();  // sorted by id

Cmd UpdateTraffic(std::string tag);
Cmd UpdateCallingTraffic(std::string tag);
Cmd UpdateCallingTrafficWithApi(std::string tag, std::string api);
Cmd UpdateCallingTrafficWithApiOperation(std::string tag, std::string api, std::string operation);
Cmd UpdateServingTraffic(std::string tag);
Cmd UpdateServingTrafficWithApi(std::string tag, std::string api);
Cmd UpdateServingTrafficWithApiOperation(std::string tag, std::string api, std::string operation);
Cmd UpdateIngressTraffic(std::string tag);
Cmd UpdateIngressTrafficWithHost(std::string tag, std::string host);

// A sequence: apply the file (ReloadMsg or the error), the certificate status, the push
// to Envoy. The last two run also when the first failed.
Cmd ReadConfig(std::string filename);
Cmd ReadCredentials(std::string filename);
Cmd ReadSecrets(std::string filename);
// The stored configuration without users, certificates and secrets, as HCL (0600).
Cmd WriteConfig(std::string filename);
// One host's certificate record, or all of them for an empty host name, as HCL (0600).
Cmd WriteCredentials(std::string filename, std::string host_name);
// Every stored secret, values in the clear, to an owner-only file.
Cmd WriteSecrets(std::string filename);

// Reads "config.hcl" in the working directory and writes it back as "output.hcl".
Cmd TestConfig();
// Writes the stacks of the process's threads to "stacktrace.txt" (at most 1 MiB).
Cmd DumpStackTraces();

}  // namespace qx::ui::commands
