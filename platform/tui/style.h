#pragma once
// Style: how a block of terminal text is drawn.
//
// A Style is a plain value; every setter returns a changed copy, so styles chain:
//   Style().Foreground("3").Bold().Padding(0, 1).BorderStyle(ThickBorder()).Render(text)
// Render applies, in order: tabs to spaces, inline (line breaks removed), word wrap at the
// width less the horizontal padding, colours and attributes on each line, padding, the
// height with vertical alignment, horizontal alignment to the widest line or the width,
// the border, the margins, then the maximum width (lines cut) and height (lines dropped).
// Width and height include padding, not border or margin. Inline styles draw no padding,
// border or margin. Colours are degraded to the renderer's profile at render time; a style
// with no renderer uses DefaultStyleRenderer(). Any thread.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tui/color.h"

namespace platform::tui {

// A fractional placement: 0 left or top, 0.5 centre, 1 right or bottom.
using Position = double;
inline constexpr Position kLeft = 0.0;
inline constexpr Position kTop = 0.0;
inline constexpr Position kCenter = 0.5;
inline constexpr Position kRight = 1.0;
inline constexpr Position kBottom = 1.0;

struct Border {
  std::string top, bottom, left, right;
  std::string top_left, top_right, bottom_left, bottom_right;
};
Border NormalBorder();   // ─ │ ┌ ┐ └ ┘
Border RoundedBorder();  // ─ │ ╭ ╮ ╰ ╯
Border ThickBorder();    // ━ ┃ ┏ ┓ ┗ ┛
Border DoubleBorder();   // ═ ║ ╔ ╗ ╚ ╝
Border HiddenBorder();   // spaces

class Style {
 public:
  // Sides, in the order used by Padding, Margin, BorderSides and the side colours.
  enum Side { kTopSide = 0, kRightSide = 1, kBottomSide = 2, kLeftSide = 3 };

  Style() = default;
  explicit Style(std::shared_ptr<const StyleRenderer> renderer) : renderer_(std::move(renderer)) {}

  Style WithRenderer(std::shared_ptr<const StyleRenderer> r) const;

  Style Foreground(Color c) const;
  Style Background(Color c) const;
  Style Bold(bool on = true) const { return Attr(kBold, on); }
  Style Italic(bool on = true) const { return Attr(kItalic, on); }
  Style Faint(bool on = true) const { return Attr(kFaint, on); }
  Style Underline(bool on = true) const { return Attr(kUnderline, on); }
  Style Reverse(bool on = true) const { return Attr(kReverse, on); }
  Style Strikethrough(bool on = true) const { return Attr(kStrikethrough, on); }

  // Cells, CSS order: (all), (vertical, horizontal), (top, right, bottom, left).
  Style Padding(int all) const { return Padding(all, all, all, all); }
  Style Padding(int vertical, int horizontal) const { return Padding(vertical, horizontal, vertical, horizontal); }
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingLeft(int n) const { return SetSide(&Style::padding_, kLeftSide, n); }
  Style PaddingRight(int n) const { return SetSide(&Style::padding_, kRightSide, n); }
  Style PaddingTop(int n) const { return SetSide(&Style::padding_, kTopSide, n); }
  Style PaddingBottom(int n) const { return SetSide(&Style::padding_, kBottomSide, n); }
  Style Margin(int all) const { return Margin(all, all, all, all); }
  Style Margin(int vertical, int horizontal) const { return Margin(vertical, horizontal, vertical, horizontal); }
  Style Margin(int top, int right, int bottom, int left) const;

  // A border on every side unless BorderSides chooses some.
  Style BorderStyle(const Border& b) const;
  Style BorderSides(bool top, bool right, bool bottom, bool left) const;
  Style BorderForeground(Color c) const;  // every side
  Style BorderBackground(Color c) const;  // every side
  Style BorderSideForeground(Side side, Color c) const;
  Style BorderSideBackground(Side side, Color c) const;

  Style Width(int cells) const;   // 0 = as wide as the text
  Style Height(int lines) const;  // 0 = as high as the text
  Style MaxWidth(int cells) const;
  Style MaxHeight(int lines) const;
  Style Align(Position horizontal) const;
  Style Align(Position horizontal, Position vertical) const;
  Style AlignVertical(Position vertical) const;
  Style Inline(bool on = true) const;
  Style TabWidth(int cells) const;  // -1 keeps tabs; default 4

  std::string Render(std::string_view text) const;

  const std::shared_ptr<const StyleRenderer>& GetRenderer() const { return renderer_; }
  Color GetForeground() const { return fg_; }
  Color GetBackground() const { return bg_; }
  bool GetBold() const { return (attrs_ & kBold) != 0; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  Position GetAlign() const { return align_h_; }
  int GetPadding(Side s) const { return padding_[s]; }
  int GetMargin(Side s) const { return margin_[s]; }
  bool HasBorder(Side s) const;
  // Cells taken by margins, border and padding, left and right together.
  int GetHorizontalFrameSize() const;
  int GetVerticalFrameSize() const;

 private:
  enum Attribute : unsigned { kBold = 1, kFaint = 2, kItalic = 4, kUnderline = 8, kReverse = 16, kStrikethrough = 32 };
  using Sides = std::array<int, 4>;

  Style Attr(Attribute a, bool on) const;
  Style SetSide(Sides Style::*field, Side side, int n) const;
  Profile CurrentProfile() const;
  std::string Sgr(Profile p) const;
  std::string Whitespace(Profile p, int n) const;
  std::string ApplyBorder(Profile p, std::string text) const;

  std::shared_ptr<const StyleRenderer> renderer_;
  Color fg_, bg_;
  unsigned attrs_ = 0;
  Sides padding_{}, margin_{};
  bool has_border_ = false;
  Border border_;
  std::array<bool, 4> border_sides_{true, true, true, true};
  std::array<Color, 4> border_fg_{}, border_bg_{};
  int width_ = 0, height_ = 0, max_width_ = 0, max_height_ = 0;
  Position align_h_ = kLeft, align_v_ = kTop;
  bool inline_ = false;
  int tab_width_ = 4;
};

// "\x1b[" params "m" text "\x1b[0m"; text alone when params is empty.
std::string Sgr(std::string_view params, std::string_view text);

}  // namespace platform::tui
