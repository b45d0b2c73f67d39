/*
 * Drives the form with key messages as the event loop would and checks focus, values, rendered
 * text and submits. Forms come from Make, whose submit handler records into the fixture: submits_
 * counts attempts, last_ keeps the first field's value and a non-empty fail_ makes the handler
 * refuse.
 */
#include "internal/ui/components/form/form.h"

#include <gtest/gtest.h>

#include "internal/ui/components/style/style.h"
#include "platform/tui/ansi.h"

namespace qx::ui::components::form {
namespace {

using platform::tui::KeyMsg;
using platform::tui::StripAnsi;

// A one-character key carries itself as typed text; a named key such as "tab" carries none, so it
// types nothing.
KeyMsg Key(const std::string& k) { return KeyMsg{k, k.size() == 1 ? k : ""}; }

class FormTest : public testing::Test {
 protected:
  // A fixed colour profile makes the escape sequences in the expected strings predictable.
  void SetUp() override {
    style::SetRenderer(std::make_shared<platform::tui::StyleRenderer>(platform::tui::Profile::kAnsi));
  }
  void TearDown() override { style::SetRenderer(nullptr); }

  // The handler captures the fixture, so a form must not outlive its test. A refused submit is
  // counted but leaves last_ alone.
  std::shared_ptr<Form> Make(std::vector<Field> fields) {
    return NewForm("S", "D", std::move(fields), [this](Form& f) -> platform::Result<platform::tui::Cmd> {
      ++submits_;
      if (!fail_.empty()) return std::unexpected(platform::Error(fail_));
      last_ = f.FieldValue(0);
      return platform::tui::Cmd{};
    });
  }

  int submits_ = 0;
  std::string fail_, last_;
};

// With no fields, index 0 is already the button, so the first enter submits. The ten spaces are
// the minimum title width.
TEST_F(FormTest, FormWithoutFieldsIsOnlyTheButton) {
  auto f = Make({});
  EXPECT_EQ(f->View(), "\n\n          \x1b[93m[ Save ]\x1b[0m\n");
  f->Update(Key("enter"));
  EXPECT_EQ(submits_, 1);
}

// Two traces: "down past button" starts at 1, goes to 2, then 3 (the button), then wraps to 0,
// which is locked, and ends at 1. "locked skipped up" goes from 0 to the button at 3, then to 2,
// then past 1 to 0.
TEST_F(FormTest, FocusWrapsAndSkipsLockedFields) {
  const Field open{"A"}, locked{"L", "", "", "", true};
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::vector<std::string> keys;
    int focus;
  };
  const Case cases[] = {
      {"first locked", {locked, open, open}, {}, 1},
      {"all locked", {locked, locked}, {}, 2},
      {"all locked tab", {locked, locked}, {"tab", "down", "up"}, 2},
      {"down past button", {locked, open, open}, {"down", "down", "down"}, 1},
      {"up wraps to button", {locked, open}, {"up"}, 2},
      {"locked skipped down", {open, locked, open}, {"tab"}, 2},
      {"locked skipped up", {open, locked, open}, {"shift+tab", "shift+tab", "shift+tab"}, 0},
      {"enter moves on", {open, open}, {"enter"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Make(c.fields);
    for (const auto& k : c.keys) f->Update(Key(k));
    EXPECT_EQ(f->FocusIndex(), c.focus);
  }
  EXPECT_EQ(submits_, 0);  // enter in a field never submits
}

// The unlisted "x" counts as index -1. With the single value "only", left makes it -2, and adding
// the count of 1 twice brings it back to 0.
TEST_F(FormTest, EnumeratedFieldsCycle) {
  struct Case {
    std::string initial;
    std::vector<std::string> values;
    std::string key, want;
  };
  const Case cases[] = {
      {"c", {"a", "b", "c"}, "right", "a"}, {"c", {"a", "b", "c"}, " ", "a"},    {"a", {"a", "b", "c"}, "left", "c"},
      {"x", {"a", "b", "c"}, "right", "a"}, {"x", {"a", "b", "c"}, "left", "b"}, {"x", {"only"}, "left", "only"},
      {"b", {"a", "b", "c"}, "z", "b"},  // cannot be typed into
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initial + " " + c.key);
    Field field{"Mode", "mode", c.initial};
    field.Enum = c.values;
    auto f = Make({field});
    f->Update(Key(c.key));
    EXPECT_EQ(f->FieldValue(0), c.want);
  }
}

// The placeholder is 34 bytes long, so the first input shows 34 cells and one more for the cursor:
// "q80" and 32 spaces. The second has no placeholder and shows its whole value and the cursor
// cell. Its "stale" start value is replaced on the first key.
TEST_F(FormTest, TypingComputedFieldsAndView) {
  Field name{"HTTP Port", "name", "", "the port for HTTP (defaults to 80)"};
  Field id{"HTTPS Port", "id", "stale", "", true};
  id.Provider = [](const std::vector<platform::tui::TextInput>& in) { return in[0].Value() + "!"; };
  auto f = Make({name, id});
  for (const char* k : {"q", "8", "0"}) f->Update(Key(k));
  EXPECT_EQ(f->FieldValue(0), "q80");
  EXPECT_EQ(f->FieldValue(1), "q80!");
  EXPECT_EQ(f->FieldValue(7), "");
  EXPECT_EQ(StripAnsi(f->View()),
            "\n HTTP Port: q80" + std::string(32, ' ') + "\nHTTPS Port: q80! \n\n          [ Save ]\n");

  f->Update(KeyMsg{"", std::string(40, 'x'), true});  // a paste: 34 characters visible
  auto line = platform::tui::SplitLines(StripAnsi(f->View()))[1];
  EXPECT_EQ(line, " HTTP Port: " + std::string(34, 'x') + " ");
}

// Focus stays on the button after the refusal, so the second enter submits again without another
// move, which makes two attempts.
TEST_F(FormTest, FailedSubmitKeepsTheForm) {
  auto f = Make({Field{"Name", "name", "api"}});
  fail_ = "ID cannot be empty";
  f->Update(Key("tab"));
  auto cmd = f->Update(Key("enter"));
  ASSERT_TRUE(cmd);
  auto msg = cmd();
  ASSERT_NE(platform::tui::As<platform::Error>(msg), nullptr);
  EXPECT_EQ(platform::tui::As<platform::Error>(msg)->message(), "ID cannot be empty");
  EXPECT_EQ(f->FocusIndex(), 1);
  fail_.clear();
  f->Update(Key("enter"));
  EXPECT_EQ(last_, "api");
  EXPECT_EQ(submits_, 2);
}

}  // namespace
}  // namespace qx::ui::components::form
