/*
 * Turns source ranges and collected diagnostics into message text, and a whole list into one
 * Error.
 */
#include "platform/hcl/diagnostics.h"

#include "platform/base/format.h"

namespace platform::hcl {

std::string Range::String() const {
  if (start.line == 0) return filename;  // the whole source, no position
  if (start.line == end.line) {
    return Sprintf("%s:%d,%d-%d", filename, start.line, start.column, end.column);
  }
  return Sprintf("%s:%d,%d-%d,%d", filename, start.line, start.column, end.line, end.column);
}

std::string Diagnostic::Error() const {
  // A diagnostic without a subject prints "<nil>" in place of its range.
  return Sprintf("%s: %s; %s", subject ? subject->String() : std::string("<nil>"), summary, detail);
}

bool Diagnostics::HasErrors() const {
  // Warnings do not count, so this can be false for a list that is not empty.
  for (const auto& d : list_) {
    if (d.severity == Severity::kError) return true;
  }
  return false;
}

std::string Diagnostics::Error() const {
  if (list_.empty()) return "no diagnostics";
  if (list_.size() == 1) return list_[0].Error();
  return Sprintf("%s, and %d other diagnostic(s)", list_[0].Error(), list_.size() - 1);
}

// An empty list still gives an error, reading "no diagnostics".
platform::Error Diagnostics::ToError() const { return platform::Error(Error(), ErrorKind::kInvalidArgument); }

}  // namespace platform::hcl
