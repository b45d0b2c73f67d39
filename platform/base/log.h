#pragma once
// The process logger: levels debug, info, warn, error, fatal, chosen by name at run time;
// printf-style messages with Go verbs (see format.h). The level check runs before any
// formatting, so a disabled debug line costs one atomic load. Thread-safe.
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace platform::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

bool Enabled(Level level);
void Write(Level level, std::string_view message);

Level GetLevel();
// Process-wide: one logger per process; every thread writes to it.
void SetLevel(Level level);
// Case-insensitive "debug", "info", "warn" ("warning"), "error", "fatal"; any other name
// fails with `not a valid log level: "<name>"`.
Status SetLevelByName(std::string_view name);
std::string_view LevelName(Level level);

// Output: standard error by default. SetOutputFile appends to the file (created 0600);
// ResetOutput returns to standard error.
Status SetOutputFile(const std::string& path);
void ResetOutput();

template <class... A>
void Logf(Level level, std::string_view format, const A&... args) {
  if (Enabled(level)) Write(level, Sprintf(format, args...));
}
template <class... A>
void Debugf(std::string_view format, const A&... args) {
  Logf(Level::kDebug, format, args...);
}
template <class... A>
void Infof(std::string_view format, const A&... args) {
  Logf(Level::kInfo, format, args...);
}
template <class... A>
void Warnf(std::string_view format, const A&... args) {
  Logf(Level::kWarn, format, args...);
}
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  Logf(Level::kError, format, args...);
}
// Logs at fatal level; does not exit (start-up decides).
template <class... A>
void Fatalf(std::string_view format, const A&... args) {
  Logf(Level::kFatal, format, args...);
}

}  // namespace platform::log
