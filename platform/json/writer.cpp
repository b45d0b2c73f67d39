/*
 * Builds JSON text piece by piece in one string. Value methods first go through BeforeValue, which
 * adds the comma and line break that the position calls for; a stack with one level per open
 * object or array tells it where it is. In an object, Key does that work instead and sets a flag,
 * so that the value after it adds nothing. Strings and keys go through AppendQuoted, which escapes
 * and checks UTF-8 in a single pass.
 */
#include "platform/json/writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so cp must not exceed 0xffff; the callers pass only ASCII
// characters, 0x2028 and 0x2029. For 0x2028 the shifts yield 2, 0, 2, 8.
void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid (overlong forms,
// surrogates and values past U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i, unsigned* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, min = 0x80, *cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, min = 0x800, *cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3f);
  }
  // Catches what the lead byte alone cannot: ed a0 80 decodes to 0xd800, a surrogate, and e0 80 af
  // to 0x2f, below the minimum of 0x800.
  if (*cp < min || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const size_t n = Utf8SequenceLength(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";  // one replacement per invalid byte keeps the text readable JSON
      // Advancing by one byte lets the scan resume at a valid character right after a broken
      // sequence.
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);  // line separators break JavaScript string literals
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatDouble(double v) {
  if (!std::isfinite(v)) return "null";
  const double a = std::fabs(v);
  // Zero is excluded because it lies below 1e-6 but must print as 0, not in scientific form.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto r =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (exponent) {
    // One exponent digit where it suffices: 1e-07 becomes 1e-7.
    const size_t n = out.size();
    // to_chars writes at least two exponent digits. Positive exponents start at 21 here, so only
    // e-07 to e-09 carry a zero to drop; 1e-10 stays as it is.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

void Writer::NewLine() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    assert(out_.empty() && "a second top-level value");
    return;
  }
  assert(!stack_.back().object && "a value inside an object needs a key");
  if (stack_.back().count++ > 0) out_ += ',';
  NewLine();
}

Writer& Writer::Key(std::string_view key) {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  // The member is counted here, not in BeforeValue, so a key and its value add one comma at most.
  if (stack_.back().count++ > 0) out_ += ',';
  NewLine();
  AppendQuoted(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::Begin(char open, bool object) {
  BeforeValue();
  out_ += open;
  stack_.push_back({object, 0});
  return *this;
}

Writer& Writer::End(char close, bool object) {
  assert(!stack_.empty() && stack_.back().object == object && !after_key_);
  (void)object;
  const bool empty = stack_.back().count == 0;
  // Popped before NewLine, so the closing bracket is indented like the line that opened it. An
  // empty container skips the break and gives {} or [].
  stack_.pop_back();
  if (!empty) NewLine();
  out_ += close;
  return *this;
}

Writer& Writer::BeginObject() { return Begin('{', true); }
Writer& Writer::EndObject() { return End('}', true); }
Writer& Writer::BeginArray() { return Begin('[', false); }
Writer& Writer::EndArray() { return End(']', false); }

Writer& Writer::String(std::string_view v) {
  BeforeValue();
  AppendQuoted(out_, v);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  out_ += FormatDouble(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// Only the separator in front is handled; the text is neither checked nor indented again.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

Writer& Writer::StringList(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

}  // namespace platform::json
