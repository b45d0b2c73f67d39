/*
 * Formats text with Go's verbs and builds errors from it. VSprintf scans the format, collects
 * flags, width and precision into a Spec and passes one argument at a time to FormatOne, which
 * chooses by argument type and sends the text through Pad. Mismatched formats do not fail: they
 * leave Go's marks, such as %!d(MISSING), in the text. VErrorf formats first and then walks the
 * format again to find the error that becomes the cause.
 */
#include "platform/base/format.h"

#include <fmt/format.h>

#include <cstdio>

namespace platform {
namespace {

struct Spec {
  bool plus = false, minus = false, zero = false, space = false, sharp = false;
  // Here and in precision, -1 means not given, which differs from an explicit 0.
  int width = -1;
  int precision = -1;
};

// Picks the sequence length from the size of the code point. For example, 0xE9 takes two bytes:
// 0xC0 | 3 is C3, and 0x80 | 0x29 is A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    n = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    n = 3;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07;
    n = 4;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above the Unicode range. The bytes C0 AF, for
  // example, decode to 0x2F, which fits in one byte, so the two-byte form is invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Width is a minimum: longer text passes through uncut. Filling here is with spaces only, since
// FormatInt has already put in any leading zeros.
void Pad(std::string& out, std::string body, const Spec& spec) {
  if (spec.width < 0 || static_cast<int>(body.size()) >= spec.width) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width) - body.size();
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string FormatInt(int64_t v, uint64_t uv, bool is_signed, char verb, const Spec& spec) {
  bool negative = is_signed && v < 0;
  // The negation is done in unsigned arithmetic because the smallest int64_t has no positive
  // counterpart, and negating it as signed would overflow.
  uint64_t mag = is_signed ? (negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)) : uv;
  std::string digits;
  switch (verb) {
    case 'x':
      digits = fmt::format("{:x}", mag);
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      break;
    case 'o':
      digits = fmt::format("{:o}", mag);
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    default:
      digits = fmt::format("{}", mag);
      break;
  }
  // For integers, precision is a minimum number of digits, so 42 with %.4d gives 0042.
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  std::string sign = negative ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  if (spec.sharp && (verb == 'x' || verb == 'X')) sign += verb == 'x' ? "0x" : "0X";
  // Zeros go between sign and digits: -42 with %05d has three characters, gets two zeros and
  // becomes -0042. A '-' flag or an explicit precision turns this off.
  if (spec.zero && !spec.minus && spec.precision < 0 && spec.width > 0) {
    const int have = static_cast<int>(sign.size() + digits.size());
    if (have < spec.width) digits.insert(0, static_cast<size_t>(spec.width - have), '0');
  }
  return sign + digits;
}

// Rebuilds a C format for snprintf from the flags and precision. Width is left out because the
// caller pads the result.
std::string FormatFloat(double v, char verb, const Spec& spec) {
  std::string f = "%";
  if (spec.plus) f += '+';
  if (spec.space) f += ' ';
  if (spec.sharp) f += '#';
  if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
  if (verb == 'v') {
    // Go's %v for floats is %g with the shortest representation.
    if (spec.precision < 0) return fmt::format("{}", v);
    verb = 'g';
  }
  f += verb;
  char buf[512];
  std::snprintf(buf, sizeof buf, f.c_str(), v);
  return buf;
}

void FormatOne(std::string& out, char verb, const Spec& spec, const FmtArg& arg) {
  using T = FmtArg::Type;
  // Handled before the switch on type, so that a nil argument also prints its type name.
  if (verb == 'T') {
    Pad(out, std::string(arg.type_name()), spec);
    return;
  }
  switch (arg.type()) {
    case T::kNil:
      Pad(out, verb == 's' ? "%!s(<nil>)" : "<nil>", spec);
      return;
    case T::kBool:
      Pad(out, arg.int_value() ? "true" : "false", spec);
      return;
    case T::kInt:
    case T::kUint:
    case T::kChar: {
      // Characters count as signed because FmtArg keeps their value in the signed field.
      const bool is_signed = arg.type() != T::kUint;
      if (verb == 'c' || (arg.type() == T::kChar && (verb == 's' || verb == 'v'))) {
        std::string s;
        AppendUtf8(s, static_cast<uint32_t>(is_signed ? arg.int_value() : static_cast<int64_t>(arg.uint_value())));
        Pad(out, s, spec);
        return;
      }
      if (verb == 'q') {
        std::string s;
        AppendUtf8(s, static_cast<uint32_t>(arg.int_value()));
        Pad(out, "'" + s + "'", spec);
        return;
      }
      if (verb == 'f' || verb == 'g' || verb == 'e') {
        Pad(out,
            FormatFloat(is_signed ? static_cast<double>(arg.int_value()) : static_cast<double>(arg.uint_value()), verb,
                        spec),
            spec);
        return;
      }
      Pad(out, FormatInt(arg.int_value(), arg.uint_value(), is_signed, verb, spec), spec);
      return;
    }
    case T::kFloat:
      // A float given to %d prints as with %v instead of reaching snprintf, where an integer verb
      // would not match a double.
      Pad(out, FormatFloat(arg.float_value(), verb == 'd' ? 'v' : verb, spec), spec);
      return;
    case T::kString:
    case T::kError: {
      std::string s = (verb == 'v' && spec.plus) ? arg.plus() : arg.str();
      // For strings, precision is a maximum, applied before quoting or hex conversion. Thus %.2x
      // of "abc" cuts to "ab" and prints 6162.
      if (spec.precision >= 0 && static_cast<int>(s.size()) > spec.precision)
        s.resize(static_cast<size_t>(spec.precision));
      if (verb == 'q') s = Quote(s);
      if (verb == 'x' || verb == 'X') {
        std::string hex;
        for (unsigned char c : s) hex += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        s = hex;
      }
      Pad(out, s, spec);
      return;
    }
  }
}

}  // namespace

// Makes a single pass over the input, so the ampersands of references it has just written are not
// escaped again. Input that already holds references is escaped once more.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    // An invalid byte is escaped alone and decoding resumes at the next one, so a broken sequence
    // does not swallow valid text after it.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    // The continue statements go on with the outer loop, so a character escaped here skips the
    // checks after the switch.
    switch (cp) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", cp);
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) {
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
    } else {
      AppendUtf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::string VSprintf(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused argument, advanced by verbs and by '*' alike.
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order. A leading 0 is taken here, so %05d yields the zero flag and
    // then width 5.
    for (; i < format.size(); ++i) {
      c = format[i];
      if (c == '+')
        spec.plus = true;
      else if (c == '-')
        spec.minus = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '#')
        spec.sharp = true;
      else
        break;
    }
    auto read_number = [&](int& target) {
      if (i < format.size() && format[i] == '*') {
        if (next < args.size()) target = static_cast<int>(args[next++].int_value());
        ++i;
        return;
      }
      // Starting from -1 tells "no digits" from a written 0, and without digits the target keeps
      // its value.
      int v = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (format[i] - '0');
        ++i;
      }
      if (v >= 0) target = v;
    };
    read_number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot with no digits after it therefore means precision 0, as in %.f.
      spec.precision = 0;
      read_number(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, verb == 'w' ? 'v' : verb, spec, args[next++]);
  }
  // Arguments left over are appended with their types, so the format "a" with the int 7 gives
  // a%!(EXTRA int=7).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += std::string(args[k].type_name()) + "=";
      FormatOne(out, 'v', Spec{}, args[k]);
    }
    out += ")";
  }
  return out;
}

Error VErrorf(std::string_view format, std::span<const FmtArg> args) {
  std::string text = VSprintf(format, args);
  // Find the argument that %w consumes.
  size_t index = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::string_view("+-0 #.0123456789*").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) break;
    // A literal percent sign takes no argument, so index stays put. In "100%% of %s: %w" the %s
    // has index 0 and the %w index 1.
    if (format[j] == '%') {
      i = j;
      continue;
    }
    // The first %w that matches an Error ends the search. A %w on any other argument is passed
    // over, and if none matches, the result has no cause.
    if (format[j] == 'w' && index < args.size() && args[index].error() != nullptr) {
      return Error::Wrap(std::move(text), *args[index].error());
    }
    ++index;
    i = j;
  }
  return Error(std::move(text));
}

}  // namespace platform
