/*
 * Turns a release index page into an unpacked Envoy through a chain of steps that hand files to
 * each other. Version names are scraped from the index page's links; FetchVersionInto then reads
 * one version's page, picks a checksum link and an archive link, downloads both, verifies the
 * archive and unpacks it through a staging directory before it wakes the runner. The steps meet in
 * the downloads directory, where a file's existence alone counts as "already fetched", so Download
 * must never expose a partial file under its final name. Failures travel back as the command's
 * message, and the index address is shared state behind a mutex.
 */
#include "internal/ui/commands/downloads.h"

#include <fcntl.h>
#include <gumbo.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/envoy/proxy/proxy.h"
#include "internal/events/events.h"
#include "internal/ui/components/style/style.h"
#include "platform/base/format.h"
#include "platform/curl/client.h"

namespace qx::ui::commands {
namespace {

namespace fs = std::filesystem;
using platform::Context;
using platform::Error;
using platform::tui::Msg;

// Guards the string below. SetEnvoyIndexAddress and EnvoyIndexAddress take this lock, so other
// code must go through them and not call IndexAddress itself.
std::mutex address_mu;
std::string& IndexAddress() {
  static std::string address = "https://archive.tetratelabs.io";
  return address;
}

// Version names become file names: digits and dots with an optional suffix.
bool ValidVersion(std::string_view v) {
  // The leading digit keeps a version from taking the name index.html, under which the index page
  // is cached beside the version pages. The characters allowed below include no slash, so the name
  // stays a single path element; "1..2" passes the loop but fails the last test.
  if (v.empty() || v.size() > 64 || !std::isdigit(static_cast<unsigned char>(v[0]))) return false;
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != '_') return false;
  }
  return v.find("..") == std::string_view::npos;
}

platform::curl::Client Downloader() {
  return platform::curl::Client({.timeout = std::chrono::milliseconds(0), .follow_redirects = true});
}

Error IoError(const std::string& what, int err) {
  return Error(platform::Sprintf("%s: %s", what, std::strerror(err)), platform::ErrorKind::kIo, err);
}

// GETs url into path: the body goes to path + ".tmp" and is renamed on success, so a
// failed or refused fetch never leaves the final name behind.
platform::Status Download(const std::string& url, const std::string& path, WriteCounter* counter) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return std::unexpected(IoError("create " + tmp, errno));
  bool write_failed = false;
  int status = 0;
  auto resp = Downloader().Stream(
      Context::Background(), {.url = url}, [&](const platform::curl::Response& head) { status = head.status; },
      [&](std::string_view piece) {
        // The head callback supplies the status this relies on. Refusing the piece on a non-2xx
        // status keeps an error page out of the file.
        if (status < 200 || status > 299) return false;
        if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) {
          write_failed = true;
          return false;
        }
        if (counter) counter->Write(piece);
        return true;
      });
  // fclose writes out what is still buffered, so a full disk may first show here; its result
  // therefore counts as a write failure.
  const bool closed = std::fclose(f) == 0;
  // The status and the local write result are looked at before resp, so a 404 or a full disk is
  // reported as such, whatever Stream returns after a callback refused a piece.
  if (status != 0 && (status < 200 || status > 299)) {
    return std::unexpected(
        Error(platform::Sprintf("GET %s: HTTP status %d", url, status), platform::ErrorKind::kNetwork));
  }
  if (write_failed || !closed) return std::unexpected(IoError("write " + tmp, errno));
  if (!resp) return std::unexpected(resp.error());
  // Both names lie in one directory, so the rename is atomic: whoever finds path finds a whole
  // file. The fs::exists cache checks rest on this.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(IoError("rename " + tmp, errno));
  return {};
}

// Existence is the whole cache test: a page is not refreshed with age, and a changed index address
// does not replace it. The null counter means a page fetch posts no progress alerts.
platform::Status FetchPageOnce(const std::string& url, const std::string& path) {
  if (fs::exists(path)) return {};
  if (auto ok = Download(url, path, nullptr); !ok) return ok;
  if (!fs::exists(path)) return platform::Fail(platform::Sprintf("%s does not exist", path));
  return {};
}

platform::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(IoError("open " + path, errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The href of every <a> element under `root`, in document order. The page comes from
// outside, so the walk keeps its own stack: nesting depth costs memory, not call stack.
void CollectHrefs(const GumboNode* root, std::vector<std::string>& out) {
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    // v is a union whose element member is valid for this node type; text and comment nodes end
    // here.
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    if (node->v.element.tag == GUMBO_TAG_A) {
      const GumboVector& attrs = node->v.element.attributes;
      for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        // Gumbo gives attribute names in lower case, so HREF matches too. The value is copied
        // because the tree is freed after the walk.
        if (std::string_view(a->name) == "href") out.emplace_back(a->value);
      }
    }
    const GumboVector& children = node->v.element.children;
    // Children are pushed last to first so that the first is popped next: for children A and B the
    // stack gets B, then A, and A's whole subtree is visited before B.
    for (unsigned i = children.length; i > 0; --i)
      pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
}

platform::Result<std::vector<std::string>> Hrefs(const std::string& path) {
  auto html = ReadFile(path);
  if (!html) return std::unexpected(html.error());
  auto hrefs = HtmlHrefs(*html);
  if (!hrefs) return platform::Fail("parse " + path + ": not HTML");
  return hrefs;
}

// The versions of the cached index page, fetched first when it is missing.
platform::Result<std::vector<std::string>> IndexVersions(const std::string& downloads) {
  const std::string index = downloads + "/index.html";
  if (auto ok = FetchPageOnce(EnvoyIndexAddress() + "/envoy/", index); !ok) return std::unexpected(ok.error());
  auto hrefs = Hrefs(index);
  if (!hrefs) return std::unexpected(hrefs.error());
  std::vector<std::string> versions;
  for (auto& h : *hrefs) {
    if (!h.starts_with("/envoy/")) continue;
    // 7 is the length of "/envoy/": "/envoy/1.33.2/" becomes "1.33.2/" and, without its slash,
    // "1.33.2". A link such as "/envoy/../../etc/" gets as far as ValidVersion and is dropped
    // there.
    std::string rest = h.substr(7);
    // This build needs its own test because ValidVersion accepts a plus sign.
    if (rest.ends_with("+fips1402/")) continue;
    if (rest.ends_with("/")) rest.pop_back();
    if (ValidVersion(rest)) versions.push_back(std::move(rest));
  }
  return versions;
}

std::string LastElement(const std::string& link) {
  std::string s = link.substr(0, link.find_first_of("?#"));
  const auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

platform::Result<std::string> Sha256Hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(IoError("open " + path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  // The last read usually comes up short and sets the fail bit, so gcount keeps the loop going for
  // the tail: a file of 70000 bytes is hashed as 65536 and then 4464 bytes, and the next read
  // yields 0 and ends it.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += platform::Sprintf("%02x", md[i]);
  return hex;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A digest that differs from the checksum file's fails with kInvalidArgument.
platform::Status Verify(const std::string& archive, const std::string& sums_file) {
  auto sums = ReadFile(sums_file);
  if (!sums) return std::unexpected(sums.error());
  const std::string name = fs::path(archive).filename().string();
  std::istringstream lines(*sums);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string digest, file;
    fields >> digest >> file;
    if (!file.empty() && file[0] == '*') file.erase(0, 1);  // binary-mode marker
    // The whole file name must match, and the first line that names the archive decides; later
    // lines are not read.
    if (file != name) continue;
    auto got = Sha256Hex(archive);
    if (!got) return std::unexpected(got.error());
    // Sha256Hex yields lower case, so just the file's digest needs folding.
    if (Lower(digest) != *got) {
      return platform::Fail(platform::Sprintf("checksum mismatch for %s", name), platform::ErrorKind::kInvalidArgument);
    }
    return {};
  }
  // An archive that the checksum file does not list is refused, not passed unverified.
  return platform::Fail(platform::Sprintf("no checksum for %s", name));
}

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? " " : "") + paths[i];
  return out + "]";
}

// Unpacks the archive into a new directory inside `temp` and, once every entry is out,
// moves the top-level entries into `temp` (an existing one is replaced), "envoy" last: the
// runner installs "envoy" from there, so it must never see a partly written one. A failed
// unpacking leaves `temp` as it was. Returns the paths the entries end up at.
std::vector<std::string> UnpackInto(const std::string& archive, const std::string& temp, platform::Status& status) {
  // mkdtemp replaces the X's in place, so stage then holds the real name; temp must already exist.
  // Staging inside temp keeps the later renames on one file system, where rename works without
  // copying.
  std::string stage = temp + "/.unpack-XXXXXX";
  if (::mkdtemp(stage.data()) == nullptr) {
    status = std::unexpected(IoError("create " + stage, errno));
    return {};
  }
  // Removes the staging directory on every way out, after success as well as failure. The
  // error_code overload keeps the destructor from throwing.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{stage};
  auto staged = UnzipArchiveToPath(archive, stage, status);
  if (!status) return {};
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(stage, ec)) names.push_back(entry.path().filename().string());
  if (ec) {
    status = std::unexpected(Error("read " + stage + ": " + ec.message()));
    return {};
  }
  // The names {"envoy", "docs"} become {"docs", "envoy"}; the others keep their order.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != "envoy"; });
  for (const auto& name : names) {
    const std::string from = stage + "/" + name, to = temp + "/" + name;
    // For a plain file, rename replaces an existing one in a single step, so a reader of "envoy"
    // sees the old or the new file.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      // A directory (or a directory in the way of a file) is not replaced by rename.
      fs::remove_all(to, ec);
      if (std::rename(from.c_str(), to.c_str()) != 0) {
        status = std::unexpected(IoError("rename " + from + " " + to, errno));
        return {};
      }
    }
  }
  std::vector<std::string> paths;
  paths.reserve(staged.size());
  // Swaps the staging prefix for temp: "/t/.unpack-abc123/docs/a" becomes "/t/docs/a". This needs
  // temp in normalized form, because the unpacker returns normalized paths and the cut goes by
  // stage's length.
  for (const auto& p : staged) paths.push_back(temp + p.substr(stage.size()));
  return paths;
}

// Steps 2 to 10 of fetching one version.
Msg FetchVersionInto(const std::string& version, const std::string& downloads, const std::string& temp) {
  // FetchEnvoyVersion passes its caller's string on unchecked, so it is tested here before it
  // becomes part of a path and a URL.
  if (!ValidVersion(version)) return Error(platform::Sprintf("invalid Envoy version %q", version));
  const std::string page = downloads + "/" + version;
  if (auto ok = FetchPageOnce(EnvoyIndexAddress() + "/envoy/" + version + "/", page); !ok) return ok.error();
  auto hrefs = Hrefs(page);
  if (!hrefs) return hrefs.error();

  std::string sums_link, archive_link;
  for (const auto& h : *hrefs) {
    // The first link of each kind wins. The archive test leaves out checksum links because their
    // names may contain the architecture too.
    if (sums_link.empty() && h.ends_with("_SHA256SUMS")) sums_link = h;
    if (archive_link.empty() && h.find(ArchitectureName()) != std::string::npos && !h.ends_with("_SHA256SUMS")) {
      archive_link = h;
    }
  }
  if (sums_link.empty()) return Error(platform::Sprintf("no checksum file for Envoy %s", version));
  if (archive_link.empty()) return Error(platform::Sprintf("no %s archive for Envoy %s", ArchitectureName(), version));
  // The checksum file comes before the archive. Links are requested as they stand, without being
  // resolved against the page, so the page must give absolute ones. The name check keeps the
  // target a plain file directly in downloads.
  for (const auto* link : {&sums_link, &archive_link}) {
    const std::string name = LastElement(*link);
    if (name.empty() || name == "." || name == "..") return Error(platform::Sprintf("bad download link %q", *link));
    const std::string file = downloads + "/" + name;
    if (fs::exists(file)) continue;
    WriteCounter counter{.Total = 0, .Filename = name};
    if (auto ok = Download(*link, file, &counter); !ok) return ok.error();
    events::SendToProgram(events::AlertMsg{"Download complete", ""});
  }
  const std::string archive = downloads + "/" + LastElement(archive_link);
  // Cached archives are verified too, so damage that happens after the download is also caught.
  if (auto ok = Verify(archive, downloads + "/" + LastElement(sums_link)); !ok) {
    // A damaged archive leaves the cache, so the next attempt fetches it again.
    if (ok.error().Is(platform::ErrorKind::kInvalidArgument)) ::unlink(archive.c_str());
    return ok.error();
  }
  platform::Status unzipped;
  auto paths = UnpackInto(archive, temp, unzipped);
  if (!unzipped) return unzipped.error();
  // Comes last, when "envoy" is already in place in temp.
  envoy::proxy::Kickstart();
  return events::AlertMsg{platform::Sprintf("unzipped %s", JoinPaths(paths)), ""};
}

}  // namespace

size_t WriteCounter::Write(std::string_view chunk) {
  Total += chunk.size();
  PrintProgress();
  return chunk.size();
}

void WriteCounter::PrintProgress() const {
  events::SendToProgram(
      events::AlertMsg{platform::Sprintf("Downloading %s... %s complete", Filename, HumanBytes(Total)), ""});
}

std::string HumanBytes(uint64_t n) {
  // Small counts return early, which also keeps 0 away from the logarithm.
  if (n < 10) return platform::Sprintf("%d B", n);
  static const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  // e is the power of 1000 below n: for 56789012 it is 2, the value is 56.8 after rounding to one
  // decimal, and the format without decimals prints "57 MB". For 1234 it is 1 and gives "1.2 kB".
  // The clamp keeps e inside the unit table.
  int e = static_cast<int>(std::floor(std::log(static_cast<double>(n)) / std::log(1000.0)));
  e = std::clamp(e, 0, 6);
  const double value = std::floor(static_cast<double>(n) / std::pow(1000.0, e) * 10 + 0.5) / 10;
  return value < 10 ? platform::Sprintf("%.1f %s", value, kUnits[e]) : platform::Sprintf("%.0f %s", value, kUnits[e]);
}

void SetEnvoyIndexAddress(std::string address) {
  std::lock_guard lock(address_mu);
  IndexAddress() = std::move(address);
}

std::string EnvoyIndexAddress() {
  // The return value is a copy made under the lock, so a later set cannot change it under the
  // caller.
  std::lock_guard lock(address_mu);
  return IndexAddress();
}

std::string ArchitectureName() {
  struct utsname u {};
  ::uname(&u);
  const std::string m = u.machine;
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "x86_64") return "amd64";
  return m;
}

std::vector<std::string> UnzipArchiveToPath(const std::string& archive, const std::string& destination,
                                            platform::Status& status) {
  // The loop below runs while status is good, so an error left over from the caller would unpack
  // nothing.
  status = {};
  std::vector<std::string> paths;
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) {
    // Without an archive handle there is just the error code, so a temporary error object is built
    // to get its text.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    status = platform::Fail(platform::Sprintf("open %s: %s", archive, zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return paths;
  }
  const std::string root = fs::path(destination).lexically_normal().string();
  // The trailing slash matters: without it, "/r/dest-other/x" would pass as lying inside
  // "/r/dest".
  const std::string prefix = root.ends_with("/") ? root : root + "/";
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n && status; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) continue;
    // Normalizing resolves the dots before the prefix test: "../escape" under "/r/dest" becomes
    // "/r/escape" and is refused. An absolute entry name replaces root altogether and meets the
    // same test.
    const std::string path = (fs::path(root) / name).lexically_normal().string();
    const bool dir = std::string_view(name).ends_with("/");
    if (!(path + (dir ? "/" : "")).starts_with(prefix) || path + "/" == prefix) {
      status = platform::Fail(platform::Sprintf("%s: illegal file path", path));
      break;
    }
    paths.push_back(path);
    std::error_code ec;
    if (dir) {
      fs::create_directories(path, ec);
      continue;
    }
    // An archive need not list its directories: "docs/readme.txt" may come without an entry for
    // "docs/".
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) {
      status = std::unexpected(Error("mkdir " + fs::path(path).parent_path().string() + ": " + ec.message()));
      break;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    mode_t mode = 0644;
    // The upper 16 bits of the attributes hold the Unix mode. The mask drops set-uid, set-gid and
    // sticky bits and group and other write, so 04777 becomes 0755. Entries without a Unix mode
    // stay at 0644.
    if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attrs) == 0 &&
        opsys == ZIP_OPSYS_UNIX && (attrs >> 16) != 0) {
      mode = static_cast<mode_t>((attrs >> 16) & 0755);
    }
    ::unlink(path.c_str());  // never write through a link left in the directory
    // O_NOFOLLOW makes the open fail if a symbolic link stands at the path after the unlink. The
    // umask may cut the mode given here, 0755 to 0700 under umask 077, so fchmod sets it again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      status = std::unexpected(IoError("create " + path, errno));
      break;
    }
    ::fchmod(fd, mode);
    zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (zf == nullptr) {
      ::close(fd);
      status = platform::Fail(platform::Sprintf("open %s in %s: %s", name, archive, zip_strerror(z)));
      break;
    }
    char buf[1 << 15];
    zip_int64_t got;
    // zip_fread returns 0 at the end and a negative number on failure. A short write leaves got
    // positive, so the read check after the loop does not replace the write error.
    while ((got = zip_fread(zf, buf, sizeof buf)) > 0) {
      if (::write(fd, buf, static_cast<size_t>(got)) != got) {
        status = std::unexpected(IoError("write " + path, errno));
        break;
      }
    }
    if (got < 0 && status) status = platform::Fail(platform::Sprintf("read %s: %s", name, zip_file_strerror(zf)));
    zip_fclose(zf);
    ::close(fd);
  }
  // Closes the archive without writing anything back; the breaks in the loop lead here as well.
  zip_discard(z);
  return paths;
}

Cmd FetchEnvoyVersions() {
  // The work happens when the returned function is called, not when the command is made, and a
  // failure comes back as the message itself.
  return []() -> Msg {
    auto downloads = envoy::proxy::LocalQXDownloadsDir();
    if (!downloads) return downloads.error();
    auto versions = IndexVersions(*downloads);
    if (!versions) return versions.error();
    return EnvoyVersionsMsg{*std::move(versions)};
  };
}

Cmd FetchEnvoyVersion(std::string version) {
  // The version is moved into the closure, which outlives this call.
  return [version = std::move(version)]() -> Msg {
    auto downloads = envoy::proxy::LocalQXDownloadsDir();
    if (!downloads) return downloads.error();
    auto temp = envoy::proxy::LocalQXTempDir();
    if (!temp) return temp.error();
    return FetchVersionInto(version, *downloads, *temp);
  };
}

Cmd FetchEnvoy() {
  return []() -> Msg {
    auto downloads = envoy::proxy::LocalQXDownloadsDir();
    if (!downloads) return downloads.error();
    auto temp = envoy::proxy::LocalQXTempDir();
    if (!temp) return temp.error();
    auto versions = IndexVersions(*downloads);
    if (!versions) return versions.error();
    // front() on an empty vector is undefined, so this must stay ahead of it.
    if (versions->empty()) return Error("the Envoy index lists no versions");
    return FetchVersionInto(versions->front(), *downloads, *temp);
  };
}

Cmd GetEnvoyPath() {
  return []() -> Msg {
    auto path = envoy::proxy::FindOurEnvoy();
    // A missing Envoy is an answer to show, so it goes out as a PathMsg and not as an Error.
    if (!path) return PathMsg{components::style::StatusError().Render("Envoy not found")};
    return PathMsg{*path};
  };
}

platform::Result<std::vector<std::string>> HtmlHrefs(std::string_view html) {
  // Parse errors go unrecorded: each would keep a copy of the open elements, which a page
  // of deep unclosed elements turns into memory squared.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  if (out == nullptr) return platform::Fail("not HTML");
  std::vector<std::string> hrefs;
  CollectHrefs(out->root, hrefs);
  // The tree must outlive CollectHrefs, and the options must be those used for parsing, since they
  // carry the deallocator.
  gumbo_destroy_output(&options, out);
  return hrefs;
}

}  // namespace qx::ui::commands
