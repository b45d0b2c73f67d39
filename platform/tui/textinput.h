#pragma once
// TextInput: a one-line text field with a cursor, editing keys, a placeholder, a visible
// width, a character limit and echo modes for secrets. The cursor blinks while focused
// (Blink starts it; focus returns the command that restarts it). Event loop only.
//
// Keys: printable input and pastes insert (control characters and line breaks dropped);
// "left"/"ctrl+b", "right"/"ctrl+f", "alt+left"/"ctrl+left"/"alt+b" (word back),
// "alt+right"/"ctrl+right"/"alt+f" (word forward), "home"/"ctrl+a", "end"/"ctrl+e",
// "backspace"/"ctrl+h", "delete"/"ctrl+d", "alt+backspace"/"ctrl+w" (word back),
// "alt+delete"/"alt+d" (word forward), "ctrl+k" (to the end), "ctrl+u" (to the start).
#include <chrono>
#include <string>
#include <string_view>

#include "platform/tui/style.h"
#include "platform/tui/tea.h"

namespace platform::tui {

enum class EchoMode {
  kNormal,    // the text as typed
  kPassword,  // echo_character for every character
  kNone,      // nothing
};

// Starts the blinking of a focused input's cursor.
struct CursorBlinkStartMsg {};
// One blink of the input with `id`; stale ones (older `tag`) are ignored.
struct CursorBlinkMsg {
  int id = 0;
  int tag = 0;
};
Msg Blink();  // usable as a Cmd

class TextInput {
 public:
  TextInput();

  std::string Value() const;
  void SetValue(std::string_view value);  // cut at the character limit; cursor kept in range
  int Position() const { return pos_; }   // cursor, in characters
  void SetCursor(int pos);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(static_cast<int>(value_.size())); }
  void Reset();

  bool Focused() const { return focus_; }
  Cmd Focus();  // shows the cursor and returns the blink command
  void Blur();  // hides the cursor

  Cmd Update(const Msg& msg);
  std::string View() const;

  std::string prompt = "> ";
  std::string placeholder;
  int width = 0;       // visible characters; 0 = no limit
  int char_limit = 0;  // 0 = no limit
  EchoMode echo_mode = EchoMode::kNormal;
  char32_t echo_character = U'*';
  Style prompt_style, text_style, placeholder_style = Style().Foreground("240");
  Style cursor_style;  // the cursor cell is drawn in it, reversed
  std::chrono::milliseconds blink_interval{530};

 private:
  void Insert(std::string_view text);
  void HandleKey(const KeyMsg& key);
  void DeleteWordBackward();
  void DeleteWordForward();
  void WordBackward();
  void WordForward();
  Cmd BlinkTick();
  std::string Echo(std::u32string_view s) const;
  std::string PlaceholderView() const;
  std::string CursorCell(std::string_view ch) const;

  std::u32string value_;
  int pos_ = 0;
  int offset_ = 0;  // first visible character when the width is limited
  bool focus_ = false;
  bool cursor_hidden_ = true;  // blink phase
  int id_;
  int blink_tag_ = 0;
};

}  // namespace platform::tui
