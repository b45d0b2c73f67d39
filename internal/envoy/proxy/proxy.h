#pragma once
// The Envoy runner and the operations around it.
//
// QX runs exactly one Envoy as a child process. The runner worker writes the bootstrap
// ("bootstrap.json", 0444, in the run directory), installs an Envoy build waiting in the
// temporary directory, finds "envoy" on the search path (the user's executables directory
// first), starts it with its output going to the Envoy log, and starts it again whenever
// it exits; with no executable it waits for Kickstart. A restart comes at least one second
// after the exit, the previous run's output log is kept as "envoy.log.1", and the child is
// sent SIGTERM by the kernel should the runner's thread end before it (PR_SET_PDEATHSIG).
// On stop it sends SIGINT and waits for Envoy to end.
//
// The runner body and its stop routine run on threads of their own. Every operation below
// is safe from any thread; Kickstart and Pid never block, RotateLogs and the directory
// operations touch the file system. Requires base::Setup.
#include <string>

#include "internal/base/worker.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace qx::envoy::proxy {

// Process-wide: one Envoy child per running qx; restart, rotation and Pid reach it.
// The worker: returns its stop channel (room for one value) at once.
base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, std::string name);

// Wakes a runner that waits for an executable; otherwise does nothing. Never blocks.
void Kickstart();

// Renames "access.log" of the instance directory to "access-YYYYMMDD-HHMMSS.log" (local
// time) and sends SIGUSR1 to Envoy so that it reopens its access log; at most once per
// calendar day: when today's rotated file exists, returns it and does nothing else. A
// failed rename is logged ("error rotating logs: %s") and the signal still sent. Fails
// when no Envoy was started or the signal cannot be delivered.
platform::Result<std::string> RotateLogs();

// Puts LocalBinDir first on the process's PATH (once) and looks "envoy" up on it.
platform::Result<std::string> FindOurEnvoy();

// Each creates its directory (0755, with parents) under $HOME and returns it:
// ".local/qx", ".local/bin", ".local/qx/downloads", ".local/qx/tmp".
platform::Result<std::string> LocalQXDir();
platform::Result<std::string> LocalBinDir();
platform::Result<std::string> LocalQXDownloadsDir();
platform::Result<std::string> LocalQXTempDir();

// Writes "setcap.sh" (0644) into LocalBinDir: the command that lets the installed envoy
// bind ports below 1024. QX never runs it.
platform::Status WriteSetcap();

// The process id of the Envoy last started, 0 when none was.
int Pid();

}  // namespace qx::envoy::proxy
