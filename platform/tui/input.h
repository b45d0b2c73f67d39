#pragma once
// Turns the bytes a terminal sends into key and mouse messages.
//
// Keys get the text forms of KeyMsg (tea.h); mouse reports in the SGR (1006) and the
// classic X10 encodings become MouseMsg; a bracketed paste becomes one KeyMsg with `paste`
// set. Replies to queries are not keys: the answer to a background colour query (OSC 11)
// becomes BackgroundColorMsg, the answer to a device attributes query DeviceAttributesMsg;
// other operating system commands are dropped. Input may arrive split anywhere: an
// unfinished sequence stays pending until more bytes come or Flush is called (a lone ESC
// that nothing follows is the escape key).
// Not thread-safe: one decoder per input stream, used by one thread at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/tea.h"

namespace platform::tui {

// The terminal's background colour, each channel scaled to 16 bits.
struct BackgroundColorMsg {
  uint16_t r = 0, g = 0, b = 0;
  // Dark when its relative luminance is below one half.
  bool Dark() const;
};

// The terminal answered a primary device attributes query ("ESC [ c"). Terminals answer
// queries in order, so after this no earlier query will be answered.
struct DeviceAttributesMsg {};

class InputDecoder {
 public:
  // Decodes what `bytes` completes and returns the messages in input order.
  std::vector<Msg> Feed(std::string_view bytes);
  // Decodes whatever is pending as if no more bytes were coming.
  std::vector<Msg> Flush();
  // True when bytes wait for the rest of a sequence.
  bool Pending() const { return !pending_.empty(); }

 private:
  std::vector<Msg> Decode(bool final);
  std::string pending_;
};

}  // namespace platform::tui
