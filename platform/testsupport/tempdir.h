#pragma once
// A test's own temporary directory.
#include <filesystem>
#include <string>

namespace platform::testsupport {

// A new, empty directory below the system's temporary directory (mode 0700, a name no
// other test shares); it and everything in it are removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `name` inside the directory.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testsupport
