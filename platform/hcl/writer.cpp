/*
 * Collects the entries of an HCL body in order and renders them to text on request. The setters
 * turn a value into its final text at once; SetString chooses between the heredoc form and
 * QuoteString. AppendBlock nests a further BodyWriter inside an item, which makes a tree that
 * Render walks recursively. Alignment is left to Render, because the width of a name column is
 * known only when its whole run of attributes is present.
 */
#include "platform/hcl/writer.h"

#include <algorithm>

#include "platform/base/format.h"
#include "platform/hcl/unicode.h"

namespace platform::hcl {

struct BodyWriter::Item {
  enum class Kind { kAttribute, kBlock, kNewline };
  Kind kind = Kind::kAttribute;
  std::string name;                        // attribute name or block type
  std::string value;                       // rendered one-line value, or the block header
  std::vector<std::string> heredoc_lines;  // non-empty: written as <<END ... END
  std::unique_ptr<BodyWriter> body;
};

namespace {

constexpr std::string_view kHeredocMarker = "END";

void AppendHex(std::string& out, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(cp >> (4 * k)) & 0xF];
}

// Heredoc lines of `text` if the heredoc form reads back as exactly `text`.
std::vector<std::string> HeredocLines(std::string_view text) {
  // An empty result tells SetString to quote the text. It is unambiguous, as text that passes this
  // check has at least one line. The check also ensures a final line break, so the find for the
  // end of a line below always succeeds.
  if (text.size() < 2 || text.back() != '\n' || text.front() == '\n' || text.find("\n\n") != std::string_view::npos) {
    return {};
  }
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = DecodeUtf8(text, i, len);
    // Heredoc text has no backslash escapes, so a character that needs one, such as a tab or
    // carriage return, forces the quoted form.
    if (cp != U'\n' && (cp == U'\\' || !IsPrintable(cp))) return {};
    i += len;
  }
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    std::string_view trimmed = line;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    // Surrounding spaces are dropped first, so a line `  END  ` forces the quoted form just as a
    // bare `END` does.
    if (trimmed == kHeredocMarker) return {};
    std::string out;
    for (size_t k = 0; k < line.size(); ++k) {
      out += line[k];
      // Doubling keeps `${` and `%{` literal instead of opening a template: `${x}` is written as
      // `$${x}`, while `$5` stays as it is.
      if ((line[k] == '$' || line[k] == '%') && k + 1 < line.size() && line[k + 1] == '{') {
        out += line[k];
      }
    }
    lines.push_back(std::move(out));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string QuoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = DecodeUtf8(text, i, len);
    switch (cp) {
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'$':
      case U'%':
        out += static_cast<char>(cp);
        // Only the sign directly before `{` is doubled: `$${` becomes `$$${`, because the first
        // `$` is followed by another `$`.
        if (i + 1 < text.size() && text[i + 1] == '{') out += static_cast<char>(cp);
        break;
      default:
        if (cp < 0x80 && cp >= 0x20 && cp != 0x7F) {
          out += static_cast<char>(cp);
        } else if (IsPrintable(cp)) {
          AppendUtf8(out, cp);
        } else if (cp < 0x10000) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out += "\\U";
          AppendHex(out, cp, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Defined here, where Item is complete; the header only forward-declares it, and destroying the
// items needs the full type.
BodyWriter::BodyWriter() = default;
BodyWriter::~BodyWriter() = default;

void BodyWriter::AddAttribute(std::string_view name, std::string value) {
  Item item;
  item.kind = Item::Kind::kAttribute;
  item.name = name;
  item.value = std::move(value);
  items_.push_back(std::move(item));
}

void BodyWriter::SetString(std::string_view name, std::string_view text) {
  std::string nfc = Nfc(text);
  auto lines = HeredocLines(nfc);
  if (lines.empty()) {
    AddAttribute(name, QuoteString(nfc));
    return;
  }
  AddAttribute(name, Sprintf("<<%s", kHeredocMarker));
  // AddAttribute has just appended the item, so back() is the attribute these lines belong to.
  items_.back().heredoc_lines = std::move(lines);
}

void BodyWriter::SetInt(std::string_view name, int64_t value) { AddAttribute(name, std::to_string(value)); }

void BodyWriter::SetBool(std::string_view name, bool value) { AddAttribute(name, value ? "true" : "false"); }

void BodyWriter::SetStringList(std::string_view name, const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    out += QuoteString(Nfc(items[k]));
  }
  out += ']';
  AddAttribute(name, std::move(out));
}

BodyWriter& BodyWriter::AppendBlock(std::string_view type, std::optional<std::string_view> label) {
  Item item;
  item.kind = Item::Kind::kBlock;
  item.name = type;
  item.value = std::string(type);
  if (label) item.value += " " + QuoteString(*label);
  item.body = std::make_unique<BodyWriter>();
  items_.push_back(std::move(item));
  // The child lives on the heap, so this reference stays valid when later appends make items_
  // reallocate. It is valid only as long as the parent.
  return *items_.back().body;
}

void BodyWriter::AppendNewline() {
  Item item;
  item.kind = Item::Kind::kNewline;
  items_.push_back(std::move(item));
}

void BodyWriter::Render(std::string& out, int depth) const {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (size_t k = 0; k < items_.size();) {
    const Item& item = items_[k];
    if (item.kind == Item::Kind::kNewline) {
      out += '\n';
      ++k;
      continue;
    }
    if (item.kind == Item::Kind::kBlock) {
      out += indent;
      out += item.value;
      out += " {\n";
      item.body->Render(out, depth + 1);
      out += indent;
      out += "}\n";
      ++k;
      continue;
    }
    // A run of consecutive attributes shares one "=" column.
    size_t end = k;
    // Blocks and blank lines end a run, so alignment starts afresh after them. For `name` and
    // `http_port` the width is 9, and `name` gets 5 spaces of padding. Item k is an attribute
    // here, so end moves past k and the outer loop makes progress.
    size_t width = 0;
    while (end < items_.size() && items_[end].kind == Item::Kind::kAttribute) {
      width = std::max(width, items_[end].name.size());
      ++end;
    }
    for (; k < end; ++k) {
      const Item& a = items_[k];
      out += indent;
      out += a.name;
      out.append(width - a.name.size(), ' ');
      out += " = ";
      out += a.value;
      // Heredoc lines and the closing marker are written without indentation even in nested
      // blocks, because in the `<<` form leading spaces would become part of the text.
      for (const auto& line : a.heredoc_lines) {
        out += '\n';
        out += line;
      }
      if (!a.heredoc_lines.empty()) {
        out += '\n';
        out += kHeredocMarker;
      }
      out += '\n';
    }
  }
}

std::string FileWriter::Bytes() const {
  std::string out;
  body_.Render(out, 0);
  return out;
}

}  // namespace platform::hcl
