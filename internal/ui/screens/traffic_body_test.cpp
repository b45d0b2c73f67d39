/*
 * Checks the documents that recorded bodies are turned into, and that deep or hugely inflating
 * input stays within fixed bounds. Small builders produce header text, frames and nested
 * encodings; the fixture stores schemas in a database of its own, makes a traffic record, runs the
 * display command and flattens the message it yields into a kind, a title and a content to
 * compare. Schemas have to be stored before a body is shown, because the lookup happens while the
 * command runs. The two largest tests feed 100,000 levels of nesting to many parsers and a 64 MiB
 * array to the display and the outline viewer.
 */
#include "internal/ui/screens/traffic_body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>

#include <functional>

#include "echo/v1/echo.pb.h"
#include "internal/config/hcl/hcl.h"
#include "internal/encoders/aes/aes.h"
#include "internal/encoders/gzip/gunzip.h"
#include "internal/encoders/gzip/testing/gzip.h"
#include "internal/encoders/har/har.h"
#include "internal/encoders/protodescriptor/descriptor_set.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testutil.h"
#include "internal/ui/commands/detail/x509.h"
#include "internal/ui/commands/downloads.h"
#include "internal/ui/commands/openapi.h"
#include "internal/ui/components/outline/outline.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/proxy.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"
#include "platform/json/value.h"

namespace qx::ui::screens {
namespace {

namespace tui = platform::tui;
using encoders::gzip::testing::Gzip;
using testing::HasSubstr;

// The counterpart of NextFrame: the flag byte, the length as four big-endian bytes, then the
// message. Frame("x", 1) is 01 00 00 00 01 followed by the x. The flag is only written, not acted
// on, so a caller passing 1 has to compress the message itself.
std::string Frame(std::string_view message, uint8_t flag = 0) {
  std::string f(5, '\0');
  f[0] = static_cast<char>(flag);
  const auto n = static_cast<uint32_t>(message.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  return f + std::string(message);
}

// The wire bytes of an EchoResponse; "hi" takes four: tag, length and two characters. The same
// bytes also serve as request bodies below, where they read back as an EchoRequest with the same
// text.
std::string Echo(std::string text) {
  echo::v1::EchoResponse r;
  r.set_text(std::move(text));
  return r.SerializeAsString();
}

// Stored header text with the given (key, value) entries.
std::string Headers(std::vector<std::pair<std::string, std::string>> entries) {
  // Values go in as Base64, so they may hold any byte, but keys are pasted in unescaped and must
  // not contain quotes or backslashes. Entries keep their order and duplicates, which the test of
  // repeated headers relies on.
  std::string out = R"({"headers":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"key":")" + entries[i].first + R"(","raw_value":")" + encoders::aes::Base64Encode(entries[i].second) +
           R"("})";
  }
  return out + "]}";
}

// A display message in comparable form. The title is empty for an error, and a kind of "none"
// means the command yielded none of the three expected message types.
struct Shown {
  std::string kind;  // "json", "text" or "error"
  std::string title;
  std::string content;  // the error's message for "error"
};

// Gives each test its own database file below the base fixture's root_, with no schema in it until
// a test stores one. Tests without a store call therefore exercise the path for undescribed
// messages.
class BodyDisplayTest : public storage::traffic::testing_util::TrafficDbTest {
 protected:
  void SetUp() override {
    TrafficDbTest::SetUp();
    // Comes after the base SetUp and is undone before the base TearDown. A fatal failure here
    // keeps the test body from running.
    auto ok = storage::core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
  void TearDown() override {
    storage::core::ResetForTest();
    TrafficDbTest::TearDown();
  }
  // Stores the echo schema as an uploaded descriptor file.
  void StoreEchoDescriptor() {
    // The schema is copied from the generated class, so the stored descriptor matches the type
    // that Echo serialises.
    google::protobuf::FileDescriptorProto file;
    echo::v1::EchoResponse::descriptor()->file()->CopyTo(&file);
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(storage::core::SaveDescriptor(*tx, "echo.proto", file.SerializeAsString()).has_value());
    // Ends the write transaction before a body is shown, since the display reads the descriptors
    // in read-only transactions of its own.
    storage::core::CloseReadWrite(*tx);
  }
  // Stores a service x.Y whose method Z answers a google.protobuf.Any.
  void StoreAnyService() {
    // The file that defines Any is stored as well, because x.proto imports it. The import and the
    // stored file both take their name from any.name(), so that the one can be resolved to the
    // other.
    google::protobuf::FileDescriptorProto any;
    google::protobuf::Any::descriptor()->file()->CopyTo(&any);
    google::protobuf::FileDescriptorProto x;
    x.set_name("x.proto");
    x.set_package("x");
    x.add_dependency(any.name());
    x.set_syntax("proto3");
    auto* method = x.add_service()->add_method();
    x.mutable_service(0)->set_name("Y");
    method->set_name("Z");
    // The leading dot marks a fully qualified name; without it the name would be resolved relative
    // to package x.
    method->set_input_type(".google.protobuf.Any");
    method->set_output_type(".google.protobuf.Any");
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(storage::core::SaveDescriptor(*tx, any.name(), any.SerializeAsString()).has_value());
    ASSERT_TRUE(storage::core::SaveDescriptor(*tx, x.name(), x.SerializeAsString()).has_value());
    storage::core::CloseReadWrite(*tx);
  }
  // Runs the display of one body from start to end on the calling thread and classifies what comes
  // back.
  Shown Show(std::string direction, std::string path, std::string headers, std::string body) {
    auto t = std::make_shared<storage::traffic::Traffic>();
    t->Path = std::move(path);
    // Both directions start with an empty header list and one is then replaced. Were the wrong
    // direction read, no content type would be found and the title would lack it.
    t->RequestHeaders = R"({"headers":[]})";
    t->ResponseHeaders = R"({"headers":[]})";
    (direction == "response" ? t->ResponseHeaders : t->RequestHeaders) = std::move(headers);
    const std::string title = direction == "response" ? "Response" : "Request";
    // DisplayBody merely builds the command; the trailing call executes it, so a schema must be
    // stored by now.
    tui::Msg m = DisplayBody(direction, t, std::move(body), title)();
    if (const auto* j = tui::As<DisplayJsonMsg>(m)) return {"json", j->Title, j->Content};
    if (const auto* x = tui::As<DisplayTextMsg>(m)) return {"text", x->Title, x->Content};
    if (const auto* e = tui::As<platform::Error>(m)) return {"error", "", e->message()};
    return {"none", "", ""};
  }
};

// The content type picks the form; gzip is undone first.
TEST_F(BodyDisplayTest, ChoosesTheFormByContentType) {
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
    Shown want;
  };
  // Content types are matched by prefix, so the charset parameter does not prevent the JSON form,
  // and the title repeats the header in full.
  const std::string json_ct = "application/json; charset=utf-8";
  const Case cases[] = {
      {"json re-indented",
       Headers({{"content-type", json_ct}}),
       R"({"b":1,"a":[true]})",
       {"json", "Response (" + json_ct + ")", "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}"}},
      {"gzip json",
       Headers({{"content-type", "application/json"}, {"content-encoding", "gzip"}}),
       Gzip(R"({"z":"<"})"),
       {"json", "Response (application/json)", "{\n  \"z\": \"\\u003c\"\n}"}},
      {"gzip marker on plain bytes",
       Headers({{"content-type", "application/json"}, {"content-encoding", "gzip"}}),
       "{}",
       {"error", "", "gzip: invalid header"}},
      {"bare json string",
       Headers({{"content-type", "application/json"}}),
       R"("just text")",
       {"json", "Response (application/json)", R"("just text")"}},
      {"json stored empty",
       Headers({{"content-type", "application/json"}}),
       "",
       {"json", "Response (application/json)", ""}},
      {"later header wins",
       Headers({{"content-type", "application/json"}, {"content-type", "text/plain"}}),
       "{\"a\":1}",
       {"text", "Response (text/plain)", "{\"a\":1}"}},
      {"html unchanged",
       Headers({{"content-type", "text/html"}}),
       "<p>\x01",
       {"text", "Response (text/html)", "<p>\x01"}},
      {"no type, no body", Headers({}), "", {"text", "Response", "No content"}},
      {"no type, a body", Headers({}), "raw", {"text", "Response", "raw"}},
      {"octet stream",
       Headers({{"content-type", "application/octet-stream"}}),
       std::string("\x00\x7f\xff", 3),
       {"text", "Response", "unsupported content type: 'application/octet-stream'\n[0 127 255]"}},
      {"case-sensitive prefix",
       Headers({{"content-type", "Application/JSON"}}),
       "{}",
       {"text", "Response", "unsupported content type: 'Application/JSON'\n[123 125]"}},
      {"headers not json", "not json", "{}", {"error", "", ""}},
      {"raw value not base64",
       R"({"headers":[{"key":"content-type","raw_value":"%%"}]})",
       "{}",
       {"error", "", "illegal base64 data at input byte 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shown got = Show("response", "/x", c.headers, c.body);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.title, c.want.title);
    // An error case with an empty expected content checks just that an error came back. The case
    // of headers that are not JSON uses this to stay independent of the parser's wording.
    if (c.want.kind != "error" || !c.want.content.empty()) {
      EXPECT_EQ(got.content, c.want.content);
    }
  }
  // The request direction reads the request's headers.
  Shown req = Show("request", "/x", Headers({{"content-type", "text/plain"}}), "hello");
  // The type in the title shows that the request's headers were read: the response's list is empty
  // here and would have given the bare title "Request".
  EXPECT_EQ(req.title, "Request (text/plain)");
}

// gRPC and Connect frames decode with the stored schema: a unary answer as one JSON
// document, a server stream as one per frame.
TEST_F(BodyDisplayTest, DecodesFramesWithTheStoredDescriptors) {
  // Must precede the first Show, or the paths below would find no message type and give text
  // instead of JSON.
  StoreEchoDescriptor();
  const std::string grpc = Headers({{"content-type", "application/grpc"}});
  // The encoding header alone decompresses nothing; a frame is inflated when its flag is 1, which
  // is why the compressed case passes both.
  const std::string gzipped = Headers({{"content-type", "application/grpc"}, {"grpc-encoding", "gzip"}});
  struct Case {
    std::string name;
    std::string path;
    std::string headers;
    std::string body;
    Shown want;
  };
  // In the streamed case the frame flagged 7 is skipped, so four frames give three documents. An
  // empty stream is an error because one frame is read before the loop asks whether anything is
  // left. In the case of a length past the body, the 9-byte frame is cut to 6: 5 header bytes
  // leave 1 of the 4 declared.
  const Case cases[] = {
      {"unary",
       "/echo.v1.Echo/Get",
       grpc,
       Frame(Echo("hi")) + Frame(Echo("ignored")),
       {"json", "Response (echo.v1.EchoResponse)", "{\n  \"text\": \"hi\"\n}"}},
      {"unary default values left out",
       "/echo.v1.Echo/Get",
       grpc,
       Frame(""),
       {"json", "Response (echo.v1.EchoResponse)", "{}"}},
      {"unary compressed",
       "/echo.v1.Echo/Get",
       gzipped,
       Frame(Gzip(Echo("z")), 1),
       {"json", "Response (echo.v1.EchoResponse)", "{\n  \"text\": \"z\"\n}"}},
      {"unary too short",
       "/echo.v1.Echo/Get",
       grpc,
       std::string("\0\0\0", 3),
       {"error", "", "message lacks framing bytes"}},
      {"streamed",
       "/echo.v1.Echo/Expand",
       grpc,
       Frame(Echo("a")) + Frame(Echo("b"), 7) + Frame(Echo("c")) + Frame(Echo("d")),
       {"json", "Response (echo.v1.EchoResponse)",
        "{\n  \"text\": \"a\"\n}\n{\n  \"text\": \"c\"\n}\n{\n  \"text\": \"d\"\n}\n"}},
      {"streamed empty", "/echo.v1.Echo/Expand", grpc, "", {"error", "", "message lacks framing bytes"}},
      {"deflate",
       "/echo.v1.Echo/Get",
       Headers({{"content-type", "application/grpc"}, {"grpc-encoding", "deflate"}}),
       Frame("x", 1),
       {"error", "", "unknown gRPC encoding: 'deflate'"}},
      {"connect br",
       "/echo.v1.Echo/Expand",
       Headers({{"content-type", "application/connect+proto"}, {"connect-content-encoding", "br"}}),
       Frame("x", 1),
       {"error", "", "unknown gRPC encoding: ''"}},
      {"not the message",
       "/echo.v1.Echo/Get",
       grpc,
       Frame("\xff\xff"),
       {"error", "", "proto: cannot parse invalid wire-format data [255 255]"}},
      {"length past the body",
       "/echo.v1.Echo/Get",
       grpc,
       Frame(Echo("hi")).substr(0, 6),
       {"error", "", "message length 4 exceeds the 1 bytes left"}},
      {"single proto",
       "/echo.v1.Echo/Get",
       Headers({{"content-type", "application/proto"}}),
       Echo("p"),
       {"json", "Response (echo.v1.EchoResponse)", "{\n  \"text\": \"p\"\n}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shown got = Show("response", c.path, c.headers, c.body);
    // Prints the content on a mismatch, so that an unexpected error shows its message.
    EXPECT_EQ(got.kind, c.want.kind) << got.content;
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.content, c.want.content);
  }
  // The request direction of a client stream uses the request's type.
  Shown req = Show("request", "/echo.v1.Echo/Collect", grpc, Frame(Echo("q")) + Frame(Echo("r")));
  // Collect has different request and response types, so the title proves that the direction
  // selects the type. The two documents show that the request side is treated as a stream.
  EXPECT_EQ(req.title, "Request (echo.v1.EchoRequest)");
  EXPECT_EQ(req.content, "{\n  \"text\": \"q\"\n}\n{\n  \"text\": \"r\"\n}\n");
}

// Without a stored schema the fields are shown by number; a trailing bare frame header is
// not shown.
TEST_F(BodyDisplayTest, ShowsUndescribedMessagesInTheTextFormat) {
  // No schema has been stored in this test, so the lookup yields no descriptor and the title names
  // the content type instead of a message type.
  const std::string title = "Response: application/grpc (no message descriptor)";
  Shown got = Show("response", "/echo.v1.Echo/Get", Headers({{"content-type", "application/grpc"}}),
                   Frame(Echo("hi")) + Frame(Echo("yo"), 9) + Frame(Echo("x")) + Frame(""));
  EXPECT_EQ(got.kind, "text");
  EXPECT_EQ(got.title, title);
  // Four frames give two lines: the one flagged 9 is skipped, and the loop ends once no more than
  // the 5 header bytes remain.
  EXPECT_EQ(got.content, "1: \"hi\"\n1: \"x\"\n");

  // The explicit length of 11 keeps the zero bytes, at which a plain C string would end. A tag is
  // the field number times 8 plus the wire type: 0x10 is field 2 as a varint, 0x1d field 3 as four
  // fixed bytes, 0x22 field 4 with a length.
  Shown numbers = Show("response", "/x.Y/Z", Headers({{"content-type", "application/connect+proto"}}),
                       Frame(std::string("\x10\x05\x1d\x01\x00\x00\x00\x22\x02\x01\"", 11)));
  EXPECT_EQ(numbers.content, "2: 5 3: 0x00000001 4: \"\\001\\\"\"\n");

  // The frame itself is well formed and its payload is not, so the error comes from parsing the
  // message. Unlike the error with a known type, it does not list the bytes.
  Shown bad = Show("response", "/echo.v1.Echo/Get", Headers({{"content-type", "application/grpc"}}), Frame("\xff\xff"));
  EXPECT_EQ(bad.content, "can't unmarshal message: proto: cannot parse invalid wire-format data");

  Shown single = Show("response", "/echo.v1.Echo/Get", Headers({{"content-type", "application/proto"}}), Echo("s"));
  EXPECT_EQ(single.kind, "text");
  EXPECT_EQ(single.title, "Response: application/proto (no message descriptor)");
  // A single message has no line break after it, whereas framed messages get one each.
  EXPECT_EQ(single.content, "1: \"s\"");
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  // Reserving the final size first avoids repeated reallocation for the megabyte inputs below.
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// `levels` nestings of one length-delimited value: `head`, the length (`length` encodes
// it), then the next level; `innermost` at the bottom. Built outside in, in linear time.
std::string Nested(size_t levels, std::string_view head, std::string_view innermost,
                   const std::function<std::string(size_t)>& length) {
  // sizes[i] is the encoded size of the innermost i levels. They are worked out from the inside
  // because each length prefix depends on the size of what it encloses, and its own width adds to
  // the next level. With two levels, a one-byte head and an empty innermost value, the sizes are
  // 0, 2 and 4.
  std::vector<size_t> sizes(levels + 1);
  sizes[0] = innermost.size();
  for (size_t i = 1; i <= levels; ++i) sizes[i] = head.size() + length(sizes[i - 1]).size() + sizes[i - 1];
  std::string out;
  out.reserve(sizes[levels]);
  // Writes from the outermost level inwards, so the output is only appended to. Two levels with
  // head 0x30 and DerLength give 30 02 30 00.
  for (size_t i = levels; i > 0; --i) {
    out += head;
    out += length(sizes[i - 1]);
  }
  out += innermost;
  return out;
}

// Protobuf's base-128 form, lowest seven bits first, with the high bit set on each byte but the
// last. 300 becomes ac 02, and 0 is a single zero byte.
std::string Varint(size_t n) {
  std::string out;
  for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
  return out + static_cast<char>(n);
}

// DER's definite length: short form below 128, else the count of big-endian bytes.
std::string DerLength(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  // Inserting at the front puts the highest byte first. 300 gives 01 2c, and with the count in
  // front 82 01 2c.
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

// Every walk over a stored body, a document shown from one or a document from outside
// (release pages, OpenAPI files, configuration, certificates, descriptor sets) takes
// 100,000 levels of nesting without running out of stack.
TEST_F(BodyDisplayTest, EveryWalkTakesDeepNesting) {
  static constexpr size_t kLevels = 100'000;
  namespace outline = components::outline;
  // The braces are never closed, so this is unfinished JSON, which the outline has to take as
  // well. The last one has no line break, which makes the line count exactly kLevels.
  const std::string braces = Repeat("{\n", kLevels - 1) + "{";  // kLevels lines
  const std::string brackets = Repeat("[\n", kLevels - 1) + "[";
  // Balanced and 200,000 bytes long, which is below the size up to which nicelyIndentJSON parses.
  // The parser refuses this depth, so the text is expected back unchanged.
  const std::string compact = Repeat("[", kLevels) + Repeat("]", kLevels);
  // Field 1 as nested groups: start-group tags, then as many end-group tags.
  const std::string groups = Repeat("\x0b", kLevels) + Repeat("\x0c", kLevels);
  const std::string json_ct = Headers({{"content-type", "application/json"}});
  // Each line is one row when open: all of them at first, one when closed, and 8 when opened to
  // level 7, since levels count from 0. The calls after that have no expectation on their result;
  // they pass by returning.
  auto outline_walks = [](const std::string& text) {
    auto root = outline::Parse(text);
    EXPECT_EQ(root->Rows().first.size(), kLevels);
    root->OpenAll(false);
    EXPECT_EQ(root->Rows().first.size(), 1u);
    root->OpenToLevel(7);
    EXPECT_EQ(root->Rows().first.size(), 8u);
    root->OpenToLevel(-1);
    root->Dump(0);
    auto model = outline::New({outline::WithColumns({{"", 40}})});
    auto [rows, nodes] = root->Rows();
    model.SetRows(std::move(rows), std::move(nodes));
    model.Toggle(0, true);
    model.Toggle(0, true);
    model.GotoBottom();
    model.MoveUpALevel(model.Cursor());
  };
  // Returns a closure for later, which copies its arguments because the parameters are gone by the
  // time it runs.
  auto shown = [&](const std::string& name, std::string headers, std::string body) {
    return [this, name, headers, body] {
      Shown got = Show("response", "/x.Y/Z", headers, body);
      EXPECT_NE(got.kind, "none") << name;
      // The extra 100 bytes leave room for the closing note, which is appended after the content
      // has been cut to 4 MiB.
      EXPECT_LE(got.content.size(), (size_t{4} << 20) + 100) << name;
    };
  };
  struct Walk {
    std::string name;
    std::function<void()> run;
  };
  // The closures run in the loop below, but the arguments of the shown(...) entries, such as the
  // compressed body, are built here. The others refer to the local variables above and so must run
  // within this test.
  const Walk walks[] = {
      {"outline of { lines", [&] { outline_walks(braces); }},
      {"outline of [ lines", [&] { outline_walks(brackets); }},
      {"json viewer screen",
       [&] {
         auto window = NewWindow(nullptr, true);
         // The window gets its size before the viewer is pushed, so the screen has an area to draw
         // in.
         screen_testing::Send(*window, tui::WindowSizeMsg{120, 40});
         screen_testing::Drive(*window, window->Push(NewJSONViewer(*window, "Deep", braces)));
         for (const char* key : {"end", "left", "0", "9", "home", "right", "ctrl+@", "ctrl+@", " "}) {
           screen_testing::Key(*window, key);
         }
         EXPECT_THAT(screen_testing::Plain(*window), HasSubstr("{"));
       }},
      {"json body", shown("json", json_ct, compact)},
      {"json body in lines", shown("json lines", json_ct, brackets)},
      {"gzip json body",
       shown("gzip", Headers({{"content-type", "application/json"}, {"content-encoding", "gzip"}}), Gzip(compact))},
      {"text body", shown("text", Headers({{"content-type", "text/plain"}}), braces)},
      {"protobuf groups", shown("proto", Headers({{"content-type", "application/proto"}}), groups)},
      {"grpc frame of groups", shown("grpc", Headers({{"content-type", "application/grpc"}}), Frame(groups))},
      {"json re-indenting", [&] { EXPECT_EQ(nicelyIndentJSON(compact), compact); }},
      {"token re-indenting",
       [&] {
         bool cut = false;
         // Indentation grows with the depth, so the output grows with its square: d opening
         // brackets take d*d + 3*d bytes. The 1 MiB limit is passed at about level 1,023, while
         // the openings alone would need some 10 GB.
         EXPECT_LE(IndentCompactJSON(compact, 1 << 20, cut).size(), size_t{1} << 20);
         EXPECT_TRUE(cut);
       }},
      {"json parser", [&] { EXPECT_FALSE(platform::json::Parse(compact).has_value()); }},
      {"har headers", [&] { EXPECT_FALSE(encoders::har::HeadersForBytes(compact).has_value()); }},
      {"release page links",
       [&] {
         // The spans stay open, so the link sits below all of them and must still be found.
         auto hrefs =
             commands::HtmlHrefs("<html><body>" + Repeat("<span>", kLevels) + "<a href=\"/envoy/v1.2.3/\">x</a>");
         ASSERT_TRUE(hrefs.has_value());
         EXPECT_THAT(*hrefs, testing::ElementsAre("/envoy/v1.2.3/"));
       }},
      {"openapi document",
       [&] {
         // The deep value is an unrelated member beside the title; the import has to get past it
         // and still pick up the name.
         auto api = commands::FillFromOpenAPI(R"({"info": {"title": "Deep", "x": )" + compact + "}}", {.Id = "deep"});
         ASSERT_TRUE(api.has_value()) << api.error().message();
         EXPECT_EQ(api->Name.value_or(""), "Deep");
       }},
      {"hcl configuration",
       [&] {
         // Two forms are refused: lists left unclosed inside a block, and objects whose braces do
         // balance.
         EXPECT_FALSE(config::hcl::ReadBytes("secret \"s\" {\n  value = " + Repeat("[", kLevels) + "\n}\n", "deep.hcl")
                          .has_value());
         EXPECT_FALSE(config::hcl::ReadBytes("x = " + Repeat("{a = ", kLevels) + "1" + Repeat("}", kLevels), "deep.hcl")
                          .has_value());
       }},
      {"certificate",
       [&] {
         // Sequences that hold nothing but the next sequence: valid DER lengths throughout, but no
         // certificate.
         const std::string der = Nested(kLevels, "\x30", "", DerLength);
         EXPECT_FALSE(commands::detail::ParseCertificateDer(der).has_value());
       }},
      {"descriptor set",
       [&] {
         // A file whose message holds a message, and so on: field 4, then field 3 below it.
         const std::string nested = Nested(kLevels, "\x1a", "", Varint);
         // The file's name comes first, 7 bytes long, and equals the key it is passed under.
         const std::string deep = std::string(
                                      "\x0a\x07"
                                      "x.proto") +
                                  "\x22" + Varint(nested.size()) + nested;
         EXPECT_FALSE(encoders::protodescriptor::GetDescriptorSet({{"x.proto", deep}}).has_value());
       }},
      {"nested any",
       [&] {
         // Has to stay the last entry: it gives /x.Y/Z a schema, and the two protobuf group
         // entries above use that path to reach the reader for undescribed messages.
         StoreAnyService();
         // As deep as the shown part (4 MiB) holds.
         const std::string any =
             Nested(kLevels * 9 / 10, "\x0a\x27type.googleapis.com/google.protobuf.Any\x12", "", Varint);
         // Each level takes 42 bytes of head and at most 4 of length, so 90,000 levels stay below
         // 4,140,000 bytes, just under 4 MiB.
         ASSERT_LT(any.size(), size_t{4} << 20);
         // Parsing the outer Any leaves its value as plain bytes. The type URLs are then counted,
         // and with far more than 64 the body is refused before the JSON mapping can recurse into
         // them.
         Shown got = Show("response", "/x.Y/Z", Headers({{"content-type", "application/grpc"}}), Frame(any));
         EXPECT_NE(got.kind, "none");
       }},
  };
  // A walk that ran out of stack would end the whole process, so for many entries returning is the
  // real check.
  for (const auto& w : walks) {
    SCOPED_TRACE(w.name);
    w.run();
  }
}

// A small body that inflates far past what can be shown: the display inflates and indents
// a bounded part and says so; the viewer builds a bounded number of lines from it.
TEST_F(BodyDisplayTest, BoundsWhatABodyInflatesTo) {
  std::string array = "[";
  array.reserve(64u << 20);
  while (array.size() < (64u << 20)) array += "0,";
  array += "0]";
  const std::string gz = Gzip(array);
  // Confirms the premise: a stored body of less than 512 KiB stands for more than 64 MiB, a ratio
  // above 128 to 1.
  ASSERT_LT(gz.size(), 512u << 10);
  array.clear();
  // clear() keeps the capacity; this asks for the 64 MiB to be given back before the display
  // allocates its own buffers.
  array.shrink_to_fit();

  // Inflation stops at 4 MiB and marks the body as cut, so it is re-indented token by token
  // instead of being parsed. Each "0," grows from 2 bytes to 5 and the result is cut a second
  // time.
  Shown got = Show("response", "/x", Headers({{"content-type", "application/json"}, {"content-encoding", "gzip"}}), gz);
  EXPECT_EQ(got.kind, "json");
  EXPECT_LE(got.content.size(), (size_t{4} << 20) + 100);
  // Compares a short prefix, so that a failure does not print megabytes.
  EXPECT_THAT(got.content.substr(0, 12), testing::StartsWith("[\n  0,\n  0,"));
  EXPECT_THAT(got.content, testing::EndsWith("are shown"));

  // At 5 bytes a line the shown part has over 800,000 lines, enough to reach the viewer's own
  // limit on lines.
  auto root = components::outline::Parse(got.content);
  auto rows = root->Rows().first;
  EXPECT_LE(rows.size(), components::outline::kMaxLines + 2);
  EXPECT_THAT(rows.back().front(), HasSubstr("cut: only the first 100000 lines"));

  // Reaching the limit counts as a cut, not as an error.
  auto limited = encoders::gzip::GUnzippedBytes(gz, 1000);
  EXPECT_EQ(limited.bytes.size(), 1000u);
  EXPECT_TRUE(limited.cut);
  EXPECT_FALSE(limited.error.has_value());
  // The boundary case: a limit equal to the full size loses nothing and must not be reported as
  // cut.
  auto whole = encoders::gzip::GUnzippedBytes(Gzip("abc"), 3);
  EXPECT_EQ(whole.bytes, "abc");
  EXPECT_FALSE(whole.cut);
}

TEST(NicelyIndentJSON, RewritesObjectsAndArraysOnly) {
  struct Case {
    std::string in, out;
  };
  // Members come out sorted, and of the two "b" the later value 3 wins. 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, so it becomes 2^53. Scalars and text that does not parse come
  // back unchanged.
  const Case cases[] = {
      {R"({"b":2,"a":{"c":[1,2.5]},"b":3})",
       "{\n  \"a\": {\n    \"c\": [\n      1,\n      2.5\n    ]\n  },\n  \"b\": 3\n}"},
      {R"([{"x":"a<b>&c"}])", "[\n  {\n    \"x\": \"a\\u003cb\\u003e\\u0026c\"\n  }\n]"},
      {R"([9007199254740993, -1])", "[\n  9007199254740992,\n  -1\n]"},  // through a double
      {R"({})", "{}"},
      {R"(42)", "42"},
      {R"("s")", R"("s")"},
      {"not json", "not json"},
      {"{\"a\":", "{\"a\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(nicelyIndentJSON(c.in), c.out);
  }
}

}  // namespace
}  // namespace qx::ui::screens
