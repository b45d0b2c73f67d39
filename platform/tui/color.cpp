/*
 * Parses colours from text, degrades them to what a terminal supports and writes them as SGR
 * parameters. Sequence first runs Convert, which maps a 24-bit or indexed colour to a nearest
 * palette entry by squared RGB distance. The process-wide default renderer sits in one slot that
 * is read and replaced only under default_mu.
 */
#include "platform/tui/color.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace platform::tui {
namespace {

// The xterm default values of the 16 ANSI colours.
constexpr std::array<uint32_t, 16> kAnsiRgb = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                               0x008080, 0xc0c0c0, 0x808080, 0xff0000, 0x00ff00, 0xffff00,
                                               0x0000ff, 0xff00ff, 0x00ffff, 0xffffff};
// Channel values of the 6x6x6 colour cube. The steps are uneven (95, then 40 each), so the nearest
// one has to be searched for, not divided out.
constexpr std::array<int, 6> kCubeLevels = {0, 0x5f, 0x87, 0xaf, 0xd7, 0xff};

int R(uint32_t c) { return static_cast<int>((c >> 16) & 0xff); }
int G(uint32_t c) { return static_cast<int>((c >> 8) & 0xff); }
int B(uint32_t c) { return static_cast<int>(c & 0xff); }

int Distance(uint32_t a, uint32_t b) {
  int dr = R(a) - R(b), dg = G(a) - G(b), db = B(a) - B(b);
  return dr * dr + dg * dg + db * db;
}

// Expects 0 to 255, which both Color's text constructor and Ansi guarantee. For 208, i is 192,
// giving steps 5, 2 and 0, so the result is 0xff8700.
uint32_t IndexedRgb(int index) {
  if (index < 16) return kAnsiRgb[static_cast<size_t>(index)];
  if (index < 232) {
    int i = index - 16;
    auto level = [](int v) { return static_cast<uint32_t>(kCubeLevels[static_cast<size_t>(v)]); };
    return level(i / 36) << 16 | level((i / 6) % 6) << 8 | level(i % 6);
  }
  // The 24 greys run from 8 (index 232) to 238 (index 255) in steps of 10.
  auto v = static_cast<uint32_t>(8 + 10 * (index - 232));
  return v << 16 | v << 8 | v;
}

// On a tie the lower step wins, because only a strictly smaller difference replaces it.
int CubeStep(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCubeLevels[static_cast<size_t>(i)] - v) < std::abs(kCubeLevels[static_cast<size_t>(best)] - v)) {
      best = i;
    }
  }
  return best;
}

// Nearest of the 240 cube and grey colours.
int RgbTo256(uint32_t c) {
  int cube = 16 + 36 * CubeStep(R(c)) + 6 * CubeStep(G(c)) + CubeStep(B(c));
  int avg = (R(c) + G(c) + B(c)) / 3;
  // Adding 5 rounds to the nearest grey. An average of 48 gives 45 / 10 = 4, so index 236, which
  // is exactly 0x303030. The clamp matters for bright colours: white gives 25 and is held at 23.
  int grey = 232 + std::clamp((avg - 8 + 5) / 10, 0, 23);
  return Distance(IndexedRgb(grey), c) < Distance(IndexedRgb(cube), c) ? grey : cube;
}

int RgbToAnsi(uint32_t c) {
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (Distance(kAnsiRgb[static_cast<size_t>(i)], c) < Distance(kAnsiRgb[static_cast<size_t>(best)], c)) {
      best = i;
    }
  }
  return best;
}

// Guards the pointer in DefaultSlot, not the renderer it points to, whose settings are atomics.
std::mutex default_mu;
std::shared_ptr<StyleRenderer>& DefaultSlot() {
  static std::shared_ptr<StyleRenderer> r;
  return r;
}

}  // namespace

Color::Color(std::string_view text) {
  if (text.size() == 7 && text[0] == '#') {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data() + 1, text.data() + 7, v, 16);
    // The end pointer check rejects text where parsing stops early, such as "#12345g". Malformed
    // text of this shape stays none.
    if (ec == std::errc() && p == text.data() + 7) {
      kind_ = Kind::kRgb;
      rgb_ = v;
    }
    return;
  }
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 0 || v > 255) {
    return;
  }
  kind_ = v < 16 ? Kind::kAnsi : Kind::kAnsi256;
  index_ = v;
}

// Out-of-range indexes are clamped: -1 becomes ANSI colour 0, 300 becomes indexed colour 255.
Color Color::Ansi(int index) {
  Color c;
  c.kind_ = index < 16 ? Kind::kAnsi : Kind::kAnsi256;
  c.index_ = std::clamp(index, 0, 255);
  return c;
}

Color Color::Rgb(uint8_t r, uint8_t g, uint8_t b) {
  Color c;
  c.kind_ = Kind::kRgb;
  c.rgb_ = static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b;
  return c;
}

Color Color::Convert(Profile profile) const {
  switch (profile) {
    case Profile::kAscii:
      return Color();
    case Profile::kTrueColor:
      return *this;
    case Profile::kAnsi256:
      return kind_ == Kind::kRgb ? Ansi(RgbTo256(rgb_)) : *this;
    case Profile::kAnsi:
      if (kind_ == Kind::kRgb) return Ansi(RgbToAnsi(rgb_));
      // An indexed colour goes through its RGB value: 208 is 0xff8700, whose nearest ANSI colour
      // is 11, so it prints as "93" in the foreground.
      if (kind_ == Kind::kAnsi256) return Ansi(RgbToAnsi(IndexedRgb(index_)));
      return *this;
  }
  return *this;
}

std::string Color::Sequence(Profile profile, bool background) const {
  Color c = Convert(profile);
  switch (c.kind_) {
    case Kind::kNone:
      return {};
    case Kind::kAnsi: {
      // Bright colours have their own code range: 12 gives 90 + 4 = "94" as foreground and "104"
      // as background.
      int base = c.index_ < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
      return std::to_string(base + c.index_ % 8);
    }
    case Kind::kAnsi256:
      return (background ? "48;5;" : "38;5;") + std::to_string(c.index_);
    case Kind::kRgb:
      return (background ? "48;2;" : "38;2;") + std::to_string(R(c.rgb_)) + ";" + std::to_string(G(c.rgb_)) + ";" +
             std::to_string(B(c.rgb_));
  }
  return {};
}

Profile ProfileFromEnvironment() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  // An empty NO_COLOR counts as unset. COLORTERM is tested before TERM, so it decides even when
  // TERM is empty.
  if (!env("NO_COLOR").empty()) return Profile::kAscii;
  std::string_view term = env("TERM");
  std::string_view colorterm = env("COLORTERM");
  if (colorterm == "truecolor" || colorterm == "24bit") return Profile::kTrueColor;
  if (term.empty() || term == "dumb") return Profile::kAscii;
  if (term.find("256color") != std::string_view::npos) return Profile::kAnsi256;
  return Profile::kAnsi;
}

std::shared_ptr<StyleRenderer> DefaultStyleRenderer() {
  std::lock_guard lock(default_mu);
  auto& r = DefaultSlot();
  // Checking and creating under one lock gives concurrent first callers the same renderer. A null
  // slot is filled again on the next call.
  if (!r) r = std::make_shared<StyleRenderer>(ProfileFromEnvironment(), true);
  return r;
}

void SetDefaultStyleRenderer(std::shared_ptr<StyleRenderer> r) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(r);
}

}  // namespace platform::tui
