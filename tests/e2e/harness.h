#pragma once
// Runs the real `qx` binary (and other programs) as child processes for end-to-end tests.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qx::e2e {

// The built qx binary (from QX_BUILD_DIR, set by ctest).
std::string QxBinary();

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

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

// Starts qx with "--home HOME" and `args`, the Envoy stand-in first on its PATH as "envoy"
// (a link in HOME/bin).
Child StartQxWithStandin(const TempDir& home, const std::vector<std::string>& args);

// Status line, headers and body of one curl request ("-i" and `args`), in lower case.
std::string Curl(const std::string& args);

// The body curl gets for `path` from the Envoy admin socket of the instance under `home`.
std::string EnvoyAdmin(const TempDir& home, const std::string& path);

// Runs to completion: {status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out, err;
};
RunResult RunQx(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const std::vector<std::string>& unset = {});

// A loopback TCP port that was free a moment ago.
int FreePort();

// Stores the setting "ssh-port" in the instance under `home` (an import with -x), so that
// the SSH server of a later start listens on `port` plus the base id instead of the
// shared default 2200. Returns false when the import fails.
bool UseSshPort(const TempDir& home, int port, int base_id = 0);

// The file's contents; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

// Runs a shell command and returns its standard output.
std::string Capture(const std::string& cmd);

}  // namespace qx::e2e
