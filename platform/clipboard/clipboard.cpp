/*
 * Sends text to the clipboard by feeding it to the standard input of an external program. A
 * replacement writer, if set, takes the text instead. Otherwise the candidates are tried in order
 * until one starts, and its outcome is final even when it fails.
 */
#include "platform/clipboard/clipboard.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/format.h"

extern char** environ;

namespace platform::clipboard {
namespace {

std::mutex writer_mutex;
// Hold writer_mutex for as long as the returned reference is in use.
std::function<Status(std::string_view)>& Writer() {
  static std::function<Status(std::string_view)> writer;
  return writer;
}

// Runs argv with `text` on its standard input. Returns false when the program could
// not be started (try the next one); otherwise `result` holds its outcome.
bool Run(std::vector<const char*> argv, std::string_view text, Status& result) {
  int fds[2];
  // O_CLOEXEC keeps the original pipe ends out of the program. If it inherited the write end, its
  // input would never reach end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result = Fail(Sprintf("clipboard: pipe: %s", std::strerror(errno)));
    return true;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's read end closed, writing to a program that has exited fails instead of
  // filling the pipe and blocking.
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return false;
  }
  size_t off = 0;
  bool broken = false;
  while (off < text.size()) {
    // A program that exits early shows up as EPIPE (the process ignores SIGPIPE).
    const ssize_t n = write(fds[1], text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = true;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Closing marks the end of the input. It must precede waitpid, or a program that reads to the
  // end and this process would wait for each other.
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (broken || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result = Fail(Sprintf("clipboard: %s failed", argv[0]));
  } else {
    result = {};
  }
  return true;
}

}  // namespace

Status WriteAll(std::string_view text) {
  {
    std::lock_guard lock(writer_mutex);
    // The writer runs with the mutex held, so it must not call WriteAll or SetWriterForTest
    // itself.
    if (Writer()) return Writer()(text);
  }
  const std::vector<std::vector<const char*>> programs = {
      {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}, {"pbcopy"}};
  for (const auto& program : programs) {
    Status result;
    if (Run(program, text, result)) return result;
  }
  return Fail("clipboard: no clipboard program found (install wl-clipboard, xclip or xsel)");
}

void SetWriterForTest(std::function<Status(std::string_view)> writer) {
  std::lock_guard lock(writer_mutex);
  Writer() = std::move(writer);
}

}  // namespace platform::clipboard
