#include "platform/tui/input.h"

#include <charconv>
#include <optional>
#include <utility>

namespace platform::tui {
namespace {

constexpr char kEsc = '\x1b';
// A CSI sequence longer than this is garbage: its ESC becomes a key of its own.
constexpr size_t kMaxCsiBytes = 64;
// An operating system command longer than this is garbage: its ESC becomes a key of its own.
constexpr size_t kMaxOscBytes = 256;
// A paste whose end marker never comes is delivered once it holds this much.
constexpr size_t kMaxPasteBytes = 4 << 20;
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// One decoding step: `used` bytes taken (0: the sequence is unfinished), maybe a message.
struct Step {
  size_t used = 0;
  std::optional<Msg> msg;
};

Msg Key(std::string key, std::string text = {}) { return KeyMsg{std::move(key), std::move(text), false}; }

std::string WithModifiers(std::string_view base, bool shift, bool alt, bool ctrl) {
  std::string key;
  if (ctrl) key += "ctrl+";
  if (alt) key += "alt+";
  if (shift) key += "shift+";
  key += base;
  return key;
}

// "alt+" added to a decoded key, keeping the order ctrl+, alt+, shift+.
Msg WithAlt(const KeyMsg& k) {
  if (k.paste || k.key.find("alt+") != std::string::npos) return k;
  std::string_view rest = k.key;
  bool ctrl = false;
  if (rest.starts_with("ctrl+") && rest.size() > 5) {
    ctrl = true;
    rest.remove_prefix(5);
  }
  bool shift = false;
  if (rest.starts_with("shift+") && rest.size() > 6) {
    shift = true;
    rest.remove_prefix(6);
  }
  return Key(WithModifiers(rest, shift, true, ctrl));
}

std::optional<std::string> ControlKey(unsigned char c) {
  switch (c) {
    case 0x00:
      return "ctrl+@";
    case 0x08:
      return "ctrl+h";
    case 0x09:
      return "tab";
    case 0x0a:  // a line feed from a client not in raw mode
    case 0x0d:
      return "enter";
    case 0x1b:
      return "esc";
    case 0x1c:
      return "ctrl+\\";
    case 0x1d:
      return "ctrl+]";
    case 0x1e:
      return "ctrl+^";
    case 0x1f:
      return "ctrl+_";
    case 0x7f:
      return "backspace";
    default:
      break;
  }
  if (c >= 0x01 && c <= 0x1a) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  return std::nullopt;
}

std::vector<int> Params(std::string_view s) {
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(';', start);
    std::string_view part = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
    int v = 0;
    if (const auto colon = part.find(':'); colon != part.npos) part = part.substr(0, colon);
    std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::string_view> TildeKey(int code) {
  switch (code) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> LetterKey(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return std::nullopt;
  }
}

// Button byte of a mouse report (already without the X10 offset of 32).
MouseMsg Mouse(int b, int x, int y, bool release) {
  MouseMsg m;
  m.x = x;
  m.y = y;
  m.shift = b & 4;
  m.alt = b & 8;
  m.ctrl = b & 16;
  const bool motion = b & 32;
  const int base = b & ~(4 | 8 | 16 | 32);
  if (base >= 64 && base < 128) {
    static constexpr MouseButton kWheel[] = {MouseButton::kWheelUp, MouseButton::kWheelDown, MouseButton::kWheelLeft,
                                             MouseButton::kWheelRight};
    m.button = kWheel[base - 64];
  } else {
    static constexpr MouseButton kButtons[] = {MouseButton::kLeft, MouseButton::kMiddle, MouseButton::kRight,
                                               MouseButton::kNone};
    m.button = kButtons[base & 3];
    if (base >= 128) m.button = MouseButton::kNone;
  }
  if (motion) {
    m.action = MouseAction::kMotion;
  } else if (release || (base < 64 && (base & 3) == 3)) {
    m.action = MouseAction::kRelease;
  } else {
    m.action = MouseAction::kPress;
  }
  return m;
}

// A CSI body: `params` between "ESC [" and the final byte.
std::optional<Msg> Csi(std::string_view params, char final) {
  if (!params.empty() && params.front() == '<') {  // SGR mouse
    if (final != 'M' && final != 'm') return std::nullopt;
    const auto p = Params(params.substr(1));
    if (p.size() < 3) return std::nullopt;
    return Mouse(p[0], p[1] - 1, p[2] - 1, final == 'm');
  }
  if (!params.empty() && (params.front() < '0' || params.front() > '9') && params.front() != ';') {
    if (params.front() == '?' && final == 'c') return DeviceAttributesMsg{};
    return std::nullopt;  // other private sequences (replies to queries)
  }
  const auto p = Params(params);
  const int mod = p.size() >= 2 && p[1] > 1 ? p[1] - 1 : 0;
  const bool shift = mod & 1, alt = mod & (2 | 8), ctrl = mod & 4;
  if (final == '~') {
    if (auto name = TildeKey(p[0])) return Key(WithModifiers(*name, shift, alt, ctrl));
    return std::nullopt;
  }
  if (final == 'Z') return Key(WithModifiers("tab", true, alt, ctrl));
  if (auto name = LetterKey(final)) return Key(WithModifiers(*name, shift, alt, ctrl));
  return std::nullopt;  // focus reports, unknown keys
}

Step ParseCsi(std::string_view s, bool final) {
  // s starts with "ESC [".
  if (s.starts_with(kPasteStart)) {
    const auto end = s.find(kPasteEnd, kPasteStart.size());
    if (end == std::string_view::npos) {
      if (s.size() < kMaxPasteBytes) return {};
      return {s.size(), KeyMsg{"", std::string(s.substr(kPasteStart.size())), true}};
    }
    return {end + kPasteEnd.size(),
            KeyMsg{"", std::string(s.substr(kPasteStart.size(), end - kPasteStart.size())), true}};
  }
  if (s.size() >= 3 && s[2] == 'M') {  // X10 mouse: three bytes follow
    if (s.size() < 6) return final ? Step{2, Key("alt+[")} : Step{};
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]) - 32; };
    return {6, Mouse(byte(3), byte(4) - 1, byte(5) - 1, false)};
  }
  for (size_t i = 2; i < s.size() && i < kMaxCsiBytes; ++i) {
    const unsigned char c = s[i];
    if (c >= 0x40 && c <= 0x7e) return {i + 1, Csi(s.substr(2, i - 2), static_cast<char>(c))};
    if (c < 0x20 || c > 0x3f) return {2, Key("alt+[")};  // not a CSI after all
  }
  if (s.size() < kMaxCsiBytes && !final) return {};
  return {2, Key("alt+[")};
}

Step ParseSs3(std::string_view s, bool final) {
  // s starts with "ESC O".
  if (s.size() < 3) return final ? Step{2, Key("alt+O", "")} : Step{};
  if (auto name = LetterKey(s[2])) return {3, Key(std::string(*name))};
  return {3, std::nullopt};
}

// One channel of an X11 colour value ("rgb:RRRR/GGGG/BBBB"): 1 to 4 hex digits, scaled to 16 bits.
std::optional<uint16_t> Channel(std::string_view hex) {
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || p != hex.data() + hex.size()) return std::nullopt;
  const unsigned max = (1u << (4 * hex.size())) - 1;
  return static_cast<uint16_t>(v * 0xffffu / max);
}

// The body of an OSC 11 answer: "11;rgb:RRRR/GGGG/BBBB" (or "rgba:" with a fourth channel).
std::optional<Msg> BackgroundAnswer(std::string_view body) {
  if (!body.starts_with("11;")) return std::nullopt;
  body.remove_prefix(3);
  if (body.starts_with("rgba:")) {
    body.remove_prefix(5);
  } else if (body.starts_with("rgb:")) {
    body.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  uint16_t c[3] = {};
  for (int i = 0; i < 3; ++i) {
    const size_t slash = body.find('/');
    auto v = Channel(body.substr(0, slash));
    if (!v) return std::nullopt;
    c[i] = *v;
    body = slash == std::string_view::npos ? std::string_view() : body.substr(slash + 1);
  }
  return BackgroundColorMsg{c[0], c[1], c[2]};
}

// An operating system command (in practice a reply to a query): none when `s` is not one,
// so that its ESC is read as alt held with the next key.
std::optional<Step> ParseOsc(std::string_view s, bool final) {
  // s starts with "ESC ]"; the command ends with BEL or ST ("ESC \\").
  for (size_t i = 2; i < s.size() && i < kMaxOscBytes; ++i) {
    if (s[i] == '\a') return Step{i + 1, BackgroundAnswer(s.substr(2, i - 2))};
    if (s[i] == kEsc) {
      if (i + 1 == s.size()) break;
      if (s[i + 1] == '\\') return Step{i + 2, BackgroundAnswer(s.substr(2, i - 2))};
      return std::nullopt;
    }
  }
  if (s.size() < kMaxOscBytes && !final) return Step{};
  return std::nullopt;
}

size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 0;
}

Step ParseOne(std::string_view s, bool final);

Step ParseEsc(std::string_view s, bool final) {
  if (s.size() == 1) return final ? Step{1, Key("esc")} : Step{};
  if (s[1] == '[') return ParseCsi(s, final);
  if (s[1] == 'O') return ParseSs3(s, final);
  if (s[1] == ']') {
    if (auto osc = ParseOsc(s, final)) return *osc;
  }
  // ESC then a key: the key with alt held.
  Step inner = ParseOne(s.substr(1), final);
  if (inner.used == 0) return {};
  if (inner.msg) {
    if (const auto* k = As<KeyMsg>(*inner.msg)) inner.msg = WithAlt(*k);
  }
  return {inner.used + 1, std::move(inner.msg)};
}

Step ParseOne(std::string_view s, bool final) {
  const unsigned char c = s[0];
  if (c == kEsc) return ParseEsc(s, final);
  if (auto name = ControlKey(c)) return {1, Key(*name)};
  const size_t n = Utf8Length(c);
  if (n == 0) return {1, std::nullopt};  // a stray continuation byte
  if (s.size() < n) return final ? Step{s.size(), std::nullopt} : Step{};
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return {i, std::nullopt};
  }
  std::string ch(s.substr(0, n));
  return {n, Key(ch, ch)};
}

}  // namespace

bool BackgroundColorMsg::Dark() const {
  const double luminance = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 65535.0;
  return luminance < 0.5;
}

std::vector<Msg> InputDecoder::Feed(std::string_view bytes) {
  pending_.append(bytes);
  return Decode(false);
}

std::vector<Msg> InputDecoder::Flush() { return Decode(true); }

std::vector<Msg> InputDecoder::Decode(bool final) {
  std::vector<Msg> out;
  size_t pos = 0;
  while (pos < pending_.size()) {
    Step step = ParseOne(std::string_view(pending_).substr(pos), final);
    if (step.used == 0) break;
    pos += step.used;
    if (step.msg) out.push_back(std::move(*step.msg));
  }
  pending_.erase(0, pos);
  return out;
}

}  // namespace platform::tui
