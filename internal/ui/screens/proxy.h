#pragma once
// Pieces of the proxy status screen that tests and other screens reach.
#include <string>

#include "platform/tui/tea.h"

namespace envoy::admin::v3 {
class ListenerStatus;
}

namespace qx::ui::screens {

// A raw admin page to show in the JSON viewer.
struct DisplayJsonMsg {
  std::string Title;
  std::string Content;
};

// GETs one admin page and yields DisplayJsonMsg with the page re-indented, or the error.
platform::tui::Cmd EnvoyJSON(std::string path, std::string title);
// A listener's TCP port, or "@" for a pipe or any other address.
std::string PortForListener(const ::envoy::admin::v3::ListenerStatus& listener);
}  // namespace qx::ui::screens
