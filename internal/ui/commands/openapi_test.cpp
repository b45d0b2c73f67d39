/*
 * Tests the import end to end: a document is written to a file, the command is run on it, and the
 * API is read back from a real database in a temporary directory. The checks therefore cover
 * decoding, merging and storing together. They look at the stored record and, where it matters, at
 * the message the command returned.
 */
#include "internal/ui/commands/openapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testutil.h"

namespace qx::ui::commands {
namespace {

namespace core = storage::core;
using platform::tui::As;

class OpenAPITest : public storage::traffic::testing_util::TrafficDbTest {
 protected:
  // The base fixture goes first, then the core database is opened; TearDown undoes this in
  // reverse.
  void SetUp() override {
    TrafficDbTest::SetUp();
    auto ok = core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
  void TearDown() override {
    core::ResetForTest();
    TrafficDbTest::TearDown();
  }
  // Imports the document into `api` and returns what is stored afterwards.
  config::CallingApi Import(const std::string& json, const config::CallingApi& api,
                            platform::tui::Msg* result = nullptr) {
    const auto file = root_ / "openapi.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // command opens the file.
    std::ofstream(file) << json;
    auto m = ReadOpenAPI(file.string(), api)();
    if (result) *result = m;
    // Reads through a fresh connection, so the result shows what was committed and not what the
    // command held in memory.
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    EXPECT_TRUE(rx.has_value());
    auto got = core::GetCallingApi(*rx, api.Id);
    core::CloseReadOnly(*rx);
    // An API that was never stored comes back with an empty Id, which the failure test relies on.
    return got.value_or(config::CallingApi{});
  }
  // Flattens each operation to "METHOD path id", keeping the stored order so that the sorting is
  // tested too.
  static std::vector<std::string> Ops(const config::CallingApi& api) {
    std::vector<std::string> out;
    for (const auto& o : api.Operations) out.push_back(o.Method + " " + o.Path + " " + o.Id);
    return out;
  }
};

TEST_F(OpenAPITest, SwaggerDocumentFillsTargetNameKeyAndOperations) {
  // Has two header rules and a port, to show which old values an import replaces and which it
  // keeps.
  config::CallingApi api{.Id = "pets",
                         .Name = "Old",
                         .Target = "old.example",
                         .Port = 9000,
                         .ApplyHeader = {{.Id = "A"}, {.Id = "B", .Value = "v"}}};
  platform::tui::Msg result;
  auto got = Import(R"({"swagger":"2.0","host":"pets.example","basePath":"/api","info":{"title":"Pets"},
    "securityDefinitions":{"key":{"type":"apiKey","in":"header","name":"X-Api-Key"},"o":{"type":"oauth2"}},
    "paths":{"/pets":{"post":{"operationId":"add"},"get":{"operationId":"list","summary":"List"}},
             "/a":{"put":{"operationId":"p"},"delete":{"operationId":"d"},"patch":{"operationId":"pa"},
                   "parameters":[1]}}})",
                    api, &result);
  EXPECT_NE(As<events::ReloadMsg>(result), nullptr);
  EXPECT_EQ(got.Target, "pets.example");
  EXPECT_EQ(got.Name, "Pets");
  // The document's host replaces the target but leaves the port alone.
  EXPECT_EQ(got.Port, 9000u);
  // Rules A and B give way to the single apiKey definition; the oauth2 one adds nothing.
  ASSERT_EQ(got.ApplyHeader.size(), 1u);
  EXPECT_EQ(got.ApplyHeader[0], config::ApplyHeader{.Id = "X-Api-Key"});
  // The order is by path and then method, though the document lists /pets first and post before
  // get.
  EXPECT_THAT(Ops(got), testing::ElementsAre("DELETE /api/a d", "PATCH /api/a pa", "PUT /api/a p", "GET /api/pets list",
                                             "POST /api/pets add"));
  EXPECT_EQ(got.Operations[3].Description, "List");
  EXPECT_EQ(got.Operations[4].Description, "");  // present, empty
}

TEST_F(OpenAPITest, ServersSetThePrefixAndMissingPartsKeepTheApi) {
  config::CallingApi api{.Id = "a", .Name = "Keep", .Target = "keep.example"};
  // The first server's path "/base" beats basePath "/old", and the second server, having no path,
  // does not reset it.
  auto got = Import(
      R"({"openapi":"3.0.0","basePath":"/old","servers":[{"url":"https://x.example/base"},{"url":"https://y.example"}],
    "paths":{"/items":{"get":{"operationId":"g"}}}})",
      api);
  EXPECT_EQ(got.Name, "Keep");
  EXPECT_EQ(got.Target, "keep.example");
  EXPECT_THAT(Ops(got), testing::ElementsAre("GET /base/items g"));

  // Starts again from the original api, not from the stored result. The empty title must not wipe
  // out the name.
  got = Import(
      R"({"basePath":"/","info":{"title":""},"securityDefinitions":{"q":{"type":"apiKey","in":"query","name":"key"}},
    "paths":{"/items":{"get":{"operationId":"g"}}}})",
      api);
  EXPECT_THAT(Ops(got), testing::ElementsAre("GET //items g"));
  ASSERT_EQ(got.ApplyQuery.size(), 1u);
  EXPECT_EQ(got.ApplyQuery[0].Id, "key");
  EXPECT_EQ(got.Name, "Keep");
}

TEST_F(OpenAPITest, BadDocumentsStoreNothing) {
  config::CallingApi api{
      .Id = "a", .Target = "keep.example", .Operations = {{.Id = "x", .Method = "GET", .Path = "/x"}}};
  // In turn: a numeric version, YAML instead of JSON, a numeric operationId, and servers given as
  // an object instead of an array.
  for (const std::string doc : {R"({"info":{"title":"T","version":1.0},"paths":{}})", "openapi: 3.0.0\npaths: {}\n",
                                R"({"paths":{"/a":{"get":{"operationId":7}}}})", R"({"servers":{"url":"/x"}})"}) {
    platform::tui::Msg result;
    auto got = Import(doc, api, &result);
    EXPECT_NE(As<platform::Error>(result), nullptr) << doc;
    EXPECT_EQ(got.Id, "");  // never stored
  }
  platform::tui::Msg result;
  // A document with just a host is valid, and its lack of paths removes the existing GET /x.
  auto got = Import(R"({"host":"h"})", api, &result);
  EXPECT_TRUE(got.Operations.empty());
  EXPECT_NE(As<platform::Error>(ReadOpenAPI((root_ / "missing.json").string(), api)()), nullptr);
}

}  // namespace
}  // namespace qx::ui::commands
