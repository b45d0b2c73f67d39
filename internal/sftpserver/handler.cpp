/*
 * Presents stored configuration, traffic archives and a real directory as one SFTP file tree.
 * Filelist and Fileread log the request and pass it to filelist and fileread, which try path forms
 * in a fixed order and fall back to the working directory when none of them answers. Uploads take
 * another way: Filewrite returns a PutWriter that gathers the data in memory, and its Close parses
 * and stores it according to the file suffix, then runs the hooks. Failures travel as platform
 * errors, which StatusCodeFor maps to SFTP status codes.
 */
#include "internal/sftpserver/handler.h"

#include <fcntl.h>
#include <google/protobuf/descriptor.pb.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/config/configstore/configstore.h"
#include "internal/config/hcl/hcl.h"
#include "internal/encoders/har/har.h"
#include "internal/storage/core/core.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/system/process/process.h"
#include "platform/base/format.h"
#include "platform/base/log.h"

namespace qx::sftpserver {
namespace {

namespace core = storage::core;
namespace traffic = storage::traffic;
using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Sprintf;
using platform::Status;

constexpr uint32_t kStatusNoSuchFile = 2;
constexpr uint32_t kStatusPermissionDenied = 3;
constexpr uint32_t kStatusFailure = 4;
// Also serves as the code inside the Unsupported error, by which StatusCodeFor tells it from other
// invalid-argument errors.
constexpr uint32_t kStatusOpUnsupported = 8;

const platform::Context& Bg() {
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

// --- the stored entities as files -------------------------------------------------------

// One kind directory of /config: its records' file ids, whether one exists, and a
// configuration that holds only that one record.
struct Kind {
  std::string_view dir;
  std::function<Result<std::vector<std::string>>(core::Rx&)> ids;
  std::function<int64_t(core::Rx&)> count;
  std::function<Result<config::Config>(core::Rx&, const std::string&)> only;
};

// Hides the record type T: the typed storage functions and the member pointer are captured in
// closures with one common signature, so filelist and fileread can loop over all kinds alike. A
// new kind needs just one more entry in Kinds.
template <class T>
Kind MakeKind(std::string_view dir, Result<std::vector<T>> (*list)(core::Rx&),
              Result<T> (*get)(core::Rx&, std::string_view), int64_t (*count)(core::Rx&),
              std::vector<T> config::Config::*field) {
  Kind k;
  k.dir = dir;
  k.ids = [list](core::Rx& rx) -> Result<std::vector<std::string>> {
    auto records = list(rx);
    if (!records) return std::unexpected(records.error());
    std::vector<std::string> ids;
    for (const auto& r : *records) ids.push_back(r.Id);
    return ids;
  };
  k.count = count;
  // An absent record comes back as an error, so callers also use this as an existence test.
  k.only = [get, field](core::Rx& rx, const std::string& id) -> Result<config::Config> {
    auto record = get(rx, id);
    if (!record) return std::unexpected(record.error());
    config::Config c;
    (c.*field).push_back(std::move(*record));
    return c;
  };
  return k;
}

// In the order in which /config lists them.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      MakeKind<config::CallingApi>("calling", core::ListCallingApis, core::GetCallingApi, core::CountCallingApis,
                                   &config::Config::CallingApis),
      MakeKind<config::ServingApi>("serving", core::ListServingApis, core::GetServingApi, core::CountServingApis,
                                   &config::Config::ServingApis),
      MakeKind<config::IngressHost>("ingress", core::ListIngressHosts, core::GetIngressHost, core::CountIngressHosts,
                                    &config::Config::IngressHosts),
      MakeKind<config::Secret>("secrets", core::ListSecrets, core::GetSecret, core::CountSecrets,
                               &config::Config::Secrets),
      MakeKind<config::Certificate>("certificates", core::ListCertificates, core::GetCertificate,
                                    core::CountCertificates, &config::Config::Certificates),
      MakeKind<config::User>("users", core::ListUsers, core::GetUser, core::CountUsers, &config::Config::Users),
      MakeKind<config::ACMEProvider>("acme_providers", core::ListACMEProviders, core::GetACMEProvider,
                                     core::CountACMEProviders, &config::Config::ACMEProviders),
      MakeKind<config::Block>("blocks", core::ListBlocks, core::GetBlock, core::CountBlocks, &config::Config::Blocks),
  };
  return kinds;
}

// Block ids are addresses; their file names write "." as "-".
std::string FileId(const Kind& k, std::string id) {
  if (k.dir == "blocks") std::replace(id.begin(), id.end(), '.', '-');
  return id;
}
// The inverse of FileId, applied to the name taken from a path before the lookup. An id already
// written with dots passes through unchanged.
std::string RecordId(const Kind& k, std::string id) {
  if (k.dir == "blocks") std::replace(id.begin(), id.end(), '-', '.');
  return id;
}

// "/config/config.hcl" gives "config.hcl"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- readers ---------------------------------------------------------------------------

class MemoryReader final : public ReaderAt {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> ReadAt(std::span<char> buffer, uint64_t offset) override {
    // Zero bytes mean end of data. The check must come before the subtraction below, which would
    // wrap for an offset past the end.
    if (offset >= data_.size()) return 0;
    // With 10 bytes held, offset 8 and a buffer of 4, n is 2.
    const size_t n = std::min(buffer.size(), data_.size() - static_cast<size_t>(offset));
    std::copy_n(data_.data() + offset, n, buffer.data());
    return n;
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
};

// Owns the descriptor it is given and closes it on destruction, so the caller must not close it
// too.
class FileReader final : public ReaderAt {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { ::close(fd_); }
  Result<size_t> ReadAt(std::span<char> buffer, uint64_t offset) override {
    // pread takes the offset as an argument and leaves the descriptor's own position alone, so
    // reads may come in whatever order the client asks for.
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(platform::ErrnoError("read " + path_, errno));
    return static_cast<size_t>(n);
  }
  int64_t Size() const override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  }

 private:
  int fd_;
  std::string path_;
};

// --- traffic archives ------------------------------------------------------------------

Result<int64_t> ParseRecordId(const std::string& text) {
  int64_t id = 0;
  // from_chars does not accept a leading plus sign, so one is skipped here: "+17" parses as 17.
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(begin, end, id);
  if (ec == std::errc::result_out_of_range) {
    return platform::Fail(Sprintf("parsing %q: value out of range", text), ErrorKind::kInvalidArgument);
  }
  // `at != end` refuses trailing text such as "12x", and `begin == end` refuses an empty selector
  // or a lone "+".
  if (ec != std::errc() || at != end || begin == end) {
    return platform::Fail(Sprintf("parsing %q: invalid syntax", text), ErrorKind::kInvalidArgument);
  }
  return id;
}

// The archive a traffic path selects: "daily" and "hourly" the recent records through
// `recent`, anything else one record by its id.
Result<std::string> TrafficArchive(traffic::Rx& rx, const std::string& selector,
                                   const std::function<Result<std::string>(const platform::Time&)>& recent) {
  using std::chrono::hours;
  // The window slides: it starts 24 hours before this call, not at midnight.
  if (selector == "daily") return recent(platform::Time::Now() - hours(24));
  if (selector == "hourly") return recent(platform::Time::Now() - hours(1));
  auto id = ParseRecordId(selector);
  if (!id) return std::unexpected(id.error());
  return encoders::har::ArchiveForTrafficWithId(rx, *id);
}

// Has three outcomes. nullopt means that the path is no traffic path and fileread goes on to its
// other forms; an error inside the optional means that it is one but the archive could not be
// made, and fileread stops there; otherwise the optional holds the archive text.
std::optional<Result<std::string>> ReadTraffic(traffic::Rx& rx, const std::string& path) {
  namespace har = encoders::har;
  if (auto m = MatchTrafficForModeAndApi(path)) {
    return TrafficArchive(rx, m->selector, [&](const platform::Time& since) {
      return har::ArchiveForRecentTrafficForKindAndApi(rx, m->mode, m->api, since);
    });
  }
  if (auto m = MatchTrafficForMode(path)) {
    return TrafficArchive(rx, m->selector, [&](const platform::Time& since) {
      return har::ArchiveForRecentTrafficForKind(rx, m->mode, since);
    });
  }
  if (auto m = MatchTraffic(path)) {
    return TrafficArchive(rx, m->selector,
                          [&](const platform::Time& since) { return har::ArchiveForRecentTraffic(rx, since); });
  }
  return std::nullopt;
}

// Tries the same matchers in the same order as ReadTraffic, so that listing and reading agree on
// which paths are archives. It does not touch the traffic storage: a Stat for a record id succeeds
// whether or not the record exists, and a missing one shows up on reading.
std::optional<std::string> TrafficFileName(const std::string& path) {
  if (auto m = MatchTrafficForModeAndApi(path)) return m->selector + ".har";
  if (auto m = MatchTrafficForMode(path)) return m->selector + ".har";
  if (auto m = MatchTraffic(path)) return m->selector + ".har";
  return std::nullopt;
}

// --- uploads ---------------------------------------------------------------------------

std::mutex& BufferMutex() {
  // One mutex for the whole process, so writes to different upload buffers also take turns.
  static std::mutex mu;
  return mu;
}

Status ApplyConfiguration(std::string_view bytes, const std::string& path) {
  // Parsed before the transaction is opened, so a syntax error never reaches the database.
  auto conf = config::hcl::ReadBytes(bytes, "sftp");
  if (!conf) return std::unexpected(conf.error());
  return core::WithTx(Bg(), "sftp put", [&](core::Tx& tx) -> Status {
    // SFTP has no text channel: the warnings are logged only.
    if (auto ok = config::configstore::ApplyAndWarn(tx, *conf, path); !ok) return std::unexpected(ok.error());
    return {};
  });
}

Status StoreDescriptors(std::string_view bytes) {
  google::protobuf::FileDescriptorSet set;
  if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    platform::log::Errorf("Failed to unmarshal descriptor set");
    return platform::Fail("failed to unmarshal descriptor set", ErrorKind::kInvalidArgument);
  }
  // A file without a name could never be looked up again: the set is refused whole.
  for (const auto& file : set.file()) {
    if (file.name().empty()) return platform::Fail("descriptor without a name", ErrorKind::kInvalidArgument);
  }
  return core::WithTx(Bg(), "sftp put descriptor", [&](core::Tx& tx) -> Status {
    for (const auto& file : set.file()) {
      platform::log::Infof("saving descriptor for %s", file.name());
      if (auto ok = core::SaveDescriptor(tx, file.name(), file.SerializeAsString()); !ok) return ok;
    }
    return {};
  });
}

std::string ModeString(uint32_t mode) {
  std::string s = S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "L" : S_ISREG(mode) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  // The mask starts at the owner's read bit and moves right, in step with the letters. A regular
  // file with mode 0640 becomes "-rw-r-----".
  for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? rwx[i] : '-';
  return s;
}

}  // namespace

// --- values ----------------------------------------------------------------------------

std::string Request::String() const {
  return Sprintf("{Method:%s Filepath:%s Flags:%d Target:%s}", Method, Filepath, static_cast<int64_t>(Flags), Target);
}

std::string FileInfo::String() const {
  return Sprintf("{name:%s size:%d mode:%s modTime:%s isDir:%v}", Name, Size, ModeString(Mode), ModTime.String(),
                 IsDir);
}

// Entries for stored entities carry nominal permissions, and their size and time stay at the
// defaults; a client learns the real length by reading.
FileInfo FileEntry(std::string name) { return {.Name = std::move(name), .Mode = S_IFREG | 0666}; }
FileInfo DirectoryEntry(std::string name) { return {.Name = std::move(name), .Mode = S_IFDIR | 0777, .IsDir = true}; }
FileInfo RealEntry(std::string name, const struct stat& st) {
  return {.Name = std::move(name),
          .Size = st.st_size,
          .Mode = static_cast<uint32_t>(st.st_mode),
          .ModTime = platform::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
          .IsDir = S_ISDIR(st.st_mode),
          .Sys = st};
}

// Copies one page of entries and tells the caller whether the listing is finished. With 5 entries
// and a buffer of 2, offsets 0 and 2 give two entries each, and offset 4 gives one and sets `end`.
// With 4 entries the page at offset 2 is full, so `end` stays false and the next call, at offset
// 4, returns 0 with `end` set.
size_t Lister::ListAt(std::span<FileInfo> buffer, int64_t offset, bool& end) const {
  platform::log::Debugf("ListAt offset=%d", offset);
  end = false;
  if (offset < 0 || static_cast<size_t>(offset) >= entries_.size()) {
    end = true;
    return 0;
  }
  const size_t n = std::min(buffer.size(), entries_.size() - static_cast<size_t>(offset));
  std::copy_n(entries_.begin() + offset, n, buffer.begin());
  if (n < buffer.size()) end = true;
  return n;
}

uint32_t StatusCodeFor(const Error& e) {
  // Walks from the outermost error to its causes, and the first one recognised decides. Wrapping
  // an error with %w therefore keeps its status, as long as the wrapper itself has none of these
  // kinds.
  for (const Error* at = &e; at; at = at->cause()) {
    if (at->kind() == ErrorKind::kNotFound) return kStatusNoSuchFile;
    if (at->kind() == ErrorKind::kPermission) return kStatusPermissionDenied;
    if (at->kind() == ErrorKind::kInvalidArgument && at->code() == static_cast<int>(kStatusOpUnsupported)) {
      return kStatusOpUnsupported;
    }
    if (at->kind() == ErrorKind::kIo) {
      switch (at->code()) {
        case ENOENT:
        case ENOTDIR:
          return kStatusNoSuchFile;
        case EACCES:
        case EPERM:
          return kStatusPermissionDenied;
        // Another errno decides nothing by itself; the walk goes on to the cause and ends in the
        // general failure code if nothing matches.
        default:
          break;
      }
    }
  }
  return kStatusFailure;
}

Error Unsupported() {
  return Error("operation unsupported", ErrorKind::kInvalidArgument, static_cast<int>(kStatusOpUnsupported));
}
Error NoSuchFile() { return Error("no such file", ErrorKind::kNotFound); }

// --- uploads ---------------------------------------------------------------------------

Status WriteBuffer::WriteAt(std::string_view data, uint64_t offset) {
  // Compared in two steps because offset plus size could wrap around for a huge offset and look
  // small. The first test guarantees that the subtraction in the second cannot go below zero.
  if (offset > kMaxUploadBytes || data.size() > kMaxUploadBytes - offset) {
    return platform::Fail(Sprintf("upload is larger than %d MiB", static_cast<int64_t>(kMaxUploadBytes >> 20)));
  }
  std::lock_guard lock(BufferMutex());
  const size_t end = static_cast<size_t>(offset) + data.size();
  // Grows the buffer only when a write reaches past the furthest end so far, so chunks may arrive
  // out of order. Four bytes at offset 8 make it 12 long with zeros in front; eight bytes at
  // offset 0 then fill the gap without resizing.
  if (end > max_) {
    b_.resize(end, '\0');
    max_ = end;
  }
  std::copy(data.begin(), data.end(), b_.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

Result<size_t> PutWriter::WriteAt(std::string_view data, uint64_t offset) {
  platform::log::Debugf("SFTP received %d bytes at offset %d", static_cast<int64_t>(data.size()),
                        static_cast<int64_t>(offset));
  // The first failure sticks: later chunks are refused, and Close returns the same error, so an
  // upload with a missing part is not applied.
  if (failed_) return std::unexpected(*failed_);
  if (auto ok = Buffer.WriteAt(data, offset); !ok) {
    failed_ = ok.error();
    return std::unexpected(ok.error());
  }
  return data.size();
}

// The upload takes effect here, not in WriteAt, because parsing needs the complete bytes. A failed
// parse or store returns before either hook runs. A file with another suffix is accepted but
// stored nowhere: `reload` is skipped and `update` still runs.
Status PutWriter::Close() {
  if (failed_) return std::unexpected(*failed_);
  const std::string_view bytes = Buffer.Bytes();
  bool stored = false;
  if (Path.ends_with(".hcl")) {
    // The client shows only a status code ("Failure"); the reason goes to the log.
    if (auto ok = ApplyConfiguration(bytes, Path); !ok) {
      platform::log::Warnf("SFTP upload %s not applied: %s", Path, ok.error());
      return ok;
    }
    stored = true;
  } else if (Path.ends_with(".pb")) {
    if (auto ok = StoreDescriptors(bytes); !ok) return ok;
    stored = true;
  }
  if (stored && hooks_.reload) hooks_.reload();
  if (hooks_.update) hooks_.update();
  return {};
}

// --- the handlers ----------------------------------------------------------------------

SftpHandler::SftpHandler(std::string root, UploadHooks hooks, std::string vault_token_file)
    : dir_(std::move(root)), hooks_(std::move(hooks)), vault_token_file_(std::move(vault_token_file)) {}

Result<std::optional<Lister>> SftpHandler::Filelist(const Request& r) {
  platform::log::Debugf("SFTP FILELIST %s %s", r.Method, r.Filepath);
  auto result = filelist(r);
  // Logged here once, so the many early returns in filelist need no logging of their own.
  if (!result) platform::log::Errorf("SFTP FILELIST: %s", result.error());
  return result;
}

Result<std::unique_ptr<ReaderAt>> SftpHandler::Fileread(const Request& r) {
  platform::log::Debugf("SFTP FILEREAD %s %s", r.Method, r.Filepath);
  auto result = fileread(r);
  if (!result) platform::log::Errorf("SFTP FILEREAD: %s", result.error());
  return result;
}

std::unique_ptr<PutWriter> SftpHandler::Filewrite(const Request& r) {
  platform::log::Debugf("SFTP WRITE %s %s", r.Method, r.Filepath);
  // Opens and checks nothing yet; a bad path or bad content shows up when the writer is closed.
  // Uploads are not written to the working directory.
  return std::make_unique<PutWriter>(r.Filepath, hooks_);
}

Status SftpHandler::Filecmd(const Request& r) {
  // Reported as done although nothing is changed, so a client that sets times or permissions along
  // with a transfer gets no error for it.
  if (r.Method == "Setstat") return {};
  platform::log::Debugf("SFTP CMD %+v", r.String());
  return std::unexpected(Unsupported());
}

Result<std::optional<Lister>> SftpHandler::filelist(const Request& r) {
  using Answer = Result<std::optional<Lister>>;
  const std::string& path = r.Filepath;
  const bool list = r.Method == "List";
  if (!list && r.Method != "Stat") return std::unexpected(Unsupported());
  auto one = [](FileInfo info) -> Answer { return Lister({std::move(info)}); };
  auto rx = core::ReadOnlyConnection(Bg(), "sftp file list");
  if (!rx) return std::unexpected(rx.error());
  // Tied to this scope, since the function returns from many places and the connection must be
  // released at each of them.
  core::ReadOnlyScope close(*rx);

  // 1. Traffic archives, never listed.
  if (auto name = TrafficFileName(path)) return list ? Answer(std::nullopt) : one(FileEntry(*name));
  // 2. The fixed files.
  if (path == "/version" || path == "/vault_token" || path == "/config/config.hcl") {
    return list ? Answer(std::nullopt) : one(FileEntry(BaseName(path)));
  }
  for (const Kind& k : Kinds()) {
    const std::string dir = "/config/" + std::string(k.dir);
    // 3. A kind directory: one file per stored record.
    if (path == dir) {
      if (!list) return one(DirectoryEntry(std::string(k.dir)));
      std::vector<FileInfo> files;
      if (auto ids = k.ids(*rx)) {
        for (auto& id : *ids) files.push_back(FileEntry(FileId(k, std::move(id)) + ".hcl"));
      }
      return Lister(std::move(files));
    }
    // 4. A record's file, when the record exists.
    if (path.starts_with(dir + "/")) {
      std::string id = path.substr(dir.size() + 1);
      // The suffix is optional here: a name with or without ".hcl" leads to the same record.
      if (id.ends_with(".hcl")) id.resize(id.size() - 4);
      // The record is loaded just to see whether it exists. If it does not, the path falls through
      // to the working directory, which may hold a real file of that name.
      if (k.only(*rx, RecordId(k, id))) return list ? Answer(std::nullopt) : one(FileEntry(BaseName(path)));
    }
  }
  // 5. /config: the settings file and the kinds that hold records.
  if (path == "/config") {
    if (!list) return one(DirectoryEntry("config"));
    std::vector<FileInfo> entries = {FileEntry("config.hcl")};
    for (const Kind& k : Kinds()) {
      // An empty kind is left out of the listing, yet its directory still answers when asked for
      // by path, because step 3 does not look at the count.
      if (k.count(*rx) > 0) entries.push_back(DirectoryEntry(std::string(k.dir)));
    }
    return Lister(std::move(entries));
  }
  // 6. The root.
  if (path == "/") {
    if (!list) return one(DirectoryEntry(""));
    // The root lists just these virtual entries. Files at the top of the working directory do not
    // appear here, though a request for their path still reaches step 7.
    return Lister({DirectoryEntry("config"), FileEntry("version"), FileEntry("vault_token")});
  }
  // 7. The working directory.
  if (list) {
    auto entries = dir_.ReadDir(path);
    // Wrapped with %w so that the underlying cause stays in the chain, where StatusCodeFor looks
    // for it.
    if (!entries) return std::unexpected(platform::Errorf("sftp: %w", entries.error()));
    std::vector<FileInfo> infos;
    for (auto& e : *entries) {
      infos.push_back(RealEntry(std::move(e.name), e.st));
      platform::log::Debugf("List returning %d: %+v", static_cast<int64_t>(infos.size() - 1), infos.back().String());
    }
    return Lister(std::move(infos));
  }
  auto st = dir_.Stat(path);
  if (!st) {
    // A path that exists nowhere is "no such file"; a refused one says why.
    if (StatusCodeFor(st.error()) == kStatusNoSuchFile) return std::unexpected(NoSuchFile());
    return std::unexpected(st.error());
  }
  FileInfo info = RealEntry(BaseName(path), *st);
  platform::log::Debugf("Stat returning %+v", info.String());
  return one(std::move(info));
}

Result<std::unique_ptr<ReaderAt>> SftpHandler::fileread(const Request& r) {
  using Answer = Result<std::unique_ptr<ReaderAt>>;
  const std::string& path = r.Filepath;
  auto memory = [](std::string data) -> Answer { return std::make_unique<MemoryReader>(std::move(data)); };
  auto rx = core::ReadOnlyConnection(Bg(), "sftp file read");
  if (!rx) return std::unexpected(rx.error());
  core::ReadOnlyScope close(*rx);
  auto trx = traffic::ReadOnlyConnection(Bg(), "sftp file read");
  if (!trx) return std::unexpected(trx.error());
  // Closes the traffic connection on each return path below. It is declared after the
  // configuration scope and is therefore destroyed first.
  struct CloseTraffic {
    traffic::Rx& rx;
    ~CloseTraffic() { traffic::CloseReadOnly(rx); }
  } close_traffic{*trx};

  // 1-3. Traffic archives.
  if (auto archive = ReadTraffic(*trx, path)) {
    if (!*archive) return std::unexpected(archive->error());
    return memory(std::move(**archive));
  }
  // 4. The version.
  if (path == "/version") return memory(system::process::Identifier() + "\n");
  // 5. The Vault token file.
  if (path == "/vault_token") {
    // Read afresh for each request, so a token file replaced while the server runs is served with
    // its new content.
    std::ifstream in(vault_token_file_, std::ios::binary);
    if (!in) return std::unexpected(platform::ErrnoError("open " + vault_token_file_, errno));
    std::ostringstream data;
    data << in.rdbuf();
    return memory(data.str());
  }
  // 6. The top-level settings.
  if (path == "/config/config.hcl") {
    config::Config c;
    if (auto ok = config::configstore::ExtractTopLevelConfig(c, *rx); !ok) return std::unexpected(ok.error());
    // When the settings render to nothing, no empty file is returned; the path goes on to the
    // steps below and can end at a real file in the working directory.
    if (std::string text = config::hcl::WriteToBytes(c); !text.empty()) return memory(std::move(text));
  }
  // 7. One stored record.
  for (const Kind& k : Kinds()) {
    auto id = MatchConfig(k.dir, path);
    if (!id) continue;
    auto c = k.only(*rx, RecordId(k, *id));
    // A record that cannot be loaded does not end the request; the working directory is still
    // tried, as in filelist.
    if (!c) continue;
    if (std::string text = config::hcl::WriteToBytes(*c); !text.empty()) return memory(std::move(text));
  }
  // 8. The working directory.
  auto fd = dir_.Open(path, false);
  if (!fd) return std::unexpected(fd.error());
  // The reader takes over the descriptor; the joined path is there for its error messages.
  return std::make_unique<FileReader>(*fd, dir_.root() + path);
}

}  // namespace qx::sftpserver
