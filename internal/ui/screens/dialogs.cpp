/*
 * Builds the small screens that interrupt others: alerts, yes-or-no questions, errors, help and a
 * notice for unfinished features. Alerts, confirmations and help are panels laid over the screen
 * below them, while errors and notices draw a full view with the window's header. A confirmation
 * is given its outcome as a message when it is made; on an answer it takes itself off the window
 * and then sends that message, or a cancel. The overwrite check builds on this to ask before an
 * existing file is replaced.
 */
#include "internal/ui/screens/dialogs.h"

#include <algorithm>
#include <filesystem>

#include "internal/ui/commands/commands.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/overplace/overplace.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/screens/window.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"
#include "platform/tui/viewport.h"

namespace qx::ui::screens {
namespace {

namespace tui = platform::tui;
namespace style = components::style;
namespace help = components::help;
using tui::Cmd;
using tui::Msg;

// Centres a panel over the view of the screen below `self`.
std::string Overlay(Window& w, const Model* self, const std::string& panel) {
  // Half of the space left over goes before the panel: one 20 cells wide in a window of 120 starts
  // at column 50. An odd remainder is rounded down.
  const int pw = tui::Width(panel);
  const int ph = tui::Height(panel);
  return components::overplace::PlaceOverlay((w.Width - pw) / 2, (w.Height - ph) / 2, panel, w.Background(self));
}

// Every line of text centred within `width` cells.
std::string CenterLines(std::string_view text, int width) {
  std::string out;
  for (const auto& line : tui::SplitLines(text)) {
    if (!out.empty()) out += "\n";
    out += tui::PlaceHorizontal(width, tui::kCenter, line);
  }
  return out;
}

class AlertScreen final : public Model, public help::Helpful {
 public:
  AlertScreen(Window& w, std::string prompt, std::string title)
      : window_(w), prompt_(std::move(prompt)), title_(std::move(title)) {}
  Cmd Init() override { return {}; }
  std::string Title() override { return title_; }
  Cmd Update(const Msg&) override { return {}; }
  std::string View() override {
    // The prompt's own width sizes the panel, and shorter lines are centred within it.
    const int w = tui::Width(prompt_);
    return Overlay(window_, this, style::AlertStyle().Width(w).Render(CenterLines(prompt_, w)));
  }
  help::Info HelpInfo() override { return {title_, "Just press the escape key to leave.", {}}; }

 private:
  Window& window_;
  std::string prompt_, title_;
};

// Asks a question and turns the key into a message. Only y and n in either case count, and other
// keys leave the question standing, apart from the quit keys described below.
class ConfirmationScreen final : public Model, public help::Helpful, public Consumes {
 public:
  ConfirmationScreen(Window& w, std::string prompt, Msg completion)
      : window_(w), prompt_(std::move(prompt)), completion_(std::move(completion)) {}
  Cmd Init() override { return {}; }
  std::string Title() override { return "Confirm"; }
  Cmd Update(const Msg& msg) override {
    const auto* key = tui::As<tui::KeyMsg>(msg);
    if (!key) return {};
    const std::string& k = key->key;
    // When the question is whether to quit, pressing a quit key again means yes. For any other
    // question q, Q and ctrl+c are ignored here.
    const bool quits = tui::As<commands::QuitMsg>(completion_) != nullptr;
    if (k == "y" || k == "Y" || (quits && (k == "q" || k == "Q" || k == "ctrl+c"))) return Answer(completion_);
    if (k == "n" || k == "N") return Answer(cancel{});
    return {};
  }
  std::string View() override {
    const std::string text = prompt_ + " (y/n)";
    // The panel is as wide as the text's bytes, as the confirmation always was.
    const int w = static_cast<int>(text.size());
    return Overlay(window_, this, style::ConfirmationStyle().Width(w).Height(1).Render(CenterLines(text, w)));
  }
  help::Info HelpInfo() override {
    return {"Confirmation", "Just press 'y' or 'n'. Unlike other screens, this one is case-insensitive.", {}};
  }
  // Claims "q" for this screen, so that Update decides what it means: a yes when quitting, nothing
  // otherwise.
  bool ConsumesKey(std::string_view key) override { return key == "q"; }

 private:
  // Removes this screen, then delivers the answer after the uncovered screen's Init.
  Cmd Answer(Msg answer) {
    Cmd uncovered = window_.Pop();  // `this` now waits for destruction: touch no member below
    // The answer was passed by value and moves into the command, which may run after this screen
    // and its completion_ are gone. Sequence keeps the order, so the screen underneath is ready
    // before the message comes.
    return tui::Sequence({std::move(uncovered), [answer = std::move(answer)] { return answer; }});
  }

  Window& window_;
  std::string prompt_;
  Msg completion_;
};

class ErrorScreen final : public Model, public help::Helpful {
 public:
  ErrorScreen(Window& w, platform::Error err) : window_(w), err_(std::move(err)) {}
  Cmd Init() override { return {}; }
  std::string Title() override { return "Error"; }
  Cmd Update(const Msg&) override { return {}; }
  std::string View() override {
    std::string text = tui::StripControl(err_.message());
    // An empty message becomes "(no description)." since the full stop is added afterwards. "disk
    // full" becomes "disk full.", and a text that already ends in one is left alone.
    if (text.empty()) text = "(no description)";
    if (!text.ends_with('.')) text += ".";
    return tui::JoinVertical(
        tui::kLeft, {window_.Header(*this), window_.Separator(), style::PropertyName().Render("Error: ") + text});
  }
  help::Info HelpInfo() override {
    return {"Error",
            "Something didn't work as expected. Generally, if an error is reported here, it is recoverable.",
            {help::CommandBack, help::CommandQuit}};
  }

 private:
  Window& window_;
  platform::Error err_;
};

// Shows a help text in a scrolling panel. It offers no help of its own, so asking for help while
// it is on top gives the default text.
class HelpScreen final : public Model {
 public:
  HelpScreen(Window& w, std::string content) : window_(w), content_(std::move(content)) {}
  Cmd Init() override { return {}; }
  std::string Title() override { return "Help"; }
  Cmd Update(const Msg& msg) override {
    // The viewport is created at the first size message and only adjusted by later ones. In a
    // window of 120 by 40, width_ becomes 110 and the height at most 36; a help text of 12 lines
    // gets 12, so the panel is no taller than its content.
    if (const auto* size = tui::As<tui::WindowSizeMsg>(msg)) {
      if (!ready_) {
        viewport_ = tui::Viewport(200, 0);
        ready_ = true;
      }
      width_ = size->width - 10;
      viewport_.SetHeight(std::min(size->height - 4, tui::Height(content_)));
      viewport_.SetContent(content_);
    }
    // Passes on every message, size or key, which lets the viewport do the scrolling.
    return viewport_.Update(msg);
  }
  std::string View() override {
    // Nothing can be measured until the first size message has arrived.
    if (!ready_) return "Initializing...";
    std::string text;
    for (const auto& line : tui::SplitLines(viewport_.View())) {
      if (!text.empty()) text += "\n";
      // Lines are cut to the window here. In a window narrower than 10 cells width_ is negative,
      // so 0 is used instead.
      text += tui::Truncate(line, std::max(width_, 0));
    }
    // Measured after the cut, so the panel fits the text actually shown.
    const int w = tui::Width(text);
    const int h = tui::Height(text);
    const std::string panel =
        style::HelpStyle().Width(w).Height(h).Render(tui::Place(w, h, tui::kCenter, tui::kCenter, text));
    return Overlay(window_, this, panel);
  }

 private:
  Window& window_;
  std::string content_;
  int width_ = 0;
  bool ready_ = false;
  tui::Viewport viewport_;
};

class UnimplementedScreen final : public Model, public help::Helpful {
 public:
  UnimplementedScreen(Window& w, std::string title) : window_(w), title_(std::move(title)) {}
  Cmd Init() override { return {}; }
  std::string Title() override { return title_; }
  Cmd Update(const Msg&) override { return {}; }
  std::string View() override {
    return tui::JoinVertical(tui::kLeft,
                             {window_.Header(*this), window_.Separator(),
                              style::PropertyName().Render("Unimplemented! ") + title_ + " is on our To-Do list."});
  }
  help::Info HelpInfo() override {
    return {"Unimplemented", title_ + " is on our To-Do list.", {help::CommandBack, help::CommandQuit}};
  }

 private:
  Window& window_;
  std::string title_;
};

}  // namespace

std::unique_ptr<Model> NewAlertScreen(Window& window, std::string prompt, std::string title) {
  return std::make_unique<AlertScreen>(window, std::move(prompt), std::move(title));
}

std::unique_ptr<Model> NewConfirmationScreen(Window& window, std::string prompt, Msg completion) {
  return std::make_unique<ConfirmationScreen>(window, std::move(prompt), std::move(completion));
}

std::unique_ptr<Model> NewErrorScreen(Window& window, platform::Error err) {
  return std::make_unique<ErrorScreen>(window, std::move(err));
}

std::unique_ptr<Model> NewHelpScreen(Window& window) {
  std::string content;
  // Reads the help of the screen now on top, so this must be called before the help screen is
  // pushed. A screen without help of its own gets the default text.
  if (auto* h = dynamic_cast<help::Helpful*>(window.Top())) {
    content = help::String(h->HelpInfo());
  } else {
    content = help::Default();
  }
  return std::make_unique<HelpScreen>(window, std::move(content));
}

std::unique_ptr<Model> NewUnimplementedScreen(Window& window, std::string title) {
  return std::make_unique<UnimplementedScreen>(window, std::move(title));
}

Cmd WriteOrConfirmOverwrite(Window& window, const std::string& file, Cmd write) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as an
  // existing file. If the check fails for another reason, such as a directory that can't be
  // searched, the type is not not_found either and the user is asked.
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) return write;
  // Only the last part of the path is shown, without control characters: "/tmp/out.json" reads
  // "out.json". The message below carries the full path unchanged.
  const std::string name = tui::StripControl(std::filesystem::path(file).filename().string());
  // `write` is dropped on this path. After a yes, ConfirmWriteMsg is delivered, and the code that
  // receives it has to do the writing.
  return window.Push(NewConfirmationScreen(window, "A file named " + name + " already exists. Overwrite it?",
                                           commands::ConfirmWriteMsg{file}));
}

// The screen classes are private to this file, so other code tells them apart through these three
// functions. A null pointer gives false.
bool IsHelpScreen(const Model* m) { return dynamic_cast<const HelpScreen*>(m) != nullptr; }
bool IsConfirmationScreen(const Model* m) { return dynamic_cast<const ConfirmationScreen*>(m) != nullptr; }
bool IsErrorScreen(const Model* m) { return dynamic_cast<const ErrorScreen*>(m) != nullptr; }

}  // namespace qx::ui::screens
