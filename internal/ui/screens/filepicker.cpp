/*
 * Lists directories and keeps the browsing state that the reading and writing pickers share.
 * Moving changes path_ at once and returns a reload command; the directory itself is read later,
 * when the derived screen receives ReloadMsg and calls Load. Load refills entries_ and the table
 * rows in the same order, and Selected relies on that order to turn the table cursor into an
 * entry. The path helpers work on text alone and never ask the file system.
 */
#include "internal/ui/screens/filepicker.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/ui/commands/commands.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/components/table/table.h"
#include "internal/ui/screens/window.h"
#include "platform/base/log.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens::filepicker {
namespace {

namespace table = components::table;
namespace tui = platform::tui;

int LineBreaks(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

std::string ModeString(mode_t mode) {
  std::string s;
  // The type is a code inside S_IFMT, not a set of flags, so it is compared whole: on Linux
  // S_IFBLK (060000) contains the bit of S_IFDIR (040000).
  const auto type = mode & S_IFMT;
  if (type == S_IFDIR) s += 'd';
  if (type == S_IFLNK) s += 'L';
  if (type == S_IFBLK || type == S_IFCHR) s += 'D';
  if (type == S_IFIFO) s += 'p';
  if (type == S_IFSOCK) s += 'S';
  if (mode & S_ISUID) s += 'u';
  if (mode & S_ISGID) s += 'g';
  // A character device has its D from above and gets c here, so mode 0666 reads "Dcrw-rw-rw-".
  if (type == S_IFCHR) s += 'c';
  if (mode & S_ISVTX) s += 't';
  if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK && type != S_IFBLK && type != S_IFCHR && type != S_IFIFO &&
      type != S_IFSOCK) {
    s += '?';
  }
  // Only a regular file without special bits is still empty here; with setuid, 04755 reads
  // "urwxr-xr-x" without a dash.
  if (s.empty()) s = "-";
  static constexpr char kRwx[] = "rwxrwxrwx";
  // Walks from owner read (i = 0, bit 0400) to others' execute (i = 8, bit 01).
  for (int i = 0; i < 9; ++i) s += (mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return s;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // For "/a/./b//../c/" this keeps a, skips ".", keeps b, skips the empty part, drops b at ".."
  // and keeps c, giving "/a/c".
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to drop is kept in a relative path ("../../x" stays as it is) but
      // vanishes at the root ("/../x" becomes "/x").
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::string Join(std::string_view dir, std::string_view name) {
  // Without this case an empty `dir` would put a slash before a relative name and make it
  // absolute.
  if (dir.empty()) return Clean(name);
  return Clean(std::string(dir) + "/" + std::string(name));
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the piece so that "/home" gives "/"; cutting before it would leave "",
  // which Clean turns into ".".
  return Clean(path.substr(0, slash + 1));
}

platform::Result<std::vector<Entry>> List(const std::string& dir, const re2::RE2* pattern) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(platform::ErrnoError("open " + dir, errno));
  std::vector<Entry> entries;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.starts_with(".")) continue;
    struct stat st {};
    // Describes a link itself, so a link to a directory is not a directory here and has to match
    // the pattern.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool directory = S_ISDIR(st.st_mode);
    if (!directory && pattern != nullptr && !re2::RE2::PartialMatch(name, *pattern)) continue;
    entries.push_back({name, directory, ModeString(st.st_mode), static_cast<int64_t>(st.st_size)});
  }
  ::closedir(d);
  // Names compare by byte, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return entries;
}

Picker::Picker(Window& window, const std::optional<std::string>& pattern, std::string prompt, std::string tag)
    : window_(window), prompt_(std::move(prompt)), tag_(std::move(tag)) {
  if (pattern) {
    pattern_ = std::make_unique<re2::RE2>(*pattern, re2::RE2::Quiet);
    if (!pattern_->ok()) {
      platform::log::Errorf("%s", "file name pattern " + *pattern + ": " + pattern_->error());
      // With an invalid pattern dropped, the picker lists all names that are not hidden.
      pattern_.reset();
    }
  }
  table_ = table::New(
      {table::WithColumns({{"Permissions", 0, tui::kLeft}, {"Size", 0, tui::kRight}, {"File", 0, tui::kLeft}}),
       table::WithFocused(true), table::WithStyles(components::style::DefaultTableStyles())});
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    platform::log::Errorf("%s", ec.message());
  } else {
    path_ = Clean(cwd.string());
  }
  Fit();
}

// Defined here because destroying pattern_ needs the complete RE2 type, which the header only
// declares.
Picker::~Picker() = default;

// Uncovering the picker after a failed read (the error screen closing) reads nothing, so the
// error does not come straight back and shift+left stays reachable.
platform::tui::Cmd Picker::Init() {
  if (read_failed_) return {};
  return commands::Reload;
}

void Picker::Fit() { table_->Align(window_.Width); }

platform::tui::Cmd Picker::Load() {
  auto listed = List(path_, pattern_.get());
  platform::tui::Cmd err;
  read_failed_ = !listed;
  if (listed) {
    entries_ = std::move(*listed);
  } else {
    // Entries of the previous directory must not stay selectable once path_ names another one.
    entries_.clear();
    err = commands::Error(listed.error());
  }
  std::vector<table::Row> rows;
  rows.reserve(entries_.size());
  // Control characters are removed for display only; entries_ keeps the real name, from which
  // paths are built.
  for (const auto& e : entries_) rows.push_back({e.Mode, std::to_string(e.Size), tui::StripControl(e.Name)});
  table_->SetRows(std::move(rows));
  table_->UpdateViewport();
  Fit();
  return err;
}

const Entry* Picker::Selected() const {
  const int c = table_->Cursor();
  // The cursor can lie outside the list, as it does in an empty directory, so callers must expect
  // null.
  if (c < 0 || static_cast<size_t>(c) >= entries_.size()) return nullptr;
  return &entries_[static_cast<size_t>(c)];
}

platform::tui::Cmd Picker::MoveOut() {
  path_ = Dir(path_);
  return commands::Reload;
}

platform::tui::Cmd Picker::MoveInto(const Entry& entry) {
  path_ = Join(path_, entry.Name);
  return commands::Reload;
}

std::string Picker::TableView(std::string_view top) {
  // The top takes one line more than its line breaks: in a window of 40 lines, a top with 5 breaks
  // leaves 34 for the table.
  table_->SetHeight(window_.Height - LineBreaks(top) - 1);
  return tui::JoinVertical(tui::kLeft, {std::string(top), table_->View()});
}

platform::tui::Cmd Picker::Deliver(platform::tui::Msg result) {
  // The pop comes first so that the result reaches the uncovered screen and not the picker. The
  // command owns the result and needs nothing from the picker.
  return tui::Sequence({window_.Pop(), [result = std::move(result)] { return result; }});
}

}  // namespace qx::ui::screens::filepicker
