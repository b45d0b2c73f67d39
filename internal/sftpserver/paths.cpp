/*
 * Cleans client paths, matches them against the patterns of the virtual tree, and opens real files
 * without letting a path out of the root. CleanPath gives the form the rest relies on: a leading
 * "/", no ".." and no empty elements. OpenWith is the one place that opens something beneath the
 * root; Open and Stat call it directly, ReadDir through Open. They share the descriptor that the
 * constructor takes, while the root's text serves error messages and the fallback for kernels
 * without openat2.
 */
#include "internal/sftpserver/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qx::sftpserver {
namespace {

using platform::Result;

constexpr std::string_view kTrafficPrefix = "/traffic/";
constexpr std::string_view kHar = ".har";
constexpr std::string_view kHcl = ".hcl";

// The text between `prefix` and `suffix` when the path has both; groups never hold a
// line end, like "." in the patterns they stand for.
std::optional<std::string_view> Between(std::string_view path, std::string_view prefix, std::string_view suffix) {
  // Keeps the length below from wrapping around when prefix and suffix would overlap. An exact fit
  // such as "/traffic/.har" (9 + 4 characters) passes and yields an empty view, not nullopt.
  if (path.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  if (path.find('\n') != std::string_view::npos) return std::nullopt;
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

// EXDEV is also what openat2 reports for a way out, so both routes in OpenWith end in the same
// error.
platform::Error Escapes(const std::string& path) {
  return platform::Error("sftp: " + path + ": path leaves the working directory", platform::ErrorKind::kPermission,
                         EXDEV);
}

// openat2 with RESOLVE_BENEATH: the kernel refuses every way out of the directory.
// Returns -1 with errno set; ENOSYS on kernels before 5.6.
int OpenBeneath(int dir_fd, const std::string& relative, int flags) {
  // Zeroed because openat2 refuses a non-zero mode when no file is being created.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  // "<=" lets an empty path or a trailing "/" yield one last empty part, which is dropped; `at`
  // then passes the size and ends the loop. "a//b/../c" becomes "/a/c".
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

std::optional<TrafficPath> MatchTrafficForModeAndApi(const std::string& path) {
  auto middle = Between(path, kTrafficPrefix, kHar);
  if (!middle) return std::nullopt;
  const size_t last = middle->rfind('/');
  // With the only "/" at index 0, last - 1 would wrap around and the second search would find the
  // same "/" again.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const size_t before = middle->rfind('/', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  // For "/traffic/a/b/c/d.har" the middle is "a/b/c/d", last is 5 and before is 3, which gives
  // "a/b", "c" and "d".
  return TrafficPath{std::string(middle->substr(0, before)), std::string(middle->substr(before + 1, last - before - 1)),
                     std::string(middle->substr(last + 1))};
}

// Also takes each path that MatchTrafficForModeAndApi takes, with the api left inside the mode
// ("a/b/c" and "d"), so a caller that wants the finer split must try that one first.
std::optional<TrafficPath> MatchTrafficForMode(const std::string& path) {
  auto middle = Between(path, kTrafficPrefix, kHar);
  if (!middle) return std::nullopt;
  const size_t last = middle->rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  return TrafficPath{std::string(middle->substr(0, last)), "", std::string(middle->substr(last + 1))};
}

// The broadest of the three: slashes stay in the selector, so "/traffic/a/d.har" gives "a/d".
std::optional<TrafficPath> MatchTraffic(const std::string& path) {
  auto middle = Between(path, kTrafficPrefix, kHar);
  if (!middle) return std::nullopt;
  return TrafficPath{"", "", std::string(*middle)};
}

std::optional<std::string> MatchConfig(std::string_view kind, const std::string& path) {
  const std::string prefix = "/config/" + std::string(kind) + "/";
  auto middle = Between(path, prefix, kHcl);
  if (!middle) return std::nullopt;
  return std::string(*middle);
}

WorkingDirectory::WorkingDirectory(std::string root) : root_(std::move(root)) {
  // A failure is not reported here; the descriptor stays -1 and each later OpenWith answers
  // ENOENT.
  root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

WorkingDirectory::~WorkingDirectory() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

// `path` must not be empty, since substr(1) would throw. The caller owns the returned descriptor.
Result<int> WorkingDirectory::OpenWith(const std::string& path, int flags) const {
  const std::string shown = root_ + path;
  if (root_fd_ < 0) return std::unexpected(platform::ErrnoError("open " + root_, ENOENT));
  // The path is clean and absolute; beneath the root it is relative ("." for "/").
  const std::string relative = path == "/" ? "." : path.substr(1);
  int fd = OpenBeneath(root_fd_, relative, flags);
  if (fd < 0 && errno == ENOSYS) {
    // Older kernels: resolve the whole path and check that it stays inside the root.
    char resolved[PATH_MAX], base[PATH_MAX];
    if (!::realpath(shown.c_str(), resolved)) return std::unexpected(platform::ErrnoError("open " + shown, errno));
    if (!::realpath(root_.c_str(), base)) return std::unexpected(platform::ErrnoError("open " + root_, errno));
    const std::string r = resolved, b = base;
    // The character after the base must be "/", or a root "/srv/work" would admit "/srv/workshop".
    // A base of "/" already ends in the separator and needs no such check.
    if (r != b && !(r.starts_with(b) && (b == "/" || r[b.size()] == '/'))) return std::unexpected(Escapes(path));
    fd = ::open(resolved, flags | O_CLOEXEC);
  }
  if (fd < 0) {
    // The kernel answers ELOOP for a refused magic link, but also for too many symbolic links,
    // which is thus reported the same way.
    if (errno == EXDEV || errno == ELOOP) return std::unexpected(Escapes(path));
    return std::unexpected(platform::ErrnoError("open " + shown, errno));
  }
  return fd;
}

Result<int> WorkingDirectory::Open(const std::string& path, bool directory) const {
  // O_NONBLOCK makes opening a FIFO without a writer return at once instead of hanging the
  // session; O_NOCTTY keeps a terminal device from becoming the process's controlling terminal.
  return OpenWith(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
}

Result<struct stat> WorkingDirectory::Stat(const std::string& path) const {
  // O_PATH needs no read permission and never blocks (a FIFO, say).
  auto fd = OpenWith(path, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  const int rc = ::fstat(*fd, &st);
  // Saved first, as close may overwrite errno.
  const int err = errno;
  ::close(*fd);
  if (rc != 0) return std::unexpected(platform::ErrnoError("stat " + root_ + path, err));
  return st;
}

Result<std::vector<WorkingDirectory::DirEntry>> WorkingDirectory::ReadDir(const std::string& path) const {
  auto fd = Open(path, true);
  if (!fd) return std::unexpected(fd.error());
  // On success the stream owns the descriptor and closedir closes it; only the failure branch may
  // close it by hand.
  DIR* dir = ::fdopendir(*fd);
  if (!dir) {
    const int err = errno;
    ::close(*fd);
    return std::unexpected(platform::ErrnoError("open " + root_ + path, err));
  }
  std::vector<DirEntry> entries;
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{name, {}};
    // Entries that vanish between the listing and their status are left out.
    if (::fstatat(::dirfd(dir), d->d_name, &e.st, AT_SYMLINK_NOFOLLOW) == 0) entries.push_back(std::move(e));
    // readdir returns null both at the end and on error, and only errno tells them apart, so
    // whatever fstatat left there must be cleared before the next call.
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(platform::ErrnoError("readdirent " + root_ + path, err));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace qx::sftpserver
