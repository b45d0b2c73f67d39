#pragma once
// Test helpers: run a window's commands synchronously, as its program would.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <memory>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testutil.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/screens/window.h"
#include "platform/tui/ansi.h"
#include "platform/tui/tea.h"
#include "platform/tui/textinput.h"

namespace qx::ui::screens::screen_testing {

// Runs cmd and hands its messages to the window, following batches and sequences.
// Timers (never run), heartbeats, cursor blinks and quits are dropped (no program
// here), so a screen that repeats them neither waits nor loops.
inline void Drive(Window& w, const platform::tui::Cmd& cmd, int depth = 0) {
  namespace tui = platform::tui;
  if (!cmd || depth > 20 || cmd.target<tui::TickCmd>() != nullptr) return;
  tui::Msg m = cmd();
  if (!m.has_value() || tui::As<commands::HeartbeatMsg>(m)) return;
  if (tui::As<tui::CursorBlinkMsg>(m) || tui::As<tui::CursorBlinkStartMsg>(m)) return;
  if (tui::As<tui::QuitMsg>(m)) return;
  if (const auto* s = tui::As<tui::SequenceMsg>(m)) {
    for (const auto& c : s->cmds) Drive(w, c, depth + 1);
    return;
  }
  if (const auto* b = tui::As<tui::BatchMsg>(m)) {
    for (const auto& c : b->cmds) Drive(w, c, depth + 1);
    return;
  }
  Drive(w, w.Update(m), depth + 1);
}
inline void Send(Window& w, platform::tui::Msg m) {
  Drive(w, [m] { return m; });
}
inline void Key(Window& w, std::string key) { Send(w, platform::tui::KeyMsg{std::move(key), {}, false}); }
// Types text one rune-sized key at a time (ASCII).
inline void Type(Window& w, std::string_view text) {
  for (char c : text) {
    const std::string k(1, c);
    Send(w, platform::tui::KeyMsg{k, k, false});
  }
}
inline std::string Plain(Window& w) { return platform::tui::StripAnsi(w.View()); }

// A window over a real qx.db and traffic.db in a temporary directory, `width` x 40 cells.
class ScreenDbTest : public storage::traffic::testing_util::TrafficDbTest {
 protected:
  explicit ScreenDbTest(int width = 120) : width_(width) {}
  void SetUp() override {
    TrafficDbTest::SetUp();
    auto ok = storage::core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    events::SetRunningInteractively(true);
    window_ = NewWindow(nullptr, true);
    Send(*window_, platform::tui::WindowSizeMsg{width_, 40});
  }
  void TearDown() override {
    window_.reset();
    events::SetRunningInteractively(false);
    storage::core::ResetForTest();
    TrafficDbTest::TearDown();
  }
  // Runs f in one write transaction of qx.db.
  template <class F>
  void Write(F f) {
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    f(*tx);
    storage::core::CloseReadWrite(*tx);
  }
  void Push(std::unique_ptr<Model> screen) { Drive(*window_, window_->Push(std::move(screen))); }

  std::unique_ptr<Window> window_;

 private:
  int width_;
};

}  // namespace qx::ui::screens::screen_testing
