#pragma once
// The body of one recorded exchange as a readable document: gzip undone, JSON re-indented,
// text as is, protobuf messages (single or gRPC/Connect framed) decoded with the stored
// descriptor sets into JSON, or into the text format when no descriptor is stored.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/storage/traffic/traffic.h"
#include "platform/tui/tea.h"

namespace qx::ui::screens {

// A text to show in the JSON viewer, like DisplayJsonMsg (proxy.h) but not JSON.
struct DisplayTextMsg {
  std::string Title;
  std::string Content;
};

// A command that decodes `body` by the stored headers of `direction` ("response" for the
// response's, anything else the request's) and yields DisplayJsonMsg, DisplayTextMsg or
// the error. Runs off the loop; reads the descriptors table in its own read-only
// transactions ("lookup proto descriptor", "proto type resolver").
platform::tui::Cmd DisplayBody(std::string direction, std::shared_ptr<const storage::traffic::Traffic> record,
                               std::string body, std::string title);

// A JSON object or array written again with two-space indentation (members sorted, numbers
// as doubles, <, > and & escaped); any other text unchanged. Never fails. Texts over 1 MiB
// are re-indented without parsing; a result over 4 MiB is cut and ends with a line saying so.
std::string nicelyIndentJSON(std::string_view text);

// Compact JSON (no blanks outside strings) with two-space indentation and ": " after member
// names, strings untouched; also any prefix of such a text. Stops at `limit` bytes of
// output and then sets `cut`. Iterative.
std::string IndentCompactJSON(std::string_view compact, size_t limit, bool& cut);

}  // namespace qx::ui::screens
