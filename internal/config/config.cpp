/*
 * Converts between optional fields and plain text; empty text counts as absent when an optional is
 * made and when StringValueOrDefault picks its result.
 */
#include "internal/config/config.h"

#include "platform/base/format.h"

namespace qx::config {

std::optional<std::string> PointerToString(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::string StringValueOrBlank(const std::optional<std::string>& s) { return s.value_or(""); }

std::string StringValueOrDefault(const std::optional<std::string>& s, std::string_view def) {
  if (s && !s->empty()) return *s;
  return std::string(def);
}

// The test is on presence, not value: a present 0 gives "0".
std::string IntValueOrBlank(const std::optional<int64_t>& v) { return v ? platform::Sprintf("%d", *v) : std::string(); }

std::string IntValueOrBlank(const std::optional<uint32_t>& v) {
  return v ? platform::Sprintf("%d", *v) : std::string();
}

}  // namespace qx::config
