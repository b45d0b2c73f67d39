/*
 * Drives a TrafficView with messages and looks at the commands it returns, its records and its
 * drawn text. No event loop runs: the tests call the returned commands themselves, on threads
 * where the burst is tested.
 */
#include "internal/ui/components/trafficview/trafficview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/table/table.h"
#include "platform/tui/ansi.h"

namespace qx::ui::components::trafficview {
namespace {

using platform::tui::As;
using platform::tui::KeyMsg;
using platform::tui::Msg;
using storage::traffic::Traffic;

std::vector<std::string> Plain(const std::vector<std::string>& row) {
  std::vector<std::string> out;
  for (const auto& c : row) out.push_back(platform::tui::StripAnsi(c));
  return out;
}

TEST(TrafficViewTest, TakesItsOwnTagAndOpensTheRecordAtTheCursor) {
  auto v = NewTrafficView("Calling Traffic for a", "calling-a", [] { return Msg{}; });
  v->Update(platform::tui::WindowSizeMsg{80, 10});
  EXPECT_FALSE(v->Update(KeyMsg{.key = "enter"}));  // nothing to open

  // Tags are compared whole, so "calling" does not match "calling-a" although it is its prefix.
  v->Update(commands::UpdateTrafficMsg{"calling", {Traffic{.Path = "/other"}}});
  EXPECT_TRUE(v->Traffic().empty());
  v->Update(commands::UpdateTrafficMsg{"calling-a", {Traffic{.Id = 7, .Path = "/x"}, Traffic{.Id = 8, .Path = "/y"}}});
  ASSERT_EQ(v->Traffic().size(), 2u);
  // The table ignores movement keys until it has the focus.
  v->Focus();
  v->Update(KeyMsg{.key = "down"});
  auto open = v->Update(KeyMsg{.key = "enter"});
  ASSERT_TRUE(open);
  auto m = open();
  auto* push = As<commands::PushTrafficItemMsg>(m);
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->Item->Id, 8);
  // The message carries the list's own record, not a copy.
  EXPECT_EQ(push->Item.get(), v->Traffic()[1].get());
}

TEST(TrafficViewTest, ABurstOfNewTrafficReloadsOnce) {
  std::atomic<int> reloads{0};
  auto v = NewTrafficView("Traffic", "main", [&] {
    ++reloads;
    return Msg{};
  });
  std::vector<platform::tui::Cmd> cmds;
  // Every Update calls off the command before it, so nine of the ten are cancelled before any
  // thread starts.
  for (int i = 0; i < 10; ++i) cmds.push_back(v->Update(events::NewTrafficMsg{}));
  std::vector<std::thread> runs;
  for (auto& c : cmds) runs.emplace_back([c] { c(); });
  for (auto& t : runs) t.join();
  EXPECT_EQ(reloads.load(), 1);  // only the last one was not called off
  // These two commands are not delayed and reload directly, which takes the count from 1 to 3.
  v->Update(events::ReloadMsg{})();
  v->Update(events::DeletedTrafficMsg{})();
  EXPECT_EQ(reloads.load(), 3);
}

TEST(TrafficViewTest, RowsAndTheEmptyHint) {
  Traffic t{.Kind = 0,
            .Time = platform::Time::Date(2026, 12, 17, 9, 5, 3, 42000000, 0),
            .Api = "api",
            .Method = "GET",
            .Path = "/p",
            .Status = 200,
            .SourceAddress = "10.1.2.3:5555"};
  // The time shows 42000000 ns as 042 ms, and the address loses its port.
  EXPECT_THAT(Plain(RowFor(t)), testing::ElementsAre("?", "09:05:03.042", "10.1.2.3", "api", "200", "GET /p"));
  t.Kind = 3;
  t.SourceAddress = "@";
  EXPECT_EQ(Plain(RowFor(t))[0], "↕");
  EXPECT_EQ(Plain(RowFor(t))[2], "@");

  auto v = NewTrafficView("Traffic", "main", [] { return Msg{}; });
  v->Update(platform::tui::WindowSizeMsg{60, 6});
  auto lines = platform::tui::SplitLines(platform::tui::StripAnsi(v->View()));
  // Height 6 less the two border lines leaves heading, rule and two hint lines; the third hint is
  // cut.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[1], testing::HasSubstr("←↕→ Traffic"));
  EXPECT_THAT(lines[2], testing::HasSubstr("────"));
  EXPECT_THAT(lines[3], testing::HasSubstr("To view traffic:"));
  EXPECT_THAT(lines[4], testing::HasSubstr(" start any of the QX modes,"));
  EXPECT_THAT(lines[5], testing::StartsWith("└"));
}

}  // namespace
}  // namespace qx::ui::components::trafficview
