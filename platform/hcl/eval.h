#pragma once
// Evaluation of the HCL operators on constant values (the reader has no variables, so
// every operator applies to values already known). Each function adds a diagnostic and
// returns an invalid value when an operand does not fit; invalid operands give an invalid
// result without a further diagnostic.
#include <optional>
#include <string_view>

#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostics.h"

namespace platform::hcl::detail {

// op: one of || && == != < <= > >= + - * / %
Value EvalBinary(std::string_view op, const Value& left, const Value& right, const Range& op_range, Diagnostics& diags);
// op: '-' or '!'
Value EvalUnary(char op, const Value& operand, const Range& op_range, Diagnostics& diags);
// The condition of `c ? a : b`; nullopt (with a diagnostic when needed) if it is not a bool.
std::optional<bool> EvalCondition(const Value& cond, Diagnostics& diags);

}  // namespace platform::hcl::detail
