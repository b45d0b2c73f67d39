#include "cmd/qx-proxy/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace qx::command {
namespace {

// The handler writes the signal's number to the pipe; the watcher's end writes 0.
int g_signal_pipe[2] = {-1, -1};
constexpr unsigned char kStop = 0;

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

unsigned char ReadByte(int fd) {
  unsigned char b = kStop;
  ssize_t n;
  do {
    n = ::read(fd, &b, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? b : kStop;
}

}  // namespace

SignalWatcher::SignalWatcher(base::Completion& done) {
  if (g_signal_pipe[0] < 0) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The read end blocks in the watcher; the write end never blocks the handler.
    int flags = fcntl(g_signal_pipe[0], F_GETFL);
    fcntl(g_signal_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Peers that go away are errors on their socket, not a reason to end the process.
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = g_signal_pipe[0];
  thread_ = std::thread([&done, fd] {
    platform::SetThreadName("signals");
    const unsigned char sig = ReadByte(fd);
    if (sig == kStop) return;
    platform::log::Warnf("Received signal '%s'", SignalName(sig));
    done.Post(std::nullopt);
    // Later signals are read and dropped until the watcher ends.
    while (ReadByte(fd) != kStop) {
    }
  });
}

SignalWatcher::~SignalWatcher() {
  if (!thread_.joinable()) return;
  const unsigned char b = kStop;
  ssize_t n;
  // The watcher drains the pipe, so a full pipe empties soon.
  while ((n = ::write(g_signal_pipe[1], &b, 1)) != 1) {
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      thread_.detach();  // cannot happen with the pipe open; never wait forever
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread_.join();
}

}  // namespace qx::command
