/*
 * Builds the framed two-row block for the header from the wordmark, an address and the process
 * identifier.
 */
#include "internal/ui/components/logo/logo.h"

#include "internal/system/process/process.h"
#include "internal/ui/components/style/style.h"
#include "platform/tui/layout.h"

namespace qx::ui::components::logo {

logo newLogo(std::string top_line, std::string bottom_line) {
  return logo{std::move(top_line), std::move(bottom_line)};
}

std::string logo::View() const {
  // Only the wordmark is styled; the text after it stays outside the style.
  auto block = platform::tui::JoinVertical(platform::tui::kLeft, {style::Logo().Render(kWordmarkTop) + topLine,
                                                                  style::Logo().Render(kWordmarkBottom) + bottomLine});
  return style::Header().Render(block);
}

const logo& Logo() {
  // A local static is initialised once, so the identifier is read only on the first call.
  static const logo made = newLogo(std::string(kWebAddress), system::process::Identifier());
  return made;
}

std::string AppInfo() { return Logo().View(); }

}  // namespace qx::ui::components::logo
