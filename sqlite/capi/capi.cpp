/*
 * Opens connections and holds the process-wide state behind SQLite's C callbacks: write-ahead-log
 * hooks by connection, one error-log callback and a set of interned names. The forwarding
 * functions copy the callback under its mutex and call it after the lock is released, so user code
 * does not run with that mutex held.
 */
#include "sqlite/capi/capi.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "sqlite/capi/detail/handles.h"

namespace sqlite::capi {
namespace detail {
namespace {

struct WalHooks {
  std::mutex mu;
  std::unordered_map<sqlite3*, std::shared_ptr<const sqlite::sqliteh::WalHook>> by_conn;
};
WalHooks& Hooks() {
  static auto* hooks = new WalHooks();  // process-wide, used until exit
  return *hooks;
}

// Names are added and not removed, and set elements keep their address on a rehash, so the views
// InternName returns stay valid.
struct Interned {
  std::shared_mutex mu;
  std::unordered_set<std::string, StringHash, std::equal_to<>> names;
};
Interned& InternedNames() {
  static auto* names = new Interned();
  return *names;
}

struct ErrorLogSlot {
  std::mutex mu;
  ErrorLogFunc callback;
};
ErrorLogSlot& LogSlot() {
  static auto* slot = new ErrorLogSlot();
  return *slot;
}

void ForwardErrorLog(void*, int code, const char* message) {
  ErrorLogFunc callback;
  {
    std::lock_guard lock(LogSlot().mu);
    callback = LogSlot().callback;
  }
  if (callback) callback(code, std::string(message ? message : ""));
}

}  // namespace

// RegisterErrorLog must not call this, because sqlite3_config is refused once the library is
// initialized.
void EnsureInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_initialize(); });
}

std::string_view InternName(std::string_view name) {
  auto& in = InternedNames();
  {
    std::shared_lock lock(in.mu);
    if (auto it = in.names.find(name); it != in.names.end()) return *it;
  }
  std::lock_guard lock(in.mu);
  // Another thread may have added the name between the two locks; emplace then returns the element
  // already there.
  return *in.names.emplace(name).first;
}

void RegisterWalHook(sqlite3* db, sqlite::sqliteh::WalHook hook) {
  auto& hooks = Hooks();
  std::lock_guard lock(hooks.mu);
  if (hook) {
    // A call in progress holds its own reference, so replacing or erasing the hook does not
    // destroy the function while it runs.
    hooks.by_conn[db] = std::make_shared<const sqlite::sqliteh::WalHook>(std::move(hook));
  } else {
    hooks.by_conn.erase(db);
  }
}

int ForwardWalHook(void*, sqlite3* db, const char* name, int pages) {
  std::shared_ptr<const sqlite::sqliteh::WalHook> hook;
  {
    auto& hooks = Hooks();
    std::lock_guard lock(hooks.mu);
    if (auto it = hooks.by_conn.find(db); it != hooks.by_conn.end()) hook = it->second;
  }
  if (hook) (*hook)(InternName(name ? std::string_view(name) : std::string_view()), pages);
  // Another value would make the statement that committed report an error.
  return SQLITE_OK;
}

}  // namespace detail

OpenResult Open(const std::string& filename, sqlite::sqliteh::OpenFlags flags, std::string_view vfs) {
  detail::EnsureInitialized();
  const std::string vfs_name(vfs);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, vfs.empty() ? nullptr : vfs_name.c_str());
  OpenResult result;
  // Wrapped before rc is looked at, so a connection from a failed open is still closed by its
  // owner and can give its message.
  if (db != nullptr) result.db = std::make_unique<detail::DB>(db);
  result.status = sqlite::sqliteh::CodeAsError(rc);
  return result;
}

platform::Status RegisterErrorLog(ErrorLogFunc callback) {
  {
    std::lock_guard lock(detail::LogSlot().mu);
    // The callback is replaced even when the registration below is refused.
    detail::LogSlot().callback = std::move(callback);
  }
  return sqlite::sqliteh::CodeAsError(sqlite3_config(SQLITE_CONFIG_LOG, &detail::ForwardErrorLog, nullptr));
}

}  // namespace sqlite::capi
