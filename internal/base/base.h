#pragma once
// The instance's directories, socket paths and log file names, fixed once by Setup.
// Setup runs once at start-up before any other thread exists; everything else only reads.
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qx::base {

inline constexpr int kMaxBaseId = 99;

// Process-wide: one instance and run directory per running qx (held by its lock).
// Prepares the instance directory (kept, 0700) and a fresh run directory (0755) for the
// base id. Before it touches the run directory it takes an exclusive lock on a lock file
// in the instance directory, held until the process exits; when another process holds
// it, fails with "an QX is already running with --base-id %d".
platform::Status Setup(int base_id, const std::string& data_directory, const std::string& cache_directory);

int BaseId();
const std::string& BaseDirectory();
const std::string& RunDirectory();

// "<run directory>/<short name>.sock".
std::string socketname(std::string_view short_name);
// "unix:" + the socket path of "envoy".
std::string AdminAddress();

std::string EnvoyAdminSocketName();
std::string ControllerSocketName();
std::string WebSocketName();
std::string WebEchoSocketName();
std::string WebHoneyPotSocketName();
std::string WebTraceSocketName();
std::string ACMESocketName();
std::string CallingSocketName(std::string_view id);
std::string RetrierSocketName(std::string_view id);
std::string ServingSocketName(std::string_view id);

std::string AccessLogFileName();
std::string EnvoyLogFileName();
std::string DebugLogFileName();

// An entity id becomes part of file names: it must not be empty, hold "/", "\" or NUL,
// or be "." or "..". The error names the id.
platform::Status ValidateEntityName(std::string_view id);
// A calling or serving API id also becomes part of socket names: ValidateEntityName, and
// the longest socket path ("retrier-"/"serving-"/"calling-" + id + ".sock" under
// run_directory) must not pass 107 bytes. An empty run_directory means the current one.
platform::Status ValidateEntityId(std::string_view id, std::string_view run_directory = {});

}  // namespace qx::base
