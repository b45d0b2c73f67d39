/*
 * Runs the tmux command line once per operation, addressing a server through a socket in the
 * object's own directory. The public methods build an argument list, pass it to Tm and judge the
 * outcome by the exit status. The two waiting methods poll the others until a deadline. Start must
 * succeed before the other methods can find a session of that name.
 */
#include "platform/testsupport/tmux.h"

#include <thread>

namespace platform::testsupport {

// dir_ is declared before socket_, so the directory exists by the time the socket path is formed.
Tmux::Tmux(std::string home) : socket_((dir_.path() / "tmux.sock").string()), home_(std::move(home)) {}

// Runs before the members are destroyed, while the directory holding the socket is still there.
Tmux::~Tmux() { Tm({"kill-server"}); }

RunResult Tmux::Tm(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/tmux", "-S", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, {{"HOME", home_}, {"TERM", "xterm-256color"}}, {"TMUX"});
  // When Wait yields no status within 20 seconds the result is -1, which callers treat like any
  // other non-zero status.
  const int status = c.Wait(std::chrono::seconds(20)).value_or(-1);
  return {status, c.Stdout(), c.Stderr()};
}

bool Tmux::Start(const std::string& name, const std::vector<std::string>& argv, int width, int height) {
  std::vector<std::string> args = {"new-session",         "-d", "-s", name, "-x", std::to_string(width), "-y",
                                   std::to_string(height)};
  args.insert(args.end(), argv.begin(), argv.end());
  if (Tm(args).status != 0) return false;
  // Keep the window at the size asked for although no client is attached.
  return Tm({"set-option", "-t", name, "window-size", "manual"}).status == 0;
}

std::string Tmux::Capture(const std::string& name) {
  auto r = Tm({"capture-pane", "-p", "-t", name});
  return r.status == 0 ? r.out : "";
}

std::string Tmux::CaptureWithEscapes(const std::string& name) {
  auto r = Tm({"capture-pane", "-p", "-e", "-t", name});
  return r.status == 0 ? r.out : "";
}

bool Tmux::SetWindowOption(const std::string& name, const std::string& option, const std::string& value) {
  return Tm({"set-option", "-w", "-t", name, option, value}).status == 0;
}

bool Tmux::WaitFor(const std::string& name, const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The deadline is tested before each poll, so a zero timeout returns false without capturing
  // anything.
  while (std::chrono::steady_clock::now() < end) {
    if (Capture(name).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Tmux::SendKeys(const std::string& name, const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", name};
  args.insert(args.end(), keys.begin(), keys.end());
  return Tm(args).status == 0;
}

bool Tmux::Resize(const std::string& name, int width, int height) {
  return Tm({"resize-window", "-t", name, "-x", std::to_string(width), "-y", std::to_string(height)}).status == 0;
}

bool Tmux::Alive(const std::string& name) { return Tm({"has-session", "-t", name}).status == 0; }

bool Tmux::WaitEnded(const std::string& name, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (!Alive(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace platform::testsupport
