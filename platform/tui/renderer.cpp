#include "platform/tui/renderer.h"

#include <utf8proc.h>

#include <algorithm>

#include "platform/base/format.h"

namespace platform::tui {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEraseLine = "\x1b[K";
constexpr int kTabCells = 8;

// The length of the escape sequence at the start of s (which begins with ESC).
size_t EscapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  if (s[1] == '[') {  // CSI: parameters, intermediates, one final byte
    for (size_t i = 2; i < s.size(); ++i) {
      const unsigned char c = s[i];
      if (c >= 0x40 && c <= 0x7e) return i + 1;
    }
    return s.size();
  }
  if (s[1] == ']' || s[1] == 'P' || s[1] == '_') {  // OSC, DCS, APC: up to BEL or ESC backslash
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

std::string MoveTo(int row) { return Sprintf("\x1b[%d;1H", row); }

}  // namespace

std::string FitLine(std::string_view line, int width, int* cells) {
  std::string out;
  out.reserve(line.size());
  int used = 0;
  bool full = false;  // printable text past here is cut; escape sequences are kept
  size_t i = 0;
  while (i < line.size()) {
    const unsigned char c = line[i];
    if (c == 0x1b) {
      const size_t n = EscapeLength(line.substr(i));
      out.append(line.substr(i, n));
      i += n;
      continue;
    }
    if (c == '\t') {
      const int spaces = kTabCells - used % kTabCells;
      for (int k = 0; k < spaces && !full; ++k) {
        if (width > 0 && used + 1 > width) {
          full = true;
          break;
        }
        out += ' ';
        ++used;
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data() + i),
                                    static_cast<utf8proc_ssize_t>(line.size() - i), &cp);
    std::string_view ch = n > 0 ? line.substr(i, static_cast<size_t>(n)) : std::string_view("\xef\xbf\xbd");
    i += n > 0 ? static_cast<size_t>(n) : 1;
    if (n > 0 && (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))) continue;  // control characters move the cursor
    const int w = n > 0 ? std::max(0, utf8proc_charwidth(cp)) : 1;
    if (full) continue;
    if (width > 0 && used + w > width) {
      full = true;
      continue;
    }
    out.append(ch);
    used += w;
  }
  if (cells) *cells = used;
  return out;
}

std::string Renderer::Start() {
  std::string out;
  if (options_.alt_screen) out += "\x1b[?1049h";
  out += "\x1b[?25l";    // hide the cursor
  out += "\x1b[?2004h";  // bracketed paste
  if (options_.mouse_cell_motion) out += "\x1b[?1002h\x1b[?1006h";
  repaint_ = true;
  return out;
}

std::string Renderer::Stop() {
  std::string out(kReset);
  if (options_.mouse_cell_motion) out += "\x1b[?1002l\x1b[?1006l";
  out += "\x1b[?2004l";
  if (options_.alt_screen) {
    out += "\x1b[?1049l";
  } else {
    out += MoveTo(static_cast<int>(lines_.size()) + 1);
  }
  out += "\x1b[?25h";  // show the cursor
  lines_.clear();
  return out;
}

void Renderer::Resize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  repaint_ = true;
}

std::string Renderer::Frame(std::string_view view) {
  std::vector<std::string> next;
  for (size_t start = 0;;) {
    if (height_ > 0 && next.size() == static_cast<size_t>(height_)) break;
    const size_t end = view.find('\n', start);
    std::string_view line = view.substr(start, end == view.npos ? view.npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    int cells = 0;
    next.push_back(FitLine(line, width_, &cells));
    // A line as wide as the screen leaves the cursor in the last column, where erasing
    // would wipe the last cell; narrower lines erase the rest of the old row.
    const bool has_escapes = next.back().find('\x1b') != std::string::npos;
    if (width_ == 0 || cells < width_) {
      next.back() += has_escapes ? std::string(kReset) + std::string(kEraseLine) : std::string(kEraseLine);
    } else if (has_escapes) {
      next.back() += kReset;
    }
    if (end == view.npos) break;
    start = end + 1;
  }
  std::string out;
  if (repaint_) {
    out += kReset;
    out += "\x1b[2J";
    lines_.clear();
  }
  for (size_t row = 0; row < next.size(); ++row) {
    if (!repaint_ && row < lines_.size() && lines_[row] == next[row]) continue;
    out += MoveTo(static_cast<int>(row) + 1);
    out += next[row];
  }
  for (size_t row = next.size(); row < lines_.size(); ++row) {
    out += MoveTo(static_cast<int>(row) + 1);
    out += kReset;
    out += kEraseLine;
  }
  lines_ = std::move(next);
  repaint_ = false;
  return out;
}

}  // namespace platform::tui
