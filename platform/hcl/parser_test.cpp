/*
 * Checks the HCL reader end to end by passing source text to Parse and inspecting the returned
 * tree and diagnostics. Tests of valid input first assert that there are no diagnostics and then
 * read values out of the tree. Tests of bad input compare the first diagnostic, or the count, with
 * what is expected. The truncation and mutation tests discard those results, since reaching the
 * end of the loop is what they check. Each test builds its own source and shares no parse state
 * with the others.
 */
#include "platform/hcl/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::hcl {
namespace {

using testing::HasSubstr;

// Returns a reference into the body, so the parse result must outlive it. A missing name records a
// failure without stopping the test; the static fallback gives the caller a valid object to read
// from, so the remaining expectations still run.
const Value& Attr(const Body& body, const std::string& name) {
  for (const auto& a : body.attributes) {
    if (a.name == name) return a.value;
  }
  static const Value kNone;
  ADD_FAILURE() << "no attribute " << name;
  return kNone;
}

// Every construct the reader knows, with its evaluated value.
TEST(Parse, ReadsBlocksAttributesAndEveryValueKind) {
  const char* src =
      "# comment\n"
      "name = \"a\\tb\\\"c\\\\ \\u00e9 $${x} %%{y} ${\"in\"}terp ${42}\" // trailing\n"
      "/* block\n comment */ port = 8080\n"
      "neg = -1.5\n"
      "big = 1e3\n"
      "flag = true\n"
      "nothing = null\n"
      "list = [\"a\", 2,\n  false, ]\n"
      "obj = { a = 1, \"b\": \"x\"\n c = [] }\n"
      "paren = (7)\n"
      "doc = <<EOT\n  line one\n$${lit} ${1}\nEOT\n"
      "flush = <<-EOT\n    a\n      b\n\n    c\n    EOT\n"
      "calling \"api\" label2 {\n"
      "  inner { x = 1 }\n"
      "  empty {}\n"
      "}\n";
  auto r = Parse(src, "t.hcl");
  ASSERT_TRUE(r.diagnostics.empty()) << r.diagnostics.Error();
  const Body& b = r.file.body;
  // A doubled "$" or "%" before a brace yields the literal sequence, while real interpolations are
  // joined as text: "in" plus "terp" gives "interp", and the number 42 becomes "42".
  EXPECT_EQ(Attr(b, "name").string, "a\tb\"c\\ \u00e9 ${x} %{y} interp 42");
  EXPECT_EQ(Attr(b, "port").number.integer, 8080);
  // A number is read from integer when exact is set and from real otherwise. Exactness follows the
  // value, not the spelling: 1e3 is exact and gives 1000, while -1.5 is not.
  EXPECT_FALSE(Attr(b, "neg").number.exact);
  EXPECT_DOUBLE_EQ(Attr(b, "neg").number.real, -1.5);
  EXPECT_TRUE(Attr(b, "big").number.exact);
  EXPECT_EQ(Attr(b, "big").number.integer, 1000);
  EXPECT_TRUE(Attr(b, "flag").boolean);
  EXPECT_EQ(Attr(b, "nothing").kind, Value::Kind::kNull);
  ASSERT_EQ(Attr(b, "list").items.size(), 3u);
  EXPECT_EQ(Attr(b, "list").items[1].number.integer, 2);
  ASSERT_EQ(Attr(b, "obj").fields.size(), 3u);
  // Fields keep source order, and a quoted key with a colon is equal to a bare key with "=". The
  // line break before c stands in for a comma.
  EXPECT_EQ(Attr(b, "obj").fields[1].first, "b");
  EXPECT_EQ(Attr(b, "paren").number.integer, 7);
  EXPECT_EQ(Attr(b, "doc").string, "  line one\n${lit} 1\n");
  // The flush form removes the smallest indent among the text lines, here 4, so the line with 6
  // spaces keeps 2. The empty line must not count as indent 0, or nothing would be removed.
  EXPECT_EQ(Attr(b, "flush").string, "a\n  b\n\nc\n");
  ASSERT_EQ(b.blocks.size(), 1u);
  const Block& blk = b.blocks[0];
  EXPECT_EQ(blk.type, "calling");
  EXPECT_EQ(blk.labels, (std::vector<std::string>{"api", "label2"}));
  ASSERT_EQ(blk.body.blocks.size(), 2u);
  EXPECT_EQ(Attr(blk.body.blocks[0].body, "x").number.integer, 1);
  EXPECT_TRUE(blk.body.blocks[1].body.attributes.empty());
  EXPECT_EQ(blk.type_range.String(), "t.hcl:24,1-8");
}

// Strings are NFC after reading; labels keep their bytes.
TEST(Parse, NormalisesTextsButNotLabels) {
  // The C++ compiler turns this escape into a real combining accent, so the reader sees "e" plus
  // the accent, not an HCL escape. The value composes to one code point; the label stays as two.
  auto r = Parse("b \"e\u0301\" {\n  v = \"e\u0301\"\n}\n", "t");
  ASSERT_TRUE(r.diagnostics.empty()) << r.diagnostics.Error();
  EXPECT_EQ(r.file.body.blocks[0].labels[0], "e\u0301");
  EXPECT_EQ(r.file.body.blocks[0].body.attributes[0].value.string, "\u00e9");
}

// The marker must be recognised with a carriage return after it, yet the heredoc text keeps its
// own "\r\n". The last string ends exactly at the end of the input.
TEST(Parse, AcceptsCrlfAndMissingFinalLineBreak) {
  auto r = Parse("a = 1\r\nb = <<X\r\nv\r\nX\r\nc = \"z\"", "t");
  ASSERT_TRUE(r.diagnostics.empty()) << r.diagnostics.Error();
  EXPECT_EQ(r.file.body.attributes.size(), 3u);
  EXPECT_EQ(r.file.body.attributes[1].value.string, "v\r\n");
}

// Each bad input gives its own diagnostic at the right place.
TEST(Parse, ReportsSyntaxErrorsWithRanges) {
  struct Case {
    const char* src;
    const char* text;
  };
  // Columns start at 1 and range ends are exclusive. A range that covers a line break ends at
  // column 1 of the next line: in "a\n" the break sits at 1,2, so the range is 1,2-2,1. Expected
  // text is the range, the summary and the detail in one string.
  const Case cases[] = {
      {"a = \"open\n", "t:1,5-10: Unterminated template string; No closing marker was found for the string."},
      {"a = \"\\q\"\n", "t:1,6-8: Invalid escape sequence; The symbol \"q\" is not a valid escape sequence selector."},
      {"a = 1 2\n", "t:1,7-8: Missing newline after argument; An argument definition must end with a newline."},
      {"a\n",
       "t:1,2-2,1: Argument or block definition required; An argument or block definition is required here. To set an "
       "argument, use the equals sign \"=\" to introduce the argument value."},
      {"b {\n a = 1\n",
       "t:1,3-4: Unclosed configuration block; There is no closing brace for this block before the end of the file. "
       "This may be caused by incorrect brace nesting elsewhere in this file."},
      {"a = var.x\n", "t:1,5-10: Variables not allowed; Variables may not be used here."},
      {"a = f(1)\n", "t:1,5-9: Function calls not allowed; Functions may not be called here."},
      {"a = <<E\nx\n",
       "t:1,5-3,1: Unterminated template string; No closing marker was found for the heredoc. The marker \"E\" must "
       "appear alone on a line."},
      {"a = [1 2]\n", "t:1,8-9: Missing item separator; Expected a comma to mark the beginning of the next item."},
      {"a = 1\na = 2\n",
       "t:2,1-2: Attribute redefined; The argument \"a\" was already set at t:1,1-2. Each argument may be set only "
       "once."},
      {"b \"${x}\" {\n}\n",
       "t:1,4-5: Invalid string literal; Template sequences are not allowed in this string. To include a literal "
       "\"$\", double it (as \"$$\") to escape it."},
      {"a = \"%{if x}\"\n", "t:1,6-7: Unsupported template directive; Template directives are not supported here."},
      {"a = -\"x\"\n", "t:1,5-6: Invalid operand; Unsuitable value for unary operand: a number is required."},
      {"a = ?\n",
       "t:1,5-6: Invalid expression; Expected the start of an expression, but found an invalid expression token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto r = Parse(c.src, "t");
    ASSERT_FALSE(r.diagnostics.empty());
    // Only the first diagnostic is fixed here; recovery may add more after it.
    EXPECT_EQ(r.diagnostics[0].Error(), c.text);
  }
}

// After a syntax error the reader goes on with the next line and reports the rest.
TEST(Parse, RecoversAtTheNextLineAndCountsEveryError) {
  // The diagnostics come from a, c and d. The line break inside the brackets of b does not end the
  // argument. Syntax errors drop a and d from the tree, whereas c is kept because only its
  // evaluation failed.
  auto r = Parse("a = \"x\" y\nb = [1,\n 2]\nc = var\nd = }\ne = 5\n", "f.hcl");
  ASSERT_EQ(r.diagnostics.size(), 3u) << r.diagnostics.Error();
  EXPECT_THAT(r.diagnostics.Error(), HasSubstr("f.hcl:1,9-10: Missing newline after argument; An argument definition "
                                               "must end with a newline., and 2 other diagnostic(s)"));
  ASSERT_EQ(r.file.body.attributes.size(), 3u);  // b, c (its value failed) and e
  EXPECT_EQ(r.file.body.attributes[2].name, "e");
}

// A missing closing brace is one diagnostic, however deep the open blocks.
TEST(Parse, UnclosedNestedBlocksReportOnce) {
  auto r = Parse("a {\n  b {\n    c {\n      x = 1\n", "t");
  ASSERT_EQ(r.diagnostics.size(), 1u) << r.diagnostics.Error();
  // The range points at the opening brace of the innermost block, c, not at the outermost one.
  EXPECT_EQ(r.diagnostics[0].subject->String(), "t:3,7-8");
}

// A grind over every split point: no crash, and the whole text reads cleanly only once.
TEST(Parse, TruncatedInputNeverCrashes) {
  const std::string src = "a = \"x${1}\\u00e9\"\nb \"l\" {\n  c = [1, {d = 2}]\n  e = <<-E\n    t\n  E\n}\n";
  // The bounds include the empty prefix and the full text, and cuts fall inside the escape, the
  // interpolation and the heredoc.
  for (size_t n = 0; n <= src.size(); ++n) {
    auto r = Parse(src.substr(0, n), "t");
    (void)r;
  }
  // Proves the sample itself is valid, so the prefixes do get as far as every construct in it.
  EXPECT_TRUE(Parse(src, "t").diagnostics.empty());
}

// Operators on constants, with HCL's precedence and conversions.
TEST(Parse, EvaluatesOperatorsAndConditionals) {
  struct Case {
    const char* expr;
    const char* want;  // the value as text; "" for invalid
  };
  // Arithmetic converts numeric strings, so "5" + 1 is 6, but equality does not, so "1" == 1 is
  // false. Integer overflow moves to floating point instead of wrapping. Conditionals group to the
  // right: 1 > 2 fails, so 2 > 1 ? 3 : 4 is evaluated and gives 3.
  const Case cases[] = {
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"-1 + 2", "1"},
      {"- - 3", "3"},
      {"7 / 2", "3.5"},
      {"8 / 2", "4"},
      {"7 % 3", "1"},
      {"\"5\" + 1", "6"},
      {"9223372036854775807 + 1", "9.223372036854776e+18"},
      {"1 < 2 && 2 <= 2", "true"},
      {"3 > 4 || !true", "false"},
      {"1 == 1.0", "true"},
      {"\"1\" == 1", "false"},
      {"[1, \"a\"] == [1, \"a\"]", "true"},
      {"{a = 1} != {a = 1}", "false"},
      {"true ? \"y\" : \"n\"", "y"},
      {"1 > 2 ? 1 : 2 > 1 ? 3 : 4", "3"},
      {"8000 + 80", "8080"},
      {"1 / 0", ""},
      {"\"x\" * 2", ""},
      {"1 ? 2 : 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // The source is a temporary that is gone before the value is read, so this relies on the
    // result owning its text.
    auto r = Parse(std::string("a = ") + c.expr + "\n", "t");
    // The attribute must stay in the tree even when its expression is invalid; at() throws if it
    // does not.
    const Value& v = r.file.body.attributes.at(0).value;
    std::string got;
    switch (v.kind) {
      case Value::Kind::kNumber:
        got = v.number.String();
        break;
      case Value::Kind::kBool:
        got = v.boolean ? "true" : "false";
        break;
      case Value::Kind::kString:
        got = v.string;
        break;
      default:
        break;
    }
    EXPECT_EQ(got, c.want);
    // Checks both directions: a wanted value must come without diagnostics, and an empty want must
    // come with at least one.
    EXPECT_EQ(r.diagnostics.empty(), *c.want != '\0') << r.diagnostics.Error();
  }
}

TEST(Parse, StripMarkersRemoveSpaceAroundInterpolations) {
  // In a, the left marker removes the two spaces after x, and the right one removes the line break
  // and the indent before z. In b only the left side is marked, so the space before q stays.
  auto r = Parse("a = <<E\nx  ${~ \"y\" ~}\n  z\nE\nb = \"p ${~1} q\"\n", "t");
  ASSERT_TRUE(r.diagnostics.empty()) << r.diagnostics.Error();
  EXPECT_EQ(r.file.body.attributes[0].value.string, "xyz\n");
  EXPECT_EQ(r.file.body.attributes[1].value.string, "p1 q");
}

// Deep nesting is a diagnostic, not a stack overflow.
TEST(Parse, BoundsNesting) {
  std::string deep = "a = " + std::string(100000, '[') + "\n";
  // A long run of unary signs must not use up nesting levels, unlike the brackets in deep.
  EXPECT_TRUE(Parse("a = " + std::string(100000, '-') + "1\n", "t").diagnostics.empty());
  auto r = Parse(deep, "t");
  ASSERT_FALSE(r.diagnostics.empty());
  EXPECT_EQ(r.diagnostics[0].summary, "Nesting too deep");
  std::string blocks;
  for (int i = 0; i < 50000; ++i) blocks += "b {\n";
  r = Parse(blocks, "t");
  ASSERT_FALSE(r.diagnostics.empty());
  EXPECT_EQ(r.diagnostics[0].summary, "Nesting too deep");
  std::string heredocs = "a = ";  // each heredoc holds an interpolation of the next one
  for (int i = 0; i < 1000; ++i) heredocs += "<<M" + std::to_string(i) + "\n${";
  // Closes in reverse order, so the innermost heredoc ends first and the depth is the first
  // problem met.
  for (int i = 999; i >= 0; --i) heredocs += "}\nM" + std::to_string(i) + "\n";
  r = Parse(heredocs, "t");
  ASSERT_FALSE(r.diagnostics.empty());
  EXPECT_EQ(r.diagnostics[0].summary, "Nesting too deep");
  // Fifty levels stay below the limit and must still be accepted.
  EXPECT_TRUE(Parse("a = " + std::string(50, '[') + std::string(50, ']') + "\n", "t").diagnostics.empty());
}

// Every byte of a sample replaced by each troublesome character: no crash, no hang.
TEST(Parse, MutatedInputNeverCrashes) {
  const std::string src = "a = \"x${1}\\u00e9\"\nb \"l\" {\n  c = [1, {d = 2}]\n  e = <<-E\n    t\n  E\n}\n";
  // 0xff never occurs in valid UTF-8, and the zero byte checks that the length, not a terminator,
  // ends the input.
  const char kBytes[] = {'"', '\\', '{', '}', '[', '$', '%', '<', '\n', '#', '/', '*', '\xff', '\0'};
  for (size_t i = 0; i < src.size(); ++i) {
    for (char b : kBytes) {
      // Starts from a fresh copy, so each input differs from the sample in at most one byte.
      std::string m = src;
      m[i] = b;
      (void)Parse(m, "t");
    }
  }
  SUCCEED();
}

}  // namespace
}  // namespace platform::hcl
