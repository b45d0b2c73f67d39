/*
 * Pins down the exact text the writer produces and how the parser treats good and bad input.
 * Tables cover string escaping and number forms, layout tests compare whole documents, and the
 * last tests run text through the parser, one of them back through the writer.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include "platform/json/value.h"

namespace platform::json {
namespace {

TEST(Quote, EscapesForStoredText) {
  struct Case {
    std::string in, want;
  };
  // Explicit lengths keep the NUL byte in the input, and the literal with \xff is split because b
  // would otherwise be read as another hex digit.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},  // DEL stays literal
      {std::string("\0", 1), R"("\u0000")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"héllo ✓ 😀", "\"héllo ✓ 😀\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},                            // a stray byte
      {"\xc3", R"("\ufffd")"},                      // a cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
    // Whatever is written reads back as JSON.
    ASSERT_TRUE(Parse(c.want).has_value());
  }
}

TEST(FormatDouble, ShortestFormWithoutNeedlessExponent) {
  struct Case {
    double in;
    std::string want;
  };
  // 1e20 and 1e21, like 1e-6 and 1e-7, sit on either side of the switch to an exponent; 1.25e-10
  // shows that a two-digit exponent is left alone.
  const Case cases[] = {
      {0, "0"},        {3600, "3600"},     {-1.5, "-1.5"}, {0.1, "0.1"},           {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1.25e-10, "1.25e-10"}, {123456789.125, "123456789.125"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.want) << c.in;
}

TEST(Writer, IndentedLayout) {
  Writer w;
  w.BeginObject();
  // A literal picks the const char* overload of Member; without it, the pointer would convert to
  // bool rather than to a string type.
  w.Member("id", "x");
  w.Key("empty_list").BeginArray().EndArray();
  w.Key("empty_object").BeginObject().EndObject();
  w.Key("list").StringList({"a", "b"});
  w.Key("nested").BeginObject().Key("n").Null().Key("i").Int(-3).Key("u").Uint(7).EndObject();
  w.Key("b").Bool(false);
  w.EndObject();
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(w.text(), R"({
  "id": "x",
  "empty_list": [],
  "empty_object": {},
  "list": [
    "a",
    "b"
  ],
  "nested": {
    "n": null,
    "i": -3,
    "u": 7
  },
  "b": false
})");
}

TEST(Writer, CompactLayout) {
  Writer w(0);
  w.BeginObject().Key("a").StringList({"x"}).Key("b").BeginObject().EndObject().EndObject();
  EXPECT_EQ(w.text(), R"({"a":["x"],"b":{}})");
}

TEST(Parse, ErrorsAreValues) {
  // Blank and cut-off texts share one message, though blank text never reaches the parser.
  for (std::string_view text : {"", "  \n", "{\"a\": 1", "[1,"}) {
    auto r = Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "unexpected end of JSON input") << text;
  }
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  // Depth stays at exactly 1000. The escaped quote matters: a scan that took it for the end of the
  // string would count the brace after it as level 1001.
  const std::string ok = std::string(1000, '[') + "\"[[[\\\"{\"" + std::string(1000, ']');
  EXPECT_TRUE(Parse(ok).has_value());  // brackets inside strings do not count
  // The writer replaces an invalid UTF-8 byte, whereas the parser refuses it.
  for (std::string_view text : {std::string_view("{a}"), std::string_view("[1,]"), std::string_view("\"\xff\""),
                                std::string_view("{} x"), std::string_view(deep)}) {
    auto r = Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(Write, ValueRoundTrip) {
  // Ordered values keep their member order; plain values sort them.
  const std::string text = R"({"z":1,"a":[true,null,2.5,"<"],"m":{}})";
  auto ordered = ParseOrdered(text);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(Write(*ordered, 0), R"({"z":1,"a":[true,null,2.5,"\u003c"],"m":{}})");
  auto sorted = Parse(text);
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(Write(*sorted, 0), R"({"a":[true,null,2.5,"\u003c"],"m":{},"z":1})");
  // Uses the default indentation, so it also shows that the added whitespace does not change the
  // value.
  EXPECT_EQ(*Parse(Write(*sorted)), *sorted);
}

}  // namespace
}  // namespace platform::json
