#pragma once
// Child processes, shell commands and loopback ports for tests.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/testsupport/tempdir.h"

namespace platform::testsupport {

// A child process with its standard output and error captured to files.
class Child {
 public:
  // env: variables to set (an empty value is set as empty); unset: names to remove from
  // the inherited environment. HOME is a temporary directory unless env sets it.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::vector<std::string>& unset = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; the exit status, 128+signal for a signal, nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls the combined output until it contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir out_;
};

// A finished program: {status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out, err;
};

// A loopback TCP port that was free a moment ago.
int FreePort();

// Whether a unix socket at `path` accepts a connection within `limit` (its file can exist
// before the server listens on it).
bool WaitUntilListening(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A stream socket connected to the unix socket at `path`, or -1.
int DialUnix(const std::string& path);

// The file's contents; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

// Runs a shell command and returns its standard output.
std::string Capture(const std::string& cmd);

}  // namespace platform::testsupport
