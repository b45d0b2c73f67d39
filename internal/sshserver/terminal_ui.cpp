#include "internal/sshserver/terminal_ui.h"

#define WITH_SERVER 1
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/events/events.h"
#include "internal/sshserver/sshserver.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/tui/program.h"

namespace qx::sshserver {
namespace {

namespace tui = platform::tui;

// How long the session's thread waits on the socket before it looks again for client
// input, queued output and the end.
constexpr std::chrono::milliseconds kPumpWait{50};
// Terminal output the client has not taken yet, in bytes. A client that leaves more unread
// (it stopped reading) loses its session: the terminal UI never waits for it.
constexpr size_t kMaxPendingOutput = 1 << 20;
// After the program ends, how long its last output (the terminal's restore) may take to go.
constexpr auto kFinalOutputWait = std::chrono::seconds(2);

// The session's channel. The program's loop queues its output here and never blocks; the
// session's thread makes every libssh call: it reads the client's input and moves queued
// output to the channel as far as the client's window and the socket allow.
struct Channel {
  ssh_session session;
  ssh_channel channel;
  std::shared_ptr<tui::RemoteTerminal> terminal;
  int wake = -1;  // eventfd: output was queued

  std::mutex mu;  // guards pending and overflowed
  std::string pending;
  bool overflowed = false;

  // Before the program runs, on the session's thread: writes directly (blocking).
  platform::Status WriteNow(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto len = static_cast<uint32_t>(std::min<size_t>(bytes.size(), 32768));
      const int n = ssh_channel_write(channel, bytes.data(), len);
      if (n == SSH_ERROR || n < 0) return platform::Fail("ssh: write failed", platform::ErrorKind::kNetwork);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // The program's loop: queues bytes for the session's thread. Fails once the client has
  // left more than kMaxPendingOutput bytes unread, which ends the program.
  platform::Status Queue(std::string_view bytes) {
    {
      std::lock_guard lock(mu);
      if (!overflowed && pending.size() + bytes.size() > kMaxPendingOutput) overflowed = true;
      if (overflowed) return platform::Fail("ssh: the client does not read its output", platform::ErrorKind::kNetwork);
      pending.append(bytes);
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    return {};
  }

  bool Overflowed() {
    std::lock_guard lock(mu);
    return overflowed;
  }
};

// libssh reports window-change requests here, inside a read on the session's thread.
int OnWindowChange(ssh_session, ssh_channel, int width, int height, int, int, void* userdata) {
  auto* ch = static_cast<Channel*>(userdata);
  if (ch->terminal && width > 0 && height > 0) ch->terminal->Resize(width, height);
  return SSH_OK;
}

// Moves queued output to the channel without blocking: no more than the client's window
// allows, and nothing while libssh still holds unsent bytes for the socket. False when
// the channel failed.
bool Flush(Channel& ch, std::string& out, size_t& out_at) {
  if (out_at == out.size()) {
    out.clear();
    out_at = 0;
    std::lock_guard lock(ch.mu);
    out.swap(ch.pending);
  }
  while (out_at < out.size()) {
    if (ssh_blocking_flush(ch.session, 0) == SSH_ERROR) return false;
    if (ssh_get_poll_flags(ch.session) & SSH_WRITE_PENDING) return true;
    const uint32_t window = ssh_channel_window_size(ch.channel);
    if (window == 0) return true;
    const auto len = static_cast<uint32_t>(std::min<size_t>({out.size() - out_at, window, 32768}));
    const int n = ssh_channel_write(ch.channel, out.data() + out_at, len);
    if (n < 0) return false;
    if (n == 0) return true;
    out_at += static_cast<size_t>(n);
  }
  return true;
}

// Runs on the session's thread while the program runs: moves the client's bytes to the
// terminal and the program's output to the client, until the program has ended and its
// output is out, the client goes away or ctx ends (which kills the program). The session
// is non-blocking meanwhile, so no libssh call waits for the client.
void Pump(Channel& ch, tui::Program& program, const platform::Context& ctx) {
  const int fd = ssh_get_fd(ch.session);
  char buf[4096];
  std::string out;
  size_t out_at = 0;
  bool input_open = true;
  std::optional<std::chrono::steady_clock::time_point> finished_at;
  for (;;) {
    if (ctx.Done()) {
      program.Kill();
      return;
    }
    // 1. The client's input.
    if (input_open) {
      const int n = ssh_channel_read_nonblocking(ch.channel, buf, sizeof buf, 0);
      if (n > 0) {
        ch.terminal->Feed(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n == SSH_ERROR || ssh_channel_is_eof(ch.channel) || ssh_channel_is_closed(ch.channel)) {
        ch.terminal->Close();
        input_open = false;
      }
    }
    // 2. The program's output.
    const bool channel_ok = input_open && Flush(ch, out, out_at);
    // 3. The end: the client is gone, or the program has ended and its output is out (or
    //    can no longer go).
    if (program.Finished()) {
      const auto now = std::chrono::steady_clock::now();
      if (!finished_at) finished_at = now;
      bool drained;
      {
        std::lock_guard lock(ch.mu);
        drained = out_at == out.size() && ch.pending.empty();
      }
      if (drained || !channel_ok || ch.Overflowed() || now - *finished_at > kFinalOutputWait) return;
    }
    // 4. Input that libssh took off the socket while writing is read at once.
    if (input_open && ssh_channel_poll(ch.channel, 0) > 0) continue;
    // 5. Wait for input, queued output, or room on the socket for what libssh holds. After
    //    the input's end only the program's end is awaited (it ends on the closed input).
    const short socket_events =
        static_cast<short>(POLLIN | ((ssh_get_poll_flags(ch.session) & SSH_WRITE_PENDING) ? POLLOUT : 0));
    pollfd p[2] = {{input_open ? fd : -1, socket_events, 0}, {ch.wake, POLLIN, 0}};
    ::poll(p, 2, static_cast<int>(kPumpWait.count()));
    if (p[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] auto n = ::read(ch.wake, &count, sizeof count);
    }
  }
}

}  // namespace

tui::Profile ClientProfile(const TerminalRequest& req) {
  if (req.colorterm == "truecolor" || req.colorterm == "24bit") return tui::Profile::kTrueColor;
  if (req.term.find("256color") != std::string::npos) return tui::Profile::kAnsi256;
  if (req.term.empty() || req.term == "dumb") return tui::Profile::kAscii;
  return tui::Profile::kAnsi;
}

std::string ProfileName(tui::Profile p) {
  switch (p) {
    case tui::Profile::kAscii:
      return "Ascii";
    case tui::Profile::kAnsi:
      return "ANSI";
    case tui::Profile::kAnsi256:
      return "ANSI256";
    case tui::Profile::kTrueColor:
      return "TrueColor";
  }
  return "Ascii";
}

bool RunTerminalUi(ssh_session session, ssh_channel channel, const TerminalRequest& req, const platform::Context& ctx,
                   const TerminalModelFactory& make) {
  Channel ch{session, channel, nullptr};
  if (!make) {
    (void)ch.WriteNow("The terminal user interface is not available.\r\n");
    return false;
  }
  // The session's renderer: at least 256 colours. The warning goes out on the same stream
  // as the frames and before the first of them, so it cannot land inside one.
  auto profile = ClientProfile(req);
  if (profile < tui::Profile::kAnsi256) {
    (void)ch.WriteNow(platform::Sprintf("Warning: Client's terminal is %q, forcing %q\r\n", ProfileName(profile),
                                        ProfileName(tui::Profile::kAnsi256)));
    profile = tui::Profile::kAnsi256;
  }
  ch.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ch.wake < 0) {
    platform::log::Errorf("ssh: terminal UI: eventfd: %s", std::strerror(errno));
    return false;
  }
  auto renderer = std::make_shared<tui::StyleRenderer>(profile);
  ch.terminal = std::make_shared<tui::RemoteTerminal>([&ch](std::string_view bytes) { return ch.Queue(bytes); },
                                                      tui::WindowSizeMsg{req.width, req.height});
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &ch;
  callbacks.channel_pty_window_change_function = OnWindowChange;
  ssh_callbacks_init(&callbacks);
  ssh_set_channel_callbacks(channel, &callbacks);
  // libssh consults channel callbacks only on a session with server callbacks; an empty
  // set (it outlives every session) changes nothing else.
  static ssh_server_callbacks_struct server_callbacks = [] {
    ssh_server_callbacks_struct cb{};
    ssh_callbacks_init(&cb);
    return cb;
  }();
  ssh_set_server_callbacks(session, &server_callbacks);

  // One terminal UI in the process: the one running now ends first.
  events::SendToProgram(tui::QuitMsg{});
  auto program = std::make_shared<tui::Program>(make(renderer), ch.terminal,
                                                tui::ProgramOptions{.alt_screen = true, .background = renderer});
  events::SetProgram(program);
  platform::Status result;
  std::thread loop([&] {
    platform::SetThreadName("ssh ui loop");
    result = program->Run();
  });
  ssh_set_blocking(session, 0);
  Pump(ch, *program, ctx);
  loop.join();
  ssh_set_blocking(session, 1);
  ssh_remove_channel_callbacks(channel, &callbacks);
  ::close(ch.wake);
  if (ch.Overflowed()) {
    // The client stopped reading: its connection goes at once, since even the close would
    // wait for it.
    platform::log::Warnf("ssh: terminal session ended: the client left more than %d bytes of output unread",
                         kMaxPendingOutput);
    ::shutdown(ssh_get_fd(session), SHUT_RDWR);
    return false;
  }
  if (!result && !result.error().Is(platform::ErrorKind::kCancelled) &&
      !result.error().Is(platform::ErrorKind::kClosed)) {
    platform::log::Errorf("app exit with error: %v", result.error());
  }
  return true;
}

}  // namespace qx::sshserver
