// The JSON viewer screen: one document (JSON or any text in the same bracketed layout) as
// a foldable outline, with copying a string value and writing the document to a file.
#include "internal/ui/screens/jsonviewer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <re2/re2.h>

#include "internal/events/events.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/components/outline/outline.h"
#include "internal/ui/components/style/style.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/window.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/clipboard/clipboard.h"
#include "platform/tui/ansi.h"
#include "platform/tui/layout.h"

namespace qx::ui::screens {

namespace {
namespace help = components::help;
namespace outline = components::outline;
namespace style = components::style;
namespace tui = platform::tui;
using tui::As;
using tui::Cmd;
using tui::KeyMsg;
using tui::Msg;
}  // namespace

platform::Result<std::string> matchValue(std::string_view line) {
  // The value group is greedy, so it runs to the last quote on the line: `"name": "a \"b\" c",`
  // yields `a \"b\" c`, with its backslashes. PartialMatch leaves the pattern unanchored, which
  // lets the indent before the member and the comma after it pass. The static pattern is compiled
  // on the first call and then reused.
  static const re2::RE2 kMember("\".*\": \"(.*)\"");
  platform::log::Debugf("copying value in %s\n", line);
  std::string value;
  if (!re2::RE2::PartialMatch(line, kMember, &value)) {
    return std::unexpected(platform::Error("no value found in current line (values must be strings)"));
  }
  return value;
}

namespace {

// Counts breaks, not lines: a three-line header without a final break gives 2. View relies on this
// when it works out heights.
int LineBreaks(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Writes the document byte for byte. Saved views may hold secrets (keys, sessions), so the
// file is the owner's only, also when it replaces an existing one.
Cmd WriteDocument(std::string file, std::shared_ptr<const std::string> doc) {
  // Nothing is written until the returned command runs. The closure owns the path and a share of
  // the document, so it does not depend on the screen still being there.
  return [file = std::move(file), doc = std::move(doc)]() -> Msg {
    // The mode given here applies when open creates the file; an existing file keeps its old mode,
    // hence the fchmod before the first byte goes out. O_CLOEXEC keeps the descriptor from
    // programs started through exec.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      // errno is saved first because the formatting calls below may change it.
      const int err = errno;
      return platform::Error(platform::Sprintf("open %s: %s", file, std::strerror(err)), platform::ErrorKind::kIo, err);
    }
    ::fchmod(fd, 0600);
    size_t done = 0;
    while (done < doc->size()) {
      // write may take fewer bytes than asked. With 10000 bytes and 4096 accepted, done becomes
      // 4096 and the next call asks for the remaining 5904.
      const ssize_t n = ::write(fd, doc->data() + done, doc->size() - done);
      // A signal arrived before any byte was taken, so the same range is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved before close, which can set errno itself and hide the reason for the failed write.
        const int err = errno;
        ::close(fd);
        return platform::Error(platform::Sprintf("write %s: %s", file, std::strerror(err)), platform::ErrorKind::kIo,
                               err);
      }
      done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides the outcome
    // too.
    if (::close(fd) != 0) {
      const int err = errno;
      return platform::Error(platform::Sprintf("close %s: %s", file, std::strerror(err)), platform::ErrorKind::kIo,
                             err);
    }
    return {};
  };
}

// The fold state lives in the node tree, while the outline shows rows generated from it. Fold keys
// therefore change nodes and return Reload, and the ReloadMsg makes Rebuild produce fresh rows.
class jsonViewerScreen final : public Model, public help::Helpful {
 public:
  jsonViewerScreen(Window& window, std::string title, std::string doc)
      : window_(window),
        title_(std::move(title)),
        doc_(std::make_shared<const std::string>(std::move(doc))),
        root_(outline::Parse(*doc_)),
        outline_(outline::New({outline::WithColumns({{"", 0}}), outline::WithRows({}), outline::WithFocused(true),
                               outline::WithStyles(style::DefaultTableStyles())})) {
    outline_.Align(window_.Width);
  }

  std::string Title() override { return title_; }
  // The constructor gives the outline no rows; the first reload fills them in.
  Cmd Init() override { return commands::Reload; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  help::Info HelpInfo() override;

 private:
  Cmd OnKey(const KeyMsg& key);
  Cmd Copy();
  void Rebuild();

  // Held by reference, so the window must outlive the screen.
  Window& window_;
  std::string title_;
  std::shared_ptr<const std::string> doc_;  // never changes; commands share it
  // Parsed from *doc_ in the constructor, so it must stay declared after doc_: members are
  // initialised in declaration order.
  outline::NodeRef root_;
  outline::Model outline_;
};

Cmd jsonViewerScreen::Update(const Msg& msg) {
  if (const auto* key = As<KeyMsg>(msg)) return OnKey(*key);
  if (As<events::ReloadMsg>(msg)) {
    Rebuild();
    return {};
  }
  // There is no return here: the size message also goes on to the outline's own Update below.
  if (As<tui::WindowSizeMsg>(msg)) outline_.Align(window_.Width);
  if (const auto* pick = As<commands::PickFileForWritingMsg>(msg)) {
    // The write command is built now but handed over unrun, because an existing file needs a
    // confirmation first. That answer arrives as ConfirmWriteMsg, which writes without asking
    // again.
    return WriteOrConfirmOverwrite(window_, pick->File, WriteDocument(pick->File, doc_));
  }
  if (const auto* confirm = As<commands::ConfirmWriteMsg>(msg)) return WriteDocument(confirm->File, doc_);
  outline_ = outline_.Update(msg).first;
  return {};
}

Cmd jsonViewerScreen::OnKey(const KeyMsg& key) {
  const std::string& k = key.key;
  const int cursor = outline_.Cursor();
  // Terminals send ctrl+space as ctrl+@. The flag extends the toggle to everything below the row.
  if (k == " " || k == "ctrl+@") {
    outline_.Toggle(cursor, k == "ctrl+@");
    return commands::Reload;
  }
  // The length check keeps out named keys that merely start with a digit. "3" becomes level 3,
  // counted from the root wherever the cursor is.
  if (k.size() == 1 && k[0] >= '0' && k[0] <= '9') {
    root_->OpenToLevel(k[0] - '0');
    return commands::Reload;
  }
  if (k == "left") {
    outline_.MoveUpALevel(cursor);
    return commands::Reload;
  }
  if (k == "right") {
    outline_.MoveDownALevel(cursor);
    return commands::Reload;
  }
  if (k == "c") return Copy();
  // This just opens the picker; the file is written once a PickFileForWritingMsg reaches Update.
  if (k == "w") {
    return window_.Push(NewFilePickerForWritingScreen(window_, std::nullopt, "", "Choose a destination.", ""));
  }
  if (k == "J") return window_.Push(NewUnimplementedScreen(window_, "Query with jq"));
  outline_ = outline_.Update(key).first;
  return {};
}

// The clipboard is written here, on the loop; only the outcome travels in a command.
Cmd jsonViewerScreen::Copy() {
  // Before the first rebuild there is no row under the cursor, so nothing to copy.
  auto value = outline_.Rows().empty() ? matchValue("") : matchValue(outline_.TextAtCursor());
  if (!value) return commands::Error(value.error());
  if (auto written = platform::clipboard::WriteAll(*value); !written) return commands::Error(written.error());
  // Control characters are stripped for the status line, while the clipboard received the value
  // unchanged.
  return commands::Alert("'" + tui::StripControl(*value) + "' was copied to the clipboard");
}

// Rows are drawn from the tree with outside text made safe for the terminal; the nodes keep
// the lines as written, for copying.
void jsonViewerScreen::Rebuild() {
  // Rows and nodes come from one call and go to the outline together, so filtering or reordering
  // one list alone would break their pairing.
  auto [rows, nodes] = root_->Rows();
  for (auto& row : rows) {
    for (auto& cell : row) cell = tui::StripControl(cell);
  }
  outline_.SetRows(std::move(rows), std::move(nodes));
  outline_.Align(window_.Width);
}

std::string jsonViewerScreen::View() {
  const std::string header = window_.Header(*this);
  // The header takes one line more than its breaks and the separator takes one, hence the 2. In a
  // 40-line window, a header with 2 breaks leaves 40 - 2 - 2 = 36 lines, and 3 + 36 + 1 fills the
  // window.
  outline_.SetHeight(window_.Height - LineBreaks(header) - 2);
  return tui::JoinVertical(tui::kLeft, {header, style::Regular().Render(outline_.View()), window_.Separator()});
}

help::Info jsonViewerScreen::HelpInfo() {
  // The test expects 13 entries, blank spacers included, with "c" last.
  return {"JSON Viewer",
          "You are currently viewing a JSON representation of data.",
          {help::CommandBack,
           help::CommandQuit,
           help::CommandHelp,
           help::CommandCompact,
           {"", "", ""},
           {"space", "open/close item", "Opens/closes item at current line."},
           {"ctrl+space", "open/close all below", "Opens/closes item at current line and all below it."},
           {"", "", ""},
           {"0-9", "open to level", "Open to selected level, closing all deeper levels."},
           {"←→", "move up/down a level", "Move the cursor to the next higher or lower level."},
           {"", "", ""},
           {"w", "write to file", "Write this data to a file."},
           {"c", "copy value on current line", "Copy value on current line."}}};
}

}  // namespace

std::unique_ptr<Model> NewJSONViewer(Window& window, std::string title, std::string content) {
  return std::make_unique<jsonViewerScreen>(window, std::move(title), std::move(content));
}

}  // namespace qx::ui::screens
