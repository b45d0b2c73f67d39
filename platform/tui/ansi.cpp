/*
 * Cuts terminal text into escape sequences and single characters with their cell widths, and
 * builds measuring, stripping, truncating and wrapping on top. ForEachPiece is the shared scanner:
 * the helpers above it find where a sequence ends, and the functions below it pass a callback that
 * decides what to do with each piece. Escape sequences have width 0, so they never count towards a
 * limit. Wrap first splits the text into lines and sends those that are too wide through
 * LineWrapper.
 */
#include "platform/tui/ansi.h"

#include <utf8proc.h>

namespace platform::tui {
namespace {

constexpr char kEsc = '\x1b';

// Length of the string body (OSC, DCS, ...) starting at i: up to and including BEL
// (OSC only), ESC '\' or the 8-bit ST (C2 9C).
size_t StringEnd(std::string_view s, size_t i, bool bel_ends) {
  // An unterminated string runs to the end of the input, so its contents are not taken for visible
  // text.
  while (i < s.size()) {
    if (bel_ends && s[i] == '\a') return i + 1;
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    if (static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9C) {
      return i + 2;
    }
    ++i;
  }
  return i;
}

// Parameters, intermediates and the final byte of a CSI sequence starting at i.
size_t CsiEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i++]);
    // i has already moved past c, so the final byte is included: in ESC [ 3 1 m the end lies after
    // the 'm'.
    if (c >= 0x40 && c <= 0x7E) return i;
    if (c < 0x20 || c > 0x3F) return i - 1;  // malformed: stop before the stray byte
  }
  return i;
}

// End of the escape sequence that starts with ESC at i.
size_t EscEnd(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j >= s.size()) return j;
  switch (s[j]) {
    case '[':
      return CsiEnd(s, j + 1);
    case ']':
      return StringEnd(s, j + 1, true);
    case 'P':
    case 'X':
    case '^':
    case '_':
      return StringEnd(s, j + 1, false);
    default:
      break;
  }
  while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;  // intermediates
  // Includes the final byte: ESC ( B has one intermediate and ends after the 'B'. If the input
  // stops early, the end is its size.
  return j < s.size() ? j + 1 : j;
}

// End of the 8-bit control sequence (C1 code point cp, encoded as 2 bytes at i).
size_t C1End(std::string_view s, size_t i, int32_t cp) {
  size_t j = i + 2;
  switch (cp) {
    case 0x9B:
      return CsiEnd(s, j);
    case 0x9D:
      return StringEnd(s, j, true);
    case 0x90:
    case 0x98:
    case 0x9E:
    case 0x9F:
      return StringEnd(s, j, false);
    default:
      return j;
  }
}

}  // namespace

// Pieces come in order and cover s without gaps; their text is a view into s. Each step advances
// by at least one byte, and fn stops the scan by returning false.
void ForEachPiece(std::string_view s, const std::function<bool(const Piece&)>& fn) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == kEsc) {
      size_t end = EscEnd(s, i);
      if (!fn(Piece{s.substr(i, end - i), true, 0})) return;
      i = end;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {  // invalid UTF-8: one byte, one cell
      if (!fn(Piece{s.substr(i, 1), false, 1})) return;
      ++i;
      continue;
    }
    // These code points arrive as valid two-byte UTF-8, so they can be recognised only after
    // decoding.
    if (cp >= 0x80 && cp <= 0x9F) {
      size_t end = C1End(s, i, cp);
      if (!fn(Piece{s.substr(i, end - i), true, 0})) return;
      i = end;
      continue;
    }
    // Control characters, tab and newline included, count as 0 cells. Width is taken per code
    // point, not per combined glyph.
    int w = cp < 0x20 || cp == 0x7F ? 0 : utf8proc_charwidth(cp);
    if (!fn(Piece{s.substr(i, static_cast<size_t>(n)), false, w})) return;
    i += static_cast<size_t>(n);
  }
}

// Returns the width of the widest line: "ab\ncde" gives 3. The last line has no newline to close
// it, so it is compared at the return.
int Width(std::string_view text) {
  int widest = 0;
  int cur = 0;
  ForEachPiece(text, [&](const Piece& p) {
    if (p.text == "\n") {
      widest = std::max(widest, cur);
      cur = 0;
    } else {
      cur += p.width;
    }
    return true;
  });
  return std::max(widest, cur);
}

int Height(std::string_view text) {
  // Starts at 1, so empty text has height 1 and "a\n" has height 2.
  int n = 1;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachPiece(text, [&](const Piece& p) {
    if (!p.escape) out.append(p.text);
    return true;
  });
  return out;
}

std::string StripControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachPiece(text, [&](const Piece& p) {
    if (p.escape) return true;
    auto c = static_cast<unsigned char>(p.text.front());
    // A one-byte piece is either ASCII or a byte that failed to decode; longer pieces are valid
    // characters.
    if (p.text.size() == 1) {
      if (c == '\n' || c == '\t') {
        out += static_cast<char>(c);
      } else if (c >= 0x80) {
        out += "\xEF\xBF\xBD";  // invalid UTF-8 byte
      } else if (c >= 0x20 && c != 0x7F) {
        out += static_cast<char>(c);
      }
      return true;
    }
    out.append(p.text);
    return true;
  });
  return out;
}

std::string Truncate(std::string_view line, int width, std::string_view tail) {
  if (Width(line) <= width) return std::string(line);
  int tail_width = Width(tail);
  if (tail_width > width) tail = {};
  // Reserves room for the tail: "abcdef" at width 5 with tail ".." has a budget of 3 and becomes
  // "abc..".
  int budget = std::max(0, width - static_cast<int>(tail.empty() ? 0 : tail_width));
  std::string out;
  int used = 0;
  bool cut = false;
  ForEachPiece(line, [&](const Piece& p) {
    if (p.escape) {
      // Escapes are copied even after the cut, so a colour reset at the end of the line survives.
      out.append(p.text);
    } else if (!cut) {
      if (used + p.width > budget) {
        cut = true;
        out.append(tail);
      } else {
        out.append(p.text);
        used += p.width;
      }
    }
    return true;
  });
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // Text after the last newline is a line even when empty, so "a\n" yields "a" and "".
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

namespace {

// Greedy word wrap of one line (no "\n" in it) into `out`.
class LineWrapper {
 public:
  LineWrapper(int width, std::vector<std::string>& out) : width_(width), out_(out) {}

  void Add(const Piece& p) {
    if (!p.escape && p.text == " ") {
      // A word holding only escapes has width 0 and is not flushed; it stays pending and joins the
      // next visible word.
      if (word_width_ > 0) FlushWord();
      space_ += ' ';
      ++space_width_;
      return;
    }
    word_ += p.text;
    word_width_ += p.width;
  }

  void Finish() {
    // Spaces after the last word are still in space_ and are dropped.
    FlushWord();
    out_.push_back(std::move(line_));
  }

 private:
  void FlushWord() {
    if (word_.empty()) return;
    // Pending spaces are written only if the word fits behind them. At width 5, "ab  cde" needs 7
    // cells, so it becomes "ab" and "cde" without the spaces.
    if (line_width_ + space_width_ + word_width_ <= width_) {
      line_ += space_ + word_;
      line_width_ += space_width_ + word_width_;
    } else {
      if (line_width_ > 0 || !line_.empty()) out_.push_back(std::move(line_));
      // The moved-from string has an unspecified value, so it must be cleared before reuse.
      line_.clear();
      line_width_ = 0;
      if (word_width_ > width_) BreakWord();
      line_ += word_;
      line_width_ += word_width_;
    }
    word_.clear();
    word_width_ = 0;
    space_.clear();
    space_width_ = 0;
  }

  // Emits full-width chunks of an over-long word; leaves the rest in word_.
  void BreakWord() {
    std::string chunk;
    int used = 0;
    ForEachPiece(word_, [&](const Piece& p) {
      // At width 4, "abcdefghij" emits "abcd" and "efgh" and leaves "ij". The test on used lets a
      // character wider than the limit stand alone instead of emitting an empty chunk first.
      if (used + p.width > width_ && used > 0) {
        out_.push_back(std::move(chunk));
        chunk.clear();
        used = 0;
      }
      chunk += p.text;
      used += p.width;
      return true;
    });
    word_ = std::move(chunk);
    word_width_ = used;
  }

  int width_;
  // Shared with Wrap, so finished lines land directly behind those of earlier input lines.
  std::vector<std::string>& out_;
  std::string line_, word_, space_;
  int line_width_ = 0, word_width_ = 0, space_width_ = 0;
};

}  // namespace

std::string Wrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::vector<std::string> out;
  for (const auto& line : SplitLines(text)) {
    // Lines that fit are kept as they are, including trailing spaces that LineWrapper would drop.
    if (Width(line) <= width) {
      out.push_back(line);
      continue;
    }
    LineWrapper w(width, out);
    ForEachPiece(line, [&](const Piece& p) {
      w.Add(p);
      return true;
    });
    w.Finish();
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

}  // namespace platform::tui
