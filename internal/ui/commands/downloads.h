#pragma once
// Commands that fetch Envoy release builds from a public index into the downloads cache,
// verify them, unpack them and wake the Envoy runner. Everything fetched stays cached as
// a file and is never fetched again while the file exists.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tui/tea.h"

namespace qx::ui::commands {

using platform::tui::Cmd;

struct EnvoyVersionsMsg {
  std::vector<std::string> Versions;  // in the order of the index page, e.g. "1.33.2"
};
// Where the Envoy executable in use lies, or "Envoy not found" (error style).
struct PathMsg {
  std::string Message;
};

// Counts downloaded bytes and posts a progress alert for every chunk.
struct WriteCounter {
  uint64_t Total = 0;
  std::string Filename;
  size_t Write(std::string_view chunk);
  void PrintProgress() const;
};

Cmd FetchEnvoyVersions();
Cmd FetchEnvoyVersion(std::string version);
Cmd FetchEnvoy();  // the first version of the index
Cmd GetEnvoyPath();

// The release index's base address (https); a test may set its own local server.
std::string EnvoyIndexAddress();
// The word an archive link must contain for this machine ("arm64", "amd64", ...).
std::string ArchitectureName();

// The href of every <a> element of an HTML page (the release index and version pages), in
// document order.
platform::Result<std::vector<std::string>> HtmlHrefs(std::string_view html);

// "7 B", "1.2 kB", "57 MB".
std::string HumanBytes(uint64_t n);

// Unpacks the zip archive into destination; an entry that would land outside it stops
// the unpacking with "%s: illegal file path". Returns the extracted paths so far.
std::vector<std::string> UnzipArchiveToPath(const std::string& archive, const std::string& destination,
                                            platform::Status& status);

}  // namespace qx::ui::commands
