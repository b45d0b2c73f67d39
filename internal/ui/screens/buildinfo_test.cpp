/*
 * Drives the build information screens through a real window with key presses and checks titles,
 * stack depth and the plain text drawn. The fixture puts a base screen at the bottom, pushes the
 * root screen over a hand-made BuildInfo and moves with "g", "down", "enter" and "esc". Each step
 * relies on the one before having left the expected screen on top, so the tests go back to the
 * root before entering another row. The last test uses the facts compiled into the test program
 * itself.
 */
#include "internal/ui/screens/buildinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>

#include "internal/events/events.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"
#include "qx/build_info.h"

namespace qx::ui::screens {
namespace {

namespace tui = platform::tui;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;
using testing::HasSubstr;
using testing::Not;

// Stands below the screens under test, so "esc" never reaches the main overview.
struct Base final : Model {
  tui::Cmd Init() override { return {}; }
  std::string Title() override { return "Base"; }
  tui::Cmd Update(const tui::Msg&) override { return {}; }
  std::string View() override { return "base"; }
};

class BuildInfoScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = NewWindow(nullptr, true);
    // The screens lay themselves out from the window's size, so it is given before anything is
    // pushed.
    Send(*window_, tui::WindowSizeMsg{120, 40});
    screen_testing::Drive(*window_, window_->Push(std::make_unique<Base>()));
  }
  void Open(std::shared_ptr<const BuildInfo> info) {
    screen_testing::Drive(*window_, window_->Push(NewBuildInfoScreenFor(*window_, std::move(info))));
  }
  // Moves the cursor down `row` rows from the top and presses enter.
  void Enter(int row) {
    // Going to the top first makes `row` absolute. A table keeps its cursor while another screen
    // covers it, so "down" alone would count from the row opened last.
    Key(*window_, "g");
    for (int i = 0; i < row; ++i) Key(*window_, "down");
    Key(*window_, "enter");
  }
  std::string Title() { return window_->Top()->Title(); }

  std::unique_ptr<Window> window_;
};

// The two dependencies differ on purpose: one has a path with slashes and a checksum, the other a
// bare name and none. That covers both ways of making a title and both the filled and the empty
// checksum.
std::shared_ptr<const BuildInfo> Sample() {
  auto info = std::make_shared<BuildInfo>();
  info->toolchain_version = "g++ 12.2.0";
  info->path = "qx/cmd/qx-proxy";
  info->main = {"qx", "v0.1.0-20261217073150-838f4e78bc1c+dirty", ""};
  info->deps = {{"github.com/example/sqlite", "3.40.1", "h1:abc="}, {"zlib", "1.2.13", ""}};
  info->settings = {{"compiler", "GNU 12.2.0"}, {"vcs.modified", "true"}};
  return info;
}

// Every row of the root screen opens what it names; the detail screens show their values.
TEST_F(BuildInfoScreens, EnterOpensEachRowAndItsDetails) {
  Open(Sample());
  const std::string root = Plain(*window_);
  EXPECT_THAT(root, HasSubstr("Build Info"));
  EXPECT_THAT(root, HasSubstr("g++ 12.2.0"));
  EXPECT_THAT(root, HasSubstr("v0.1.0-20261217073150-838f4e78bc1c+dirty"));
  EXPECT_THAT(root, HasSubstr("2 (expand to view)"));

  // A root row, the title of the screen it opens and the texts that must appear there.
  struct Case {
    int row;
    std::string title;
    std::vector<std::string> shown;
  } cases[] = {
      {0, kToolchainLabel, {"Build Info Name", kToolchainLabel, "Build Info Value", "g++ 12.2.0"}},
      {1, "Path", {"Build Info Name", "Build Info Value", "qx/cmd/qx-proxy"}},
      {2, "Main Path", {"Main Path", "Build Info Value"}},
      {3, "Main Version", {"Main Version", "v0.1.0-20261217073150-838f4e78bc1c+dirty"}},
      {4, "Dependencies", {"Build Dependency", "Version", "github.com/example/sqlite", "3.40.1", "zlib"}},
      {5, "Settings", {"Build Settings", "compiler", "GNU 12.2.0", "vcs.modified"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const size_t depth = window_->Depth();
    Enter(c.row);
    // Stops the test if nothing opened, because the "esc" below would then remove the root screen
    // and every later case would fail misleadingly.
    ASSERT_EQ(window_->Depth(), depth + 1);
    EXPECT_EQ(Title(), c.title);
    const std::string view = Plain(*window_);
    for (const auto& s : c.shown) EXPECT_THAT(view, HasSubstr(s));
    // Back to the root screen, where the next case starts.
    Key(*window_, "esc");
    ASSERT_EQ(Title(), "Build");
  }

  // One dependency: titled by its path's last element; a missing checksum shows empty.
  Enter(4);
  Enter(0);
  EXPECT_EQ(Title(), "sqlite");
  EXPECT_THAT(Plain(*window_), HasSubstr("h1:abc="));
  Key(*window_, "esc");
  Enter(1);
  EXPECT_EQ(Title(), "zlib");
  const std::string dep = Plain(*window_);
  EXPECT_THAT(dep, HasSubstr("Module Path"));
  EXPECT_THAT(dep, HasSubstr("Module Checksum"));
  // "h1:" begins the sample's only checksum, so its absence shows that this screen did not pick up
  // the other dependency's.
  EXPECT_THAT(dep, Not(HasSubstr("h1:")));
  // One "esc" leaves the detail screen and the next the dependency list, so the root is on top for
  // the settings.
  Key(*window_, "esc");
  Key(*window_, "esc");

  // One setting.
  Enter(5);
  Enter(1);
  EXPECT_EQ(Title(), "vcs.modified");
  const std::string setting = Plain(*window_);
  EXPECT_THAT(setting, HasSubstr("Build Setting Name"));
  EXPECT_THAT(setting, HasSubstr("Build Setting Value"));
  EXPECT_THAT(setting, HasSubstr("true"));
  // Top() gives a Model, and help is a separate base class, so it has to be asked for with a cast.
  auto* helpful = dynamic_cast<components::help::Helpful*>(window_->Top());
  ASSERT_NE(helpful, nullptr);
  EXPECT_EQ(helpful->HelpInfo().Summary, "Build Setting Value");
  EXPECT_EQ(helpful->HelpInfo().Commands.size(), 4u);
}

// No dependencies: the count reads 0, the list is empty and enter there opens nothing.
TEST_F(BuildInfoScreens, EmptyDependencyList) {
  // Sample() returns const facts; a copy is made so that the list can be emptied.
  auto info = std::make_shared<BuildInfo>(*Sample());
  info->deps.clear();
  Open(info);
  EXPECT_THAT(Plain(*window_), HasSubstr("0 (expand to view)"));
  Enter(4);
  ASSERT_EQ(Title(), "Dependencies");
  const size_t depth = window_->Depth();
  Key(*window_, "enter");
  EXPECT_EQ(window_->Depth(), depth);
  // Runs the table's rebuild with zero rows, where there is no row to put the cursor on.
  Send(*window_, events::ReloadMsg{});
  EXPECT_EQ(window_->Depth(), depth);
  Key(*window_, "esc");
  EXPECT_EQ(Title(), "Build");
}

// The settings table's second column has no heading; its rows are key and value.
TEST_F(BuildInfoScreens, SettingsColumnHasNoHeading) {
  Open(Sample());
  Enter(5);
  const std::string view = Plain(*window_);
  std::string heading;
  // `at` stands on a line break and `next` on the following one, with the line between them: in
  // "a\nb\nc" the first pass has 1 and 3 and reads "b". On the last line `next` is npos, the
  // length becomes huge and substr stops at the end of the text. The very first line is not looked
  // at.
  for (size_t at = 0; (at = view.find('\n', at)) != std::string::npos;) {
    const size_t next = view.find('\n', at + 1);
    const std::string line = view.substr(at + 1, next - at - 1);
    if (line.find("Build Settings") != std::string::npos) heading = line;
    at = next;
    if (next == std::string::npos) break;
  }
  ASSERT_FALSE(heading.empty());
  // What follows the first heading on its line may only be padding, so a heading over the second
  // column would show up here.
  const std::string after = heading.substr(heading.find("Build Settings") + std::string("Build Settings").size());
  EXPECT_EQ(after.find_first_not_of(' '), std::string::npos) << heading;
}

// The program's own build facts come from the generated header.
TEST_F(BuildInfoScreens, ReadsTheProgramsOwnBuild) {
  auto info = ReadBuildInfo();
  EXPECT_FALSE(info->toolchain_version.empty());
  EXPECT_EQ(info->path, build_info::kPath);
  EXPECT_EQ(info->main.path, "qx");
  EXPECT_EQ(info->main.version, build_info::kMainVersion);
  // Checked with ASSERT because the loop below indexes the header's array by position in deps.
  ASSERT_EQ(info->deps.size(), std::size(build_info::kDependencies));
  for (const auto& d : info->deps) {
    EXPECT_FALSE(d.path.empty());
    EXPECT_FALSE(d.version.empty()) << d.path;
    // The pointer difference is the index of `d`. Joining path and version with a space must give
    // back the recorded entry, which shows that the split lost nothing and kept the order.
    EXPECT_EQ(std::string(build_info::kDependencies[&d - info->deps.data()]), d.path + " " + d.version);
  }
  ASSERT_EQ(info->settings.size(), std::size(build_info::kSettings));
  EXPECT_EQ(info->settings.front().key, build_info::kSettings[0].first);

  screen_testing::Drive(*window_, window_->Push(NewBuildInfoScreen(*window_)));
  EXPECT_EQ(Title(), "Build");
  EXPECT_THAT(Plain(*window_), HasSubstr(std::string(build_info::kMainVersion)));
}

}  // namespace
}  // namespace qx::ui::screens
