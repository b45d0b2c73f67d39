/*
 * Turns names, traffic kinds and source addresses into short display text, each by a function
 * without state.
 */
#include "internal/ui/components/labels/labels.h"

#include <utf8proc.h>

namespace qx::ui::components::labels {

std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // Stepping one byte here keeps the loop moving, since no decoded length is available.
    if (n <= 0) {  // not UTF-8: keep the byte
      out += text[i++];
      continue;
    }
    // Each space gives its own dash; runs are not merged.
    if (cp == ' ') {
      out += '-';
    } else {
      // UTF-8 needs at most 4 bytes per character. The lower-case form may differ in length from
      // the original, so the encoder's length is used.
      utf8proc_uint8_t buf[4];
      auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string KindIcon(int kind) {
  switch (kind) {
    case 1:
      return "→";
    case 2:
      return "←";
    case 3:
      return "↕";
    default:
      return "?";
  }
}

std::string JustTheAddress(std::string_view address) { return std::string(address.substr(0, address.find(':'))); }

}  // namespace qx::ui::components::labels
