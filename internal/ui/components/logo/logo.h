#pragma once
// The application block at the top left of every expanded header: a two-row wordmark with
// the maker's web address and the version identifier, in a thick frame. Any thread.
#include <string>
#include <string_view>

namespace qx::ui::components::logo {

inline constexpr std::string_view kWebAddress = "https://qx.example.org";
inline constexpr std::string_view kWordmarkTop = "█▀█ ▀▄▀ ";
inline constexpr std::string_view kWordmarkBottom = "▀█▄ ▄▀▄ ";

struct logo {
  std::string topLine;     // the maker's web address
  std::string bottomLine;  // the version identifier

  // Four lines including the frame.
  std::string View() const;
};

logo newLogo(std::string top_line, std::string bottom_line);
// The process's logo, made on first use (safe against concurrent first calls).
const logo& Logo();
// View of Logo().
std::string AppInfo();

}  // namespace qx::ui::components::logo
