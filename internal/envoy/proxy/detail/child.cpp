/*
 * Starts a program with fork and exec and reports how it ended. StartChild learns through a
 * close-on-exec pipe whether the exec worked, so a bad path is an error there and not a child that
 * dies later. After a successful start the caller uses WaitExited to wait, then Reap to collect
 * the status, which DescribeExit and ExitedWithSuccess interpret.
 */
#include "internal/envoy/proxy/detail/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/base/format.h"

extern char** environ;

namespace qx::envoy::proxy::detail {
namespace {

// Only async-signal-safe calls between fork and exec: the parent has other threads.
[[noreturn]] void ExecChild(const char* path, char* const* argv, int log_fd, int null_fd, int err_fd, pid_t parent) {
  // Envoy must not outlive the thread that started it (the runner waits for it there).
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, so each is set back to its default. This comes
  // before the unblocking below, so a signal pending by then cannot run one of the parent's
  // handlers in the child.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // QX ignores SIGPIPE
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // dup2 leaves the copies without close-on-exec, so 0, 1 and 2 survive the exec. Later
  // descriptors are only marked, not closed, because `err_fd` must still report a failed exec.
  if (::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) {
    int e = errno;
    (void)!::write(err_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Descriptors QX opened without O_CLOEXEC are not Envoy's business.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, environ);
  int e = errno;
  (void)!::write(err_fd, &e, sizeof e);
  ::_exit(127);
}

// Lowers only the first letter: SIGTERM's "Terminated" becomes "terminated".
std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : platform::Sprintf("signal %d", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

platform::Result<pid_t> StartChild(const std::string& path, const std::vector<std::string>& args, int log_fd) {
  // Built before the fork, since allocating in the child could block on a heap lock held by
  // another thread. `argv` points into these strings, so `storage` must not change once it is
  // filled.
  std::vector<std::string> storage;
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(platform::ErrnoError("open /dev/null", errno));
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(null_fd);
    return std::unexpected(platform::ErrnoError("pipe", e));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(path.c_str(), argv.data(), log_fd, null_fd, err_pipe[1], parent);
  // Saved before the closes, which may overwrite errno. The parent has to close its write end, or
  // the read below would never see the pipe end.
  const int fork_errno = errno;
  ::close(null_fd);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    return std::unexpected(platform::ErrnoError("fork/exec " + path, fork_errno));
  }
  // The pipe closes at a successful exec; otherwise it carries the child's errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n > 0) {
    int status = 0;
    // A child that failed to exec is collected here, so no zombie stays behind and the caller gets
    // no pid.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(platform::ErrnoError("fork/exec " + path, child_errno));
  }
  return pid;
}

// WNOWAIT leaves the exited child as a zombie, so its pid cannot be reused until Reap is called.
platform::Status WaitExited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(platform::ErrnoError("wait", errno));
  }
  return {};
}

platform::Result<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(platform::ErrnoError("wait", errno));
  }
  return status;
}

// Takes the raw wait status: 256 gives "exit status 1", and 9 gives "signal: killed".
std::string DescribeExit(int wait_status) {
  if (WIFEXITED(wait_status)) return platform::Sprintf("exit status %d", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    std::string s = "signal: " + SignalName(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) s += " (core dumped)";
    return s;
  }
  return platform::Sprintf("wait status %d", wait_status);
}

bool ExitedWithSuccess(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

}  // namespace qx::envoy::proxy::detail
