/*
 * Reports facts about the running process, taken from the kernel, the user database and the proc
 * files, and passes on a stop request. Host name, user name and processor count are looked up on
 * the first call and kept in function statics, while kernel names, memory use and thread ids are
 * read afresh on each call. Shutdown reaches a receiver only after RegisterShutdownChannel has
 * stored one.
 */
#include "internal/system/process/process.h"

#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/log.h"
#include "qx/build_info.h"

namespace qx::system::process {
namespace {

std::mutex mu;
int64_t gid = 0;  // guarded by mu
// Set when this file's globals are initialised, not taken from the kernel's record of the process.
const auto startTime = std::chrono::system_clock::now();
// Not owned: the registered object must stay alive until another pointer, or null, replaces it.
std::atomic<base::Completion*> done{nullptr};

std::string Field(const char* buf) {
  std::string s(buf, strnlen(buf, 256));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

int64_t GetGID() {
  std::lock_guard lock(mu);
  return ++gid;
}

// The input v0.1.0-20261217020457-abcdef123456+dirty splits into three parts and gives
// v0.1.0-abcdef12*, as the 8-character cut also drops the +dirty text. With one or two parts
// nothing is cut, so v1.2.3+dirty becomes v1.2.3+dirty*.
std::string ShortenVersion(std::string_view version) {
  std::string suffix;
  if (version.size() >= 6 && version.ends_with("+dirty")) suffix = "*";
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = version.find('-', start);
    parts.push_back(version.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  std::string out;
  if (parts.size() > 2) {
    out = std::string(parts[0]) + "-" + std::string(parts[2].substr(0, 8));
  } else {
    out = std::string(version);
  }
  return out + suffix;
}

std::string Identifier() { return ShortenVersion(build_info::kMainVersion); }

std::string Hostname() {
  static const std::string name = [] {
    char buf[256] = {};
    // The last byte is held back and stays zero, so a truncated name is still terminated.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("unknown");
    return std::string(buf);
  }();
  return name;
}

std::string Username() {
  static const std::string name = [] {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    // A zero return with a null result means that the user id has no entry. On success pw_name
    // points into buf, so it is copied out before buf goes.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
      return std::string("unknown");
    }
    return std::string(pw.pw_name);
  }();
  return name;
}

std::string UnameM() {
  struct utsname u {};
  uname(&u);
  return Field(u.machine);
}

std::string UnameSR() {
  struct utsname u {};
  uname(&u);
  return platform::Sprintf("%s %s", Field(u.sysname), Field(u.release));
}

std::string UnameSRM() {
  struct utsname u {};
  uname(&u);
  return platform::Sprintf("%s %s %s", Field(u.sysname), Field(u.release), Field(u.machine));
}

// The first VmRSS line with a value decides the result: 1234 kB gives 1234 * 1024 = 1263616 bytes.
platform::Result<uint64_t> MemoryUsageFromStatusFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::unexpected(
        platform::Errorf("failed to open %s: %w", path, platform::ErrnoError("open " + path, errno)));
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line);
    std::string label, value;
    fields >> label >> value;
    if (value.empty()) continue;
    uint64_t kb = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), kb);
    // The whole token must be digits that fit in 64 bits; 12x stops at the x and is an error.
    if (ec != std::errc() || ptr != value.data() + value.size()) {
      return std::unexpected(
          platform::Errorf("failed to parse VmRSS value: %w",
                           platform::Error(platform::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", value),
                                           platform::ErrorKind::kInvalidArgument)));
    }
    return kb * 1024;
  }
  if (in.bad()) {
    return std::unexpected(platform::Errorf("error reading %s: %w", path, platform::ErrnoError("read " + path, errno)));
  }
  return platform::Fail(platform::Sprintf("VmRSS not found in %s", path), platform::ErrorKind::kNotFound);
}

platform::Result<uint64_t> ProcessMemoryUsage(int pid) {
  return MemoryUsageFromStatusFile(platform::Sprintf("/proc/%d/status", pid));
}

std::chrono::system_clock::time_point StartTime() { return startTime; }

std::chrono::seconds Uptime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - startTime);
}

std::string FormatStartTime() {
  const std::time_t t = std::chrono::system_clock::to_time_t(startTime);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d %b %y %H:%M %Z", &tm);
  return buf;
}

void RegisterShutdownChannel(base::Completion* c) { done.store(c); }

void Shutdown() {
  platform::log::Infof("Shutting down");
  // A single load, so the pointer tested is the pointer used even if another thread registers
  // meanwhile.
  if (auto* c = done.load()) c->Post(std::nullopt);
}

int CpuCount() {
  static const int cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
  }();
  return cpus;
}

// A snapshot: a listed thread may have ended before the caller uses its id. If the directory can't
// be opened the list is empty, which LiveThreads raises to 1.
std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

int LiveThreads() { return std::max(static_cast<int>(ThreadIds().size()), 1); }

}  // namespace qx::system::process
