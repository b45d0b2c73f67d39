#pragma once
// Reader for the HCL native syntax: bodies of attributes and labelled blocks; quoted
// strings with escapes, interpolations and "~" strip markers; heredocs (<<ID and <<-ID);
// numbers, booleans, null, tuples and objects; the arithmetic, comparison, logic and
// conditional operators; comments (#, //, /* */). There are no variables or functions, so
// every expression is evaluated while reading; using either is a diagnostic. Not read:
// template directives (%{if}, %{for}), for expressions, index and attribute access, splats.
// Nesting deeper than 100 levels is a diagnostic.
//
// Parse never fails outright: it returns the file as far as it could be read, with a
// diagnostic for every problem (it skips to the next line after a syntax error). Stateless;
// safe on any number of threads at once.
#include <string_view>

#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostics.h"

namespace platform::hcl {

struct ParseResult {
  File file;
  Diagnostics diagnostics;
};

// `filename` only names the source in ranges.
ParseResult Parse(std::string_view src, std::string_view filename);

}  // namespace platform::hcl
