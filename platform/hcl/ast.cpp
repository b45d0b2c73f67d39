/*
 * Chooses between the exact and the double form of a number, and prints either.
 */
#include "platform/hcl/ast.h"

#include <cmath>

#include "platform/base/format.h"

namespace platform::hcl {

Number Number::Real(double v) {
  // The upper bound is excluded: 2^63 is one past the largest int64_t.
  if (std::isfinite(v) && v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    return Int(static_cast<int64_t>(v));
  }
  return Number{false, 0, v};
}

std::string Number::String() const {
  if (exact) return std::to_string(integer);
  return Sprintf("%v", real);
}

}  // namespace platform::hcl
