/*
 * Computes the HCL operators on constant values. Binary and unary operators first turn their
 * operands into numbers or bools, where text such as "5" or "true" converts, and then work out the
 * result; equality skips the conversion and compares the values as they are. A conversion that
 * fails has already added its diagnostic, so the evaluation just returns an invalid value, and an
 * operand that is invalid from the start passes through silently. Sums, differences and products
 * of whole numbers stay exact while they fit int64_t and fall back to double otherwise.
 */
#include "platform/hcl/eval.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/base/format.h"

namespace platform::hcl::detail {
namespace {

using Kind = Value::Kind;

std::optional<Number> NumberFromText(const std::string& text) {
  // The character filter keeps out forms that strtod would accept, such as " 5", "0x10" and "inf".
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) {
    return std::nullopt;
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Whole numbers within int64_t stay exact. "1.5" stops from_chars at the point, "+5" at the
  // sign, and "9223372036854775808" is out of range, so these go on to strtod.
  if (ec == std::errc() && p == text.data() + text.size()) return Number::Int(n);
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // "1-2" leaves characters unread and "1e999" becomes infinite; neither counts as a number.
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return Number::Real(d);
}

// The operand as a number ("5" converts); a diagnostic naming the side otherwise.
std::optional<Number> AsNumber(const Value& v, std::string_view side, const Range& at, Diagnostics& diags) {
  if (v.kind == Kind::kNumber) return v.number;
  if (v.kind == Kind::kString) {
    if (auto n = NumberFromText(v.string)) return n;
  }
  diags.AddError("Invalid operand", Sprintf("Unsuitable value for %s operand: a number is required.", side), at);
  return std::nullopt;
}

std::optional<bool> AsBool(const Value& v, std::string_view side, const Range& at, Diagnostics& diags) {
  if (v.kind == Kind::kBool) return v.boolean;
  if (v.kind == Kind::kString && (v.string == "true" || v.string == "false")) {
    return v.string == "true";
  }
  diags.AddError("Invalid operand", Sprintf("Unsuitable value for %s operand: a bool is required.", side), at);
  return std::nullopt;
}

bool NumbersEqual(const Number& a, const Number& b) {
  // As doubles, 9007199254740993 and 9007199254740992 would compare equal, so two exact integers
  // are compared as integers.
  if (a.exact && b.exact) return a.integer == b.integer;
  return a.AsDouble() == b.AsDouble();
}

bool Equal(const Value& a, const Value& b) {
  // Nothing is converted here, so 5 == "5" is false.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.boolean == b.boolean;
    case Kind::kNumber:
      return NumbersEqual(a.number, b.number);
    case Kind::kString:
      return a.string == b.string;
    case Kind::kTuple:
      if (a.items.size() != b.items.size()) return false;
      for (size_t k = 0; k < a.items.size(); ++k) {
        if (!Equal(a.items[k], b.items[k])) return false;
      }
      return true;
    case Kind::kObject:
      if (a.fields.size() != b.fields.size()) return false;
      // Fields are looked up by key, so two objects may list them in a different order and still
      // be equal.
      for (const auto& [key, value] : a.fields) {
        bool found = false;
        for (const auto& [other_key, other_value] : b.fields) {
          if (key == other_key) {
            found = Equal(value, other_value);
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    default:
      return false;
  }
}

Value BoolValue(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

Value NumberValue(Number n) {
  Value v;
  v.kind = Kind::kNumber;
  v.number = n;
  return v;
}

std::optional<Number> Arithmetic(char op, const Number& a, const Number& b, const Range& at, Diagnostics& diags) {
  int64_t r = 0;
  bool exact = a.exact && b.exact;
  switch (op) {
    case '+':
      // The builtin returns true on overflow, and the result is then worked out again as a double.
      if (exact && !__builtin_add_overflow(a.integer, b.integer, &r)) return Number::Int(r);
      return Number::Real(a.AsDouble() + b.AsDouble());
    case '-':
      if (exact && !__builtin_sub_overflow(a.integer, b.integer, &r)) return Number::Int(r);
      return Number::Real(a.AsDouble() - b.AsDouble());
    case '*':
      if (exact && !__builtin_mul_overflow(a.integer, b.integer, &r)) return Number::Int(r);
      return Number::Real(a.AsDouble() * b.AsDouble());
    default:
      break;
  }
  // The three operators above have returned, so this one check covers both / and %.
  if (b.AsDouble() == 0) {
    diags.AddError("Operation failed", "Error during operation: can't divide by zero.", at);
    return std::nullopt;
  }
  if (op == '/') return Number::Real(a.AsDouble() / b.AsDouble());
  // The remainder by -1 is 0 for every integer, but INT64_MIN % -1 overflows, so that division is
  // not carried out.
  if (exact) return Number::Int(b.integer == -1 ? 0 : a.integer % b.integer);
  return Number::Real(std::fmod(a.AsDouble(), b.AsDouble()));
}

bool Compare(std::string_view op, const Number& a, const Number& b) {
  int c;
  if (a.exact && b.exact) {
    c = a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
  } else {
    double x = a.AsDouble(), y = b.AsDouble();
    c = x < y ? -1 : (x > y ? 1 : 0);
  }
  if (op == "<") return c < 0;
  if (op == "<=") return c <= 0;
  if (op == ">") return c > 0;
  return c >= 0;
}

}  // namespace

Value EvalBinary(std::string_view op, const Value& left, const Value& right, const Range& op_range,
                 Diagnostics& diags) {
  if (left.kind == Kind::kInvalid || right.kind == Kind::kInvalid) return Value{};
  if (op == "==" || op == "!=") return BoolValue(Equal(left, right) == (op == "=="));
  if (op == "&&" || op == "||") {
    // Both sides are converted before either is tested, so there is no short circuit: false && 3
    // still reports the right operand.
    auto a = AsBool(left, "left", left.range, diags);
    auto b = AsBool(right, "right", right.range, diags);
    if (!a || !b) return Value{};
    return BoolValue(op == "&&" ? (*a && *b) : (*a || *b));
  }
  auto a = AsNumber(left, "left", left.range, diags);
  auto b = AsNumber(right, "right", right.range, diags);
  if (!a || !b) return Value{};
  // The one-character operators other than < and > are arithmetic; the four comparisons go on to
  // Compare.
  if (op.size() == 1 && op != "<" && op != ">") {
    auto n = Arithmetic(op[0], *a, *b, op_range, diags);
    return n ? NumberValue(*n) : Value{};
  }
  return BoolValue(Compare(op, *a, *b));
}

Value EvalUnary(char op, const Value& operand, const Range& op_range, Diagnostics& diags) {
  if (operand.kind == Kind::kInvalid) return Value{};
  if (op == '!') {
    auto b = AsBool(operand, "unary", op_range, diags);
    return b ? BoolValue(!*b) : Value{};
  }
  auto n = AsNumber(operand, "unary", op_range, diags);
  if (!n) return Value{};
  // Negating INT64_MIN overflows. It can arrive as text, as in -"-9223372036854775808", and is
  // then negated as a double.
  if (n->exact && n->integer != INT64_MIN) return NumberValue(Number::Int(-n->integer));
  return NumberValue(Number::Real(-n->AsDouble()));
}

std::optional<bool> EvalCondition(const Value& cond, Diagnostics& diags) {
  if (cond.kind == Kind::kInvalid) return std::nullopt;
  if (cond.kind == Kind::kBool) return cond.boolean;
  if (cond.kind == Kind::kString && (cond.string == "true" || cond.string == "false")) {
    return cond.string == "true";
  }
  diags.AddError("Incorrect condition type", "The condition expression must be of type bool.", cond.range);
  return std::nullopt;
}

}  // namespace platform::hcl::detail
