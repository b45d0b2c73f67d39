#pragma once
// The terminal UI's palette: every coloured or framed piece of text in the screens is
// drawn with one of these constructors. Colours are ANSI indexes 0-15 written as text
// ("3", "12") and one 24-bit colour ("#303030"), degraded to what the terminal supports.
//
// Every constructor returns a fresh style bound to the renderer set with SetRenderer (or,
// when none is set, to the process's own terminal). Any thread.
#include <memory>
#include <string>
#include <string_view>

#include "platform/tui/style.h"

namespace qx::ui::components::style {

using platform::tui::Style;

// The border colour of a focused component table.
inline constexpr std::string_view FocusedBorderColor = "3";

// The three styles of a table, in order.
struct TableStyles {
  Style Header;
  Style Cell;
  Style Selected;
};

// Process-wide: one palette renderer per running qx; every screen draws with it.
// Binds every style made from now on to `r`; none means the process's own terminal.
void SetRenderer(std::shared_ptr<const platform::tui::StyleRenderer> r);
std::shared_ptr<const platform::tui::StyleRenderer> CurrentRenderer();

// Text styles.
Style Regular();
Style Bold();
Style Command();
Style NavBar();
Style HostName();
Style Logo();
Style Separator();
Style KeyHelp();
Style KeyHelpKey();
Style KeyHelpDescription();
Style HelpTitle();
Style Heading();
Style StatusError();
Style StatusWarning();
Style StatusNormal();
Style Inactive();
Style Healthy();
Style Unhealthy();
Style Unknown();
Style PropertyName();
Style PropertyValue();
Style FocusedStyle();
Style BlurredStyle();
Style CursorStyle();  // the text cursor of inputs: the focused style
Style LittleStyle();
Style LineStyle();
Style StatusSuccessful();
Style StatusRedirection();
Style StatusClientError();
Style StatusServerError();
Style StatusInfo();

// Framed styles.
Style Header();
Style AlertStyle();
Style ConfirmationStyle();
Style HelpStyle();
Style ComponentTableStyle(bool focused);

// Table style sets.
TableStyles DefaultTableStyles();
TableStyles ComponentTableStyles();

// Rendered pieces.
std::string KeyInfo(std::string_view key, std::string_view help);
Style StyleForStatus(int status);
std::string FormatStatus(int status);
std::string FocusedSaveButton();
std::string BlurredSaveButton();
std::string FocusedOKButton();
std::string BlurredOKButton();
std::string ColorList();

}  // namespace qx::ui::components::style
