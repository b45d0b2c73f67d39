/*
 * Sends key, paste and mouse messages to the viewport and text input, and compares offsets, values
 * and rendered strings exactly, escape codes included; key bindings and their help text are
 * checked directly. The table tests build a new widget for each case, so no state passes from one
 * case to the next. A text input takes keys only while focused, so the editing cases call Focus
 * before the first message.
 */
#include <gtest/gtest.h>

#include "platform/tui/keys.h"
#include "platform/tui/textinput.h"
#include "platform/tui/viewport.h"

namespace platform::tui {
namespace {

KeyMsg Key(std::string k, std::string text = {}) { return KeyMsg{std::move(k), std::move(text)}; }
// Name and text are the same, so one message can match a binding such as "k" and can also be typed
// into an input.
KeyMsg Char(std::string c) { return KeyMsg{c, c}; }

TEST(TuiViewportTest, ShowsHeightLinesPaddedAndCut) {
  Viewport v(4, 3);
  // Five lines at height 3 give a largest offset of 5 - 3 = 2.
  v.SetContent("a\r\nbcdefg\nh\ni\nj");
  EXPECT_EQ(v.View(), "a   \nbcde\nh   ");
  v.LineDown(10);  // clamped to the bottom
  EXPECT_EQ(v.YOffset(), 2);
  EXPECT_TRUE(v.AtBottom());
  EXPECT_DOUBLE_EQ(v.ScrollPercent(), 1.0);
  v.SetContent("x");  // offset past the last line moves to the bottom
  EXPECT_EQ(v.YOffset(), 0);
  EXPECT_EQ(v.View(), "x   \n    \n    ");
}

TEST(TuiViewportTest, ScrollsOnKeysAndWheel) {
  struct Case {
    Msg msg;
    int offset;
  };
  // From offset 10 at height 4, a line moves 1, half a page 2, the wheel its default 3 and a page
  // 4, so no case reaches either end.
  const Case cases[] = {
      {Key("down"), 11},
      {Char("k"), 9},
      {Key("pgdown"), 14},
      {Char(" "), 14},
      {Char("b"), 6},
      {Key("ctrl+d"), 12},
      {Char("u"), 8},
      {MouseMsg{0, 0, MouseButton::kWheelDown}, 13},
      {MouseMsg{0, 0, MouseButton::kWheelUp}, 7},
  };
  for (const auto& c : cases) {
    Viewport v(0, 4);
    std::string text;
    for (int i = 0; i < 20; ++i) text += "l\n";
    v.SetContent(text);
    v.SetYOffset(10);
    v.Update(c.msg);
    EXPECT_EQ(v.YOffset(), std::min(c.offset, 17));
  }
}

TEST(TuiTextInputTest, EditsWithKeys) {
  struct Case {
    std::vector<KeyMsg> keys;
    std::string value;
    int pos;
  };
  // With "one two" pasted, alt+left goes to position 4, where ctrl+k cuts to the end and ctrl+u to
  // the start. Positions count characters, not bytes, so 日 takes one.
  const Case cases[] = {
      {{Char("a"), Char("b"), Char("c")}, "abc", 3},
      {{Char("a"), Char("b"), Key("left"), Char("x")}, "axb", 2},
      {{Char("a"), Char("b"), Key("backspace")}, "a", 1},
      {{Char("a"), Char("b"), Key("home"), Key("delete")}, "b", 0},
      {{KeyMsg{"", "one two", true}, Key("ctrl+w")}, "one ", 4},
      {{KeyMsg{"", "one two", true}, Key("alt+left"), Key("ctrl+k")}, "one ", 4},
      {{KeyMsg{"", "one two", true}, Key("alt+left"), Key("ctrl+u")}, "two", 0},
      {{KeyMsg{"", "a\x1b[31m\nb\x07", true}}, "ab", 2},  // pasted controls dropped
      {{Char("日"), Key("ctrl+a"), Char("x")}, "x日", 1},
      {{Key("ctrl+c")}, "", 0},
  };
  for (const auto& c : cases) {
    TextInput in;
    in.Focus();
    for (const auto& k : c.keys) in.Update(k);
    EXPECT_EQ(in.Value(), c.value);
    EXPECT_EQ(in.Position(), c.pos);
  }
}

TEST(TuiTextInputTest, BlurredInputIgnoresKeysAndLimitsHold) {
  TextInput in;
  in.Update(Char("a"));
  EXPECT_EQ(in.Value(), "");
  in.char_limit = 3;
  in.Focus();
  in.Update(KeyMsg{"", "abcdef", true});
  EXPECT_EQ(in.Value(), "abc");
}

TEST(TuiTextInputTest, ViewShowsCursorWindowPlaceholderAndEcho) {
  auto r = std::make_shared<StyleRenderer>(Profile::kAnsi);
  auto make = [&] {
    TextInput in;
    in.prompt = "";
    in.prompt_style = in.text_style = in.placeholder_style = Style(r);
    in.cursor_style = Style(r);
    return in;
  };
  TextInput in = make();
  in.Focus();
  in.SetValue("secret");
  in.CursorEnd();
  // Past the last character the cursor is drawn as a reversed space.
  EXPECT_EQ(in.View(), "secret\x1b[7m \x1b[0m");
  in.echo_mode = EchoMode::kPassword;
  EXPECT_EQ(in.View(), "******\x1b[7m \x1b[0m");
  in.echo_mode = EchoMode::kNone;
  EXPECT_EQ(in.View(), "\x1b[7m \x1b[0m");
  in.echo_mode = EchoMode::kNormal;
  in.width = 3;
  in.SetCursor(6);
  EXPECT_EQ(in.View(), "ret\x1b[7m \x1b[0m");  // three characters visible
  in.CursorStart();
  // The cursor reverses "s" itself, and a trailing space keeps the view at width + 1 = 4 cells,
  // the same as with the cursor at the end.
  EXPECT_EQ(in.View(), "\x1b[7ms\x1b[0mec ");
  in.Blur();
  EXPECT_EQ(in.View(), "sec ");

  TextInput empty = make();
  empty.placeholder = "port";
  EXPECT_EQ(empty.View(), "port");
  empty.Focus();
  EXPECT_EQ(empty.View(), "\x1b[7mp\x1b[0mort");
}

TEST(TuiTextInputTest, BlinkTicksOnlyForTheLatestTag) {
  TextInput in;
  EXPECT_FALSE(in.Update(Blink()));  // blurred: no blink
  ASSERT_TRUE(in.Focus());
  auto tick = in.Update(CursorBlinkStartMsg{});
  ASSERT_TRUE(tick);
  EXPECT_FALSE(in.Update(CursorBlinkMsg{0, 0}));  // someone else's
}

TEST(TuiKeysTest, BindingsMatchAndHelpLists) {
  KeyBinding up{{"up", "k"}, "↑/k", "up"};
  KeyBinding down{{"down", "j"}, "↓/j", "down"};
  EXPECT_TRUE(up.Matches(Char("k")));
  EXPECT_FALSE(up.Matches(Char("j")));
  KeyBinding off = up;
  off.enabled = false;
  EXPECT_FALSE(off.Matches(Char("k")));

  auto r = std::make_shared<StyleRenderer>(Profile::kAscii);
  KeyHelp h{Style(r), Style(r), Style(r)};
  // The disabled binding disappears together with its separator.
  EXPECT_EQ(h.ShortHelpView({up, off, down}), "↑/k up • ↓/j down");
  h.width = 10;
  // Both entries need 6 + 3 + 8 = 17 cells, so at width 10 the second gives way to an ellipsis.
  EXPECT_EQ(h.ShortHelpView({up, down}), "↑/k up …");
  // Each group becomes a column, and the group with nothing enabled takes no space. The first
  // column is 8 cells wide, followed by a gap of 4.
  EXPECT_EQ(h.FullHelpView({{up, down}, {off}, {up}}), "↑/k up      ↑/k up\n↓/j down          ");
}

}  // namespace
}  // namespace platform::tui
