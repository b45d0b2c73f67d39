/*
 * Works out where one running instance keeps its files and builds its socket and log names from
 * that. Setup turns a base id and two parent directories into an instance directory and a run
 * directory, and stores both in one process-wide Values object. The name functions read that
 * object on each call, so their paths are complete only after Setup. The descriptor kept there
 * holds the lock that has to be taken before the run directory is wiped. The validators judge
 * whether an id can become part of such names.
 */
#include "internal/base/base.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/base/format.h"

namespace qx::base {
namespace {

namespace fs = std::filesystem;

struct Values {
  int base_id = 0;
  std::string base_directory;
  std::string run_directory;
  bool use_linux_abstract_sockets = false;
  // Negative while no lock is held. The lock lasts as long as this descriptor stays open.
  int lock_fd = -1;
};
// Never destroyed: threads that outlive main (a command still running, a stop routine)
// may read these while the process exits.
Values& G() {
  // The first call builds the object once even when threads race for it, but nothing guards its
  // fields; writes belong before other threads start.
  static Values* const values = new Values;
  return *values;
}

platform::Error FsError(const fs::filesystem_error& e) {
  return platform::Error(e.what(), platform::ErrorKind::kIo, e.code().value());
}

// Fails when the path cannot be examined or is not a directory.
platform::Status CheckDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(platform::ErrnoError("stat " + dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return platform::Fail(platform::Sprintf("%s is not a directory", dir), platform::ErrorKind::kInvalidArgument);
  }
  return {};
}

platform::Status MakeDirectories(const std::string& dir, fs::perms perms) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return platform::Fail(platform::Sprintf("mkdir %s: %s", dir, ec.message()), platform::ErrorKind::kIo, ec.value());
  // A separate step because create_directories applies the umask and leaves an existing
  // directory's mode as it was. Only the last directory of the path gets perms.
  fs::permissions(dir, perms, ec);
  if (ec)
    return platform::Fail(platform::Sprintf("chmod %s: %s", dir, ec.message()), platform::ErrorKind::kIo, ec.value());
  return {};
}

platform::Status Lock(const std::string& instance_directory, int base_id) {
  const std::string path = instance_directory + "/qx.lock";
  // Close-on-exec keeps a started command from inheriting the descriptor; the lock would otherwise
  // last until that command ended too.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(platform::ErrnoError("open " + path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, which is still needed to tell a held lock from other failures.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return platform::Fail(platform::Sprintf("an QX is already running with --base-id %d", base_id),
                            platform::ErrorKind::kListen);
    }
    return std::unexpected(platform::ErrnoError("lock " + path, err));
  }
  // An earlier lock is given up only once the new one is held. For the same file this point is not
  // reached: flock treats a second open as a rival even within one process.
  if (G().lock_fd >= 0) ::close(G().lock_fd);
  G().lock_fd = fd;
  return {};
}

std::string baseSpecificLogFileName(std::string_view name) {
  return G().base_directory + "/" + std::string(name) + ".log";
}

}  // namespace

platform::Status Setup(int base_id, const std::string& data_directory, const std::string& cache_directory) {
  G().base_id = base_id;
  G().use_linux_abstract_sockets = false;

  // The parent must already exist; create_directories would otherwise quietly build a mistyped
  // path.
  if (auto ok = CheckDirectory(data_directory); !ok) return ok;
  G().base_directory = base_id == 0 ? platform::Sprintf("%s/qx", data_directory)
                                    : platform::Sprintf("%s/qx-%02d", data_directory, base_id);
  // 0700: the directory holds the databases and logs.
  if (auto ok = MakeDirectories(G().base_directory, fs::perms::owner_all); !ok) return ok;
  // Must come before remove_all: without the lock, a second start would delete the sockets of an
  // instance still running. A failure after this point returns with the lock held.
  if (auto ok = Lock(G().base_directory, base_id); !ok) return ok;

  if (auto ok = CheckDirectory(cache_directory); !ok) return ok;
  G().run_directory = base_id == 0 ? platform::Sprintf("%s/qx/run", cache_directory)
                                   : platform::Sprintf("%s/qx-%02d/run", cache_directory, base_id);
  try {
    // An absent directory is no error here, so a first start passes.
    fs::remove_all(G().run_directory);
  } catch (const fs::filesystem_error& e) {
    return std::unexpected(FsError(e));
  }
  return MakeDirectories(G().run_directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
}

void ResetForTest() {
  // Closed before the values are replaced, or the descriptor number would be lost and the lock
  // kept.
  if (G().lock_fd >= 0) ::close(G().lock_fd);
  G() = Values{};
}

int BaseId() { return G().base_id; }
// Refers to the stored string itself, so a later Setup or ResetForTest changes what the caller
// sees.
const std::string& BaseDirectory() { return G().base_directory; }
const std::string& RunDirectory() { return G().run_directory; }

std::string socketname(std::string_view short_name) {
  if (G().use_linux_abstract_sockets) {
    return G().base_id == 0 ? platform::Sprintf("@qx-%s", short_name)
                            : platform::Sprintf("@qx-%d-%s", G().base_id, short_name);
  }
  return G().run_directory + "/" + std::string(short_name) + ".sock";
}

std::string AdminAddress() { return "unix:" + EnvoyAdminSocketName(); }

std::string EnvoyAdminSocketName() { return socketname("envoy"); }
std::string ControllerSocketName() { return socketname("control"); }
std::string WebSocketName() { return socketname("auth"); }
std::string WebEchoSocketName() { return socketname("echo"); }
std::string WebHoneyPotSocketName() { return socketname("honeypot"); }
std::string WebTraceSocketName() { return socketname("trace"); }
std::string ACMESocketName() { return socketname("acme"); }
// This prefix and the two below are 8 bytes each, a length ValidateEntityId counts on; a longer
// one needs its sum changed.
std::string CallingSocketName(std::string_view id) { return socketname("calling-" + std::string(id)); }
std::string RetrierSocketName(std::string_view id) { return socketname("retrier-" + std::string(id)); }
std::string ServingSocketName(std::string_view id) { return socketname("serving-" + std::string(id)); }

std::string AccessLogFileName() { return baseSpecificLogFileName("access"); }
std::string EnvoyLogFileName() { return baseSpecificLogFileName("envoy"); }
std::string DebugLogFileName() { return baseSpecificLogFileName("debug"); }

platform::Status ValidateEntityName(std::string_view id) {
  const std::string quoted = platform::Quote(id);
  if (id.empty()) return platform::Fail("invalid id \"\": empty", platform::ErrorKind::kInvalidArgument);
  if (id == "." || id == "..") {
    return platform::Fail(platform::Sprintf("invalid id %s: not a name", quoted),
                          platform::ErrorKind::kInvalidArgument);
  }
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return platform::Fail(platform::Sprintf("invalid id %s: must not contain \"/\" or \"\\\"", quoted),
                          platform::ErrorKind::kInvalidArgument);
  }
  // A C string ends at the first NUL, so two ids that differ only after it would name the same
  // file.
  if (id.find('\0') != std::string_view::npos) {
    return platform::Fail(platform::Sprintf("invalid id %s: contains a NUL byte", quoted),
                          platform::ErrorKind::kInvalidArgument);
  }
  return {};
}

platform::Status ValidateEntityId(std::string_view id, std::string_view run_directory) {
  if (auto ok = ValidateEntityName(id); !ok) return ok;
  const std::string quoted = platform::Quote(id);
  const std::string_view dir = run_directory.empty() ? std::string_view(G().run_directory) : run_directory;
  // The longest prefix is "retrier-"/"serving-"/"calling-" (8 bytes) plus ".sock".
  constexpr size_t kMaxSocketPath = 107;
  // The 1 is the "/" between directory and name. With a 13-byte directory the sum is 27 plus the
  // id, so 80 bytes of id still fit and 81 do not.
  const size_t longest = dir.size() + 1 + 8 + id.size() + 5;
  if (longest > kMaxSocketPath) {
    return platform::Fail(platform::Sprintf("invalid id %s: its socket path would be %d bytes, more than %d", quoted,
                                            longest, kMaxSocketPath),
                          platform::ErrorKind::kInvalidArgument);
  }
  return {};
}

}  // namespace qx::base
