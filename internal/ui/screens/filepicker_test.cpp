/*
 * Checks the path and mode helpers directly, and both pickers by sending keys to a real Window and
 * reading what it draws. Each picker test works in its own temporary directory, which it makes the
 * working directory because the pickers start browsing there. A picker is pushed over an Opener,
 * which records the picks delivered once the picker has closed. Directory contents are compared
 * through the drawn table, so these tests also cover layout and the removal of control characters.
 */
#include "internal/ui/screens/filepicker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"
#include "platform/testsupport/tempdir.h"
#include "platform/tui/ansi.h"
#include "platform/tui/textinput.h"

namespace qx::ui::screens {
namespace {

namespace fs = std::filesystem;
namespace tui = platform::tui;
using testing::HasSubstr;
using testing::Not;
using tui::Cmd;
using tui::Msg;

using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;
using screen_testing::Type;

// The screen below the picker: records the picks it receives.
struct Opener final : Model {
  std::vector<commands::PickFileForReadingMsg> read;
  std::vector<commands::PickFileForWritingMsg> written;
  Cmd Init() override { return {}; }
  std::string Title() override { return "Opener"; }
  Cmd Update(const Msg& msg) override {
    if (const auto* r = tui::As<commands::PickFileForReadingMsg>(msg)) read.push_back(*r);
    if (const auto* w = tui::As<commands::PickFileForWritingMsg>(msg)) written.push_back(*w);
    return {};
  }
  std::string View() override { return "opener"; }
};

// Builds a window with the Opener at the bottom for each test. The working directory and the
// interactive flag belong to the whole process, so TearDown puts both back, and it does so before
// the member `tmp` is destroyed.
struct Pickers : testing::Test {
  void SetUp() override {
    events::SetRunningInteractively(true);
    old = fs::current_path();
    fs::current_path(dir);
    window = NewWindow(nullptr, true);
    // The size has to be known before a picker is pushed, since the picker aligns its table to the
    // window's width and computes the table height from the window's height.
    Drive(*window, [] { return Msg(tui::WindowSizeMsg{120, 40}); });
    auto o = std::make_unique<Opener>();
    // The window takes ownership on Push; this plain pointer is for looking at the recorded picks
    // and is valid only while the window keeps the screen.
    opener = o.get();
    Drive(*window, window->Push(std::move(o)));
  }
  void TearDown() override {
    fs::current_path(old);
    events::SetRunningInteractively(false);
  }
  void File(const std::string& rel, std::string_view content = "x") { std::ofstream(dir + "/" + rel) << content; }
  void Reading(std::optional<std::string> pattern, std::string tag = "") {
    Drive(*window,
          window->Push(NewFilePickerForReadingScreen(*window, std::move(pattern), "Choose one.", std::move(tag))));
  }
  void Writing(std::string name, std::string tag = "") {
    Drive(*window, window->Push(NewFilePickerForWritingScreen(*window, std::nullopt, std::move(name), "Choose a place.",
                                                              std::move(tag))));
  }
  // The file-name cells of the table, top to bottom.
  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    bool in_table = false;
    for (const auto& line : tui::SplitLines(tui::StripAnsi(window->View()))) {
      // Everything above the column titles is header, prompt or input field and is passed over.
      if (line.starts_with("Permissions")) {
        in_table = true;
        continue;
      }
      if (!in_table || line.starts_with("─")) continue;
      // On a blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so the result is
      // empty and the line is skipped.
      const std::string trimmed = line.substr(0, line.find_last_not_of(' ') + 1);
      if (trimmed.empty()) continue;
      // Takes the text after the last space, so file names in these tests must not contain spaces:
      // "a b.txt" would come back as "b.txt".
      names.push_back(trimmed.substr(trimmed.rfind(' ') + 1));
    }
    return names;
  }
  platform::testsupport::TempDir tmp;
  // Must stay declared after `tmp`, from which it is initialized.
  const std::string dir = tmp.str();
  std::string old;
  std::unique_ptr<Window> window;
  Opener* opener = nullptr;
};

TEST(FilePickerHelpers, ModeStrings) {
  // The letters for special bits stand between the type and the permissions, and for a regular
  // file they replace the leading dash.
  const std::pair<mode_t, std::string> cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},  {S_IFDIR | 0755, "drwxr-xr-x"},  {S_IFDIR | 01777, "dtrwxrwxrwx"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},  {S_IFCHR | 0666, "Dcrw-rw-rw-"}, {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0600, "prw-------"},  {S_IFSOCK | 0755, "Srwxr-xr-x"}, {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFREG | 02750, "grwxr-x---"}, {S_IFREG | 0, "----------"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(filepicker::ModeString(mode), want) << std::oct << mode;
}

TEST(FilePickerHelpers, PathsAreJoinedAndCleaned) {
  EXPECT_EQ(filepicker::Join("/", "etc"), "/etc");
  EXPECT_EQ(filepicker::Join("/home/op", "qx.hcl"), "/home/op/qx.hcl");
  EXPECT_EQ(filepicker::Clean("/a/./b//../c/"), "/a/c");
  EXPECT_EQ(filepicker::Clean("/../x"), "/x");
  EXPECT_EQ(filepicker::Dir("/home/op"), "/home");
  EXPECT_EQ(filepicker::Dir("/home"), "/");
  EXPECT_EQ(filepicker::Dir("/"), "/");
}

TEST_F(Pickers, ListsDirectoriesAndMatchingVisibleFilesInNameOrder) {
  File("a.hcl");
  File("b.txt");
  File(".hidden.hcl");
  fs::create_directory(dir + "/conf");
  fs::create_directory(dir + "/.git");
  fs::create_symlink(dir + "/conf", dir + "/link.hcl");
  fs::create_symlink(dir + "/conf", dir + "/link");
  // "conf" is listed although it does not match, because directories skip the pattern. Of the two
  // links only "link.hcl" passes, since a link counts as a file even when it points to a
  // directory.
  Reading("^.*\\.hcl$");
  EXPECT_EQ(window->Top()->Title(), "Read A File");
  EXPECT_THAT(Listed(), testing::ElementsAre("a.hcl", "conf", "link.hcl"));
  const std::string view = tui::StripAnsi(window->View());
  EXPECT_THAT(view, HasSubstr("Choose one."));
  EXPECT_THAT(view, testing::ContainsRegex("Lrwxrwxrwx +[0-9]+ +link.hcl"));
  EXPECT_THAT(view, testing::ContainsRegex("d[rwx-]{9} +[0-9]+ +conf"));
  // The table has to fill exactly what the header and prompt leave of the 40 lines.
  EXPECT_EQ(tui::Height(window->View()), 40);
}

TEST_F(Pickers, PatternsMatchAnywhereInTheName) {
  File("config.hcl");
  File("hcl-notes.txt");
  File("other.txt");
  Reading("hcl");
  EXPECT_THAT(Listed(), testing::ElementsAre("config.hcl", "hcl-notes.txt"));
  // Closes the first picker, so the second one is again opened directly over the Opener.
  Key(*window, "esc");
  Reading(std::nullopt);
  EXPECT_THAT(Listed(), testing::ElementsAre("config.hcl", "hcl-notes.txt", "other.txt"));
}

TEST_F(Pickers, ReadingEntersDirectoriesAndDeliversTheChosenFile) {
  fs::create_directory(dir + "/conf");
  File("conf/qx.hcl");
  File("z.hcl");
  fs::create_symlink(dir + "/conf", dir + "/zlink");
  Reading(std::nullopt, "openapi");
  Key(*window, "enter");  // conf
  EXPECT_THAT(Listed(), testing::ElementsAre("qx.hcl"));
  Key(*window, "shift+left");
  EXPECT_THAT(Listed(), testing::ElementsAre("conf", "z.hcl", "zlink"));
  Key(*window, "shift+right");  // into conf again
  EXPECT_THAT(Listed(), testing::ElementsAre("qx.hcl"));
  Key(*window, "enter");
  // Returning to the same Opener shows that the picker was popped before its result arrived.
  ASSERT_EQ(window->Top(), opener);
  ASSERT_EQ(opener->read.size(), 1u);
  // The working directory is reported with links resolved, so the expected path has to be
  // canonical in case the temporary directory is reached through a link.
  EXPECT_EQ(opener->read[0].File, fs::canonical(dir).string() + "/conf/qx.hcl");
  EXPECT_EQ(opener->read[0].Tag, "openapi");

  // A link is chosen as a file, never entered.
  Reading(std::nullopt);
  // Jumps to the last row, "zlink"; the unchanged list after shift+right shows that the link was
  // not entered.
  Key(*window, "G");
  Key(*window, "shift+right");
  EXPECT_THAT(Listed(), testing::ElementsAre("conf", "z.hcl", "zlink"));
  Key(*window, "enter");
  ASSERT_EQ(opener->read.size(), 2u);
  EXPECT_EQ(opener->read[1].File, fs::canonical(dir).string() + "/zlink");
}

TEST_F(Pickers, EmptyAndVanishedDirectories) {
  fs::create_directory(dir + "/empty");
  fs::create_directory(dir + "/gone");
  Reading(std::nullopt);
  // "empty" sorts before "gone", so the first row is the one opened.
  Key(*window, "enter");
  EXPECT_THAT(Listed(), testing::IsEmpty());
  // With nothing selected, both keys must leave the picker open and in place.
  Key(*window, "enter");
  Key(*window, "shift+right");
  EXPECT_EQ(window->Top()->Title(), "Read A File");
  EXPECT_THAT(Listed(), testing::IsEmpty());
  Key(*window, "shift+left");
  EXPECT_THAT(Listed(), testing::ElementsAre("empty", "gone"));

  // The directory disappears between choosing it and reading it: the window shows the error.
  Key(*window, "j");  // the cursor stayed off the list after the empty directory
  // The first step brings the cursor onto "empty", this second one onto "gone".
  Key(*window, "j");
  // Calls Update without Drive to hold the reload back: path_ already names "gone", but the
  // directory is read only when the command is driven, after the removal.
  Cmd reload = window->Update(tui::KeyMsg{"enter", {}, false});
  fs::remove(dir + "/gone");
  Drive(*window, reload);
  EXPECT_EQ(window->Top()->Title(), "Error");
  EXPECT_THAT(tui::StripAnsi(window->View()), HasSubstr("gone: no such file or directory"));
  // Closing the error runs the picker's Init, which must not read again; otherwise the same error
  // would cover the picker at once.
  Key(*window, "esc");
  EXPECT_EQ(window->Top()->Title(), "Read A File");
  // Moving out goes from the missing directory to its parent, and the successful read there ends
  // the failed state.
  Key(*window, "shift+left");
  EXPECT_THAT(Listed(), testing::ElementsAre("empty"));
}

TEST_F(Pickers, RootStaysRootAndWritingThereStartsWithTwoSlashes) {
  Writing("out.hcl", "t");
  // More steps than the temporary directory is deep; the surplus ones stay at "/" because Dir("/")
  // is "/".
  for (int i = 0; i < 64; ++i) Key(*window, "shift+left");
  // The field's prompt adds a slash to path_, which is itself "/" here, and the delivered path is
  // put together in the same way.
  EXPECT_THAT(tui::StripAnsi(window->View()), HasSubstr("> //out.hcl"));
  EXPECT_THAT(Listed(), testing::Contains("tmp"));
  Key(*window, "tab");
  Key(*window, "enter");
  ASSERT_EQ(opener->written.size(), 1u);
  EXPECT_EQ(opener->written[0].File, "//out.hcl");
  EXPECT_EQ(opener->written[0].Tag, "t");
}

TEST_F(Pickers, WritingTakesATypedNameAndOnlyTheButtonDelivers) {
  File("a.txt");
  File("b.txt");
  Writing("qx.hcl");
  EXPECT_EQ(window->Top()->Title(), "Write A File");
  const std::string cwd = fs::canonical(dir).string();
  EXPECT_THAT(tui::StripAnsi(window->View()), HasSubstr("> " + cwd + "/qx.hcl"));
  EXPECT_THAT(tui::StripAnsi(window->View()), HasSubstr("[ OK ]"));
  Key(*window, "enter");  // the field has the focus: nothing happens
  EXPECT_EQ(window->Top()->Title(), "Write A File");
  // "qx.hcl" loses its last letter and gains "q2", which makes "qx.hcq2".
  Key(*window, "backspace");
  Type(*window, "q2");  // "q" goes into the field, not to the quit confirmation
  EXPECT_EQ(window->Top()->Title(), "Write A File");
  // There are just two stops, the field and the button, so going backwards reaches the button as
  // well.
  Key(*window, "shift+tab");
  Key(*window, "enter");
  ASSERT_EQ(opener->written.size(), 1u);
  EXPECT_EQ(opener->written[0].File, cwd + "/qx.hcq2");
  EXPECT_TRUE(opener->read.empty());
}

TEST_F(Pickers, WritingCopiesAFileNameAndKeysAlsoMoveTheTable) {
  File("a.txt");
  File("b.txt");
  File(std::string("evil\x1b]0;x\x07.txt"));
  Writing("");
  Type(*window, "j");  // typed into the field and moves the table to b.txt
  // Copying the selected name replaces the typed "j" instead of adding to it.
  Key(*window, "shift+right");
  const std::string cwd = fs::canonical(dir).string();
  EXPECT_THAT(tui::StripAnsi(window->View()), HasSubstr("> " + cwd + "/b.txt"));
  Key(*window, "j");
  // The third row is the name with the escape sequence. It must reach neither the screen nor the
  // delivered path, so the view is searched here without StripAnsi.
  Key(*window, "shift+right");
  EXPECT_THAT(window->View(), Not(HasSubstr("\x1b]0;")));
  Key(*window, "tab");
  Key(*window, "enter");
  ASSERT_EQ(opener->written.size(), 1u);
  EXPECT_EQ(opener->written[0].File.find('\x1b'), std::string::npos);
}

TEST_F(Pickers, TheNameFieldTakesAtMost256Characters) {
  Writing(std::string(300, 'n'));
  // The preset name is already cut from 300 to 256 characters, so nothing typed after it may be
  // added.
  Type(*window, "xyz");
  Key(*window, "tab");
  Key(*window, "enter");
  ASSERT_EQ(opener->written.size(), 1u);
  EXPECT_EQ(opener->written[0].File, fs::canonical(dir).string() + "/" + std::string(256, 'n'));
}

}  // namespace
}  // namespace qx::ui::screens
