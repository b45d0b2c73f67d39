/*
 * Builds and searches chains of errors, and turns errno values into errors of kind kIo.
 */
#include "platform/base/error.h"

#include <cctype>
#include <cstring>

namespace platform {

Error Error::Wrap(std::string message, const Error& cause) {
  return Wrap(std::move(message), cause, cause.kind_, cause.code_);
}

Error Error::Wrap(std::string message, const Error& cause, ErrorKind kind, int code) {
  Error e(std::move(message), kind, code);
  // The cause is copied to the heap, so the new error does not depend on the lifetime of the
  // caller's object.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(ErrorKind kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

Error ErrnoError(std::string_view what, int err) {
  char buf[256];
  // This form of strerror_r returns a pointer that need not be buf, so the text is read only
  // through the result.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg(what);
  msg += ": ";
  const size_t at = msg.size();
  msg += text;
  // Lower-case like the rest of the system's texts ("no such file or directory").
  if (at < msg.size()) msg[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[at])));
  return Error(std::move(msg), ErrorKind::kIo, err);
}

}  // namespace platform
