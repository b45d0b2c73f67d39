#include "internal/sshserver/commands/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/base/base.h"

namespace qx::sshserver::commands {
namespace {

using platform::Status;

constexpr auto kPollInterval = std::chrono::milliseconds(250);  // how often a quiet file is checked

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// True when the file at `path` is no longer the open one, or was cut shorter than what
// has been read (log rotation renames or truncates).
bool Replaced(const std::string& path, int fd) {
  struct stat now {
  }, open{};
  if (::stat(path.c_str(), &now) != 0) return false;  // removed: keep reading until it returns
  if (::fstat(fd, &open) != 0) return true;
  if (now.st_ino != open.st_ino || now.st_dev != open.st_dev) return true;
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  return pos > now.st_size;
}

}  // namespace

std::string StripControl(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == 0x1b) {
      if (i + 1 >= t.size()) break;
      const char kind = t[++i];
      if (kind == '[') {  // CSI: parameters, then one final byte 0x40-0x7e
        while (i + 1 < t.size() && !(t[i + 1] >= 0x40 && t[i + 1] <= 0x7e)) ++i;
        ++i;
      } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {  // strings: end at BEL or ESC backslash
        while (i + 1 < t.size() && t[i + 1] != '\a' && !(t[i + 1] == 0x1b && i + 2 < t.size() && t[i + 2] == '\\')) ++i;
        i += (i + 1 < t.size() && t[i + 1] == 0x1b) ? 2 : 1;
      }
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(t[i + 1]) <= 0x9f) {  // C1 controls in UTF-8
      ++i;
      continue;
    }
    out.push_back(t[i]);
  }
  return out;
}

Status Follow(const std::string& path, const std::function<Status(std::string_view)>& write,
              const std::function<bool()>& alive) {
  // A log that does not exist yet (Envoy has not written it, or rotation is under way)
  // is waited for like a replaced one; any other failure ends the command.
  Fd fd;
  for (;;) {
    fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) break;
    const int err = errno;
    if (err != ENOENT) return std::unexpected(platform::ErrnoError("open " + path, err));
    if (!alive()) return {};
    std::this_thread::sleep_for(kPollInterval);
  }
  std::string pending;
  char buf[16384];
  while (alive()) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (auto ok = write(std::string_view(pending).substr(start, nl - start + 1)); !ok) return {};
      }
      pending.erase(0, start);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // At the end: reopen a replaced file, else wait for more.
    if (Replaced(path, fd.get())) {
      const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (again >= 0) {
        fd.Reset(again);
        pending.clear();
        continue;
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

std::unique_ptr<Command> TailCommand() {
  return std::make_unique<Command>("tail FILE", "Display the end of a file and changes", ExactArgs(1),
                                   [](Command& c, const Args& args) -> Status {
                                     if (args[0] != "access.log" && args[0] != "envoy.log")
                                       return platform::Fail("unsupported");
                                     auto& session = c.session();
                                     // Follows until the session ends; a failed write also ends it.
                                     return Follow(
                                         base::BaseDirectory() + "/" + args[0],
                                         [&](std::string_view line) { return session.Write(StripControl(line)); },
                                         [&] { return !session.Context().Done() && session.Alive(); });
                                   });
}

}  // namespace qx::sshserver::commands
