// The user-local directories, the capability script, the executable search and the
// installation of a fetched build.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "internal/envoy/proxy/detail/state.h"
#include "internal/envoy/proxy/proxy.h"
#include "platform/base/format.h"

namespace qx::envoy::proxy {
namespace {

// Turns $HOME into the runner's user-local directories and gets an Envoy executable into place
// there. Each directory getter goes through one helper that creates the path on every call, so
// callers need no setup step. The runner first calls updateOurEnvoy, which moves a waiting build
// into the bin directory and rewrites the capability script, then FindOurEnvoy, which puts that
// directory on PATH and searches it. PATH is changed under the runner state's mutex; failures come
// back as results.
platform::Result<std::string> Home() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return platform::Fail("$HOME is not defined", platform::ErrorKind::kNotFound);
  return std::string(home);
}

// home + suffix, created with its missing parents (0755 less the umask).
platform::Result<std::string> MakeLocalDir(std::string_view suffix) {
  auto home = Home();
  if (!home) return home;
  const std::string dir = *home + std::string(suffix);
  // Creates one level per pass. With HOME=/home/u and "/.local/bin" the parts are "/home",
  // "/home/u", "/home/u/.local" and, once find returns npos, the whole path. Searching from index
  // 1 skips the leading slash, which would give an empty part.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(platform::ErrnoError("mkdir " + part, errno));
    }
    if (at == std::string::npos) break;
  }
  // mkdir also reports EEXIST when a regular file has the name, so the type is checked here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return platform::Fail(platform::Sprintf("mkdir %s: not a directory", dir), platform::ErrorKind::kIo, ENOTDIR);
  }
  return dir;
}

// The path as one shell word: unchanged when it holds only safe characters, else in
// single quotes, so a home directory with spaces or quotes keeps the script correct.
std::string ShellWord(const std::string& s) {
  const bool safe = !s.empty() && s.find_first_not_of(
                                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789/._-+:@%,=") == std::string::npos;
  if (safe) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable counts. Directories often carry
  // execute bits, hence the regular-file test.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The first PATH directory holding an executable "envoy"; an empty entry is ".".
platform::Result<std::string> LookPath(const std::string& path_value) {
  size_t start = 0;
  for (;;) {
    const size_t end = path_value.find(':', start);
    // "a::b" yields "a", "." and "b"; an empty PATH yields just ".".
    std::string dir = path_value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/envoy";
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return platform::Fail("exec: \"envoy\": executable file not found in $PATH", platform::ErrorKind::kNotFound);
}

}  // namespace

platform::Result<std::string> LocalQXDir() { return MakeLocalDir("/.local/qx"); }
platform::Result<std::string> LocalBinDir() { return MakeLocalDir("/.local/bin"); }
platform::Result<std::string> LocalQXDownloadsDir() { return MakeLocalDir("/.local/qx/downloads"); }
platform::Result<std::string> LocalQXTempDir() { return MakeLocalDir("/.local/qx/tmp"); }

platform::Status WriteSetcap() {
  auto bin = LocalBinDir();
  if (!bin) return std::unexpected(bin.error());
  const std::string path = *bin + "/setcap.sh";
  const std::string text =
      "#!/bin/sh\n"
      "# Run this to give your envoy the ability to bind to ports < 1024\n"
      "sudo setcap 'cap_net_bind_service=+ep' " +
      ShellWord(*bin + "/envoy");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only then still shows in the check below.
  out.close();
  if (!out) return std::unexpected(platform::ErrnoError("write " + path, errno));
  if (::chmod(path.c_str(), 0644) != 0) return std::unexpected(platform::ErrnoError("chmod " + path, errno));
  return {};
}

platform::Result<std::string> FindOurEnvoy() {
  auto bin = LocalBinDir();
  if (!bin) return bin;
  std::string path_value;
  {
    // PATH is process-wide and every later child inherits it.
    std::lock_guard lock(detail::GetState().mu);
    const char* current = std::getenv("PATH");
    path_value = current ? current : "";
    // This runs before every start, so the prefix check keeps restarts from adding the directory
    // again.
    if (!path_value.starts_with(*bin)) {
      path_value = *bin + ":" + path_value;
      ::setenv("PATH", path_value.c_str(), 1);
    }
  }
  return LookPath(path_value);
}

namespace detail {

platform::Status updateOurEnvoy() {
  auto tmp = LocalQXTempDir();
  if (!tmp) return std::unexpected(tmp.error());
  const std::string fetched = *tmp + "/envoy";
  struct stat st {};
  // No waiting build is the usual case and counts as success, leaving the installed one alone.
  if (::stat(fetched.c_str(), &st) != 0) return {};
  auto bin = LocalBinDir();
  if (!bin) return std::unexpected(bin.error());
  const std::string installed = *bin + "/envoy";
  // Replaces an installed envoy in one step. Both directories must be on one file system,
  // otherwise rename fails and the error goes to the caller.
  if (::rename(fetched.c_str(), installed.c_str()) != 0) {
    return std::unexpected(platform::ErrnoError("rename " + fetched + " " + installed, errno));
  }
  return WriteSetcap();
}

}  // namespace detail
}  // namespace qx::envoy::proxy
