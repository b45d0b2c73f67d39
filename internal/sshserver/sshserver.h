#pragma once
// The worker "SSH server": admits operators whose public keys are stored as users and
// serves each SSH session on its own thread. A session with a command runs it from the
// SSH command set; a session without one needs a terminal and gets the terminal UI.
//
// Threads: Run returns at once. The server thread (in the wait group) listens on
// 0.0.0.0 at SSHPortValue and accepts; each session runs on a thread of its own; a stop
// watcher thread (outside the wait group) waits on the stop channel. libssh runs only on
// these threads, never on a reactor thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/worker.h"
#include "internal/sftpserver/sftpserver.h"
#include "internal/sshserver/commands/commands.h"
#include "platform/base/sync.h"

namespace platform::tui {
class Model;
class StyleRenderer;
}  // namespace platform::tui

namespace qx::sshserver {

// Makes the root model of one SSH session's terminal UI, drawn with the session's renderer.
using TerminalModelFactory =
    std::function<std::unique_ptr<platform::tui::Model>(std::shared_ptr<const platform::tui::StyleRenderer>)>;

// What the server hands its sessions; start-up builds it.
struct Options {
  // The terminal UI's root model (it lives in a layer above this one); without one an
  // interactive session is told the terminal UI is not available.
  TerminalModelFactory terminal_model;
  // What the SSH commands run after a change.
  commands::Hooks commands;
  // What follows an SFTP upload.
  sftpserver::UploadHooks uploads;
};

// Connections that have not authenticated yet, at most, and at most from one client
// address. A connection past its address's share is closed as soon as it is accepted; past
// the cap, so is one from an address that holds as many as any other, while one from an
// address that holds fewer ends the oldest waiting connection of the address holding most
// (refusals logged once per burst). Each has 30 seconds to authenticate.
inline constexpr int kMaxUnauthenticatedConnections = 32;
inline constexpr int kMaxUnauthenticatedPerSource = 8;

// Starts the worker. Sending on the returned channel stops it: open sessions get up to
// 30 seconds to end; the worker then posts its result (the server-closed error after a
// normal stop, a kListen error when the port cannot be bound, nothing when stopped before
// it was built) and logs "Stopped %s".
base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Options options);

// Writes a duration of whole seconds with unit letters, largest first ("45s", "1m5s", "2h0m0s").
std::string FormatSeconds(std::chrono::seconds d);

}  // namespace qx::sshserver
