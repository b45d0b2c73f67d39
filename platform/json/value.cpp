/*
 * Converts between JSON text and nlohmann values, using shared templates for the sorted and the
 * order-keeping type. Reading first rejects blank text and text nested too deeply, then parses and
 * turns nlohmann's exceptions into error results. Writing walks the value recursively and hands
 * each part to a Writer, which decides on layout and escaping.
 */
#include "platform/json/value.h"

#include <cctype>

#include "platform/base/format.h"

namespace platform::json {
namespace {

// Nesting deeper than this is refused before parsing: writing and walking values recurse.
constexpr int kMaxDepth = 1000;

// Counts open brackets without parsing. Mismatched brackets can pass here, since the parser
// rejects them later; brackets inside string literals are skipped.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The 1000th open bracket still passes; the 1001st stops the scan.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

template <class J>
Result<J> ParseAs(std::string_view text) {
  bool blank = true;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      blank = false;
      break;
    }
  }
  if (blank) return Fail("unexpected end of JSON input", ErrorKind::kInvalidArgument);
  if (TooDeep(text)) {
    return Fail(Sprintf("invalid JSON: exceeded max depth %d", kMaxDepth), ErrorKind::kInvalidArgument);
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann reports a cut-off text as an unexpected end of input at its last byte.
    if (e.byte >= text.size() && std::string_view(e.what()).find("end of input") != std::string_view::npos) {
      return Fail("unexpected end of JSON input", ErrorKind::kInvalidArgument);
    }
    return Fail("invalid JSON: " + std::string(e.what()), ErrorKind::kInvalidArgument);
  } catch (const nlohmann::json::exception& e) {
    // Reached for errors other than syntax, such as the number 1e999, which nlohmann reports as
    // out of range.
    return Fail("invalid JSON: " + std::string(e.what()), ErrorKind::kInvalidArgument);
  }
}

// Recursion depth follows the nesting of the value. Parsed values stay within kMaxDepth; values
// built in code are not checked here.
template <class J>
void WriteAny(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteAny(w, it.value());
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteAny(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.template get<int64_t>());
      break;
    // nlohmann stores the non-negative integers it parses as unsigned, so values above the int64_t
    // maximum, up to 18446744073709551615, keep their digits.
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.template get<double>());
      break;
    // Binary and discarded values have no JSON text form, so they come out as null.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::null:
      w.Null();
      break;
  }
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) { return ParseAs<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) { return ParseAs<nlohmann::ordered_json>(text); }

void WriteValue(Writer& w, const nlohmann::json& value) { WriteAny(w, value); }
void WriteValue(Writer& w, const nlohmann::ordered_json& value) { WriteAny(w, value); }

std::string Write(const nlohmann::json& value, int indent) {
  Writer w(indent);
  WriteAny(w, value);
  return w.Take();
}

std::string Write(const nlohmann::ordered_json& value, int indent) {
  Writer w(indent);
  WriteAny(w, value);
  return w.Take();
}

}  // namespace platform::json
