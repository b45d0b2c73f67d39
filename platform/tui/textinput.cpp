/*
 * Keeps the text as UTF-32 code points, so the cursor, the scroll offset and both limits count
 * code points, not bytes or screen cells. Edits change value_ and finish in SetCursor, which puts
 * the cursor back in range and scrolls the visible part. Update passes keys to HandleKey and then
 * restarts the blink; each restart raises blink_tag_, which leaves just the newest chain of ticks
 * alive.
 */
#include "platform/tui/textinput.h"

#include <atomic>

#include <utf8proc.h>

#include "platform/tui/ansi.h"

namespace platform::tui {
namespace {

// Gives each input its own id, so inputs that see the same messages can tell their blinks apart.
std::atomic<int> next_id{1};

// Escape sequences are skipped, and only the first code point of each other piece is kept.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  ForEachPiece(s, [&](const Piece& p) {
    if (p.escape) return true;
    utf8proc_int32_t cp = 0xFFFD;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(p.text.data()),
                     static_cast<utf8proc_ssize_t>(p.text.size()), &cp);
    // utf8proc_iterate stores -1 for invalid bytes; they become U+FFFD, the replacement character.
    if (cp < 0) cp = 0xFFFD;
    out += static_cast<char32_t>(cp);
    return true;
  });
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

bool IsSpace(char32_t c) { return c == U' ' || c == U'\t'; }

}  // namespace

Msg Blink() { return CursorBlinkStartMsg{}; }

TextInput::TextInput() : id_(next_id.fetch_add(1)) {}

std::string TextInput::Value() const { return Encode(value_); }

void TextInput::SetValue(std::string_view value) {
  std::string clean = StripControl(value);
  std::erase(clean, '\n');
  value_ = Decode(clean);
  if (char_limit > 0 && static_cast<int>(value_.size()) > char_limit) {
    value_.resize(static_cast<size_t>(char_limit));
  }
  // The cursor keeps its index and moves only when the new text is shorter than that.
  SetCursor(pos_);
}

void TextInput::SetCursor(int pos) {
  int len = static_cast<int>(value_.size());
  pos_ = std::clamp(pos, 0, len);
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  if (pos_ < offset_) offset_ = pos_;
  // The cursor may stand one place past the last visible character, which is why View draws width
  // + 1 cells. With width 10 and 25 characters, moving to the end gives offset 15; moving back to
  // 3 gives offset 3.
  if (pos_ > offset_ + width) offset_ = pos_ - width;
  // After a deletion this pulls the text back so that the field stays filled: with width 10 and 12
  // characters left, the offset is at most 2.
  offset_ = std::clamp(offset_, 0, std::max(0, len - width));
}

void TextInput::Reset() {
  value_.clear();
  SetCursor(0);
}

Cmd TextInput::Focus() {
  focus_ = true;
  cursor_hidden_ = false;
  return BlinkTick();
}

void TextInput::Blur() {
  focus_ = false;
  cursor_hidden_ = true;
  // Makes the tick still in flight stale, so the blinking ends there.
  ++blink_tag_;
}

Cmd TextInput::BlinkTick() {
  // Copied into the command, which runs off the loop and must not touch this object.
  int id = id_, tag = ++blink_tag_;
  return Tick(blink_interval, [id, tag](auto) -> Msg { return CursorBlinkMsg{id, tag}; });
}

void TextInput::Insert(std::string_view text) {
  std::string clean = StripControl(text);
  std::erase(clean, '\n');
  std::erase(clean, '\t');
  std::u32string add = Decode(clean);
  if (char_limit > 0) {
    int room = char_limit - static_cast<int>(value_.size());
    if (room <= 0) return;
    // With a limit of 10 and 8 characters held, a paste of 5 keeps its first 2.
    if (static_cast<int>(add.size()) > room) add.resize(static_cast<size_t>(room));
  }
  value_.insert(static_cast<size_t>(pos_), add);
  SetCursor(pos_ + static_cast<int>(add.size()));
}

// Skips blanks first, then the word before them: in "foo bar  " the cursor goes from 9 over the
// blanks to 7, then to 4, the start of "bar".
void TextInput::WordBackward() {
  int i = pos_;
  while (i > 0 && IsSpace(value_[static_cast<size_t>(i - 1)])) --i;
  while (i > 0 && !IsSpace(value_[static_cast<size_t>(i - 1)])) --i;
  SetCursor(i);
}

void TextInput::WordForward() {
  int i = pos_, len = static_cast<int>(value_.size());
  while (i < len && IsSpace(value_[static_cast<size_t>(i)])) ++i;
  while (i < len && !IsSpace(value_[static_cast<size_t>(i)])) ++i;
  SetCursor(i);
}

void TextInput::DeleteWordBackward() {
  int end = pos_;
  WordBackward();
  // WordBackward has moved pos_ to the start of the word, so the range to erase runs from there to
  // the old cursor.
  value_.erase(static_cast<size_t>(pos_), static_cast<size_t>(end - pos_));
  SetCursor(pos_);
}

void TextInput::DeleteWordForward() {
  int start = pos_;
  WordForward();
  value_.erase(static_cast<size_t>(start), static_cast<size_t>(pos_ - start));
  // WordForward left the cursor at the old end of the word; it goes back to where the deletion
  // began.
  SetCursor(start);
}

void TextInput::HandleKey(const KeyMsg& key) {
  const std::string& k = key.key;
  auto size = static_cast<int>(value_.size());
  // Tested before the key names, so a paste is never taken for an editing key.
  if (key.paste) {
    Insert(key.text);
  } else if (k == "left" || k == "ctrl+b") {
    SetCursor(pos_ - 1);
  } else if (k == "right" || k == "ctrl+f") {
    SetCursor(pos_ + 1);
  } else if (k == "alt+left" || k == "ctrl+left" || k == "alt+b") {
    WordBackward();
  } else if (k == "alt+right" || k == "ctrl+right" || k == "alt+f") {
    WordForward();
  } else if (k == "home" || k == "ctrl+a") {
    CursorStart();
  } else if (k == "end" || k == "ctrl+e") {
    CursorEnd();
  } else if (k == "backspace" || k == "ctrl+h") {
    if (pos_ > 0) {
      value_.erase(static_cast<size_t>(pos_ - 1), 1);
      SetCursor(pos_ - 1);
    }
  } else if (k == "delete" || k == "ctrl+d") {
    if (pos_ < size) {
      value_.erase(static_cast<size_t>(pos_), 1);
      SetCursor(pos_);
    }
  } else if (k == "alt+backspace" || k == "ctrl+w") {
    DeleteWordBackward();
  } else if (k == "alt+delete" || k == "alt+d") {
    DeleteWordForward();
  } else if (k == "ctrl+k") {
    value_.resize(static_cast<size_t>(pos_));
    SetCursor(pos_);
  } else if (k == "ctrl+u") {
    value_.erase(0, static_cast<size_t>(pos_));
    SetCursor(0);
  } else if (!key.text.empty() && !k.starts_with("ctrl+") && !k.starts_with("alt+")) {
    // Combinations with ctrl or alt that matched nothing above are left out, so an unknown
    // shortcut types no text.
    Insert(key.text);
  }
}

Cmd TextInput::Update(const Msg& msg) {
  if (As<CursorBlinkStartMsg>(msg)) {
    if (!focus_) return {};
    cursor_hidden_ = false;
    return BlinkTick();
  }
  if (const auto* blink = As<CursorBlinkMsg>(msg)) {
    // A tick from before the last key press, focus or blur carries an older tag. Dropping it
    // without a new tick ends that chain; otherwise each key press would add another blinker.
    if (!focus_ || blink->id != id_ || blink->tag != blink_tag_) return {};
    cursor_hidden_ = !cursor_hidden_;
    return BlinkTick();
  }
  if (!focus_) return {};
  if (const auto* key = As<KeyMsg>(msg)) {
    HandleKey(*key);
    cursor_hidden_ = false;  // the cursor shows while typing
    return BlinkTick();
  }
  return {};
}

std::string TextInput::Echo(std::u32string_view s) const {
  switch (echo_mode) {
    case EchoMode::kNormal:
      return Encode(s);
    case EchoMode::kPassword:
      // One echo character for each real one keeps the cursor and the scrolling in step with
      // value_.
      return Encode(std::u32string(s.size(), echo_character));
    case EchoMode::kNone:
      return {};
  }
  return {};
}

std::string TextInput::CursorCell(std::string_view ch) const {
  if (cursor_hidden_ || !focus_) return text_style.Inline().Render(ch);
  return cursor_style.Inline().Reverse().Render(ch);
}

std::string TextInput::PlaceholderView() const {
  std::u32string p = Decode(placeholder);
  if (width > 0 && static_cast<int>(p.size()) > width) p.resize(static_cast<size_t>(width));
  std::string first = Encode(std::u32string_view(p).substr(0, 1));
  // The cursor sits on the placeholder's first character, so that one is drawn apart from the
  // rest.
  std::string out = focus_ && !cursor_hidden_ ? cursor_style.Inline().Reverse().Render(first)
                                              : placeholder_style.Inline().Render(first);
  out += placeholder_style.Inline().Render(Encode(std::u32string_view(p).substr(1)));
  return prompt_style.Inline().Render(prompt) + out;
}

std::string TextInput::View() const {
  if (value_.empty() && !placeholder.empty()) return PlaceholderView();
  std::u32string_view all(value_);
  auto from = static_cast<size_t>(offset_);
  auto cursor = static_cast<size_t>(pos_);
  size_t to = width > 0 ? std::min(all.size(), from + static_cast<size_t>(width)) : all.size();
  auto styled = [&](std::u32string_view s) {
    std::string e = Echo(s);
    return e.empty() ? e : text_style.Inline().Render(e);
  };
  std::string out = styled(all.substr(from, cursor - from));
  int cells = static_cast<int>(cursor - from);
  if (cursor < to && echo_mode != EchoMode::kNone) {
    out += CursorCell(Echo(all.substr(cursor, 1)));
    out += styled(all.substr(cursor + 1, to - cursor - 1));
    cells = static_cast<int>(to - from);
  } else {
    // The cursor is past the visible text, so a blank cell is drawn to carry it.
    out += CursorCell(" ");
    ++cells;
  }
  // Pads to width + 1 so the field does not change size as the cursor moves. With width 10 and
  // "abc", a cursor at the end gives 4 cells and 7 blanks; a cursor inside the text gives 3 and 8.
  if (width > 0 && cells < width + 1)
    out += text_style.Inline().Render(std::string(static_cast<size_t>(width + 1 - cells), ' '));
  return prompt_style.Inline().Render(prompt) + out;
}

}  // namespace platform::tui
