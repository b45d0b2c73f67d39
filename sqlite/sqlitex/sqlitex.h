#pragma once
// Running one statement with positional arguments and a callback per result row, through
// the transaction's statement cache. Called on the thread that owns the transaction.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "sqlite/sqliteh/sqliteh.h"
#include "sqlite/sqlitepool/pool.h"

namespace sqlite::sqlitex {

// One positional argument: none (nullptr), a signed 64-bit integer, a 64-bit float, a
// byte string or a text. A value of any other type (bool, int, float, ...) is kept with
// its type name and makes ExecuteTransient fail with "unhandled type <name> (fixme)".
class Arg {
 public:
  struct Unsupported {
    std::string_view type_name;
  };
  using Value = std::variant<std::nullptr_t, int64_t, double, std::vector<uint8_t>, std::string, Unsupported>;

  Arg(std::nullptr_t) : value_(nullptr) {}
  Arg(int64_t v) : value_(v) {}
  Arg(double v) : value_(v) {}
  Arg(std::vector<uint8_t> bytes) : value_(std::move(bytes)) {}
  Arg(std::span<const uint8_t> bytes) : value_(std::vector<uint8_t>(bytes.begin(), bytes.end())) {}
  Arg(std::string text) : value_(std::move(text)) {}
  Arg(std::string_view text) : value_(std::string(text)) {}
  Arg(const char* text) : value_(std::string(text)) {}
  // Every other type: the exact type decides, as for the supported ones (an int is not an
  // int64_t), so that a narrower or wider value is never silently converted.
  template <class T>
  Arg(T) : value_(Unsupported{TypeName<T>()}) {}

  const Value& value() const { return value_; }

 private:
  template <class T>
  static constexpr std::string_view TypeName() {
    if constexpr (std::is_same_v<T, bool>)
      return "bool";
    else if constexpr (std::is_same_v<T, char>)
      return "char";
    else if constexpr (std::is_same_v<T, int8_t>)
      return "int8";
    else if constexpr (std::is_same_v<T, int16_t>)
      return "int16";
    else if constexpr (std::is_same_v<T, int32_t>)
      return "int32";
    else if constexpr (std::is_same_v<T, long long>)
      return "long long";
    else if constexpr (std::is_same_v<T, uint8_t>)
      return "uint8";
    else if constexpr (std::is_same_v<T, uint16_t>)
      return "uint16";
    else if constexpr (std::is_same_v<T, uint32_t>)
      return "uint32";
    else if constexpr (std::is_same_v<T, uint64_t>)
      return "uint64";
    else if constexpr (std::is_same_v<T, float>)
      return "float32";
    else
      return "unknown";
  }

  Value value_;
};

struct ExecOptions {
  // Bound to parameters 1..n in list order; named parameters ("$n") are numbered by their
  // first occurrence in the text.
  std::vector<Arg> Args;
  // Called with the statement for every result row; a failure ends the execution.
  std::function<platform::Status(sqlite::sqliteh::Stmt&)> ResultFunc;
};

// Prepares `sql` through rx's cache, binds the arguments, steps until done and resets.
// Bind results are not examined (a value SQLite refuses is simply not bound); a step or
// callback failure is returned after the statement is reset. Bindings are not cleared:
// every caller binds all parameters of its statement. Pass a Tx as its inner Rx.
platform::Status ExecuteTransient(sqlite::sqlitepool::Rx& rx, std::string_view sql, const ExecOptions* opts);
inline platform::Status ExecuteTransient(sqlite::sqlitepool::Rx& rx, std::string_view sql) {
  return ExecuteTransient(rx, sql, nullptr);
}
inline platform::Status ExecuteTransient(sqlite::sqlitepool::Rx& rx, std::string_view sql, const ExecOptions& opts) {
  return ExecuteTransient(rx, sql, &opts);
}

}  // namespace sqlite::sqlitex
