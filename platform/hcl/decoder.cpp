/*
 * Turns evaluated attribute values into plain C++ values and checks the shape of a body against
 * rules, reporting problems as diagnostics. Each decoder first gives up quietly on a value that
 * already failed in the reader, then reports null, then converts; it writes its output and returns
 * true only on success, so a default set by the caller survives a failure. The shape checks look
 * at names, counts and labels, not at values, so both kinds of check are needed for a full result.
 */
#include "platform/hcl/decoder.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/base/format.h"

namespace platform::hcl {
namespace {

void TypeError(const Attribute& attr, std::string_view reason, Diagnostics& diags) {
  diags.AddError("Incorrect attribute value type",
                 Sprintf("Inappropriate value for attribute %q: %s.", attr.name, reason), attr.value.range);
}

// Returns true when it has reported a null, which tells the decoder to stop without a second
// message.
bool RejectNull(const Attribute& attr, Diagnostics& diags) {
  if (attr.value.kind != Value::Kind::kNull) return false;
  diags.AddError("Invalid attribute value", Sprintf("The argument %q must not be null.", attr.name), attr.value.range);
  return true;
}

// The number a text reads as ("80", "-1.5e3"), if it is one.
std::optional<Number> ParseNumberText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  // Integers are tried first because a double would lose digits: 9007199254740993 would become
  // 9007199254740992. Text that does not fit, such as "9223372036854775808", or that starts with
  // "+", goes on to strtod.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && p == text.data() + text.size()) return Number::Int(n);
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // The whole text must be used up, so "80x" is no number, and "1e999", which overflows to
  // infinity, is refused too.
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  // strtod also takes leading spaces and hexadecimal; this turns away " 5" and "0x10".
  if (text.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  // "1e3" comes out as the exact 1000, while "1.5" stays a double.
  return Number::Real(d);
}

// Text of a primitive value; nullopt for anything else.
std::optional<std::string> PrimitiveText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kString:
      return v.string;
    case Value::Kind::kNumber:
      return v.number.String();
    case Value::Kind::kBool:
      return std::string(v.boolean ? "true" : "false");
    default:
      return std::nullopt;
  }
}

}  // namespace

bool DecodeString(const Attribute& attr, std::string& out, Diagnostics& diags) {
  const Value& v = attr.value;
  // The order matters: an invalid value already has its diagnostic, so it leaves before anything
  // is added.
  if (v.kind == Value::Kind::kInvalid || RejectNull(attr, diags)) return false;
  auto text = PrimitiveText(v);
  if (!text) {
    TypeError(attr, "string required", diags);
    return false;
  }
  out = std::move(*text);
  return true;
}

bool DecodeBool(const Attribute& attr, bool& out, Diagnostics& diags) {
  const Value& v = attr.value;
  if (v.kind == Value::Kind::kInvalid || RejectNull(attr, diags)) return false;
  if (v.kind == Value::Kind::kBool) {
    out = v.boolean;
    return true;
  }
  // Only these two spellings convert; "True", "1" and the number 1 are type errors.
  if (v.kind == Value::Kind::kString && (v.string == "true" || v.string == "false")) {
    out = v.string == "true";
    return true;
  }
  TypeError(attr, "bool required", diags);
  return false;
}

bool DecodeInteger(const Attribute& attr, int64_t min, int64_t max, int64_t& out, Diagnostics& diags) {
  const Value& v = attr.value;
  if (v.kind == Value::Kind::kInvalid || RejectNull(attr, diags)) return false;
  std::optional<Number> n;
  if (v.kind == Value::Kind::kNumber) {
    n = v.number;
  } else if (v.kind == Value::Kind::kString) {
    // A quoted number is accepted, so "80" decodes like 80.
    n = ParseNumberText(v.string);
  }
  if (!n) {
    TypeError(attr, "number required", diags);
    return false;
  }
  if (!n->exact) {
    // An inexact number has a fraction, like 1.5, or is too large for 64 bits, like 1e20. Each
    // gets the message that fits it.
    if (std::isfinite(n->real) && n->real != std::trunc(n->real)) {
      TypeError(attr, "a whole number is required", diags);
    } else {
      TypeError(attr, Sprintf("value must be between %d and %d", min, max), diags);
    }
    return false;
  }
  // Both bounds are allowed values.
  if (n->integer < min || n->integer > max) {
    TypeError(attr, Sprintf("value must be between %d and %d", min, max), diags);
    return false;
  }
  out = n->integer;
  return true;
}

bool DecodeStringList(const Attribute& attr, std::vector<std::string>& out, Diagnostics& diags) {
  const Value& v = attr.value;
  if (v.kind == Value::Kind::kInvalid || RejectNull(attr, diags)) return false;
  if (v.kind != Value::Kind::kTuple) {
    TypeError(attr, "list of string required", diags);
    return false;
  }
  // Collected apart from the output, so a bad element does not leave a half-filled list with the
  // caller.
  std::vector<std::string> items;
  items.reserve(v.items.size());
  for (size_t k = 0; k < v.items.size(); ++k) {
    auto text = PrimitiveText(v.items[k]);
    if (!text) {
      // Marks the element, not the whole list, and counts from 0. A null element ends here too,
      // since it has no text.
      diags.AddError(
          "Incorrect attribute value type",
          Sprintf("Inappropriate value for attribute %q: element %d: string required.", attr.name, static_cast<int>(k)),
          v.items[k].range);
      return false;
    }
    items.push_back(std::move(*text));
  }
  out = std::move(items);
  return true;
}

namespace detail {

// The result points into the body and holds only while its attribute list is unchanged. Names are
// unique, so the first match is the only one.
const Attribute* FindAttribute(const Body& body, const std::string& name) {
  for (const auto& a : body.attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Goes on after each problem, so one call reports them all. It checks this level only: the bodies
// of nested blocks need their own call, and labels need CheckLabels.
void CheckBody(const Body& body, const std::vector<AttrRule>& attrs, const std::vector<BlockRule>& blocks,
               Diagnostics& diags) {
  auto has_attr = [&](const std::string& n) {
    for (const auto& r : attrs) {
      if (r.name == n) return true;
    }
    return false;
  };
  auto block_rule = [&](const std::string& t) -> const BlockRule* {
    for (const auto& r : blocks) {
      if (r.type == t) return &r;
    }
    return nullptr;
  };
  for (const auto& a : body.attributes) {
    if (has_attr(a.name)) continue;
    std::string detail = Sprintf("An argument named %q is not expected here.", a.name);
    // The name is known as a block type, so the author probably wrote "=" before the brace.
    if (block_rule(a.name)) {
      detail += Sprintf(" Did you mean to define a block of type %q?", a.name);
    }
    diags.AddError("Unsupported argument", std::move(detail), a.name_range);
  }
  for (const auto& r : attrs) {
    // Presence is enough here; an attribute set to null counts as found and is reported by its
    // decoder.
    if (r.required && !FindAttribute(body, r.name)) {
      diags.AddError("Missing required argument",
                     Sprintf("The argument %q is required, but no definition was found.", r.name),
                     body.missing_item_range);
    }
  }
  for (size_t k = 0; k < body.blocks.size(); ++k) {
    const Block& b = body.blocks[k];
    const BlockRule* rule = block_rule(b.type);
    if (!rule) {
      std::string detail = Sprintf("Blocks of type %q are not expected here.", b.type);
      if (has_attr(b.type)) {
        detail += Sprintf(" Did you mean to define an argument named %q?", b.type);
      }
      diags.AddError("Unsupported block type", std::move(detail), b.type_range);
      continue;
    }
    if (!rule->at_most_one) continue;
    // Looks back for the first block of the same type and stops there. Of three such blocks, the
    // second and third get one error each, both naming the first.
    for (size_t j = 0; j < k; ++j) {
      if (body.blocks[j].type != b.type) continue;
      diags.AddError(Sprintf("Duplicate %s block", b.type),
                     Sprintf("Only one %s block is allowed. Another was defined at %s.", b.type,
                             body.blocks[j].type_range.String()),
                     b.type_range);
      break;
    }
  }
}

bool CheckLabels(const Block& block, const std::vector<std::string>& label_names, Diagnostics& diags) {
  size_t want = label_names.size();
  size_t got = block.labels.size();
  if (got < want) {
    std::string names;
    for (size_t k = 0; k < want; ++k) names += (k ? ", " : "") + label_names[k];
    // With two names wanted and one label given, label_names[1] is the first one missing, and the
    // error points at the last label present. With no labels, back() would have no element to
    // return, so the block type is marked instead.
    diags.AddError(Sprintf("Missing %s for %s", label_names[got], block.type),
                   Sprintf("All %s blocks must have %d labels (%s).", block.type, static_cast<int>(want), names),
                   got == 0 ? block.type_range : block.label_ranges.back());
    return false;
  }
  if (got > want) {
    std::string detail;
    if (want == 0) {
      detail = Sprintf("No labels are expected for %s blocks.", block.type);
    } else {
      std::string names;
      for (size_t k = 0; k < want; ++k) names += (k ? ", " : "") + label_names[k];
      detail = Sprintf("Only %d labels (%s) are expected for %s blocks.", static_cast<int>(want), names, block.type);
    }
    // Index `want` is the first label too many: with one wanted and three given, the second is
    // marked. This relies on one range being kept for each label.
    diags.AddError(Sprintf("Extraneous label for %s", block.type), std::move(detail), block.label_ranges[want]);
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace platform::hcl
