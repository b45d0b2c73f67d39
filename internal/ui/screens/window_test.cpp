/*
 * Plays messages and keys into a Window without a terminal and checks what a user would see. Send
 * wraps a message in a command, and Drive runs it and feeds each result back into Update until
 * nothing is left, so one call covers a key and all that follows from it. The tests then read the
 * view without its ANSI codes, the depth of the stack, the top screen and the record kept by
 * Probe. The form test calls Update directly instead, because a blinking cursor would keep Drive
 * running.
 */
#include "internal/ui/screens/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/form/form.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/screens/dialogs.h"
#include "platform/tui/ansi.h"

namespace qx::ui::screens {
namespace {

namespace tui = platform::tui;
using testing::HasSubstr;
using tui::Cmd;
using tui::Msg;

// Runs cmd and hands its messages to the window as a program would; true once a quit came.
bool Drive(Window& w, const Cmd& cmd) {
  if (!cmd) return false;
  Msg m = cmd();
  if (!m.has_value()) return false;
  if (tui::As<tui::QuitMsg>(m)) return true;
  // Each command's whole chain of results is handled before the next command starts, which is what
  // lets a test check the order of Init and a payload. A quit drops the rest.
  if (const auto* s = tui::As<tui::SequenceMsg>(m)) {
    for (const auto& c : s->cmds) {
      if (Drive(w, c)) return true;
    }
    return false;
  }
  // Run one after another here, though a batch promises no order in a real program.
  if (const auto* b = tui::As<tui::BatchMsg>(m)) {
    for (const auto& c : b->cmds) {
      if (Drive(w, c)) return true;
    }
    return false;
  }
  // Recurses until a command or message is empty, so a command that keeps renewing itself must not
  // be driven.
  return Drive(w, w.Update(m));
}

bool Send(Window& w, Msg m) {
  // The command keeps its own copy of the message.
  return Drive(w, [m] { return m; });
}
// The text field stays empty; a test that types into a field has to fill it itself.
bool Key(Window& w, std::string key) { return Send(w, tui::KeyMsg{key, {}, false}); }

std::string Plain(Window& w) { return tui::StripAnsi(w.View()); }

// A screen that records what reaches it and asks for a confirmation on "d".
struct Probe final : Model {
  // What arrived, in order; sizes and other message types leave no entry.
  std::vector<std::string> got;
  // Goes up on the push and again each time a screen above is popped.
  int inits = 0;
  Cmd Init() override {
    ++inits;
    return {};
  }
  std::string Title() override { return "Probe"; }
  Cmd Update(const Msg& msg) override {
    if (const auto* k = tui::As<tui::KeyMsg>(msg)) {
      got.push_back("key:" + k->key);
      // The payload is a plain string, so a "yes" shows up in the record as "msg:gone".
      if (k->key == "d") return [] { return Msg(commands::RequestConfirmationMsg{"Delete it?", std::string("gone")}); };
    } else if (const auto* s = tui::As<std::string>(msg)) {
      got.push_back("msg:" + *s);
    } else if (tui::As<cancel>(msg)) {
      got.push_back("cancel");
    } else if (tui::As<platform::Error>(msg)) {
      got.push_back("error");
    }
    return {};
  }
  std::string View() override { return "probe view"; }
};

// Gives each test a fresh window of 100 by 40 with only the main screen. The window's own Init is
// not run.
struct Fixture : testing::Test {
  void SetUp() override {
    // A process-wide setting that picks the wording of the quit question, hence the reset in
    // TearDown.
    events::SetRunningInteractively(true);
    window = NewWindow(nullptr, true);
    Send(*window, tui::WindowSizeMsg{100, 40});
  }
  void TearDown() override { events::SetRunningInteractively(false); }
  // The pointer is for checks only: the window owns the probe and frees it on the message after
  // its pop.
  Probe* PushProbe() {
    auto p = std::make_unique<Probe>();
    Probe* raw = p.get();
    Drive(*window, window->Push(std::move(p)));
    return raw;
  }
  std::unique_ptr<Window> window;
};

TEST_F(Fixture, StartsWithTheMainScreenSizedToTheTerminal) {
  EXPECT_EQ(window->Width, 100);
  EXPECT_EQ(window->Height, 39);
  EXPECT_EQ(window->Top()->Title(), "QX");
  const std::string view = Plain(*window);
  EXPECT_EQ(tui::Height(view), 40);  // screens' rows and the status line
  EXPECT_THAT(view, HasSubstr("|QX|"));
  EXPECT_FALSE(Key(*window, "esc"));  // the main screen is never popped
  EXPECT_EQ(window->Depth(), 1u);
}

// "q" asks; "n" keeps running; "q" on the quit confirmation answers it; so does ctrl+c.
TEST_F(Fixture, QuitKeysAskFirst) {
  // False means no quit reached the program: the key only opened the question.
  EXPECT_FALSE(Key(*window, "q"));
  EXPECT_THAT(Plain(*window), HasSubstr("Quit? Seriously? (y/n)"));
  // "x" is no answer and leaves the question open for the "N" that follows.
  EXPECT_FALSE(Key(*window, "x"));
  EXPECT_FALSE(Key(*window, "N"));
  EXPECT_EQ(window->Depth(), 1u);
  EXPECT_FALSE(Key(*window, "ctrl+c"));
  EXPECT_TRUE(Key(*window, "q"));
  EXPECT_FALSE(Key(*window, "q"));
  EXPECT_TRUE(Key(*window, "ctrl+c"));
  EXPECT_FALSE(Key(*window, "ctrl+c"));
  EXPECT_TRUE(Key(*window, "Y"));

  // Takes effect on the same window, since OnKey reads the setting at each press.
  events::SetRunningInteractively(false);
  Key(*window, "q");
  EXPECT_THAT(Plain(*window), HasSubstr("Disconnect? (y/n)"));
}

// A screen's confirmation delivers its payload after the uncovered screen's Init, or cancel;
// "q" there neither answers nor opens the quit confirmation.
TEST_F(Fixture, ConfirmationRequestsDeliverTheAnswerToTheScreen) {
  Probe* probe = PushProbe();
  const int inits = probe->inits;
  Key(*window, "d");
  EXPECT_THAT(Plain(*window), HasSubstr("Delete it? (y/n)"));
  EXPECT_THAT(Plain(*window), HasSubstr("probe view"));  // drawn over the screen below
  EXPECT_FALSE(Key(*window, "q"));
  // The main screen, the probe and its question: "q" added no fourth screen.
  EXPECT_EQ(window->Depth(), 3u);
  Key(*window, "y");
  EXPECT_EQ(window->Top(), probe);
  // The pop started the probe once more, before the payload arrived.
  EXPECT_EQ(probe->inits, inits + 1);
  Key(*window, "d");
  Key(*window, "n");
  // The answers "y" and "n" and the stray "q" are missing because the question received them, not
  // the probe.
  EXPECT_THAT(probe->got, testing::ElementsAre("key:d", "msg:gone", "key:d", "cancel"));
}

TEST_F(Fixture, ErrorsOpenOneErrorScreenAndCancellationIsDropped) {
  Probe* probe = PushProbe();
  Send(*window, platform::Error("cancelled", platform::ErrorKind::kCancelled));
  EXPECT_EQ(window->Top(), probe);
  Send(*window, platform::Error("the disk is full"));
  EXPECT_THAT(Plain(*window), HasSubstr("Error: the disk is full."));
  Send(*window, platform::Error("again."));  // forwarded to the error screen, which ignores it
  EXPECT_EQ(window->Depth(), 3u);
  EXPECT_THAT(Plain(*window), HasSubstr("Error: the disk is full."));
  Key(*window, "esc");
  EXPECT_EQ(window->Top(), probe);
  // The esc above left the probe marked as uncovered by an error. This text differs from the one
  // shown before, so it opens a new error screen; the same text would have closed the probe.
  Send(*window, platform::Error("ends with a stop."));
  EXPECT_THAT(Plain(*window), HasSubstr("Error: ends with a stop."));
  // A full stop is added only to a message that lacks one.
  EXPECT_THAT(Plain(*window), testing::Not(HasSubstr("stop..")));
  Key(*window, "esc");
  Key(*window, "ctrl+e");
  EXPECT_THAT(Plain(*window), HasSubstr("Error: this test error was generated with ctrl+e."));
}

TEST_F(Fixture, AlertsGoToThePanelOrTheStatusLine) {
  // The line breaks choose the panel, and the empty title becomes "Alert".
  Send(*window, events::AlertMsg{"short\nmuch longer line\nmid", ""});
  EXPECT_THAT(Plain(*window), HasSubstr("much longer line"));
  EXPECT_EQ(window->Top()->Title(), "Alert");
  Key(*window, "esc");
  Send(*window, commands::UNameMsg{"Linux 6.1 x86_64"});
  // The name is visible at once because the alert above went to a panel and set nothing on the
  // status line.
  EXPECT_TRUE(tui::SplitLines(Plain(*window)).back().ends_with(" Linux 6.1 x86_64"));
  Send(*window, events::AlertMsg{"one line", ""});
  const std::string status = tui::SplitLines(Plain(*window)).back();
  // The time varies, so only its form is checked; the trailing spaces allow for the row being
  // padded to the width of the view.
  EXPECT_THAT(status, testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] one line *"));
  EXPECT_EQ(window->Depth(), 1u);
  Send(*window, platform::Error("no such backend", platform::ErrorKind::kResolution));
  EXPECT_EQ(window->Depth(), 1u);  // never the error screen
  EXPECT_THAT(tui::SplitLines(Plain(*window)).back(), HasSubstr("no such backend"));
}

TEST_F(Fixture, SmallTerminalsShowTheMiniView) {
  // One column below the minimum of 30, with plenty of rows.
  Send(*window, tui::WindowSizeMsg{29, 40});
  EXPECT_THAT(Plain(*window), testing::Not(HasSubstr("|QX|")));
  // 20 rows less the status line leave 19, one below the minimum.
  Send(*window, tui::WindowSizeMsg{100, 20});
  EXPECT_TRUE(window->IsTooSmall());
  EXPECT_THAT(Plain(*window), testing::Not(HasSubstr("|QX|")));
  Key(*window, "q");
  const std::string view = Plain(*window);
  EXPECT_THAT(view, HasSubstr("Quit? Seriously?"));
  // The view fills Height, which is 19, and stops there.
  EXPECT_EQ(tui::Height(view), 19);  // no status line
}

TEST_F(Fixture, TableHeightsAndTheirKeys) {
  Send(*window, tui::WindowSizeMsg{100, 21});  // Height 20
  const std::string top(10, '\n');
  // 20 - (10 + 7) - 1 leaves 2 for the upper table, below its minimum of 5. The lower one becomes
  // the larger of 20 - 10 - 6 = 4 and 5.
  EXPECT_EQ(window->SplitTableHeights(top), std::make_pair(5, 5));
  // The call itself lowered the stored height from 7.
  EXPECT_EQ(window->BottomTableHeight(), 5);
  Key(*window, "ctrl+down");
  EXPECT_EQ(window->BottomTableHeight(), 5);
  Key(*window, "ctrl+up");
  Key(*window, "ctrl+up");
  EXPECT_EQ(window->BottomTableHeight(), 7);
  Send(*window, tui::WindowSizeMsg{100, 41});  // Height 40
  // 40 - (10 + 7) - 1 = 22, so the lower table keeps its 7 rows.
  EXPECT_EQ(window->SplitTableHeights(top), std::make_pair(22, 7));
  // More presses than needed: from 7 the limit is reached after 93, and the rest change nothing.
  for (int i = 0; i < 100; ++i) Key(*window, "ctrl+up");
  EXPECT_EQ(window->BottomTableHeight(), 100);
}

TEST_F(Fixture, HelpAndCompactHeader) {
  Key(*window, "?");
  EXPECT_EQ(window->Top()->Title(), "Help");
  EXPECT_THAT(Plain(*window), HasSubstr("Help for QX"));
  Key(*window, "?");  // reaches the panel, no second one
  EXPECT_EQ(window->Depth(), 2u);
  Key(*window, "esc");
  Key(*window, "?");
  // The panel opens a second time, which shows that closing it cleared the window's flag.
  EXPECT_EQ(window->Depth(), 2u);
  Key(*window, "esc");
  // The cast to a reference throws if the main screen offers no help, which fails the test.
  const int tall = tui::Height(window->Header(dynamic_cast<components::help::Helpful&>(*window->Top())));
  Key(*window, "ctrl+h");
  EXPECT_EQ(tui::Height(window->Header(dynamic_cast<components::help::Helpful&>(*window->Top()))), 1);
  EXPECT_GT(tall, 1);
}

}  // namespace
}  // namespace qx::ui::screens

namespace qx::ui::screens {
namespace {

// The form claims "q" before the window's global keys see it. The commands returned here are
// dropped on purpose, so the checks rest on what Push and Update do during the call itself.
TEST_F(Fixture, FormScreenTakesQAsText) {
  auto form = components::form::NewForm("Secret", "Add a secret.", {{.Title = "Name", .Label = "name"}},
                                        [](components::form::Form&) -> platform::Result<Cmd> { return Cmd{}; });
  (void)window->Push(NewFormScreen(*window, form));  // its command blinks the cursor forever
  EXPECT_EQ(window->Top()->Title(), "Secret");
  (void)window->Update(tui::KeyMsg{"q", "q", false});  // typed, not the quit prompt
  EXPECT_EQ(window->Top()->Title(), "Secret");
  // Proves that the key reached the first field and was not merely ignored.
  EXPECT_EQ(form->FieldValue(0), "q");
  (void)window->Update(tui::KeyMsg{"esc", {}, false});
  // The form is gone as soon as Update returns, without running its command.
  EXPECT_EQ(window->Top()->Title(), "QX");
}

}  // namespace
}  // namespace qx::ui::screens
