#pragma once
// Markdown pages of the built-in manual: the page record and the terminal rendering of
// Markdown (parsed with cmark, drawn with our own styles). Rendering runs on the caller's
// thread (the UI loop) and keeps no state.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ui/components/help/help.h"
#include "platform/base/error.h"
#include "platform/tui/style.h"

namespace qx::ui::components::pages {

struct Page;

// A child page and the key that opens it. An empty key with no page is a group break.
struct Reference {
  help::Command Command;
  const pages::Page* Page = nullptr;
};

struct Page {
  std::string Title;
  std::string Description;  // a noun phrase: "You are currently viewing " + Description
  std::function<platform::Result<std::string>(int width)> Render;
  std::vector<Reference> Children;
};

// The styles of the Markdown elements for a dark or light background.
struct StyleTable {
  platform::tui::Style document;  // text colour of the whole document
  int margin = 0;                 // cells left of every line
  std::string quote_token;        // prefix of block-quote lines
  int list_indent = 0;            // cells per list level
  platform::tui::Style heading;
  platform::tui::Style strong;
  std::string item_prefix;    // before each bullet item
  platform::tui::Style link;  // addresses shown on their own
  platform::tui::Style link_text;
};
StyleTable Styles(bool dark);

// Markdown rendered for a terminal `width` columns wide: word wrap at width - 2, every
// hyphen-minus shown as U+2010, the background asked of the process's own terminal.
platform::Result<std::string> RenderMarkdown(int width, std::string_view markdown);

}  // namespace qx::ui::components::pages
