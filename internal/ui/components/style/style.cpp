/*
 * Builds the palette's styles from a few base constructors and renders small ready-made pieces
 * with them. A style starts at Regular, which picks up the shared renderer through
 * CurrentRenderer; Fg and Framed add a colour or a border, and the named styles refine those.
 * Since the renderer is read when a style is made, these functions must be called again after
 * SetRenderer to get styles for the new one. The mutex guards only the shared pointer, not the
 * drawing.
 */
#include "internal/ui/components/style/style.h"

#include <array>
#include <mutex>

namespace qx::ui::components::style {
namespace {

using platform::tui::Color;
using platform::tui::NormalBorder;
using platform::tui::ThickBorder;

std::mutex renderer_mu;
std::shared_ptr<const platform::tui::StyleRenderer> renderer;  // guarded by renderer_mu

Style Fg(std::string_view colour) { return Regular().Foreground(Color(colour)); }

Style Framed(const platform::tui::Border& border, std::string_view colour) {
  return Regular().BorderStyle(border).BorderForeground(Color(colour));
}

// `top` chooses between rules above and below the titles and a rule below only. Sides and paddings
// are given as top, right, bottom, left, so header and cells both get one blank cell on the right
// and their columns line up.
TableStyles TableStylesWithHeaderRules(bool top) {
  return TableStyles{
      .Header = Regular()
                    .Bold(false)
                    .Padding(0, 1, 0, 0)
                    .BorderStyle(NormalBorder())
                    .BorderSides(top, false, true, false)
                    .BorderForeground(Color("8")),
      .Cell = Regular().Padding(0, 1, 0, 0),
      .Selected = Regular().Bold().Foreground(Color("7")).Background(Color("#303030")),
  };
}

// Focus colours the brackets too, while a blurred button colours only its label. Both forms have
// the same width, so moving the focus does not shift the layout.
std::string Button(bool focused, std::string_view label) {
  if (focused) return FocusedStyle().Render("[ " + std::string(label) + " ]");
  return "[ " + BlurredStyle().Render(label) + " ]";
}

}  // namespace

void SetRenderer(std::shared_ptr<const platform::tui::StyleRenderer> r) {
  std::lock_guard lock(renderer_mu);
  renderer = std::move(r);
}

// Returns a copy of the shared pointer, so the renderer stays alive for the caller even if
// SetRenderer replaces it after the lock is released.
std::shared_ptr<const platform::tui::StyleRenderer> CurrentRenderer() {
  std::lock_guard lock(renderer_mu);
  return renderer;
}

// A style without a renderer renders for the process's own terminal.
Style Regular() { return Style(CurrentRenderer()); }
Style Bold() { return Regular().Bold(); }
Style Command() { return Fg("3").Padding(0); }
Style NavBar() { return Fg("3"); }
Style HostName() { return Regular(); }
Style Logo() { return Fg("3").Padding(0); }
Style Separator() { return Fg("8"); }
Style KeyHelp() { return Regular().Padding(0, 1); }
Style KeyHelpKey() { return Fg("12").Bold(); }
Style KeyHelpDescription() { return Regular().Padding(0, 2, 0, 0); }
Style HelpTitle() { return Fg("3").Bold(); }
Style Heading() { return Bold().Foreground(Color("3")); }
Style StatusError() { return Fg("1"); }
Style StatusWarning() { return Fg("3"); }
Style StatusNormal() { return Fg("2"); }
Style Inactive() { return Fg("8"); }
Style Healthy() { return Fg("2"); }
Style Unhealthy() { return Fg("1"); }
Style Unknown() { return Fg("3"); }
Style PropertyName() { return Bold().Foreground(Color("12")).Padding(0, 0, 0, 1); }
Style PropertyValue() { return Regular().Padding(0, 0, 0, 1); }
Style FocusedStyle() { return Fg("11"); }
Style BlurredStyle() { return Fg("4"); }
Style CursorStyle() { return FocusedStyle(); }
Style LittleStyle() { return Regular().Padding(0, 1, 0, 1).Foreground(Color("8")); }
Style LineStyle() { return Fg("8"); }
Style StatusSuccessful() { return Fg("15"); }
Style StatusRedirection() { return Fg("6"); }
Style StatusClientError() { return Fg("8"); }
Style StatusServerError() { return Fg("1"); }
Style StatusInfo() { return Regular(); }

Style Header() { return Framed(ThickBorder(), "8").Padding(0, 1); }
Style AlertStyle() { return Framed(ThickBorder(), "3"); }
Style ConfirmationStyle() { return Framed(ThickBorder(), "1"); }
Style HelpStyle() { return Framed(ThickBorder(), "3"); }
Style ComponentTableStyle(bool focused) { return Framed(NormalBorder(), focused ? FocusedBorderColor : "8"); }

TableStyles DefaultTableStyles() { return TableStylesWithHeaderRules(true); }
TableStyles ComponentTableStyles() { return TableStylesWithHeaderRules(false); }

// The description's two cells of right padding keep entries apart when they are placed side by
// side.
std::string KeyInfo(std::string_view key, std::string_view help) {
  return KeyHelpKey().Render(key) + " " + KeyHelpDescription().Render(help);
}

// Both ends of each range are included: 299 is still successful, while 199, 600 and 0 fall through
// to the unstyled StatusInfo.
Style StyleForStatus(int status) {
  if (status >= 200 && status <= 299) return StatusSuccessful();
  if (status >= 300 && status <= 399) return StatusRedirection();
  if (status >= 400 && status <= 499) return StatusClientError();
  if (status >= 500 && status <= 599) return StatusServerError();
  return StatusInfo();
}

std::string FormatStatus(int status) { return StyleForStatus(status).Render(std::to_string(status)); }

std::string FocusedSaveButton() { return Button(true, "Save"); }
std::string BlurredSaveButton() { return Button(false, "Save"); }
std::string FocusedOKButton() { return Button(true, "OK"); }
std::string BlurredOKButton() { return Button(false, "OK"); }

std::string ColorList() {
  // The position is the ANSI colour index handed to Fg, so the order must not change: 0 is black,
  // 9 is brightred, 15 is brightwhite.
  static constexpr std::array<std::string_view, 16> kNames = {
      "black", "red",       "green",       "yellow",       "blue",       "magenta",       "cyan",       "white",
      "gray",  "brightred", "brightgreen", "brightyellow", "brightblue", "brightmagenta", "brightcyan", "brightwhite"};
  std::string out;
  for (size_t i = 0; i < kNames.size(); ++i) {
    out += "\t" + std::string(kNames[i]) + ": " + Fg(std::to_string(i)).Render(kNames[i]) + "\n";
  }
  return out;
}

}  // namespace qx::ui::components::style
