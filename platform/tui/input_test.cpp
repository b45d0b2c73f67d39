/*
 * Feeds raw terminal bytes to InputDecoder and compares the messages, turned into short texts by
 * Describe, with expected lists. One table of cases is decoded twice, first whole and then cut in
 * two at every byte position. Separate tests cover sequences left pending across Feed and Flush,
 * and replies to terminal queries that arrive in several pieces.
 */
#include "platform/tui/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::tui {
namespace {

// The messages as short texts: a key's text form, "paste:<text>", or "mouse:<x>,<y>,<button>,<action>[mods]".
std::vector<std::string> Describe(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (const auto* k = As<KeyMsg>(m)) {
      out.push_back(k->paste ? "paste:" + k->text : k->key);
    } else if (const auto* mm = As<MouseMsg>(m)) {
      // Button and action are printed as enum numbers, so the expected texts depend on the
      // enumerators' order: button 0 is none, 1 left, 3 right, 4 wheel up; action 0 is press, 1
      // release, 2 motion.
      std::string s = "mouse:" + std::to_string(mm->x) + "," + std::to_string(mm->y) + "," +
                      std::to_string(static_cast<int>(mm->button)) + "," + std::to_string(static_cast<int>(mm->action));
      if (mm->shift) s += "S";
      if (mm->alt) s += "A";
      if (mm->ctrl) s += "C";
      out.push_back(s);
    } else if (const auto* bg = As<BackgroundColorMsg>(m)) {
      out.push_back("bg:" + std::to_string(bg->r) + "," + std::to_string(bg->g) + "," + std::to_string(bg->b) +
                    (bg->Dark() ? " dark" : " light"));
    } else if (As<DeviceAttributesMsg>(m)) {
      out.push_back("da");
    } else {
      // Any other message type shows up as a mismatch instead of vanishing from the list.
      out.push_back("?");
    }
  }
  return out;
}

// Flush is needed for input that ends in an open sequence: a lone ESC yields nothing from Feed and
// becomes "esc" only here.
std::vector<std::string> DecodeAll(std::string_view bytes) {
  InputDecoder d;
  auto msgs = d.Feed(bytes);
  auto rest = d.Flush();
  msgs.insert(msgs.end(), rest.begin(), rest.end());
  return Describe(msgs);
}

using V = std::vector<std::string>;

struct Case {
  std::string bytes;
  V want;
};

// Some literals are split because a \x escape swallows every hex digit after it, so "\x1b" and "a"
// must stay apart. Mouse positions are sent from 1 and reported from 0, hence 10;5 becomes 9,4.
// Button byte 22 is 16 + 4 + 2: ctrl, shift and the right button. In the X10 form each byte
// carries an offset of 32, so a space is 0 and "!" is 1.
const Case kCases[] = {
    {"a", {"a"}},
    {"A?é 漢", {"A", "?", "é", " ", "漢"}},
    {"\r", {"enter"}},
    {"\n", {"enter"}},
    {"\t", {"tab"}},
    {"\x7f", {"backspace"}},
    {"\x08", {"ctrl+h"}},
    {"\x03\x01\x1a", {"ctrl+c", "ctrl+a", "ctrl+z"}},
    {"\x1b", {"esc"}},
    {"\x1b\x1b", {"alt+esc"}},
    {"\x1b"
     "a",
     {"alt+a"}},
    {"\x1b\r", {"alt+enter"}},
    {"\x1b\x03", {"ctrl+alt+c"}},
    {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
    {"\x1bOA\x1bOH\x1bOF\x1bOP", {"up", "home", "end", "f1"}},
    {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
    {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {"insert", "delete", "pgup", "pgdown"}},
    {"\x1b[15~\x1b[17~\x1b[21~\x1b[24~", {"f5", "f6", "f10", "f12"}},
    {"\x1b[Z", {"shift+tab"}},
    {"\x1b[1;5A\x1b[1;5B", {"ctrl+up", "ctrl+down"}},
    {"\x1b[1;2C\x1b[1;3D\x1b[1;6D", {"shift+right", "alt+left", "ctrl+shift+left"}},
    {"\x1b[3;5~", {"ctrl+delete"}},
    {"\x1b\x1b[A", {"alt+up"}},
    {"\x1b[I\x1b[O", {}},  // focus reports
    {"\x1b[?1;2c"
     "x",
     {"da", "x"}},  // a device attribute reply is no key
    {"\x1b[200~hello\nq\x1b[201~", {"paste:hello\nq"}},
    {"\x1b[<0;10;5M", {"mouse:9,4,1,0"}},
    {"\x1b[<0;10;5m", {"mouse:9,4,1,1"}},
    {"\x1b[<32;3;4M", {"mouse:2,3,1,2"}},
    {"\x1b[<64;1;1M\x1b[<65;1;1M", {"mouse:0,0,4,0", "mouse:0,0,5,0"}},
    {"\x1b[<22;2;2M", {"mouse:1,1,3,0SC"}},
    {"\x1b[M !!", {"mouse:0,0,1,0"}},
    {"\x1b[M#!!", {"mouse:0,0,0,1"}},
    {"\xff"
     "b",
     {"b"}},  // an invalid byte is dropped
};

TEST(InputDecoder, DecodesKeysMouseAndPaste) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(DecodeAll(c.bytes), c.want);
  }
}

// Input split at any point decodes the same as in one piece.
TEST(InputDecoder, ByteSplitsDecodeTheSame) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // Both pieces are non-empty, so one-byte cases are not cut at all. Flush comes only after the
    // second piece; between the two it would turn a split-off ESC into a key of its own.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      InputDecoder d;
      auto msgs = d.Feed(c.bytes.substr(0, cut));
      auto more = d.Feed(c.bytes.substr(cut));
      msgs.insert(msgs.end(), more.begin(), more.end());
      auto rest = d.Flush();
      msgs.insert(msgs.end(), rest.begin(), rest.end());
      EXPECT_EQ(Describe(msgs), c.want) << "cut at " << cut;
    }
  }
}

TEST(InputDecoder, UnfinishedSequencesWaitForMoreOrAFlush) {
  InputDecoder d;
  // ESC may be the start of a longer sequence, so no key is reported until the flush settles it.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Describe(d.Flush()), V{"esc"});
  EXPECT_FALSE(d.Pending());

  EXPECT_TRUE(d.Feed("\x1b[1;5").empty());
  // The modifier parameter is one more than its bit mask: 5 means mask 4, which is ctrl.
  EXPECT_EQ(Describe(d.Feed("A")), V{"ctrl+up"});

  // A paste waits for its end marker, also across a flush.
  EXPECT_TRUE(d.Feed("\x1b[200~abc").empty());
  // An open paste ignores the flush while it is below the decoder's size limit, so its text is
  // neither lost nor read as keys.
  EXPECT_TRUE(d.Flush().empty());
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(Describe(d.Feed("def\x1b[201~z")), (V{"paste:abcdef", "z"}));
}

// Answers to the background and device attributes queries are messages, not keys, in
// whatever pieces they arrive; other commands are dropped; "alt+]" stays a key.
TEST(InputDecoder, RepliesToQueries) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    V want;
  };
  // Channels are scaled by their digit count: c0 is 192 of 255, so 192 * 65535 / 255 = 49344. A
  // fourth rgba channel is ignored. One case cuts between the ESC and the backslash of the
  // terminator, where the decoder must wait instead of giving up on the command.
  const Case cases[] = {
      {"white, ST", {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\"}, {"bg:65535,65535,65535 light"}},
      {"black, BEL", {"\x1b]11;rgb:0000/0000/0000\a"}, {"bg:0,0,0 dark"}},
      {"two digits", {"\x1b]11;rgb:c0/c0/c0\x1b\\"}, {"bg:49344,49344,49344 light"}},
      {"rgba", {"\x1b]11;rgba:1e1e/1e1e/2e2e/ffff\a"}, {"bg:7710,7710,11822 dark"}},
      {"in pieces", {"\x1b]1", "1;rgb:ff", "ff/ffff/ffff\x1b", "\\x"}, {"bg:65535,65535,65535 light", "x"}},
      {"then device attributes", {"\x1b]11;rgb:0/0/0\x1b\\\x1b[?62;22c"}, {"bg:0,0,0 dark", "da"}},
      {"device attributes alone", {"\x1b[?1;2c", "a"}, {"da", "a"}},
      {"other command dropped", {"\x1b]10;rgb:ffff/ffff/ffff\x1b\\b"}, {"b"}},
      {"bad colour dropped", {"\x1b]11;rgb:zz/0/0\a"}, {}},
      {"alt+] typed", {"\x1b]"}, {"alt+]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputDecoder d;
    std::vector<Msg> msgs;
    for (const auto& piece : c.pieces) {
      auto got = d.Feed(piece);
      msgs.insert(msgs.end(), got.begin(), got.end());
    }
    // The "alt+]" case relies on this flush, since until then ESC ] could still open a command.
    auto rest = d.Flush();
    msgs.insert(msgs.end(), rest.begin(), rest.end());
    EXPECT_EQ(Describe(msgs), c.want);
  }
}

}  // namespace
}  // namespace platform::tui
