/*
 * Tests the HCL writer in two ways: against exact expected bytes for layout and escaping, and by a
 * round trip through Parse. The round trip checks that the choice between heredoc and quoted form
 * does not change the text, whichever one the writer picks.
 */
#include "platform/hcl/writer.h"

#include <gtest/gtest.h>

#include "platform/hcl/parser.h"

namespace platform::hcl {
namespace {

TEST(Writer, LaysOutAlignedAttributesAndNestedBlocks) {
  FileWriter f;
  f.Body().SetString("name", "n");
  f.Body().SetInt("http_port", 80);
  f.Body().AppendNewline();
  auto& b = f.Body().AppendBlock("calling", "a\"b");
  b.SetString("name", "x");
  b.SetBool("insecure", true);
  b.SetStringList("scopes", {"a", "b\tc"});
  b.AppendBlock("require_jwt", std::nullopt);
  auto& op = b.AppendBlock("operation", "o");
  op.SetString("method", "GET");
  // Added to the outer block after two nested ones, so `empty` and `contents` form a new run,
  // aligned apart from `name`, `insecure` and `scopes`.
  b.SetStringList("empty", {});
  b.SetString("contents", "l1\n\"q\" ${x}\n");
  EXPECT_EQ(f.Bytes(),
            "name      = \"n\"\n"
            "http_port = 80\n"
            "\n"
            "calling \"a\\\"b\" {\n"
            "  name     = \"x\"\n"
            "  insecure = true\n"
            "  scopes   = [\"a\", \"b\\tc\"]\n"
            "  require_jwt {\n"
            "  }\n"
            "  operation \"o\" {\n"
            "    method = \"GET\"\n"
            "  }\n"
            "  empty    = []\n"
            "  contents = <<END\n"
            "l1\n"
            "\"q\" $${x}\n"
            "END\n"
            "}\n");
}

TEST(Writer, EscapesWhatIsNotPrintable) {
  // U+00A0, U+200D and the control character are escaped as not printable, while the emoji is a
  // symbol and stays as it is.
  EXPECT_EQ(QuoteString("a\nb\r\\$${%{ \u00a0\u200d\U0001F600\x01"),
            "\"a\\nb\\r\\\\$$${%%{ \\u00a0\\u200d\U0001F600\\u0001\"");
}

// Whatever the writer produces reads back as the same text: heredocs only where exact.
TEST(Writer, EveryTextReadsBack) {
  const std::string cases[] = {
      "",
      "plain",
      "two\nlines\n",
      "no final break\nline",
      "empty\n\nline\n",
      "\nleading\n",
      "tab\there\n",
      "back\\slash\n",
      "literal \\n in one line",
      "cr\r\nlf\n",
      "x\nEND\ny\n",
      "x\n  END  \n",
      "quote \" and ${x} and %{y} and $${z}\n",
      "e\u0301 non-NFC\n",
      "unicode \u4e2d\u6587 \U0001F600\n",
      "\x7f del\n",
      "trailing space \n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    FileWriter f;
    f.Body().SetString("v", text);
    auto r = Parse(f.Bytes(), "t");
    ASSERT_TRUE(r.diagnostics.empty()) << r.diagnostics.Error() << "\n" << f.Bytes();
    ASSERT_EQ(r.file.body.attributes.size(), 1u);
    // The one case that comes back changed: SetString normalises to NFC, so `e` plus U+0301
    // returns as the single character U+00E9.
    std::string want = text == "e\u0301 non-NFC\n" ? "\u00e9 non-NFC\n" : text;
    EXPECT_EQ(r.file.body.attributes[0].value.string, want) << f.Bytes();
  }
}

}  // namespace
}  // namespace platform::hcl
