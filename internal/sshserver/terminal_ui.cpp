#include "internal/sshserver/terminal_ui.h"

#define WITH_SERVER 1
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>

#include <mutex>
#include <thread>

#include "internal/sshserver/sshserver.h"
#include "internal/ui/program/program.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/tui/program.h"

namespace qx::sshserver {
namespace {

namespace tui = platform::tui;

// How long the session's thread waits on the socket before it looks for buffered input
// (a write on the loop's thread may have taken the bytes off the socket) and for the end.
constexpr int kPumpWaitMillis = 50;

std::mutex factory_mu;
TerminalModelFactory factory;

TerminalModelFactory Factory() {
  std::lock_guard lock(factory_mu);
  return factory;
}

// The channel shared by the session's thread (reads) and the loop's thread (writes).
struct Channel {
  ssh_session session;
  ssh_channel channel;
  std::mutex mu;  // every libssh call on this session while the program runs
  std::shared_ptr<tui::RemoteTerminal> terminal;

  platform::Status Write(std::string_view bytes, bool stderr_stream = false) {
    std::lock_guard lock(mu);
    while (!bytes.empty()) {
      const auto len = static_cast<uint32_t>(std::min<size_t>(bytes.size(), 32768));
      const int n = stderr_stream ? ssh_channel_write_stderr(channel, bytes.data(), len)
                                  : ssh_channel_write(channel, bytes.data(), len);
      if (n == SSH_ERROR || n < 0) return platform::Fail("ssh: write failed", platform::ErrorKind::kNetwork);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
};

// libssh reports window-change requests here, inside whichever read or write is running.
int OnWindowChange(ssh_session, ssh_channel, int width, int height, int, int, void* userdata) {
  auto* ch = static_cast<Channel*>(userdata);
  if (ch->terminal && width > 0 && height > 0) ch->terminal->Resize(width, height);
  return SSH_OK;
}

// Moves the client's bytes to the terminal until the program ends, the client goes away or
// ctx ends (which kills the program).
void Pump(Channel& ch, tui::Program& program, const platform::Context& ctx) {
  const int fd = ssh_get_fd(ch.session);
  char buf[4096];
  while (!program.Finished()) {
    if (ctx.Done()) {
      program.Kill();
      return;
    }
    int n;
    bool ended;
    {
      std::lock_guard lock(ch.mu);
      n = ssh_channel_read_nonblocking(ch.channel, buf, sizeof buf, 0);
      ended = ssh_channel_is_eof(ch.channel) || ssh_channel_is_closed(ch.channel);
    }
    if (n > 0) {
      ch.terminal->Feed(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n == SSH_ERROR || ended) {
      ch.terminal->Close();
      return;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, kPumpWaitMillis);
  }
}

}  // namespace

void SetTerminalModel(TerminalModelFactory make) {
  std::lock_guard lock(factory_mu);
  factory = std::move(make);
}

tui::Profile ClientProfile(const TerminalRequest& req) {
  if (req.colorterm == "truecolor" || req.colorterm == "24bit") return tui::Profile::kTrueColor;
  if (req.term.find("256color") != std::string::npos) return tui::Profile::kAnsi256;
  if (req.term.empty() || req.term == "dumb") return tui::Profile::kAscii;
  return tui::Profile::kAnsi;
}

std::string ProfileName(tui::Profile p) {
  switch (p) {
    case tui::Profile::kAscii: return "Ascii";
    case tui::Profile::kAnsi: return "ANSI";
    case tui::Profile::kAnsi256: return "ANSI256";
    case tui::Profile::kTrueColor: return "TrueColor";
  }
  return "Ascii";
}

bool RunTerminalUi(ssh_session session, ssh_channel channel, const TerminalRequest& req,
                   const platform::Context& ctx) {
  Channel ch{session, channel, {}, nullptr};
  auto make = Factory();
  if (!make) {
    (void)ch.Write("The terminal user interface is not available.\r\n");
    return false;
  }
  // The session's renderer: at least 256 colours. The warning goes out on the same stream
  // as the frames and before the first of them, so it cannot land inside one.
  auto profile = ClientProfile(req);
  if (profile < tui::Profile::kAnsi256) {
    (void)ch.Write(platform::Sprintf("Warning: Client's terminal is %q, forcing %q\r\n", ProfileName(profile),
                                     ProfileName(tui::Profile::kAnsi256)));
    profile = tui::Profile::kAnsi256;
  }
  auto renderer = std::make_shared<tui::StyleRenderer>(profile);
  ch.terminal = std::make_shared<tui::RemoteTerminal>([&ch](std::string_view bytes) { return ch.Write(bytes); },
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
  ui::program::SendToProgram(tui::QuitMsg{});
  auto program = std::make_shared<tui::Program>(make(renderer), ch.terminal,
                                                tui::ProgramOptions{.alt_screen = true, .background = renderer});
  ui::program::SetProgram(program);
  platform::Status result;
  std::thread loop([&] { result = program->Run(); });
  Pump(ch, *program, ctx);
  loop.join();
  {
    std::lock_guard lock(ch.mu);
    ssh_remove_channel_callbacks(channel, &callbacks);
  }
  if (!result && !result.error().Is(platform::ErrorKind::kCancelled) &&
      !result.error().Is(platform::ErrorKind::kClosed)) {
    platform::log::Errorf("app exit with error: %v", result.error());
  }
  return true;
}

}  // namespace qx::sshserver
