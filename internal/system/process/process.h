#pragma once
// Process facts: stream numbers, the version identifier, host/user/kernel names, memory
// use, the start time, and the process-wide shutdown request. All thread-safe.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/worker.h"
#include "platform/base/error.h"

namespace qx::system::process {

// 1 on the first call, then 2, 3, ...; never the same value twice.
int64_t GetGID();

// The version identifier of this build (see ShortenVersion).
std::string Identifier();
// A version with more than two "-" parts keeps the first part and the first 8 characters
// of the third; "+dirty" at the end (6 characters or more) adds "*".
std::string ShortenVersion(std::string_view version);

// Looked up once; "unknown" when the lookup fails.
std::string Hostname();
std::string Username();

std::string UnameM();
std::string UnameSR();
std::string UnameSRM();

// Resident memory of a process in bytes, from /proc/<pid>/status.
platform::Result<uint64_t> ProcessMemoryUsage(int pid);
// The same, reading the given status file (tests).
platform::Result<uint64_t> MemoryUsageFromStatusFile(const std::string& path);

// The process start time and the time since.
std::chrono::system_clock::time_point StartTime();
std::chrono::seconds Uptime();
// "02 Jan 06 15:04 MST" in local time, as status pages show the start time.
std::string FormatStartTime();

// Processors this process may run on, counted once at start.
int CpuCount();
// Ids of the process's threads at this moment, ascending.
std::vector<pid_t> ThreadIds();

// Threads of the process at this moment (at least 1).
int LiveThreads();

// A text dump of every thread of the process: its id, name and state, then its frames.
// Each other thread is asked by a signal (SA_RESTART) and writes its own frames; one that
// does not answer within half a second is shown without them. One dump at a time; cut at
// max_bytes.
std::string StackTraces(size_t max_bytes);

// Process-wide: one completion channel per running qx; Shutdown posts on it.
// Start-up registers the completion channel; Shutdown logs "Shutting down" and posts an
// empty value on it (nothing happens before registration).
void RegisterShutdownChannel(base::Completion* done);
void Shutdown();

}  // namespace qx::system::process
