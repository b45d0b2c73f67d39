/*
 * Copies text by starting a command-line clipboard tool and feeding it the text through a pipe.
 * The tools are tried in a fixed order, and only one that can't be started passes the turn to the
 * next; a tool that starts and then fails ends the search with its error. A writer set for tests
 * takes the place of all this.
 */
#include "internal/ui/screens/clipboard.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "platform/base/format.h"

extern char** environ;

namespace qx::ui::screens {
namespace {

// A function-local static, made on first use; empty means the system's tools are used.
std::function<platform::Status(std::string_view)>& Writer() {
  static std::function<platform::Status(std::string_view)> writer;
  return writer;
}

// Runs argv with `text` on its standard input; false when the tool could not be started.
bool Run(std::vector<const char*> argv, std::string_view text, platform::Status& result) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    // Returns true although nothing ran: without a pipe another tool would fare no better, so the
    // search ends with this error.
    result = platform::Fail(platform::Sprintf("clipboard: pipe: %s", std::strerror(errno)));
    return true;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return false;
  }
  // A tool that exits before reading everything would otherwise kill this program with SIGPIPE;
  // now write fails instead. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = write(fds[1], text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Gives the tool its end of input. Waiting first could hang, as the tool may read until then.
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (off < text.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result = platform::Fail(platform::Sprintf("clipboard: %s failed", argv[0]));
  } else {
    result = {};
  }
  return true;
}

}  // namespace

platform::Status WriteClipboard(std::string_view text) {
  if (Writer()) return Writer()(text);
  const std::vector<std::vector<const char*>> tools = {
      {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}, {"pbcopy"}};
  for (const auto& tool : tools) {
    platform::Status result;
    if (Run(tool, text, result)) return result;
  }
  return platform::Fail("clipboard: no clipboard tool is available");
}

void SetClipboardWriterForTest(std::function<platform::Status(std::string_view)> writer) {
  Writer() = std::move(writer);
}

}  // namespace qx::ui::screens
