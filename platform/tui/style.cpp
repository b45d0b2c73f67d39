/*
 * Turns text into a styled block of terminal lines. Setters change a copy of the style, so a
 * shared base style stays as it was, and nothing is drawn until Render. Render reads the colour
 * profile once, rewrites and splits the text, builds each line from Sgr and Whitespace, and hands
 * the joined block to ApplyBorder before it adds margins and applies the size limits. Sizes are
 * measured in cells without escape codes, so codes added by one step don't upset the alignment of
 * the next.
 */
#include "platform/tui/style.h"

#include <algorithm>
#include <vector>

#include "platform/tui/ansi.h"

namespace platform::tui {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` isn't replaced
// again. `from` must not be empty, as an empty string is found at every position.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// A border edge: `run` repeated to fill `width` cells.
std::string Fill(std::string_view run, int width) {
  // At least 1, so an empty run doesn't divide by zero. A run of "ab" over 5 cells gives two whole
  // runs and a one-cell rest: "ababa".
  int w = std::max(1, tui::Width(run));
  std::string out = Repeat(run, width / w);
  if (width % w != 0) out += Truncate(run, width % w);
  return out;
}

}  // namespace

std::string Sgr(std::string_view params, std::string_view text) {
  // A sequence with no parameters means reset to a terminal, so plain text gets no codes at all.
  if (params.empty()) return std::string(text);
  std::string out = "\x1b[";
  out += params;
  out += 'm';
  out += text;
  out += kReset;
  return out;
}

Border NormalBorder() { return {"─", "─", "│", "│", "┌", "┐", "└", "┘"}; }
Border RoundedBorder() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }
Border ThickBorder() { return {"━", "━", "┃", "┃", "┏", "┓", "┗", "┛"}; }
Border DoubleBorder() { return {"═", "═", "║", "║", "╔", "╗", "╚", "╝"}; }
Border HiddenBorder() { return {" ", " ", " ", " ", " ", " ", " ", " "}; }

Style Style::WithRenderer(std::shared_ptr<const StyleRenderer> r) const {
  Style s = *this;
  s.renderer_ = std::move(r);
  return s;
}

Style Style::Foreground(Color c) const {
  Style s = *this;
  s.fg_ = c;
  return s;
}

Style Style::Background(Color c) const {
  Style s = *this;
  s.bg_ = c;
  return s;
}

Style Style::Attr(Attribute a, bool on) const {
  Style s = *this;
  s.attrs_ = on ? (s.attrs_ | a) : (s.attrs_ & ~static_cast<unsigned>(a));
  return s;
}

// The member pointer says which array to change. Negative counts become 0 because Render casts
// them to size_t, where -1 would be a huge count.
Style Style::SetSide(Sides Style::*field, Side side, int n) const {
  Style s = *this;
  (s.*field)[side] = std::max(0, n);
  return s;
}

Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.padding_ = {std::max(0, top), std::max(0, right), std::max(0, bottom), std::max(0, left)};
  return s;
}

Style Style::Margin(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.margin_ = {std::max(0, top), std::max(0, right), std::max(0, bottom), std::max(0, left)};
  return s;
}

// Leaves border_sides_ as it was, so BorderSides may come before or after; without this call no
// side is drawn.
Style Style::BorderStyle(const Border& b) const {
  Style s = *this;
  s.has_border_ = true;
  s.border_ = b;
  return s;
}

Style Style::BorderSides(bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  s.border_sides_ = {top, right, bottom, left};
  return s;
}

// Overwrites colours set for single sides, so BorderSideForeground has to come after it.
Style Style::BorderForeground(Color c) const {
  Style s = *this;
  s.border_fg_.fill(c);
  return s;
}

Style Style::BorderBackground(Color c) const {
  Style s = *this;
  s.border_bg_.fill(c);
  return s;
}

Style Style::BorderSideForeground(Side side, Color c) const {
  Style s = *this;
  s.border_fg_[side] = c;
  return s;
}

Style Style::BorderSideBackground(Side side, Color c) const {
  Style s = *this;
  s.border_bg_[side] = c;
  return s;
}

Style Style::Width(int cells) const {
  Style s = *this;
  s.width_ = std::max(0, cells);
  return s;
}

Style Style::Height(int lines) const {
  Style s = *this;
  s.height_ = std::max(0, lines);
  return s;
}

Style Style::MaxWidth(int cells) const {
  Style s = *this;
  s.max_width_ = std::max(0, cells);
  return s;
}

Style Style::MaxHeight(int lines) const {
  Style s = *this;
  s.max_height_ = std::max(0, lines);
  return s;
}

Style Style::Align(Position horizontal) const {
  Style s = *this;
  s.align_h_ = std::clamp(horizontal, 0.0, 1.0);
  return s;
}

Style Style::Align(Position horizontal, Position vertical) const { return Align(horizontal).AlignVertical(vertical); }

// The clamp matters to Render: above 1, the count of blank lines below the text could go negative
// and then be cast to size_t.
Style Style::AlignVertical(Position vertical) const {
  Style s = *this;
  s.align_v_ = std::clamp(vertical, 0.0, 1.0);
  return s;
}

Style Style::Inline(bool on) const {
  Style s = *this;
  s.inline_ = on;
  return s;
}

// Not clamped like the other sizes, because a negative value keeps tabs; 0 removes them.
Style Style::TabWidth(int cells) const {
  Style s = *this;
  s.tab_width_ = cells;
  return s;
}

bool Style::HasBorder(Side side) const { return has_border_ && border_sides_[side]; }

int Style::GetHorizontalFrameSize() const {
  int border = 0;
  if (HasBorder(kLeftSide)) border += tui::Width(border_.left);
  if (HasBorder(kRightSide)) border += tui::Width(border_.right);
  return margin_[kLeftSide] + margin_[kRightSide] + padding_[kLeftSide] + padding_[kRightSide] + border;
}

int Style::GetVerticalFrameSize() const {
  int border = (HasBorder(kTopSide) ? 1 : 0) + (HasBorder(kBottomSide) ? 1 : 0);
  return margin_[kTopSide] + margin_[kBottomSide] + padding_[kTopSide] + padding_[kBottomSide] + border;
}

// Asked again at each Render, so a style without a renderer follows later changes of the default.
Profile Style::CurrentProfile() const {
  if (renderer_) return renderer_->ColorProfile();
  return DefaultStyleRenderer()->ColorProfile();
}

std::string Style::Sgr(Profile p) const {
  std::string params;
  auto add = [&](std::string_view v) {
    // An empty parameter counts as 0, a reset, so an unset colour must not leave a bare semicolon.
    // Bold with colour 12 gives "1;94".
    if (v.empty()) return;
    if (!params.empty()) params += ';';
    params += v;
  };
  if (attrs_ & kBold) add("1");
  if (attrs_ & kFaint) add("2");
  if (attrs_ & kItalic) add("3");
  if (attrs_ & kUnderline) add("4");
  if (attrs_ & kReverse) add("7");
  if (attrs_ & kStrikethrough) add("9");
  add(fg_.Sequence(p, false));
  add(bg_.Sequence(p, true));
  return params;
}

// n spaces in the background colour (and reverse) of the style.
std::string Style::Whitespace(Profile p, int n) const {
  if (n <= 0) return {};
  // Blank cells take reverse and background only; an underline or strikethrough would draw a line
  // through the padding.
  std::string params;
  if (attrs_ & kReverse) params = "7";
  if (auto bg = bg_.Sequence(p, true); !bg.empty()) {
    if (!params.empty()) params += ';';
    params += bg;
  }
  return tui::Sgr(params, std::string(static_cast<size_t>(n), ' '));
}

std::string Style::ApplyBorder(Profile p, std::string text) const {
  bool top = HasBorder(kTopSide), right = HasBorder(kRightSide);
  bool bottom = HasBorder(kBottomSide), left = HasBorder(kLeftSide);
  if (!top && !right && !bottom && !left) return text;
  auto colours = [&](Side side) {
    std::string params = border_fg_[side].Sequence(p, false);
    if (auto bg = border_bg_[side].Sequence(p, true); !bg.empty()) {
      params += params.empty() ? bg : ";" + bg;
    }
    return params;
  };
  auto lines = SplitLines(text);
  int width = tui::Width(text);
  std::vector<std::string> out;
  if (top) {
    // A corner needs both of its sides and takes the colour of the horizontal edge: top and left
    // around "a" give "┌─" with no right corner.
    std::string edge = (left ? border_.top_left : "") + Fill(border_.top, width) + (right ? border_.top_right : "");
    out.push_back(tui::Sgr(colours(kTopSide), edge));
  }
  std::string l = tui::Sgr(colours(kLeftSide), border_.left);
  std::string r = tui::Sgr(colours(kRightSide), border_.right);
  for (auto& line : lines) {
    std::string row = left ? l : "";
    row += line;
    row.append(static_cast<size_t>(width - tui::Width(line)), ' ');
    if (right) row += r;
    out.push_back(std::move(row));
  }
  if (bottom) {
    std::string edge =
        (left ? border_.bottom_left : "") + Fill(border_.bottom, width) + (right ? border_.bottom_right : "");
    out.push_back(tui::Sgr(colours(kBottomSide), edge));
  }
  return Join(out);
}

std::string Style::Render(std::string_view input) const {
  const Profile p = CurrentProfile();
  std::string text(input);
  // A tab becomes a fixed number of spaces, not a jump to a tab stop. This has to precede any
  // measuring.
  if (tab_width_ >= 0) text = ReplaceAll(std::move(text), "\t", std::string(static_cast<size_t>(tab_width_), ' '));
  text = ReplaceAll(std::move(text), "\r\n", "\n");
  if (inline_) text = ReplaceAll(std::move(text), "\n", "");
  const int pad_l = inline_ ? 0 : padding_[kLeftSide];
  const int pad_r = inline_ ? 0 : padding_[kRightSide];
  // The width includes the padding: 5 with 1 on each side wraps at 3. The minimum of 1 covers
  // padding that uses up the width.
  if (!inline_ && width_ > 0) text = Wrap(text, std::max(1, width_ - pad_l - pad_r));

  // Colours and attributes, line by line.
  const std::string sgr = Sgr(p);
  auto lines = SplitLines(text);
  for (auto& line : lines) {
    // Each line opens and closes its own codes, so colours don't run over a line break into
    // padding or border.
    line = Whitespace(p, pad_l) + (line.empty() ? line : tui::Sgr(sgr, line)) + Whitespace(p, pad_r);
  }
  if (!inline_) {
    // Added empty; the horizontal step below fills them to the full width in the background
    // colour.
    lines.insert(lines.begin(), static_cast<size_t>(padding_[kTopSide]), std::string());
    lines.insert(lines.end(), static_cast<size_t>(padding_[kBottomSide]), std::string());
  }

  // Height and vertical alignment.
  if (height_ > static_cast<int>(lines.size())) {
    int extra = height_ - static_cast<int>(lines.size());
    // Rounded down, so an odd line goes below: 3 spare lines, centred, leave 1 above and 2 below.
    int above = static_cast<int>(extra * align_v_);
    lines.insert(lines.begin(), static_cast<size_t>(above), std::string());
    lines.insert(lines.end(), static_cast<size_t>(extra - above), std::string());
  }

  // Horizontal alignment.
  if (lines.size() > 1 || width_ > 0) {
    int widest = width_;
    for (const auto& line : lines) widest = std::max(widest, tui::Width(line));
    for (auto& line : lines) {
      int short_by = widest - tui::Width(line);
      if (short_by <= 0) continue;
      // "ab" centred in 5 cells is 3 short: 1.5 is cut to 1 before, and 2 go after.
      int before = static_cast<int>(short_by * align_h_);
      line = Whitespace(p, before) + line + Whitespace(p, short_by - before);
    }
  }
  text = Join(lines);

  if (!inline_) {
    text = ApplyBorder(p, std::move(text));
    if (margin_ != Sides{}) {
      auto framed = SplitLines(text);
      // Margin(1, 2) around "x" makes w 1 + 2 + 2 = 5. The right margin comes from filling each
      // row up to w, in plain spaces without the background colour.
      int w = tui::Width(text) + margin_[kLeftSide] + margin_[kRightSide];
      std::string left(static_cast<size_t>(margin_[kLeftSide]), ' ');
      for (auto& line : framed) {
        line = left + line;
        line.append(static_cast<size_t>(std::max(0, w - tui::Width(line))), ' ');
      }
      framed.insert(framed.begin(), static_cast<size_t>(margin_[kTopSide]), std::string(static_cast<size_t>(w), ' '));
      framed.insert(framed.end(), static_cast<size_t>(margin_[kBottomSide]), std::string(static_cast<size_t>(w), ' '));
      text = Join(framed);
    }
  }

  // The limits come last and hold for inline styles too, so they can cut off border and margin.
  if (max_width_ > 0 || max_height_ > 0) {
    auto cut = SplitLines(text);
    if (max_height_ > 0 && static_cast<int>(cut.size()) > max_height_) {
      cut.resize(static_cast<size_t>(max_height_));
    }
    if (max_width_ > 0) {
      for (auto& line : cut) line = Truncate(line, max_width_);
    }
    text = Join(cut);
  }
  return text;
}

}  // namespace platform::tui
