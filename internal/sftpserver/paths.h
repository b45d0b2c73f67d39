#pragma once
// Paths of the SFTP view: cleaning what a client sends, the patterns of the virtual tree,
// and the working directory that every other path is confined to.
//
// Stateless apart from the patterns (compiled once) and the directory handle of a
// WorkingDirectory; safe on any thread.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace qx::sftpserver {

// The absolute, lexically cleaned form of a client path: relative paths start at "/",
// "." and empty elements go, ".." removes the element before it and never climbs above
// "/", and no trailing "/" remains (except for "/" itself).
std::string CleanPath(std::string_view path);

// The groups of a path matched against one of the patterns; each group is as long as it
// can be while the rest still matches ("/traffic/a/b/c/d.har" gives "a/b", "c", "d").
struct TrafficPath {
  std::string mode;      // empty for the patterns without one
  std::string api;       // empty for the patterns without one
  std::string selector;  // "daily", "hourly" or a record id
};
std::optional<TrafficPath> MatchTrafficForModeAndApi(const std::string& path);  // /traffic/M/A/S.har
std::optional<TrafficPath> MatchTrafficForMode(const std::string& path);        // /traffic/M/S.har
std::optional<TrafficPath> MatchTraffic(const std::string& path);               // /traffic/S.har
// The id of "/config/<kind>/<id>.hcl" for one kind directory name ("calling", "blocks", ...).
std::optional<std::string> MatchConfig(std::string_view kind, const std::string& path);

// The process's working directory as the SFTP view serves it: every path is resolved
// beneath it, and a path that would leave it (through "..", an absolute symbolic link or
// one that points outside) is refused with kPermission ("path leaves the working
// directory"). Failures of the operating system keep errno as their code (kIo).
class WorkingDirectory {
 public:
  explicit WorkingDirectory(std::string root);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  const std::string& root() const { return root_; }

  // Opens the cleaned absolute `path` beneath the root for reading (`directory` asks for
  // a directory) and returns the descriptor, which the caller closes.
  platform::Result<int> Open(const std::string& path, bool directory) const;
  // The status of `path` beneath the root (symbolic links inside the root are followed).
  platform::Result<struct stat> Stat(const std::string& path) const;

  struct DirEntry {
    std::string name;
    struct stat st;  // of the entry itself (a symbolic link is not followed)
  };
  // The entries of the directory at `path`, "." and ".." left out, sorted by name.
  platform::Result<std::vector<DirEntry>> ReadDir(const std::string& path) const;

 private:
  platform::Result<int> OpenWith(const std::string& path, int flags) const;

  std::string root_;
  int root_fd_ = -1;
};

}  // namespace qx::sftpserver
