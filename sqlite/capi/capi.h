#pragma once
// The SQLite binding: DB and Stmt (sqlite/sqliteh) implemented over the SQLite C interface.
// This is the only directory that calls SQLite; its header keeps sqlite3.h out.
//
// Threads: Open, the error-log slot and the write-ahead-log hook registry are safe from any
// thread; each connection and its statements are used by one thread at a time.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "sqlite/sqliteh/sqliteh.h"

namespace sqlite::capi {

struct OpenResult {
  // Set whenever SQLite handed back a connection, even when the open failed; the caller
  // owns it (destroying it closes the connection).
  std::unique_ptr<sqlite::sqliteh::DB> db;
  platform::Status status;  // an ErrCode on failure
};

// Opens `filename` with sqlite3_open_v2; an empty `vfs` means SQLite's default.
OpenResult Open(const std::string& filename, sqlite::sqliteh::OpenFlags flags, std::string_view vfs = {});

// Called with a result code and a copy of the message for each SQLite error-log entry.
using ErrorLogFunc = std::function<void(sqlite::sqliteh::Code code, std::string_view message)>;
// Registers SQLite's error log with a forwarding function and sets the callback it forwards
// to (an empty one forwards nowhere). SQLite accepts this only before its first use in the
// process (before the first Open); later it fails with SQLITE_MISUSE.
platform::Status RegisterErrorLog(ErrorLogFunc callback);

}  // namespace sqlite::capi
