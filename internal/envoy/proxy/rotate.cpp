// Daily rotation of Envoy's access log.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "internal/base/base.h"
#include "internal/envoy/proxy/detail/state.h"
#include "internal/envoy/proxy/proxy.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::envoy::proxy {
namespace {

namespace fs = std::filesystem;

// Rotates the access log by renaming it and then signalling Envoy to open a new one. The day's
// rotated file in the instance directory is itself the record that rotation is done, so no state
// is kept in memory and a restart of the program does not rotate again. The pid and its liveness
// come from the state shared with the runner thread, read under its mutex.
std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The last (in lexical order) "access-<today>*.log" of the instance directory, if any.
std::string TodaysRotation(const std::string& dir, const std::string& today) {
  const std::string prefix = "access-" + today;
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty range, which reads as no
  // rotation today.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".log")) {
      found.push_back(entry.path().string());
    }
  }
  if (found.empty()) return {};
  // Times are zero-padded, so lexical order is time order: "-090000.log" sorts before
  // "-170500.log".
  return *std::max_element(found.begin(), found.end());
}

}  // namespace

platform::Result<std::string> RotateLogs() {
  const std::string dir = base::BaseDirectory();
  const std::string today = LocalTime("%Y%m%d");
  if (std::string earlier = TodaysRotation(dir, today); !earlier.empty()) return earlier;

  const std::string rotated = dir + "/access-" + today + "-" + LocalTime("%H%M%S") + ".log";
  const std::string current = base::AccessLogFileName();
  if (std::rename(current.c_str(), rotated.c_str()) != 0) {
    platform::log::Warnf("error rotating logs: %s", platform::ErrnoError("rename " + current + " " + rotated, errno));
  }

  // Envoy reopens its access log on SIGUSR1, creating a new "access.log".
  auto& st = detail::GetState();
  // Held across kill: the runner clears `alive` under this mutex before it reaps, so the pid
  // cannot pass to another process in between.
  std::lock_guard lock(st.mu);
  if (st.pid == 0) return platform::Fail("no envoy process has been started", platform::ErrorKind::kNotFound);
  // `pid` keeps its value after Envoy exits, so it alone does not show a live process.
  if (!st.alive) return platform::Fail("os: process already finished", platform::ErrorKind::kNotFound);
  if (::kill(st.pid, SIGUSR1) != 0) return std::unexpected(platform::ErrnoError("signal envoy", errno));
  return rotated;
}

}  // namespace qx::envoy::proxy
