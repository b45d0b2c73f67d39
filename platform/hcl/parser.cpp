/*
 * Reads HCL source into bodies, blocks and attributes, and works out constant values while
 * reading. Control runs from items down through blocks and arguments to expressions, whose levels
 * (conditional, binary, unary, term) hand the operators to the evaluation functions. Errors come
 * in two kinds. A syntax error sets failed_, which the methods check in order to unwind to
 * ParseItems, where Recover skips ahead and clears it. A bad value just adds a diagnostic and
 * yields an invalid Value, so reading goes on and later problems are reported too.
 */
#include "platform/hcl/parser.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/unicode.h"

namespace platform::hcl {
namespace {

// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character enters a name whole. The
// cast matters where char is signed: such a byte would be negative and fail the comparison.
bool IsIdentStart(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
// The hyphen belongs to names, so a-1 is read as one identifier and not as a subtraction.
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 also covers the '\0' that Peek gives at the end of input, so a cut-off escape is noticed
// like a wrong digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive-descent reader working on the characters directly (there is no token stream:
// templates and heredocs make the lexical context depend on the grammar anyway).
class Parser {
 public:
  // The parser keeps a view of the source and references to the file name and the diagnostics, so
  // the three must outlive it. From `base` it takes the line and column, which lets a heredoc's
  // content report lines of the surrounding file.
  Parser(std::string_view src, const std::string& filename, Diagnostics& diags, Pos base = {})
      : src_(src), filename_(filename), diags_(diags), line_(base.line), col_(base.column) {}

  File ParseFile() {
    File file;
    Pos start = Here();
    ParseBody(file.body, /*top=*/true);
    file.body.range = RangeFrom(start);
    // The top level has no opening brace to point at, so a missing item is placed at the end of
    // input, as an empty range.
    file.body.missing_item_range = Range{filename_, Here(), Here()};
    return file;
  }

  // A heredoc's content after the indentation is removed: literal text and interpolations.
  Value ParseHeredocContent() { return ParseTemplate(/*quoted=*/false, /*allow_interp=*/true); }

 private:
  // --- cursor ---
  bool AtEnd() const { return i_ >= src_.size(); }
  // Returns '\0' past the end, so callers can compare characters without a bounds check. A NUL
  // byte in the source looks the same; AtEnd is what tells the two apart.
  char Peek(size_t k = 0) const { return i_ + k < src_.size() ? src_[i_ + k] : '\0'; }
  Pos Here() const { return Pos{line_, col_, static_cast<int64_t>(i_)}; }
  // Keeps i_, line_ and col_ in step, so reading moves the cursor through here. UTF-8 continuation
  // bytes (10xxxxxx) do not move the column: a two-byte letter advances i_ by 2 and col_ by 1. The
  // caller must not be at the end of input.
  void Advance() {
    char c = src_[i_++];
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++col_;
    }
  }
  void AdvanceN(size_t n) {
    for (size_t k = 0; k < n && !AtEnd(); ++k) Advance();
  }
  Range RangeFrom(Pos start) const { return Range{filename_, start, Here()}; }
  // The range of the character under the cursor (empty at the end of input).
  Range CharRange() {
    Pos start = Here();
    if (AtEnd()) return Range{filename_, start, start};
    size_t save_i = i_;
    int save_line = line_, save_col = col_;
    Advance();
    while (!AtEnd() && (static_cast<unsigned char>(Peek()) & 0xC0) == 0x80) Advance();
    Range r = RangeFrom(start);
    // The cursor was moved just to let Advance work out the end position; putting it back means
    // that asking for a range consumes nothing.
    i_ = save_i;
    line_ = save_line;
    col_ = save_col;
    return r;
  }

  // For errors after which the text can no longer be followed. Callers must return and leave the
  // item unfinished until Recover clears failed_; a problem with a value alone goes to diags_
  // directly and leaves failed_ as it is.
  void SyntaxError(std::string summary, std::string detail, Range at) {
    diags_.AddError(std::move(summary), std::move(detail), std::move(at));
    failed_ = true;
  }

  // Spaces, tabs, carriage returns and comments, but not line breaks (a line comment stops
  // before its line break).
  void SkipInline() {
    for (;;) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        Advance();
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (!AtEnd() && Peek() != '\n') Advance();
      } else if (c == '/' && Peek(1) == '*') {
        Pos start = Here();
        AdvanceN(2);
        while (!AtEnd() && !(Peek() == '*' && Peek(1) == '/')) Advance();
        // The unclosed comment has swallowed the rest of the input, so the loops further up also
        // stop at AtEnd.
        if (AtEnd()) {
          SyntaxError("Unterminated comment", "There is no closing marker for this comment.", RangeFrom(start));
          return;
        }
        AdvanceN(2);
      } else {
        return;
      }
    }
  }
  void SkipAll() {
    for (;;) {
      SkipInline();
      if (Peek() != '\n') return;
      Advance();
    }
  }
  // Inside brackets line breaks are plain space.
  void SkipExprSpace() {
    if (nest_ > 0) {
      SkipAll();
    } else {
      SkipInline();
    }
  }

  // Skips the rest of a line after a syntax error, keeping bracket pairs together; stops
  // before a "}" that closes the enclosing block.
  void Recover() {
    // Counts brackets opened after the point of the error. When `[1,` follows it, the line break
    // inside the brackets is passed over and the one after `]` ends the skip.
    int depth = 0;
    bool in_string = false;
    while (!AtEnd()) {
      char c = Peek();
      if (in_string) {
        // The character after a backslash is skipped with it, so \" does not end the string. A
        // line break is left in place, because it ends the string even after a backslash.
        if (c == '\\') {
          Advance();
          if (!AtEnd() && Peek() != '\n') Advance();
          continue;
        }
        if (c == '"' || c == '\n') in_string = false;
        if (c == '\n' && depth == 0) break;
        Advance();
        continue;
      }
      if (c == '\n' && depth == 0) break;
      if (c == '"') in_string = true;
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') {
        if (depth == 0) {
          // Outside a block no brace can be closing anything, so there it is skipped like other
          // characters.
          if (c == '}' && block_depth_ > 0) break;
        } else {
          --depth;
        }
      }
      Advance();
    }
    // The line break or brace that stopped the loop is still unread, and reading resumes from it
    // with the next item.
    failed_ = false;
  }

  std::string ReadIdent() {
    size_t start = i_;
    while (!AtEnd() && IsIdentChar(Peek())) Advance();
    return std::string(src_.substr(start, i_ - start));
  }

  // --- bodies ---
  void ParseBody(Body& body, bool top) {
    // Most bodies hold a few attributes: one allocation instead of a series of grow-and-move
    // steps (an Attribute is a few hundred bytes).
    body.attributes.reserve(8);
    // Recover uses block_depth_ to decide whether a "}" may end its skip. The counting sits out
    // here because ParseItems returns from more than one place.
    if (!top) ++block_depth_;
    ParseItems(body, top);
    if (!top) --block_depth_;
  }

  void ParseItems(Body& body, bool top) {
    for (;;) {
      SkipAll();
      // Skipping space can itself fail, on a comment without an end, and the flag must be cleared
      // before the next item starts.
      if (failed_) Recover();
      if (AtEnd()) return;
      if (Peek() == '}') {
        if (!top) return;
        SyntaxError("Argument or block definition required", "An argument or block definition is required here.",
                    CharRange());
        // Nothing is open at the top level, so the stray brace is passed and the rest of its line
        // dropped with it.
        Advance();
        Recover();
        continue;
      }
      ParseItem(body);
      if (failed_) Recover();
    }
  }

  // After an argument or block: only a line break or the end of input may follow.
  void ExpectLineEnd(const char* summary, const char* detail) {
    SkipInline();
    // An error from SkipInline is already reported, so no second one is added. In a block written
    // over several lines, `x = 1 }` fails here: the argument is dropped, Recover stops before the
    // brace, and the block still closes.
    if (failed_ || AtEnd() || Peek() == '\n') return;
    SyntaxError(summary, detail, CharRange());
  }

  void ParseItem(Body& body) {
    Pos start = Here();
    if (!IsIdentStart(Peek())) {
      SyntaxError("Argument or block definition required", "An argument or block definition is required here.",
                  CharRange());
      return;
    }
    std::string name = ReadIdent();
    Range name_range = RangeFrom(start);
    SkipInline();
    // A double equals sign does not introduce a value, so `a == 1` ends in the error at the
    // bottom, with its hint about "=".
    if (Peek() == '=' && Peek(1) != '=') {
      Advance();
      auto attr = ParseAttributeValue(std::move(name), name_range, start);
      if (failed_) return;
      ExpectLineEnd("Missing newline after argument", "An argument definition must end with a newline.");
      if (failed_) return;
      // The argument is stored after its line end is confirmed, so one followed by stray
      // characters does not reach the body.
      AddAttribute(body, std::move(attr));
      return;
    }
    // A quote or a letter starts a label and a brace starts the body; these three are what can
    // follow a block type.
    if (Peek() == '"' || Peek() == '{' || IsIdentStart(Peek())) {
      ParseBlock(body, std::move(name), name_range, start);
      return;
    }
    SyntaxError("Argument or block definition required",
                "An argument or block definition is required here. To set an argument, use "
                "the equals sign \"=\" to introduce the argument value.",
                CharRange());
  }

  // `start` is the position of the name, so the attribute's range runs from the name to the end of
  // the value, while name_range covers the name alone.
  Attribute ParseAttributeValue(std::string name, Range name_range, Pos start) {
    Attribute attr;
    attr.name = std::move(name);
    attr.name_range = std::move(name_range);
    SkipInline();
    attr.value = ParseExpr();
    attr.range = RangeFrom(start);
    return attr;
  }

  void AddAttribute(Body& body, Attribute attr) {
    // The first definition wins. The second is reported at its own name and dropped, without
    // failed_, since its text was read in full and the next item can follow normally.
    for (const auto& prev : body.attributes) {
      if (prev.name == attr.name) {
        diags_.AddError("Attribute redefined",
                        Sprintf("The argument %q was already set at %s. Each argument may be "
                                "set only once.",
                                attr.name, prev.name_range.String()),
                        attr.name_range);
        return;
      }
    }
    body.attributes.push_back(std::move(attr));
  }

  void ParseBlock(Body& parent, std::string type, Range type_range, Pos start) {
    // Enter raises depth_ even when it refuses, so the decrement below must run in both cases. The
    // inner method has many early returns; this wrapper gives them one place to undo the count.
    bool entered = Enter();
    ParseBlockInner(parent, std::move(type), std::move(type_range), start, entered);
    --depth_;
  }

  void ParseBlockInner(Body& parent, std::string type, Range type_range, Pos start, bool entered) {
    if (!entered) return;
    Block block;
    block.type = std::move(type);
    block.type_range = std::move(type_range);
    while (Peek() != '{') {
      Pos label_start = Here();
      if (Peek() == '"') {
        // Label text keeps the form it was written in, without normalisation, and "${" in it is a
        // syntax error.
        Value v = ParseTemplate(/*quoted=*/true, /*allow_interp=*/false, /*nfc=*/false);
        if (failed_) return;
        block.labels.push_back(std::move(v.string));
      } else if (IsIdentStart(Peek())) {
        block.labels.push_back(ReadIdent());
      } else {
        SyntaxError("Invalid block definition",
                    "Either a quoted string block label or an opening brace (\"{\") is "
                    "expected here.",
                    CharRange());
        return;
      }
      block.label_ranges.push_back(RangeFrom(label_start));
      SkipInline();
    }
    block.open_brace_range = CharRange();
    // A required argument that is absent has no position of its own, so it is reported at the
    // opening brace: columns 9 to 10 for `api "a" {`.
    block.body.missing_item_range = block.open_brace_range;
    Pos body_start = Here();
    Advance();
    SkipInline();
    if (failed_) return;
    // A line break, or the end of input, after the brace starts a body over several lines.
    // Otherwise the block must close on this line, and an empty `{}` takes neither branch.
    if (AtEnd() || Peek() == '\n') {
      ParseBody(block.body, /*top=*/false);
      // ParseItems comes back from a nested body either at the end of input or in front of the
      // closing brace, so this test is enough to tell them apart.
      if (AtEnd()) {
        // At the end of input the enclosing blocks are unclosed as well. With two nested blocks
        // left open, the inner one is reported at its brace and the outer one returns here without
        // a message.
        if (unclosed_reported_) return;  // an inner block already ran into the end
        unclosed_reported_ = true;
        SyntaxError("Unclosed configuration block",
                    "There is no closing brace for this block before the end of the file. "
                    "This may be caused by incorrect brace nesting elsewhere in this file.",
                    block.open_brace_range);
        return;
      }
    } else if (Peek() != '}') {
      ParseSingleLineBody(block.body);
      if (failed_) return;
    }
    Advance();  // "}"
    block.body.range = RangeFrom(body_start);
    block.range = RangeFrom(start);
    ExpectLineEnd("Missing newline after block definition", "A block definition must end with a newline.");
    if (failed_) return;
    // As with arguments, the block is stored last: one with trailing characters or without its
    // closing brace is not added to the parent.
    parent.blocks.push_back(std::move(block));
  }

  // "name { attr = value }": at most one argument, closed on the same line.
  void ParseSingleLineBody(Body& body) {
    Pos start = Here();
    if (!IsIdentStart(Peek())) {
      SyntaxError("Argument definition required", "A single-line block definition can contain only a single argument.",
                  CharRange());
      return;
    }
    std::string name = ReadIdent();
    Range name_range = RangeFrom(start);
    SkipInline();
    if (Peek() != '=' || Peek(1) == '=') {
      SyntaxError("Argument definition required", "A single-line block definition can contain only a single argument.",
                  CharRange());
      return;
    }
    Advance();
    auto attr = ParseAttributeValue(std::move(name), name_range, start);
    if (failed_) return;
    SkipInline();
    // A second argument on the line ends up here too, since after the first value nothing but the
    // closing brace is accepted.
    if (Peek() != '}') {
      SyntaxError("Invalid single-argument block definition",
                  "A single-line block definition must end with a closing brace immediately "
                  "after its single argument definition.",
                  CharRange());
      return;
    }
    AddAttribute(body, std::move(attr));
  }

  // --- expressions ---
  // Bounds the recursion, so that hostile input cannot exhaust the stack.
  bool Enter() {
    // With a limit of 100, the 101st level is refused. The count has gone up by then, so whoever
    // calls this must lower depth_ whatever the result.
    if (++depth_ <= kMaxDepth) return true;
    SyntaxError("Nesting too deep", Sprintf("Expressions and blocks may be nested at most %d levels deep.", kMaxDepth),
                CharRange());
    return false;
  }

  Value ParseExpr() {
    if (!Enter()) {
      --depth_;
      return Value{};
    }
    Value v = ParseConditional();
    --depth_;
    return v;
  }

  // The index of the next character that is not space or a comment (line breaks count as
  // space inside brackets); nothing is consumed.
  size_t NextNonSpace() const {
    // Looks ahead without moving the cursor, because the space may matter to the caller. Inside an
    // object nest_ is above 0 and line breaks are passed over here, yet the one after a value is a
    // separator that ParseObject still has to find.
    size_t j = i_;
    while (j < src_.size()) {
      char c = src_[j];
      if (c == ' ' || c == '\t' || c == '\r' || (c == '\n' && nest_ > 0)) {
        ++j;
      } else if (c == '/' && j + 1 < src_.size() && src_[j + 1] == '*') {
        size_t end = src_.find("*/", j + 2);
        if (end == std::string_view::npos) return j;
        j = end + 2;
      } else if (nest_ > 0 && (c == '#' || (c == '/' && j + 1 < src_.size() && src_[j + 1] == '/'))) {
        while (j < src_.size() && src_[j] != '\n') ++j;
      } else {
        break;
      }
    }
    return j;
  }

  // The binary operator at `j` and its precedence (higher binds tighter), or 0.
  int OperatorAt(size_t j, size_t& len) const {
    // Two-character operators are tried first, as "<=" would otherwise be taken for "<" with a
    // stray "=" behind it.
    char c = j < src_.size() ? src_[j] : '\0';
    char d = j + 1 < src_.size() ? src_[j + 1] : '\0';
    len = 2;
    if (c == '|' && d == '|') return 1;
    if (c == '&' && d == '&') return 2;
    if ((c == '=' || c == '!') && d == '=') return 3;
    if ((c == '<' || c == '>') && d == '=') return 4;
    len = 1;
    if (c == '<' || c == '>') return 4;
    if (c == '+' || c == '-') return 5;
    // A slash followed by another slash or a star begins a comment and is no division.
    if (c == '*' || c == '%' || (c == '/' && d != '/' && d != '*')) return 6;
    return 0;
  }

  // Both branches are read and evaluated before one is chosen, so the branch not taken can still
  // add diagnostics: `true ? 1 : 1 / 0` gives 1 and also reports the division by zero. The
  // branches go through ParseExpr, so a conditional in the last position nests to the right.
  Value ParseConditional() {
    Pos start = Here();
    Value cond = ParseBinary(1);
    if (failed_ || src_.substr(NextNonSpace(), 1) != "?") return cond;
    SkipExprSpace();
    Advance();  // "?"
    SkipExprSpace();
    Value yes = ParseExpr();
    if (failed_) return Value{};
    if (src_.substr(NextNonSpace(), 1) != ":") {
      SyntaxError("Missing false expression in conditional",
                  "The conditional operator (...?...:...) requires a false expression, "
                  "delimited by a colon.",
                  CharRange());
      return Value{};
    }
    SkipExprSpace();
    Advance();  // ":"
    SkipExprSpace();
    Value no = ParseExpr();
    if (failed_) return Value{};
    // The condition is checked after the whole conditional is read, so a wrong type there leaves
    // no unread text behind.
    auto which = detail::EvalCondition(cond, diags_);
    if (!which) return Value{};
    Value v = *which ? std::move(yes) : std::move(no);
    v.range = RangeFrom(start);
    return v;
  }

  // Operands joined by operators of at least `min_prec`, left to right.
  Value ParseBinary(int min_prec) {
    Pos start = Here();
    Value left = ParseUnary();
    for (;;) {
      if (failed_) return Value{};
      size_t len = 0;
      int prec = OperatorAt(NextNonSpace(), len);
      // An operator that binds more loosely is left unread for an outer call, as is the space
      // before it.
      if (prec == 0 || prec < min_prec) return left;
      SkipExprSpace();
      Pos op_start = Here();
      std::string op(src_.substr(i_, len));
      AdvanceN(len);
      Range op_range = RangeFrom(op_start);
      SkipExprSpace();
      // Asking for a higher precedence makes equal operators group to the left. In 10 - 4 - 3 * 2
      // the first right side stops at 4, giving 6; the second takes in the tighter 3 * 2, giving 6
      // - 6 = 0. No operator ranks above 6, so this recursion ends by itself.
      Value right = ParseBinary(prec + 1);
      if (failed_) return Value{};
      left = detail::EvalBinary(op, left, right, op_range, diags_);
      // The result takes the range of everything joined so far, so a later message about this
      // operand covers its full text.
      left.range = RangeFrom(start);
    }
  }

  // Prefix "-" and "!" (applied innermost first, without recursion), then a term.
  Value ParseUnary() {
    Pos start = Here();
    std::vector<std::pair<char, Range>> ops;
    // A "!" before "=" belongs to the comparison operator and cannot be a prefix.
    while (Peek() == '-' || (Peek() == '!' && Peek(1) != '=')) {
      Range r = CharRange();
      ops.emplace_back(Peek(), r);
      Advance();
      SkipExprSpace();
    }
    Value v = ParseTerm();
    // The prefixes were collected from left to right, so going backwards applies the one nearest
    // the term first: !!true becomes false and then true.
    for (auto it = ops.rbegin(); it != ops.rend() && !failed_; ++it) {
      v = detail::EvalUnary(it->first, v, it->second, diags_);
      v.range = RangeFrom(start);
    }
    return failed_ ? Value{} : v;
  }

  Value ParseTerm() {
    Pos start = Here();
    char c = Peek();
    Value v;
    if (IsDigit(c)) {
      v = ParseNumber();
    } else if (c == '"') {
      v = ParseTemplate(/*quoted=*/true, /*allow_interp=*/true);
    } else if (c == '<' && Peek(1) == '<') {
      v = ParseHeredoc();
    } else if (c == '[') {
      v = ParseTuple();
    } else if (c == '{') {
      v = ParseObject();
    } else if (c == '(') {
      Advance();
      ++nest_;
      SkipAll();
      v = ParseExpr();
      SkipAll();
      // nest_ goes down before failed_ is looked at. If an abandoned item left it raised, line
      // breaks would count as space in the items that follow.
      --nest_;
      if (failed_) return v;
      if (Peek() != ')') {
        SyntaxError("Unbalanced parentheses", "Expected a closing parenthesis to terminate the expression.",
                    CharRange());
        return Value{};
      }
      Advance();
    } else if (IsIdentStart(c)) {
      v = ParseIdentExpr();
    } else {
      SyntaxError("Invalid expression", "Expected the start of an expression, but found an invalid expression token.",
                  CharRange());
      return Value{};
    }
    // Sets the range for the terms that reach this point, so the methods above need not do it; for
    // a parenthesised expression it includes the parentheses.
    v.range = RangeFrom(start);
    return v;
  }

  Value ParseNumber() {
    size_t start = i_;
    bool whole = true;
    while (IsDigit(Peek())) Advance();
    // The point needs a digit after it, and so does the exponent below; otherwise the character
    // stays unread. A sign is not part of the number, since ParseUnary has taken it.
    if (Peek() == '.' && IsDigit(Peek(1))) {
      whole = false;
      Advance();
      while (IsDigit(Peek())) Advance();
    }
    if ((Peek() == 'e' || Peek() == 'E') &&
        (IsDigit(Peek(1)) || ((Peek(1) == '+' || Peek(1) == '-') && IsDigit(Peek(2))))) {
      whole = false;
      // Steps over the "e" and the sign or first digit behind it; the loop takes the digits that
      // are left.
      AdvanceN(2);
      while (IsDigit(Peek())) Advance();
    }
    std::string_view text = src_.substr(start, i_ - start);
    Value v;
    v.kind = Value::Kind::kNumber;
    int64_t n = 0;
    if (whole) {
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // Whole numbers that fit int64_t stay exact. 9223372036854775808 is one too large, fails
      // here and is read as a double below.
      if (ec == std::errc() && p == text.data() + text.size()) {
        v.number = Number::Int(n);
        return v;
      }
    }
    // strtod needs a terminating NUL, which a view into the source does not have, hence the copy.
    v.number = Number::Real(std::strtod(std::string(text).c_str(), nullptr));
    return v;
  }

  Value ParseIdentExpr() {
    Range name_range = CharRange();
    Pos start = Here();
    std::string name = ReadIdent();
    name_range = RangeFrom(start);
    Value v;
    if (name == "true" || name == "false") {
      v.kind = Value::Kind::kBool;
      v.boolean = name == "true";
      return v;
    }
    if (name == "null") {
      v.kind = Value::Kind::kNull;
      return v;
    }
    // The call is read to its closing parenthesis and the argument values are dropped. Being told
    // apart from a syntax error, it costs one diagnostic of its own and lets the rest of the file
    // be read.
    if (Peek() == '(') {
      Advance();
      ++nest_;
      SkipAll();
      // At the end of input Peek is not ")", and ParseExpr then raises a syntax error, which ends
      // the loop.
      while (!failed_ && Peek() != ')') {
        ParseExpr();
        SkipAll();
        if (Peek() == ',') {
          Advance();
          SkipAll();
        } else if (Peek() != ')' && !failed_) {
          SyntaxError("Missing argument separator",
                      "A comma is required to separate each function argument from the next.", CharRange());
        }
      }
      --nest_;
      if (failed_) return Value{};
      Advance();
      diags_.AddError("Function calls not allowed", "Functions may not be called here.", RangeFrom(start));
      return Value{};
    }
    // A traversal such as var.name[0]: read it whole, then reject it.
    for (;;) {
      if (Peek() == '.' && (IsIdentStart(Peek(1)) || IsDigit(Peek(1)) || Peek(1) == '*')) {
        Advance();
        if (Peek() == '*') {
          Advance();
        } else {
          while (IsIdentChar(Peek())) Advance();
        }
      } else if (Peek() == '[') {
        Advance();
        ++nest_;
        SkipAll();
        if (Peek() == '*') {
          Advance();
        } else {
          ParseExpr();
        }
        SkipAll();
        --nest_;
        if (failed_) return Value{};
        if (Peek() != ']') {
          SyntaxError("Missing close bracket on index", "The index operator must end with a closing bracket (\"]\").",
                      CharRange());
          return Value{};
        }
        Advance();
      } else {
        break;
      }
    }
    // failed_ stays clear, so the argument is still stored, with an invalid value, and the reading
    // goes on behind the reference.
    diags_.AddError("Variables not allowed", "Variables may not be used here.", RangeFrom(start));
    return Value{};
  }

  Value ParseTuple() {
    Advance();  // "["
    ++nest_;
    SkipAll();
    Value v;
    v.kind = Value::Kind::kTuple;
    bool invalid = false;
    while (!failed_ && Peek() != ']') {
      Value item = ParseExpr();
      if (failed_) break;
      // One invalid element makes the whole tuple invalid, but the remaining elements are still
      // read, so their problems are reported as well.
      if (item.kind == Value::Kind::kInvalid) invalid = true;
      v.items.push_back(std::move(item));
      SkipAll();
      // After a comma the loop tests for the bracket again, which allows a trailing comma: [1, 2,]
      // has two items.
      if (Peek() == ',') {
        Advance();
        SkipAll();
      } else if (Peek() != ']') {
        SyntaxError("Missing item separator", "Expected a comma to mark the beginning of the next item.", CharRange());
      }
    }
    --nest_;
    if (failed_) return Value{};
    Advance();  // "]"
    return invalid ? Value{} : v;
  }

  Value ParseObject() {
    Advance();  // "{"
    ++nest_;
    SkipAll();
    Value v;
    v.kind = Value::Kind::kObject;
    bool invalid = false;
    while (!failed_ && Peek() != '}') {
      std::string key;
      // A bare name is the key itself and is not evaluated, so true or null in this place is plain
      // text. Other keys are expressions, and numbers and bools turn into text: 5 = "a" has the
      // key "5".
      if (IsIdentStart(Peek())) {
        key = ReadIdent();
      } else {
        Value k = ParseExpr();
        if (failed_) break;
        if (k.kind == Value::Kind::kString) {
          key = std::move(k.string);
        } else if (k.kind == Value::Kind::kNumber) {
          key = k.number.String();
        } else if (k.kind == Value::Kind::kBool) {
          key = k.boolean ? "true" : "false";
        } else {
          // An invalid key was reported where it arose, so just a valid value of the wrong kind
          // gets a message.
          if (k.kind != Value::Kind::kInvalid) {
            diags_.AddError("Incorrect key type", "Can't use this value as a key: string required.", k.range);
          }
          invalid = true;
        }
      }
      SkipAll();
      if (Peek() != '=' && Peek() != ':') {
        SyntaxError("Missing key/value separator",
                    "Expected an equals sign (\"=\") to mark the beginning of the attribute "
                    "value.",
                    CharRange());
        break;
      }
      Advance();
      SkipAll();
      Value item = ParseExpr();
      if (failed_) break;
      if (item.kind == Value::Kind::kInvalid) invalid = true;
      v.fields.emplace_back(std::move(key), std::move(item));
      // Line breaks must not be skipped yet, because here one is enough to separate two fields.
      SkipInline();
      if (Peek() == ',') {
        Advance();
      } else if (Peek() != '\n' && Peek() != '}') {
        SyntaxError("Missing attribute separator",
                    "Expected a newline or comma to mark the beginning of the next attribute.", CharRange());
        break;
      }
      SkipAll();
    }
    --nest_;
    if (failed_) return Value{};
    Advance();  // "}"
    return invalid ? Value{} : v;
  }

  // A quoted string ("...", with escapes) or a heredoc's content (no escapes, ends at the end
  // of input). Template sequences: "${ expr }" interpolates, "$${" and "%%{" are the
  // literal "${" and "%{", "%{" directives are not read.
  Value ParseTemplate(bool quoted, bool allow_interp, bool nfc = true) {
    Pos start = Here();
    if (quoted) Advance();
    std::string out;
    int interpolations = 0;
    bool literal = false;
    bool invalid = false;
    // Space dropped through this flag does not set `literal`, so "${5 ~} " is still the number 5,
    // not text.
    bool strip_after = false;  // drop white space up to the next other character
    size_t literal_floor = 0;  // "${~" strips literal text only, never interpolated text
    Value single;
    for (;;) {
      // A line break ends a quoted string with an error. One inside an interpolation does not get
      // here, as ParseInterpolation reads it as space.
      if (AtEnd() || (quoted && Peek() == '\n')) {
        if (!quoted) break;
        SyntaxError("Unterminated template string", "No closing marker was found for the string.", RangeFrom(start));
        return Value{};
      }
      char c = Peek();
      if (strip_after && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
        Advance();
        continue;
      }
      strip_after = false;
      if (quoted && c == '"') {
        Advance();
        break;
      }
      if (quoted && c == '\\') {
        literal = true;
        // A bad escape spoils the value, but reading continues to the closing quote so that the
        // rest of the line is still understood.
        if (!ReadEscape(out)) invalid = true;
        continue;
      }
      // Must be tested before the single "${" and "%{". For "$${a}" this adds "${" and the loop
      // then takes "a}" as plain text.
      if ((c == '$' || c == '%') && Peek(1) == c && Peek(2) == '{') {
        literal = true;
        out += c;
        out += '{';
        AdvanceN(3);
        continue;
      }
      if (c == '%' && Peek(1) == '{') {
        SyntaxError("Unsupported template directive", "Template directives are not supported here.", CharRange());
        return Value{};
      }
      if (c == '$' && Peek(1) == '{') {
        if (!allow_interp) {
          SyntaxError("Invalid string literal",
                      "Template sequences are not allowed in this string. To include a literal "
                      "\"$\", double it (as \"$$\") to escape it.",
                      CharRange());
          return Value{};
        }
        bool strip_before = false;
        Value v = ParseInterpolation(strip_before, strip_after);
        if (failed_) return Value{};
        if (strip_before) {
          // Removes trailing white space from the text so far, but not below literal_floor. In
          // "${" x "}  ${~ 1}" the first interpolation leaves 3 characters and sets the floor to
          // 3; the two literal spaces go, while the space after x stays.
          size_t keep = out.find_last_not_of(" \t\r\n");
          keep = keep == std::string::npos ? 0 : keep + 1;
          out.resize(std::max(keep, literal_floor));
        }
        ++interpolations;
        // The text is appended before the value is moved into `single`, since the move may leave v
        // empty.
        if (!AppendInterpolated(out, v)) invalid = true;
        single = std::move(v);
        literal_floor = out.size();
        continue;
      }
      // A run of plain characters.
      size_t run = i_;
      while (run < src_.size()) {
        char r = src_[run];
        if (r == '\n' || r == '"' || r == '\\' || r == '$' || r == '%') break;
        ++run;
      }
      // The run is empty when the cursor stands on a stopping character that no case above took,
      // such as a lone "$" or a quote in a heredoc. Taking that one character as text keeps the
      // loop moving.
      if (run == i_) run = i_ + 1;
      out.append(src_.substr(i_, run - i_));
      AdvanceN(run - i_);
      literal = true;
    }
    if (invalid) return Value{};
    // A template that is nothing but one interpolation keeps the value's type: "${5}" is a number,
    // while "a${5}" is the text "a5".
    if (interpolations == 1 && !literal) return single;
    Value v;
    v.kind = Value::Kind::kString;
    // Nfc gets the joined text and not the pieces, because a letter and its combining mark may
    // come from different pieces.
    v.string = nfc ? Nfc(out) : std::move(out);
    return v;
  }

  // Appends the decoded character. On false the diagnostic is already added and failed_ is
  // untouched, so the string can be read on.
  bool ReadEscape(std::string& out) {
    Pos start = Here();
    Advance();  // backslash
    char c = Peek();
    switch (c) {
      case 'n':
        out += '\n';
        Advance();
        return true;
      case 'r':
        out += '\r';
        Advance();
        return true;
      case 't':
        out += '\t';
        Advance();
        return true;
      case '"':
        out += '"';
        Advance();
        return true;
      case '\\':
        out += '\\';
        Advance();
        return true;
      case 'u':
      case 'U': {
        size_t digits = c == 'u' ? 4 : 8;
        Advance();
        char32_t cp = 0;
        for (size_t k = 0; k < digits; ++k) {
          int h = HexValue(Peek());
          if (h < 0) {
            diags_.AddError(
                "Invalid escape sequence",
                Sprintf("The \\%c escape must be followed by %d hexadecimal digits.", c, static_cast<int>(digits)),
                RangeFrom(start));
            return false;
          }
          cp = cp * 16 + static_cast<char32_t>(h);
          Advance();
        }
        // Surrogates and values above 0x10FFFF have no UTF-8 form. Eight digits reach at most
        // 0xFFFFFFFF, so cp cannot overflow before this check.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          diags_.AddError("Invalid escape sequence", "The escape does not name a valid Unicode character.",
                          RangeFrom(start));
          return false;
        }
        AppendUtf8(out, cp);
        return true;
      }
      default:
        // The line break is left unread, so the template loop finds it next and reports the
        // unterminated string.
        if (AtEnd() || c == '\n') {
          diags_.AddError("Invalid escape sequence", "A backslash must be followed by an escape.", RangeFrom(start));
          return false;
        }
        Range r = CharRange();
        std::string sym(src_.substr(i_, 1));
        Advance();
        diags_.AddError("Invalid escape sequence",
                        Sprintf("The symbol %q is not a valid escape sequence selector.", sym),
                        Range{filename_, start, r.end});
        return false;
    }
  }

  // "${ expr }"; `strip_before`/`strip_after` report the "~" markers that remove the white
  // space of the literal text before and after the interpolation.
  Value ParseInterpolation(bool& strip_before, bool& strip_after) {
    Pos start = Here();
    AdvanceN(2);  // "${"
    // Raised for the whole interpolation, so an expression inside a quoted string may run over
    // several lines.
    ++nest_;
    strip_before = Peek() == '~';
    if (strip_before) Advance();
    SkipAll();
    Value v = ParseExpr();
    SkipAll();
    strip_after = Peek() == '~';
    if (strip_after) Advance();
    --nest_;
    if (failed_) return Value{};
    if (Peek() != '}') {
      SyntaxError("Extra characters after interpolation expression",
                  "Expected a closing brace to end the interpolation expression.", CharRange());
      return Value{};
    }
    Advance();
    // The range includes "${" and "}", so a message about a value that cannot be inserted points
    // at the whole interpolation.
    v.range = RangeFrom(start);
    return v;
  }

  bool AppendInterpolated(std::string& out, const Value& v) {
    switch (v.kind) {
      // No message here, since the expression that gave the invalid value has already added one.
      case Value::Kind::kInvalid:
        return false;
      case Value::Kind::kString:
        out += v.string;
        return true;
      case Value::Kind::kNumber:
        out += v.number.String();
        return true;
      case Value::Kind::kBool:
        out += v.boolean ? "true" : "false";
        return true;
      case Value::Kind::kNull:
        diags_.AddError("Invalid template interpolation value",
                        "The expression result is null. Cannot include a null value in a string "
                        "template.",
                        v.range);
        return false;
      default:
        diags_.AddError("Invalid template interpolation value",
                        "Cannot include the given value in a string template: string required.", v.range);
        return false;
    }
  }

  // <<ID or <<-ID, a line break, lines, then ID alone on a line (spaces before it allowed).
  // <<-ID removes the indentation that all non-blank lines share.
  Value ParseHeredoc() {
    Pos start = Here();
    AdvanceN(2);
    bool flush = Peek() == '-';
    if (flush) Advance();
    std::string id = ReadIdent();
    // Accepts a Windows line ending after the introducer; a lone carriage return fails the check
    // below.
    if (Peek() == '\r' && Peek(1) == '\n') Advance();
    if (id.empty() || Peek() != '\n') {
      SyntaxError("Invalid heredoc", "A heredoc introducer must be followed by an identifier and a line break.",
                  RangeFrom(start));
      return Value{};
    }
    Advance();
    Pos content_start = Here();
    std::vector<std::string_view> lines;  // each with its line break
    for (;;) {
      // Reached when no line matched the marker, including the case where the last line has no
      // line break.
      if (AtEnd()) {
        SyntaxError("Unterminated template string",
                    Sprintf("No closing marker was found for the heredoc. The marker %q must "
                            "appear alone on a line.",
                            id),
                    RangeFrom(start));
        return Value{};
      }
      size_t line_start = i_;
      size_t end = src_.find('\n', i_);
      if (end == std::string_view::npos) end = src_.size();
      std::string_view line = src_.substr(line_start, end - line_start);
      std::string_view marker = line;
      while (!marker.empty() && (marker.front() == ' ' || marker.front() == '\t')) {
        marker.remove_prefix(1);
      }
      if (!marker.empty() && marker.back() == '\r') marker.remove_suffix(1);
      // The marker must be the entire line apart from leading spaces or tabs and a final carriage
      // return, so a line with the marker and further text belongs to the content.
      if (marker == id) {
        // The line break after the marker stays unread, because ExpectLineEnd wants one after the
        // argument.
        AdvanceN(line.size());
        break;
      }
      size_t with_break = end < src_.size() ? end + 1 - line_start : end - line_start;
      lines.push_back(src_.substr(line_start, with_break));
      AdvanceN(with_break);
      if (end == src_.size()) continue;
    }
    std::string content;
    size_t strip = 0;
    if (flush) strip = CommonIndent(lines);
    for (auto line : lines) {
      size_t n = 0;
      while (n < strip && n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
      content.append(line.substr(n));
    }
    // Without "$" or "%" there can be no template sequence, and escapes do not exist in heredocs,
    // so the text is already the value.
    if (content.find_first_of("$%") == std::string::npos) {
      Value v;
      v.kind = Value::Kind::kString;
      v.string = Nfc(content);
      return v;
    }
    // Removing the indentation made a new text that no longer lines up with src_, so it needs a
    // parser with its own cursor. That parser shares the diagnostics and counts lines from where
    // the content began.
    Parser sub(content, filename_, diags_, content_start);
    sub.depth_ = depth_;  // heredocs inside interpolations inside heredocs count as nesting
    Value v = sub.ParseHeredocContent();
    // The failure happened in the inner parser; without copying it, this one would go on as if the
    // heredoc had been read.
    if (sub.failed_) failed_ = true;
    return v;
  }

  static size_t CommonIndent(const std::vector<std::string_view>& lines) {
    // Blank lines are left out, so an empty line between indented ones does not bring the result
    // down to 0. A tab counts as one character, like a space, and content of blank lines alone
    // gives 0.
    size_t best = std::string::npos;
    for (auto line : lines) {
      size_t n = 0;
      while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
      if (n == line.size() || line[n] == '\n' || line[n] == '\r') continue;  // blank line
      best = std::min(best, n);
    }
    return best == std::string::npos ? 0 : best;
  }

  std::string_view src_;
  const std::string& filename_;
  Diagnostics& diags_;
  size_t i_ = 0;
  int line_ = 1;
  int col_ = 1;
  static constexpr int kMaxDepth = 100;
  int depth_ = 0;                   // nested expressions and blocks being read
  int nest_ = 0;                    // open brackets around the cursor: line breaks are space
  int block_depth_ = 0;             // open blocks around the cursor
  bool failed_ = false;             // a syntax error: the current item is abandoned
  bool unclosed_reported_ = false;  // "Unclosed configuration block" is said once
};

}  // namespace

ParseResult Parse(std::string_view src, std::string_view filename) {
  ParseResult result;
  // The parser holds a reference to this string, so it must live until ParseFile returns. Ranges
  // copy the name, so the result does not depend on it afterwards.
  std::string name(filename);
  Parser parser(src, name, result.diagnostics);
  result.file = parser.ParseFile();
  return result;
}

}  // namespace platform::hcl
