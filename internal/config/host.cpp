/*
 * Cuts the port off a request's host and brings names to one spelling, folding ASCII letters only.
 */
#include "internal/config/host.h"

namespace qx::config {

std::string HostKey(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view RequestHostName(std::string_view authority) {
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    // Without a closing bracket the value comes back whole.
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace qx::config
