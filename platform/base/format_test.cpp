/*
 * Checks the printf-style formatter by comparing finished strings with a table of expected ones,
 * then checks that an error built with %w keeps its cause, and that the log level can be set by
 * name. The log test changes the process-wide level and ends on info, the level the logger starts
 * with, so tests that run later find the default again.
 */
#include "platform/base/format.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/base/log.h"

namespace platform {
namespace {

// The two methods return different text, so the table can tell which one a verb used: %v gives {1
// 2} and %+v gives {x:1 y:2}.
struct Point {
  int x = 1, y = 2;
  std::string String() const { return "{1 2}"; }
  std::string GoString() const { return "{x:1 y:2}"; }
};

TEST(Sprintf, GoVerbs) {
  const Error err("boom");
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s=%d", "a", 5), "a=5"},
      {Sprintf("Handler id=%05d", 42), "Handler id=00042"},
      {Sprintf("%02d", 7), "07"},
      {Sprintf("%q", "a\"b\n\tc\\"), R"("a\"b\n\tc\\")"},
      {Sprintf("%q", std::string("\x01\xff")), R"("\x01\xff")"},
      {Sprintf("%q", "héllo"), "\"héllo\""},
      {Sprintf("%v %v", true, 1.5), "true 1.5"},
      {Sprintf("%v / %+v", Point{}, Point{}), "{1 2} / {x:1 y:2}"},
      {Sprintf("failed: %w", err), "failed: boom"},
      {Sprintf("%c", 'x'), "x"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%-4s|", "a"), "a   |"},
      {Sprintf("%5.1f", 3.14159), "  3.1"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%d", -12), "-12"},
      {Sprintf("%T", 3), "int"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, KeepsTheWrappedCauseAndItsKind) {
  const Error cause("disk full", ErrorKind::kIo, 28);
  // The argument of %w becomes the cause, and the new error takes its kind and its code 28.
  // Arguments of %s add text only, so the last check finds no cause.
  Error e = Errorf("failed to open %s: %w", "/x", cause);
  EXPECT_EQ(e.message(), "failed to open /x: disk full");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "disk full");
  EXPECT_TRUE(e.Is(ErrorKind::kIo));
  EXPECT_EQ(e.code(), 28);
  EXPECT_EQ(Errorf("plain %s", "x").cause(), nullptr);
}

TEST(Log, LevelByNameQuotesAnUnknownName) {
  EXPECT_TRUE(log::SetLevelByName("DEBUG").has_value());
  EXPECT_EQ(log::GetLevel(), log::Level::kDebug);
  auto r = log::SetLevelByName("nonsense");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("\"nonsense\""), std::string::npos);
  EXPECT_TRUE(log::SetLevelByName("info").has_value());
  EXPECT_FALSE(log::Enabled(log::Level::kDebug));
}

}  // namespace
}  // namespace platform
