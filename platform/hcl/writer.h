#pragma once
// Writer of canonical HCL text: two spaces of indentation per level, one space each side of
// "=", the "=" of consecutive attribute lines of a body aligned, texts and labels in double
// quotes with the standard escapes, lists as ["a", "b"], blocks as `type "label" {`.
//
// Texts are normalised to NFC (labels are written as given). A text that holds line breaks
// is written as a heredoc (`<<END`, its lines, `END`) only when that form reads back to the
// same text: it ends with a line break, holds no empty line, no backslash, no character that
// needs an escape and no line that reads as the closing marker. Any other text is quoted.
//
// Not thread-safe; one writer per output. Never fails.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::hcl {

// `text` as a quoted HCL string: "\n", "\r", "\t", "\"", "\\" escaped, "${" and "%{"
// doubled, other non-printable characters as \uXXXX or \UXXXXXXXX. No normalisation.
std::string QuoteString(std::string_view text);

class BodyWriter {
 public:
  BodyWriter();
  ~BodyWriter();
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  void SetString(std::string_view name, std::string_view text);
  void SetInt(std::string_view name, int64_t value);
  void SetBool(std::string_view name, bool value);
  void SetStringList(std::string_view name, const std::vector<std::string>& items);
  // A nested block; its body is filled through the returned writer (owned by this one).
  BodyWriter& AppendBlock(std::string_view type, std::optional<std::string_view> label);
  void AppendNewline();

  bool empty() const { return items_.empty(); }
  void Render(std::string& out, int depth) const;

 private:
  struct Item;
  void AddAttribute(std::string_view name, std::string value);
  std::vector<Item> items_;
};

// The whole file: its body rendered at depth 0.
class FileWriter {
 public:
  BodyWriter& Body() { return body_; }
  std::string Bytes() const;

 private:
  BodyWriter body_;
};

}  // namespace platform::hcl
