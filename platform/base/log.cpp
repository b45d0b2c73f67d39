/*
 * Keeps one process-wide logger behind a mutex and the level in a separate atomic. Callers test
 * the level with Enabled before they format; Write does not test it again, but sends what it gets
 * to the current logger, building the standard-error one on first use, and then to the hook if one
 * is set. Changing the output swaps the logger under the same mutex, so a line goes to either the
 * old or the new one.
 */
#include "platform/base/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>

namespace platform::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;  // guarded by g_mu
// Also guarded by g_mu. A hook must not log or change the output: it runs while that mutex is
// held, and the mutex is not recursive.
std::function<void(Level, std::string_view)> g_hook;

std::shared_ptr<spdlog::logger> MakeStderr() {
  auto l = std::make_shared<spdlog::logger>("qx", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  l->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%-5l%$ %v");
  // spdlog's own filter stays fully open because g_level already decides what gets here; flushing
  // from trace up pushes out each line at once.
  l->set_level(spdlog::level::trace);
  l->flush_on(spdlog::level::trace);
  return l;
}

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kFatal:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

}  // namespace

bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view message) {
  std::lock_guard lock(g_mu);
  if (!g_logger) g_logger = MakeStderr();
  // The message is an argument, not the format string, so braces in it are printed as they are.
  g_logger->log(ToSpd(level), "{}", message);
  if (g_hook) g_hook(level, message);
}

Level GetLevel() { return static_cast<Level>(g_level.load()); }
void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

Status SetLevelByName(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, Level> kNames[] = {{"debug", Level::kDebug}, {"info", Level::kInfo},
                                                                  {"warn", Level::kWarn},   {"warning", Level::kWarn},
                                                                  {"error", Level::kError}, {"fatal", Level::kFatal}};
  for (const auto& [n, l] : kNames) {
    if (lower == n) {
      SetLevel(l);
      return {};
    }
  }
  return Fail(Sprintf("not a valid log level: %q", name), ErrorKind::kInvalidArgument);
}

Status SetOutputFile(const std::string& path) {
  // Create with 0600 first: spdlog would use the process umask.
  const mode_t old = umask(077);
  std::shared_ptr<spdlog::logger> l;
  try {
    l = std::make_shared<spdlog::logger>("qx", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false));
  } catch (const std::exception& e) {
    // The umask belongs to the whole process, so the failure path has to put it back as well.
    umask(old);
    return Fail(Sprintf("open log file %s: %s", path, e.what()), ErrorKind::kIo);
  }
  umask(old);
  l->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %-5l %v");
  l->set_level(spdlog::level::trace);
  l->flush_on(spdlog::level::trace);
  // The lock covers only the swap. A failed open has already returned and leaves the current
  // logger in use.
  std::lock_guard lock(g_mu);
  g_logger = std::move(l);
  return {};
}

void ResetOutput() {
  std::lock_guard lock(g_mu);
  g_logger = MakeStderr();
}

void SetHook(std::function<void(Level, std::string_view)> hook) {
  std::lock_guard lock(g_mu);
  g_hook = std::move(hook);
}

}  // namespace platform::log
