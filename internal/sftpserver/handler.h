#pragma once
// The SFTP view's four request handlers: listing and status (Filelist), reading
// (Fileread), uploading (Filewrite) and the other commands (Filecmd), over a small
// virtual tree of the stored configuration as HCL files, the version, the Vault token
// file and HAR archives of recorded traffic; other paths are served read-only from the
// working directory and never beyond it.
//
// Threads: one SftpHandler per SFTP session, used by that session's thread. The handlers
// block on SQLite (each request opens and closes its own transactions) and on files; an
// upload's Close also waits for the control plane's configuration update.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sftpserver/paths.h"
#include "internal/sftpserver/sftpserver.h"
#include "platform/base/error.h"
#include "platform/time/time.h"

namespace qx::sftpserver {

// An upload larger than this fails at the write that passes it; nothing is stored.
inline constexpr uint64_t kMaxUploadBytes = uint64_t{64} << 20;
// Where the Vault token file is read from.
inline constexpr std::string_view kVaultTokenFile = "/secrets/vault_token";

// One request as the protocol layer hands it over.
struct Request {
  std::string Method;          // "List", "Stat", "Get", "Put", "Open", "Setstat", "Rename", ...
  std::string Filepath;        // cleaned, absolute
  uint32_t Flags = 0;          // the open flags of "Get", "Put" and "Open"
  std::string Target;          // the second path of "Rename" and the links
  std::string String() const;  // with field names, for the log
};

// The file information of an entry: virtual entries (ConfigInfo) have no size and the
// zero time; working-directory entries carry their real status in `Sys`.
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;  // type and permission bits as in st_mode
  platform::Time ModTime;
  bool IsDir = false;
  std::optional<struct stat> Sys;
  std::string String() const;  // with field names, for the log
};
FileInfo FileEntry(std::string name);       // -rw-rw-rw-
FileInfo DirectoryEntry(std::string name);  // drwxrwxrwx
FileInfo RealEntry(std::string name, const struct stat& st);

// Entries answered page by page.
class Lister {
 public:
  explicit Lister(std::vector<FileInfo> entries) : entries_(std::move(entries)) {}
  // Copies entries from `offset` into `buffer`; `end` is set when fewer entries than the
  // buffer holds were copied or the offset is at or past the end.
  size_t ListAt(std::span<FileInfo> buffer, int64_t offset, bool& end) const;
  const std::vector<FileInfo>& entries() const { return entries_; }

 private:
  std::vector<FileInfo> entries_;
};

// A readable file: the whole content in memory, or a file of the working directory.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Bytes read into `buffer` from `offset`; 0 at the end.
  virtual platform::Result<size_t> ReadAt(std::span<char> buffer, uint64_t offset) = 0;
  virtual int64_t Size() const = 0;
};

// The bytes of one upload, held in memory. Every write takes one process-wide lock.
class WriteBuffer {
 public:
  // Grows the buffer to the write's end when that passes the highest end so far (a gap
  // becomes zero bytes) and copies the bytes in. Fails, storing nothing, when the end
  // would pass kMaxUploadBytes.
  platform::Status WriteAt(std::string_view data, uint64_t offset);
  std::string_view Bytes() const { return std::string_view(b_).substr(0, max_); }

 private:
  std::string b_;
  size_t max_ = 0;  // the highest end offset written so far
};

// One upload, from the open for writing to its close.
class PutWriter {
 public:
  PutWriter(std::string path, UploadHooks hooks) : Path(std::move(path)), hooks_(std::move(hooks)) {}
  // Writes at the offset. After a write past the bound every later write fails and the
  // close stores nothing.
  platform::Result<size_t> WriteAt(std::string_view data, uint64_t offset);
  // Applies the upload by its path: ".hcl" as configuration, ".pb" as a descriptor set,
  // anything else is dropped. After a stored upload the hooks' reload runs; after every
  // close that did not fail, their update.
  platform::Status Close();

  const std::string Path;
  WriteBuffer Buffer;

 private:
  std::optional<platform::Error> failed_;
  UploadHooks hooks_;
};

class SftpHandler {
 public:
  // `root`: the absolute working directory when the SSH server started; `hooks` run after
  // each upload.
  SftpHandler(std::string root, UploadHooks hooks, std::string vault_token_file = std::string(kVaultTokenFile));

  // "List" and "Stat". No lister and no error for a "List" of a file.
  platform::Result<std::optional<Lister>> Filelist(const Request& r);
  platform::Result<std::unique_ptr<ReaderAt>> Fileread(const Request& r);
  std::unique_ptr<PutWriter> Filewrite(const Request& r);
  platform::Status Filecmd(const Request& r);

  const std::string& root() const { return dir_.root(); }

 private:
  platform::Result<std::optional<Lister>> filelist(const Request& r);
  platform::Result<std::unique_ptr<ReaderAt>> fileread(const Request& r);

  WorkingDirectory dir_;
  UploadHooks hooks_;
  std::string vault_token_file_;
};

// The SFTP status code that answers an error (2 no such file, 3 permission denied,
// 8 operation unsupported, 4 failure otherwise).
uint32_t StatusCodeFor(const platform::Error& e);
// The error of a command the view does not serve: status 8, "operation unsupported".
platform::Error Unsupported();
// The error of a path that exists nowhere: status 2, "no such file".
platform::Error NoSuchFile();

}  // namespace qx::sftpserver
