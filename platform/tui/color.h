#pragma once
// Colours, colour profiles and style renderers (not the screen Renderer of renderer.h).
//
// A Color is "none", one of the 16 ANSI colours (0 black ... 15 bright white), one of the
// 256 indexed colours, or a 24-bit colour. A StyleRenderer knows what one terminal supports
// (its Profile) and whether its background is dark; a colour is degraded to the profile
// when a style is rendered. Style renderers are shared (std::shared_ptr) and their settings may
// change while styles render on other threads (atomics).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::tui {

enum class Profile { kAscii, kAnsi, kAnsi256, kTrueColor };

class Color {
 public:
  enum class Kind { kNone, kAnsi, kAnsi256, kRgb };

  Color() = default;
  // "3", "12", "208": ANSI (0-15) or indexed (16-255); "#303030": 24-bit; "" none.
  // Anything else is none.
  Color(std::string_view text);                               // NOLINT: implicit, colours are written as text
  Color(const char* text) : Color(std::string_view(text)) {}  // NOLINT
  static Color Ansi(int index);
  static Color Rgb(uint8_t r, uint8_t g, uint8_t b);

  Kind kind() const { return kind_; }
  bool IsNone() const { return kind_ == Kind::kNone; }
  int index() const { return index_; }   // kAnsi, kAnsi256
  uint32_t rgb() const { return rgb_; }  // kRgb: 0xRRGGBB

  // The colour degraded to `profile` (none under kAscii).
  Color Convert(Profile profile) const;
  // SGR parameters selecting this colour ("33", "38;5;236", "48;2;48;48;48"), after
  // conversion to `profile`; empty for none.
  std::string Sequence(Profile profile, bool background) const;

  bool operator==(const Color&) const = default;

 private:
  Kind kind_ = Kind::kNone;
  int index_ = 0;
  uint32_t rgb_ = 0;
};

class StyleRenderer {
 public:
  explicit StyleRenderer(Profile profile = Profile::kTrueColor, bool dark_background = true)
      : profile_(profile), dark_(dark_background) {}

  Profile ColorProfile() const { return profile_.load(); }
  void SetColorProfile(Profile p) { profile_.store(p); }
  bool HasDarkBackground() const { return dark_.load(); }
  void SetHasDarkBackground(bool dark) { dark_.store(dark); }

 private:
  std::atomic<Profile> profile_;
  std::atomic<bool> dark_;
};

// The profile a terminal of this process's environment supports: NO_COLOR or a "dumb"
// or missing TERM → kAscii; COLORTERM "truecolor"/"24bit" → kTrueColor; TERM containing
// "256color" → kAnsi256; else kAnsi.
Profile ProfileFromEnvironment();

// Process-wide: one default renderer for the local terminal; sessions bring their own.
// The process's own terminal's renderer: made on first use from the environment (dark
// background assumed until the terminal says otherwise). Any thread.
std::shared_ptr<StyleRenderer> DefaultStyleRenderer();

}  // namespace platform::tui
