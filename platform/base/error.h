#pragma once
// Error values shared by every layer: a text, a kind that callers test, an optional
// numeric code (an SQLite result code, a gRPC status, an errno) and an optional cause,
// the wrapped lower error (Go's %w chain).
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class ErrorKind {
  kUnknown,          // anything not covered below
  kCancelled,        // the context was cancelled
  kDeadline,         // the context's deadline passed
  kNotFound,         // the thing asked for does not exist
  kInvalidArgument,  // the input is malformed
  kSqlite,           // an SQLite result code; code() holds it
  kListen,           // a server could not bind its socket or port
  kServerClosed,     // a server ended by a normal shutdown
  kClosed,           // a channel, pool or stream was closed
  kIo,               // an operating-system call failed; code() holds errno
  kNetwork,          // a peer could not be reached or broke the exchange
  kGrpc,             // a gRPC status; code() holds it
  kPermission,       // an access check failed
  kEncryption,       // stored-value encryption failed
  kResolution,       // a backend or secret reference could not be resolved
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // A new error whose text is `message` and whose cause is `cause`; kind and code are
  // taken from the cause unless given.
  static Error Wrap(std::string message, const Error& cause);
  static Error Wrap(std::string message, const Error& cause, ErrorKind kind, int code = 0);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the kind.
  bool Is(ErrorKind kind) const;
  // The first error in the chain (starting with this one) of the kind, or null.
  const Error* Find(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kUnknown;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kUnknown, int code = 0) {
  return std::unexpected(Error(std::move(message), kind, code));
}

// An I/O error from errno: "<what>: <strerror>".
Error ErrnoError(std::string_view what, int err);

}  // namespace platform
