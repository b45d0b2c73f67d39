#pragma once
// printf-style formatting with the Go verbs used in the system's texts:
//   %s %v %+v %q %d %x %X %c %t %f %g %e %T %w %% with flags "+-0 #", width and precision.
// %w prints an Error's text; Errorf keeps that Error as the cause of the new one.
// Arguments: strings, characters, integers, floating point, bool, Error, std::optional of
// those, and any type with a `std::string String() const` member (used by %s and %v) and,
// optionally, `std::string GoString() const` (used by %+v).
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"

namespace platform {

class FmtArg {
 public:
  enum class Type { kString, kInt, kUint, kFloat, kBool, kError, kChar, kNil };

  FmtArg(const std::string& s) : type_(Type::kString), str_(s), type_name_("string") {}
  FmtArg(std::string_view s) : type_(Type::kString), str_(s), type_name_("string") {}
  FmtArg(const char* s) : type_(Type::kString), str_(s ? s : ""), type_name_("string") {}
  FmtArg(char c) : type_(Type::kChar), int_(static_cast<unsigned char>(c)), type_name_("int32") {}
  FmtArg(bool b) : type_(Type::kBool), int_(b ? 1 : 0), type_name_("bool") {}
  FmtArg(const Error& e) : type_(Type::kError), str_(e.message()), error_(&e), type_name_("*errors.errorString") {}
  FmtArg(std::nullptr_t) : type_(Type::kNil), type_name_("<nil>") {}

  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) FmtArg(T v)
      : type_(Type::kInt), int_(v), type_name_(sizeof(T) == 8 ? "int64" : "int") {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v)
      : type_(Type::kUint), uint_(v), type_name_(sizeof(T) == 8 ? "uint64" : "uint") {}
  template <std::floating_point T>
  FmtArg(T v) : type_(Type::kFloat), float_(static_cast<double>(v)), type_name_("float64") {}

  template <class T>
  FmtArg(const std::optional<T>& v) : FmtArg(v ? FmtArg(*v) : FmtArg(nullptr)) {}

  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  FmtArg(const T& v) : type_(Type::kString), str_(v.String()), type_name_("struct") {
    if constexpr (requires {
                    { v.GoString() } -> std::convertible_to<std::string>;
                  }) {
      plus_ = v.GoString();
    } else {
      plus_ = str_;
    }
  }

  Type type() const { return type_; }
  const std::string& str() const { return str_; }
  const std::string& plus() const { return plus_.empty() ? str_ : plus_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const Error* error() const { return error_; }
  std::string_view type_name() const { return type_name_; }

 private:
  Type type_;
  std::string str_;
  std::string plus_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  const Error* error_ = nullptr;
  std::string_view type_name_;
};

std::string VSprintf(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VSprintf(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return VSprintf(format, list);
  }
}

// Go's strconv.Quote: double quotes, backslash escapes, \x/\u for what is not printable.
std::string Quote(std::string_view s);

// Text for HTML content or a quoted attribute: & < > ' " as character references.
std::string HtmlEscape(std::string_view s);

// An Error whose text is the formatted message; the argument matched by %w (if any)
// becomes its cause, and its kind and code are taken from that cause.
Error VErrorf(std::string_view format, std::span<const FmtArg> args);
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VErrorf(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return VErrorf(format, list);
  }
}

}  // namespace platform
