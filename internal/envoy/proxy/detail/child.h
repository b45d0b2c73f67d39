#pragma once
// Starting and waiting for the Envoy child process (POSIX). Blocking; runner thread only.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace qx::envoy::proxy::detail {

// Starts `path` with `args` (argv[0] is `path`), the process's environment and working
// directory, standard input from /dev/null and standard output and error into `log_fd`.
// The child gets SIGTERM when the calling thread ends (PR_SET_PDEATHSIG), default signal
// dispositions and an empty signal mask. An exec failure is returned as
// "fork/exec <path>: <reason>".
platform::Result<pid_t> StartChild(const std::string& path, const std::vector<std::string>& args, int log_fd);

// Blocks until the child has exited, without reaping it (its pid stays reserved, so a
// signal sent meanwhile cannot reach another process).
platform::Status WaitExited(pid_t pid);

// Reaps an exited child; returns its wait status.
platform::Result<int> Reap(pid_t pid);

// "exit status N", or "signal: <name>" with " (core dumped)" when a core was written.
std::string DescribeExit(int wait_status);
bool ExitedWithSuccess(int wait_status);

}  // namespace qx::envoy::proxy::detail
