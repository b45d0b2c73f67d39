/*
 * Runs one SQL statement to completion: it gets the statement from the transaction's Rx, binds the
 * arguments by position, then steps until no row is left, handing rows to the callback. Bind, step
 * and callback failures pass through one helper that resets the statement before the error is
 * returned.
 */
#include "sqlite/sqlitex/sqlitex.h"

#include "platform/base/format.h"

namespace sqlite::sqlitex {
namespace {

// Binds every argument by its type; the first unsupported one fails before any step.
platform::Status Bind(sqlite::sqliteh::Stmt& stmt, const std::vector<Arg>& args) {
  int pos = 0;
  for (const auto& arg : args) {
    // SQLite numbers parameters from 1, so the position is raised before the first bind.
    ++pos;
    const auto& v = arg.value();
    if (std::holds_alternative<std::nullptr_t>(v)) {
      (void)stmt.BindNull(pos);
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      (void)stmt.BindInt64(pos, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      (void)stmt.BindDouble(pos, *d);
    } else if (const auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
      (void)stmt.BindBlob64(pos, *b);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      (void)stmt.BindText64(pos, *t);
    } else {
      return platform::Fail(platform::Sprintf("unhandled type %s (fixme)", std::get<Arg::Unsupported>(v).type_name),
                            platform::ErrorKind::kInvalidArgument);
    }
  }
  return {};
}

}  // namespace

platform::Status ExecuteTransient(sqlite::sqlitepool::Rx& rx, std::string_view sql, const ExecOptions* opts) {
  auto prepared = rx.Prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  sqlite::sqliteh::Stmt& stmt = **prepared;
  // Every early end resets, so the next use of this text on the connection starts afresh.
  auto fail = [&](platform::Error err) {
    (void)stmt.Reset();
    return std::unexpected(std::move(err));
  };
  if (opts) {
    if (auto st = Bind(stmt, opts->Args); !st) return fail(st.error());
  }
  for (;;) {
    auto row = stmt.Step({});
    if (!row) return fail(row.error());
    // Step yields false once the rows are used up; the status of this last reset becomes the
    // result of the call.
    if (!*row) return stmt.Reset();
    // Without a callback the loop still steps to the end, so result rows are simply passed over.
    if (opts && opts->ResultFunc) {
      if (auto st = opts->ResultFunc(stmt); !st) return fail(st.error());
    }
  }
}

}  // namespace sqlite::sqlitex
