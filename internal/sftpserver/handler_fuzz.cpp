// SFTP requests as the protocol layer hands them over, against both databases in a temp
// dir. The input is a series of requests: a method byte, a path, a second path and, for an
// upload, its bytes and offset (texts are one length byte and the bytes).
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/sftpserver/handler.h"
#include "internal/sftpserver/paths.h"
#include "internal/storage/core/core.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/base/log.h"

namespace sftp = qx::sftpserver;

namespace {

// A cursor over the fuzz data in which `p` and `n` move together. When the data runs out it yields
// 0 and empty texts instead of reading past the end, so an input cut anywhere still decodes into
// requests.
struct Input {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  std::string Text() {
    // `std::min` takes `n` by reference, so the length is compared with what is left after
    // `Byte()` has consumed the length byte. With 5, 'a', 'b' left, the length 5 is cut to 2 and
    // the text is "ab".
    size_t len = std::min<size_t>(Byte(), n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

std::string g_root;
std::filesystem::path g_dir;

void RemoveDir() {
  // The `error_code` overload reports failure without throwing; an exception leaving an exit
  // handler would terminate the process.
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

void DrainReader(sftp::ReaderAt& reader) {
  char buf[4096];
  uint64_t offset = 0;
  // Bounds one request to 64 reads, at most 256 KiB, however large the file is.
  for (int i = 0; i < 64; i++) {
    auto n = reader.ReadAt(buf, offset);
    if (!n || *n == 0) return;
    offset += *n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)platform::log::SetLevelByName("fatal");
  // The process id keeps fuzzing processes that run side by side out of each other's databases.
  auto dir = std::filesystem::temp_directory_path() / ("qx-sftp-fuzz-" + std::to_string(getpid()));
  g_dir = dir;
  std::atexit(RemoveDir);
  std::filesystem::create_directories(dir / "work");
  if (!qx::base::Setup(0, dir.string(), dir.string()) || !qx::storage::core::Setup(nullptr) ||
      !qx::storage::traffic::Setup(nullptr)) {
    abort();
  }
  g_root = (dir / "work").string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kMethods[] = {"List",   "Stat",  "Lstat", "Get",      "Put",     "Open", "Setstat", "Rename",
                                   "Remove", "Mkdir", "Rmdir", "Readlink", "Symlink", "Link", "Fstat"};
  // The handler is new for each input, but the databases are set up once per process, so what one
  // input uploads is still there for the next.
  sftp::SftpHandler handler(g_root, {}, g_root + "/vault_token");
  Input in{data, size};
  for (int i = 0; i < 16 && !in.Empty(); i++) {
    sftp::Request r;
    r.Method = kMethods[in.Byte() % std::size(kMethods)];
    r.Flags = in.Byte();
    r.Filepath = sftp::CleanPath(in.Text());
    r.Target = sftp::CleanPath(in.Text());
    if (r.Method == "List" || r.Method == "Stat" || r.Method == "Lstat" || r.Method == "Fstat") {
      (void)handler.Filelist(r);
    } else if (r.Method == "Get" || r.Method == "Open") {
      if (auto reader = handler.Fileread(r); reader && *reader) DrainReader(**reader);
    } else if (r.Method == "Put") {
      auto writer = handler.Filewrite(r);
      // Bytes and offset are taken before `writer` is checked, so decoding of later requests does
      // not depend on the handler's answer. Both are at most 255, which keeps the end of a write
      // at 510 or below.
      std::string bytes = in.Text();
      uint64_t offset = in.Byte();
      if (writer) {
        (void)writer->WriteAt(bytes, offset);
        (void)writer->Close();
      }
    } else {
      (void)handler.Filecmd(r);
    }
  }
  return 0;
}
