#pragma once
// Source positions, ranges and diagnostics of the HCL reader and decoder.
// A diagnostic's text is "<range>: <summary>; <detail>"; a list of them reads as its first
// diagnostic followed by ", and N other diagnostic(s)" when there are more.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::hcl {

struct Pos {
  int line = 1;    // 1-based
  int column = 1;  // 1-based, in characters
  int64_t byte = 0;
};

struct Range {
  std::string filename;
  Pos start;
  Pos end;

  // "file:line,col-col" on one line, "file:line,col-line,col" across lines; the file name
  // alone when the range has no position (line 0).
  std::string String() const;
};

enum class Severity { kError, kWarning };

struct Diagnostic {
  Severity severity = Severity::kError;
  std::string summary;
  std::string detail;
  std::optional<Range> subject;

  std::string Error() const;
};

class Diagnostics {
 public:
  void Add(Diagnostic d) { list_.push_back(std::move(d)); }
  void AddError(std::string summary, std::string detail, std::optional<Range> subject) {
    list_.push_back({Severity::kError, std::move(summary), std::move(detail), std::move(subject)});
  }
  void Append(const Diagnostics& other) { list_.insert(list_.end(), other.list_.begin(), other.list_.end()); }

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  bool HasErrors() const;
  const std::vector<Diagnostic>& list() const { return list_; }
  const Diagnostic& operator[](size_t i) const { return list_[i]; }

  // The first diagnostic's text, with ", and N other diagnostic(s)" when there are more.
  std::string Error() const;
  // The same text as an Error of kind kInvalidArgument.
  platform::Error ToError() const;

 private:
  std::vector<Diagnostic> list_;
};

}  // namespace platform::hcl
