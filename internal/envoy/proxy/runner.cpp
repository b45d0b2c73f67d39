// The runner worker: bootstrap, install, find, start, wait, restart; and its stop routine.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/base/base.h"
#include "internal/envoy/proxy/bootstrap.h"
#include "internal/envoy/proxy/detail/child.h"
#include "internal/envoy/proxy/detail/state.h"
#include "internal/envoy/proxy/proxy.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace qx::envoy::proxy {
namespace detail {

State& GetState() {
  static State state;
  return state;
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using detail::GetState;

// The pause between an exit and the next start: a crash loop must neither spin nor flood
// the log.
constexpr auto kRestartDelay = std::chrono::seconds(1);

bool Running() {
  std::lock_guard lock(GetState().mu);
  return GetState().running;
}

platform::Status WriteBootstrap(const std::string& path) {
  auto json = BootstrapJson();
  if (!json) return std::unexpected(json.error());
  platform::log::Debugf("Writing bootstrap configuration to %s", path);
  ::unlink(path.c_str());  // a read-only file left by an earlier run cannot be opened for writing
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0) return std::unexpected(platform::ErrnoError("open " + path, errno));
  size_t off = 0;
  while (off < json->size()) {
    ssize_t n = ::write(fd, json->data() + off, json->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(platform::ErrnoError("write " + path, e));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0444);  // independent of the umask
  if (::close(fd) != 0) return std::unexpected(platform::ErrnoError("close " + path, errno));
  return {};
}

// Waits for Kickstart; false when the runner was stopped instead.
bool WaitForKickstart() {
  auto& st = GetState();
  auto ks = std::make_shared<platform::Chan<bool>>(1);  // a kickstart before Recv is kept
  {
    std::lock_guard lock(st.mu);
    if (!st.running) return false;
    if (std::exchange(st.kickstart_pending, false)) return true;
    st.kickstart = ks;
  }
  auto v = ks->Recv();  // the stop routine closes the channel
  std::lock_guard lock(st.mu);
  if (st.kickstart == ks) st.kickstart.reset();
  return v.value_or(false);
}

// Keeps the previous run's output (the cause of a crash) as "envoy.log.1", then creates
// the log afresh (0666 less the umask).
platform::Result<int> OpenOutputLog() {
  const std::string path = base::EnvoyLogFileName();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && std::rename(path.c_str(), (path + ".1").c_str()) != 0) {
    platform::log::Warnf("envoy: keeping previous output log: %s", platform::ErrnoError("rename " + path, errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(platform::ErrnoError("open " + path, errno));
  return fd;
}

std::vector<std::string> EnvoyArgs(const std::string& bootstrap) {
  return {"-c",
          bootstrap,
          "-l",
          "info",
          "--component-log-level",
          "main:warn",
          "--base-id",
          platform::Sprintf("%d", base::BaseId())};
}

// Starts Envoy once and waits for it to exit. An error ends the runner.
platform::Status RunOnce(const std::string& envoy, const std::string& bootstrap) {
  auto log_fd = OpenOutputLog();
  if (!log_fd) return std::unexpected(log_fd.error());
  auto started = detail::StartChild(envoy, EnvoyArgs(bootstrap), *log_fd);
  ::close(*log_fd);  // Envoy holds its own copy
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  auto& st = GetState();
  {
    std::lock_guard lock(st.mu);
    st.pid = pid;
    st.alive = true;
    // A stop that came while Envoy was being started found nothing to signal.
    if (!st.running) ::kill(pid, SIGINT);
  }

  // Waiting without reaping first keeps the pid reserved while signals may still be sent.
  auto exited = detail::WaitExited(pid);
  {
    std::lock_guard lock(st.mu);
    st.alive = false;
  }
  auto reaped = exited ? detail::Reap(pid) : platform::Result<int>(std::unexpected(exited.error()));
  if (!reaped) {
    // Not an exit of the child: the runner cannot go on watching it.
    platform::log::Infof("Envoy exited with %s", reaped.error());
    {
      std::lock_guard lock(st.mu);
      st.running = false;
    }
    std::ifstream in(base::EnvoyLogFileName());
    std::stringstream out;
    out << in.rdbuf();
    platform::log::Debugf("%s", out.str());
    return {};
  }
  if (!detail::ExitedWithSuccess(*reaped)) {
    platform::log::Infof("Envoy exited with %s", detail::DescribeExit(*reaped));
  }
  return {};
}

// The main routine's loop; its result is the worker's outcome.
base::Outcome RunLoop(const platform::Context& waits) {
  const std::string bootstrap = base::RunDirectory() + "/bootstrap.json";
  if (auto s = WriteBootstrap(bootstrap); !s) return s.error();

  int starts = 0;
  std::optional<Clock::time_point> last_exit;
  while (Running()) {
    if (auto s = detail::updateOurEnvoy(); !s) return s.error();
    auto envoy = FindOurEnvoy();
    if (!envoy) {
      platform::log::Infof("No Envoy binary, waiting for kickstart");
      platform::log::Infof(
          "To get Envoy: put an envoy executable on PATH, or download one in the terminal UI "
          "(p for proxy status, then p to pick a version)");
      if (WaitForKickstart()) platform::log::Infof("Kickstart received");
      continue;
    }
    platform::log::Infof(starts > 0 ? "Restarting Envoy (%s)" : "Starting Envoy (%s)", *envoy);
    if (last_exit) {
      const auto wait = *last_exit + kRestartDelay - Clock::now();
      if (wait > Clock::duration::zero() && waits.WaitFor(wait)) break;  // stopped meanwhile
    }
    if (auto s = RunOnce(*envoy, bootstrap); !s) return s.error();
    last_exit = Clock::now();
    ++starts;
  }
  return std::nullopt;
}

void StopRoutine(base::StopChannel stop) {
  stop->Recv();
  auto& st = GetState();
  std::lock_guard lock(st.mu);
  st.running = false;
  st.cancel_waits();
  if (st.alive) ::kill(st.pid, SIGINT);  // Envoy exits; the loop then ends
  if (st.kickstart) st.kickstart->Close();
}

}  // namespace

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, std::string name) {
  auto stop = base::MakeStopChannel(1);
  auto [waits, cancel] = platform::Context::WithCancel(platform::Context::Background());
  {
    auto& st = GetState();
    std::lock_guard lock(st.mu);
    st.running = true;
    st.cancel_waits = cancel;
  }
  std::thread([stop] {
    platform::SetThreadName("envoy stop");
    StopRoutine(stop);
  }).detach();
  wg.Add(1);
  std::thread([&done, &wg, name = std::move(name), waits = waits] {
    base::WorkerScope scope(done, wg, name);
    scope.SetOutcome(RunLoop(waits));
  }).detach();
  return stop;
}

void Kickstart() {
  std::shared_ptr<platform::Chan<bool>> ks;
  {
    auto& st = GetState();
    std::lock_guard lock(st.mu);
    ks = st.kickstart;
    // Between finding no Envoy and waiting: keep it for the wait. While Envoy runs: none.
    if (!ks && st.running && !st.alive) st.kickstart_pending = true;
  }
  if (ks) ks->TrySend(true);  // a second one while the first is unread changes nothing
}

int Pid() {
  std::lock_guard lock(GetState().mu);
  return static_cast<int>(GetState().pid);
}

void ResetForTest() {
  auto& st = GetState();
  std::lock_guard lock(st.mu);
  st.pid = 0;
  st.alive = false;
  st.running = false;
  st.kickstart.reset();
  st.kickstart_pending = false;
  st.cancel_waits = platform::CancelFunc();
}

}  // namespace qx::envoy::proxy
