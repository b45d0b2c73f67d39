/*
 * Two terminals behind one interface. Tty switches its input to raw mode and runs a reader thread
 * that polls the input, a pipe for SIGWINCH and a pipe for stopping, and reports events from that
 * thread. RemoteTerminal has no thread: its events run inside Feed, Resize, Close or Start on the
 * caller's thread, with mu_ held, so a callback that calls one of its locking methods, Size
 * included, would deadlock.
 */
#include "platform/tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/thread.h"

namespace platform::tui {
namespace {

Error IoError(std::string_view what) {
  // Read before anything else, since formatting the message may change errno.
  const int err = errno;
  return Error(Sprintf("tui: %s: %s", what, std::strerror(err)), ErrorKind::kIo, err);
}

// SIGWINCH reaches the started tty through this pipe (the handler may only write).
std::atomic<int> g_winch_fd{-1};

extern "C" void OnWinch(int) {
  // The signal can land between a failed call and its errno check in the interrupted code, so
  // errno is put back on the way out.
  const int saved = errno;
  const int fd = g_winch_fd.load();
  if (fd >= 0) {
    const char b = 1;
    // The pipe does not block: when it is full the byte is dropped, and the bytes already waiting
    // wake the reader just the same.
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { Close(); }
  bool Open() { return ::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) == 0; }
  void Close() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void Drain() {
    char buf[64];
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

class Tty final : public Terminal {
 public:
  Tty(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}
  ~Tty() override { Stop(); }

  Status Start(TerminalEvents events) override {
    if (!::isatty(in_) || !::isatty(out_)) {
      return Fail("tui: the terminal UI needs a terminal on standard input and output", ErrorKind::kInvalidArgument);
    }
    if (::tcgetattr(in_, &saved_) != 0) return std::unexpected(IoError("read terminal mode"));
    // Only the copy is changed; saved_ keeps the mode that Stop restores.
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_, TCSAFLUSH, &raw) != 0) return std::unexpected(IoError("enter raw mode"));
    raw_ = true;
    if (!stop_.Open() || !winch_.Open()) {
      Stop();
      return std::unexpected(IoError("pipe"));
    }
    // Published before the handler is installed, so the first signal already finds the pipe.
    g_winch_fd.store(winch_.write_end());
    struct sigaction sa {};
    sa.sa_handler = OnWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, &saved_winch_);
    handler_ = true;
    reader_ = std::thread([this, events = std::move(events)] {
      platform::SetThreadName("tty reader");
      ReadLoop(events);
    });
    return {};
  }

  // Each step checks its own state, so this also works after a Start that failed halfway, and
  // again from the destructor. The reader is joined first because it still uses the pipes closed
  // below. Never call it from an event callback: the reader would be joining itself.
  void Stop() override {
    if (reader_.joinable()) {
      const char b = 1;
      [[maybe_unused]] auto n = ::write(stop_.write_end(), &b, 1);
      reader_.join();
    }
    if (handler_) {
      ::sigaction(SIGWINCH, &saved_winch_, nullptr);
      g_winch_fd.store(-1);
      handler_ = false;
    }
    if (raw_) {
      ::tcsetattr(in_, TCSAFLUSH, &saved_);
      raw_ = false;
    }
    stop_.Close();
    winch_.Close();
  }

  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(out_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // A non-blocking output that is full is waited on here rather than retried in a busy
          // loop.
          pollfd p{out_, POLLOUT, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        return std::unexpected(IoError("write to terminal"));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  WindowSizeMsg Size() override {
    winsize ws{};
    // Output is asked first, then input. When both fail the size is 0 by 0, which ReadLoop does
    // not report.
    if (::ioctl(out_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_, TIOCGWINSZ, &ws) != 0) return {};
    return {ws.ws_col, ws.ws_row};
  }

 private:
  // Until Stop: input bytes, size changes, or the end of input.
  void ReadLoop(const TerminalEvents& events) {
    char buf[4096];
    for (;;) {
      pollfd fds[3] = {{in_, POLLIN, 0}, {winch_.read_end(), POLLIN, 0}, {stop_.read_end(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before the other descriptors, and it returns instead of breaking, so a requested
      // stop reports neither pending input nor closed.
      if (fds[2].revents) return;
      if (fds[1].revents) {
        // Emptied before the size is read: a resize that comes later writes a new byte and causes
        // another pass. Several signals in a row collapse into one report.
        winch_.Drain();
        const auto size = Size();
        if (size.width > 0 && events.resize) events.resize(size.width, size.height);
      }
      if (fds[0].revents) {
        const ssize_t n = ::read(in_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        if (events.input) events.input(std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    if (events.closed) events.closed();
  }

  int in_, out_;
  termios saved_{};
  bool raw_ = false;
  struct sigaction saved_winch_ {};
  bool handler_ = false;
  Pipe stop_, winch_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<Terminal> OpenTty(int in_fd, int out_fd) { return std::make_unique<Tty>(in_fd, out_fd); }

RemoteTerminal::RemoteTerminal(Writer write, WindowSizeMsg size) : write_(std::move(write)), size_(size) {}

void RemoteTerminal::Feed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!started_) {
    early_.append(bytes);
  } else if (events_.input) {
    events_.input(bytes);
  }
}

void RemoteTerminal::Resize(int width, int height) {
  std::lock_guard lock(mu_);
  size_ = {width, height};
  if (started_ && events_.resize) events_.resize(width, height);
}

void RemoteTerminal::Close() {
  std::lock_guard lock(mu_);
  // Remembered so that a Start that comes later can still report the end of input.
  closed_ = true;
  if (started_ && events_.closed) events_.closed();
}

Status RemoteTerminal::Start(TerminalEvents events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
  started_ = true;
  // Early input goes out while the lock is held, so a concurrent Feed cannot overtake it, and
  // closed follows only after it.
  if (!early_.empty() && events_.input) events_.input(early_);
  early_.clear();
  if (closed_ && events_.closed) events_.closed();
  return {};
}

void RemoteTerminal::Stop() {
  // Taking the lock waits for an event in progress, so none is running once this returns. Input
  // fed afterwards collects in early_ again.
  std::lock_guard lock(mu_);
  started_ = false;
  events_ = {};
}

WindowSizeMsg RemoteTerminal::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace platform::tui
