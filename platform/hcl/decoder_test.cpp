/*
 * Checks schema decoding from HCL text through to filled structs and exact diagnostic texts. The
 * structs at the top and the Specs that describe them form one small schema shared by the tests: a
 * root with api blocks, which hold plain arguments, one optional auth block and repeated op
 * blocks. A helper parses the source, keeps the parser's diagnostics and lets the root spec add
 * its own, so a test sees syntax and schema problems in one list.
 */
#include "platform/hcl/decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/hcl/parser.h"

namespace platform::hcl {
namespace {

struct Op {
  std::string id;
  std::string path;
};
struct Auth {
  std::optional<std::string> url;
};
// Between them the fields cover a required string, optionals of a string, an unsigned and a signed
// integer, a bool and a list, one optional nested block and a repeated one.
struct Api {
  std::string id;
  std::optional<std::string> name;
  std::string target;
  std::optional<uint32_t> port;
  std::optional<int64_t> local;
  std::optional<bool> insecure;
  std::optional<std::vector<std::string>> scopes;
  std::optional<Auth> auth;
  std::vector<Op> ops;
};
struct Root {
  std::optional<std::string> name;
  std::vector<Api> apis;
};

struct Specs {
  BodySpec<Op> op;
  BodySpec<Auth> auth;
  BodySpec<Api> api;
  BodySpec<Root> root;
  // The api and root specs store the addresses of the member specs they nest, so a Specs object
  // has to stay where it was built: a copy would still point into the original.
  Specs() {
    op.Label("id", &Op::id).Attr("path", &Op::path, kRequired);
    auth.Attr("url", &Auth::url);
    api.Label("id", &Api::id)
        .Attr("name", &Api::name)
        .Attr("target", &Api::target, kRequired)
        .Attr("port", &Api::port)
        .Attr("local", &Api::local)
        .Attr("insecure", &Api::insecure)
        .Attr("scopes", &Api::scopes)
        .OptionalBlock("auth", &Api::auth, &auth)
        .Blocks("op", &Api::ops, &op);
    root.Attr("name", &Root::name).Blocks("api", &Root::apis, &api);
  }
};

Diagnostics Decode(const std::string& src, Root& out) {
  // Built on the first call and shared by later ones, which works because decoding is const and
  // writes to the caller's struct. Being static also keeps the nested specs alive and in place.
  static const Specs specs;
  auto parsed = Parse(src, "c.hcl");
  // Starting from the parser's list puts a syntax error ahead of the schema errors, so a source
  // that does not parse shows up as the first diagnostic.
  Diagnostics diags = parsed.diagnostics;
  specs.root.Decode(parsed.file.body, out, diags);
  return diags;
}

TEST(Decode, FillsFieldsLabelsAndNestedBlocksInFileOrder) {
  Root root;
  // One source covers the conversions: "8080" becomes a number, "true" a bool, and 5 and 2 become
  // text. Both api blocks carry the label "a" and both op blocks "o1", which shows that repeated
  // labels are kept as separate items.
  auto diags = Decode(
      "name = \"n\"\n"
      "api \"a\" {\n  target = \"t\"\n  port = \"8080\"\n  local = -3\n  insecure = \"true\"\n"
      "  scopes = [\"x\", 5]\n  auth {\n    url = null\n  }\n"
      "  op \"o1\" {\n    path = \"/1\"\n  }\n  op \"o1\" {\n    path = 2\n  }\n}\n"
      "api \"a\" {\n  target = \"u\"\n  name = null\n}\n",
      root);
  ASSERT_TRUE(diags.empty()) << diags.Error();
  EXPECT_EQ(root.name, "n");
  ASSERT_EQ(root.apis.size(), 2u);
  const Api& a = root.apis[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.port, 8080u);
  EXPECT_EQ(a.local, -3);
  EXPECT_EQ(a.insecure, true);
  EXPECT_EQ(a.scopes, (std::vector<std::string>{"x", "5"}));
  // An auth block whose url is null is still present: the outer optional is set and the inner one
  // stays empty.
  ASSERT_TRUE(a.auth.has_value());
  EXPECT_FALSE(a.auth->url.has_value());
  ASSERT_EQ(a.ops.size(), 2u);
  EXPECT_EQ(a.ops[1].path, "2");
  EXPECT_EQ(root.apis[1].target, "u");
  // An argument set to null and one left out both end as an empty optional.
  EXPECT_FALSE(root.apis[1].name.has_value());
  EXPECT_FALSE(root.apis[1].port.has_value());
}

// Each schema violation, as the first diagnostic's text.
TEST(Decode, ReportsEverySchemaViolation) {
  struct Case {
    const char* src;
    const char* text;
  };
  // Columns count from 1 and the end is exclusive: in "  port = -1" the value takes columns 10 and
  // 11, hence 3,10-12. The range of uint32_t is tried on both sides, with -1 and with 4294967296,
  // one above its largest value.
  const Case cases[] = {
      {"nmae = \"x\"\n", "c.hcl:1,1-5: Unsupported argument; An argument named \"nmae\" is not expected here."},
      {"api = 1\n",
       "c.hcl:1,1-4: Unsupported argument; An argument named \"api\" is not expected here. Did you mean to define a "
       "block of type \"api\"?"},
      {"thing \"x\" {\n}\n", "c.hcl:1,1-6: Unsupported block type; Blocks of type \"thing\" are not expected here."},
      {"name {\n}\n",
       "c.hcl:1,1-5: Unsupported block type; Blocks of type \"name\" are not expected here. Did you mean to define an "
       "argument named \"name\"?"},
      {"api \"a\" {\n}\n",
       "c.hcl:1,9-10: Missing required argument; The argument \"target\" is required, but no definition was found."},
      {"api {\n  target = \"t\"\n}\n", "c.hcl:1,1-4: Missing id for api; All api blocks must have 1 labels (id)."},
      {"api \"a\" \"b\" {\n  target = \"t\"\n}\n",
       "c.hcl:1,9-12: Extraneous label for api; Only 1 labels (id) are expected for api blocks."},
      {"api \"a\" {\n  target = \"t\"\n  auth \"x\" {\n  }\n}\n",
       "c.hcl:3,8-11: Extraneous label for auth; No labels are expected for auth blocks."},
      {"api \"a\" {\n  target = \"t\"\n  auth {\n  }\n  auth {\n  }\n}\n",
       "c.hcl:5,3-7: Duplicate auth block; Only one auth block is allowed. Another was defined at c.hcl:3,3-7."},
      {"api \"a\" {\n  target = \"t\"\n  port = -1\n}\n",
       "c.hcl:3,10-12: Incorrect attribute value type; Inappropriate value for attribute \"port\": value must be "
       "between 0 and 4294967295."},
      {"api \"a\" {\n  target = \"t\"\n  port = 1.5\n}\n",
       "c.hcl:3,10-13: Incorrect attribute value type; Inappropriate value for attribute \"port\": a whole number is "
       "required."},
      {"api \"a\" {\n  target = \"t\"\n  port = 4294967296\n}\n",
       "c.hcl:3,10-20: Incorrect attribute value type; Inappropriate value for attribute \"port\": value must be "
       "between 0 and 4294967295."},
      {"api \"a\" {\n  target = \"t\"\n  port = \"http\"\n}\n",
       "c.hcl:3,10-16: Incorrect attribute value type; Inappropriate value for attribute \"port\": number required."},
      {"api \"a\" {\n  target = \"t\"\n  insecure = 1\n}\n",
       "c.hcl:3,14-15: Incorrect attribute value type; Inappropriate value for attribute \"insecure\": bool required."},
      {"api \"a\" {\n  target = [\"t\"]\n}\n",
       "c.hcl:2,12-17: Incorrect attribute value type; Inappropriate value for attribute \"target\": string required."},
      {"api \"a\" {\n  target = null\n}\n",
       "c.hcl:2,12-16: Invalid attribute value; The argument \"target\" must not be null."},
      {"api \"a\" {\n  target = \"t\"\n  scopes = \"x\"\n}\n",
       "c.hcl:3,12-15: Incorrect attribute value type; Inappropriate value for attribute \"scopes\": list of string "
       "required."},
      {"api \"a\" {\n  target = \"t\"\n  scopes = [[]]\n}\n",
       "c.hcl:3,13-15: Incorrect attribute value type; Inappropriate value for attribute \"scopes\": element 0: string "
       "required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    Root root;
    auto diags = Decode(c.src, root);
    ASSERT_FALSE(diags.empty());
    // Just the first text is compared, so a source may give further diagnostics without failing
    // the test.
    EXPECT_EQ(diags[0].Error(), c.text);
  }
}

TEST(Decode, SeveralErrorsReportTheFirstAndTheCount) {
  Root root;
  auto diags = Decode("a = 1\nb = 2\napi \"x\" {\n}\n", root);
  // The unknown arguments a and b and the missing target of the api block make three, so the text
  // below shows the first and counts 2 others.
  ASSERT_EQ(diags.size(), 3u);
  EXPECT_EQ(diags.Error(),
            "c.hcl:1,1-2: Unsupported argument; An argument named \"a\" is not expected here., "
            "and 2 other diagnostic(s)");
  EXPECT_EQ(diags.ToError().kind(), ErrorKind::kInvalidArgument);
}

}  // namespace
}  // namespace platform::hcl
