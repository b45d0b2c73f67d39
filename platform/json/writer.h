#pragma once
// The program's one JSON text writer. Every stored JSON text (entities, sessions) and every
// JSON document the program shows or exports is written through it, so they share one form:
//   - two-space indentation by default ({"a": 1} becomes "{\n  \"a\": 1\n}"), no final
//     line break; indent 0 gives the compact form without blanks;
//   - members in the order they are written;
//   - empty objects and arrays as {} and [];
//   - strings HTML-safe: <, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029 escaped;
//     control characters as \n \r \t \b \f or \u00XX; invalid UTF-8 becomes \ufffd;
//   - floating point in its shortest exact form, without exponent between 1e-6 and 1e21
//     (3600 is written "3600", not "3600.0").
// Writer is a plain value: not thread-safe, no I/O. Misuse (a value in an object without a
// key, unbalanced End calls) is a programming error checked by assert.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// `s` as a JSON string literal, quotes included, escaped as described above.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// A finite double in the writer's number form; NaN and infinities give "null".
std::string FormatDouble(double v);

class Writer {
 public:
  explicit Writer(int indent = 2) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The member name of the next value; only inside an object.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value that is already JSON text in compact form (a number literal, say); written as is.
  Writer& Raw(std::string_view json);

  // Convenience for the common member forms.
  Writer& Member(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& Member(std::string_view key, const char* v) { return Key(key).String(v); }
  Writer& Member(std::string_view key, const std::string& v) { return Key(key).String(v); }
  Writer& Member(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& StringList(const std::vector<std::string>& list);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }
  bool complete() const { return stack_.empty() && !out_.empty(); }

 private:
  struct Level {
    bool object;
    int count;
  };
  void BeforeValue();
  void NewLine();
  Writer& Begin(char open, bool object);
  Writer& End(char close, bool object);

  std::string out_;
  int indent_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace platform::json
