/*
 * Feeds literal JSON bodies to the Nomad and Vault decoders and checks the decoded members or the
 * refusal. No server is involved, so the cases fix what the later lookup steps may rely on: an
 * absent or null part decodes to an empty value, while a wrong type fails the whole body. The
 * prefix checks on error messages matter because the resolver passes these texts on as causes.
 */
#include "internal/config/names/hashicorp.h"

#include <gtest/gtest.h>

namespace qx::config::names {
namespace {

// Decoding follows the answers' JSON: member names without case, unknown members ignored,
// null as empty, wrong types refused.
TEST(NomadDecode, AllocationsAndServices) {
  struct AllocCase {
    std::string body;
    bool ok;
    std::vector<std::string> ids;
  };
  const AllocCase allocs[] = {
      {R"([{"ID":"a","TaskGroup":"web"},{"id":"b"},{"Id":"c","Other":[1,2]}])", true, {"a", "b", "c"}},
      {R"([{"ID":null}, null])", true, {"", ""}},
      {"null", true, {}},
      {"[]", true, {}},
      {R"([{"ID":5}])", false, {}},
      {R"({"ID":"a"})", false, {}},  // not a list
      {R"(["a"])", false, {}},
      {"", false, {}},
      {"alloc not found", false, {}},
  };
  for (const auto& c : allocs) {
    SCOPED_TRACE(c.body);
    auto r = DecodeNomadAllocations(c.body);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) {
      // With start position 0, rfind can match only at index 0, so this tests for a prefix and
      // leaves the parser's own wording free.
      EXPECT_EQ(r.error().message().rfind("decoding nomad allocations: ", 0), 0u);
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& a : *r) ids.push_back(a.ID);
    EXPECT_EQ(ids, c.ids);
  }

  auto services = DecodeNomadServices(
      R"([{"ServiceName":"http","Address":"10.0.0.1","Port":8080,"Tags":[]},{"servicename":"m","address":"h","port":1}])");
  ASSERT_TRUE(services) << services.error().message();
  ASSERT_EQ(services->size(), 2u);
  EXPECT_EQ((*services)[0].ServiceName, "http");
  EXPECT_EQ((*services)[0].Address, "10.0.0.1");
  EXPECT_EQ((*services)[0].Port, 8080);
  EXPECT_EQ((*services)[1].ServiceName, "m");
  // The large port is 2^64 - 1, which does not fit the int64_t member.
  for (const char* bad :
       {R"([{"Port":"80"}])", R"([{"Port":80.5}])", R"([{"Port":18446744073709551615}])", R"([{"Address":1}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeNomadServices(bad));
  }
}

TEST(VaultDecode, KeyValueEntries) {
  auto r = DecodeVaultEntry(R"({"request_id":"x","data":{"data":{"a":"1","b":"2"},"metadata":{"version":3}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Data.Data, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  // An answer without entries decodes successfully to an empty map, refusals with "errors"
  // included.
  for (const char* empty :
       {R"({"errors":[]})", R"({"data":null})", R"({"data":{"data":null}})", "null", R"({"Data":{"DATA":{}}})"}) {
    SCOPED_TRACE(empty);
    auto e = DecodeVaultEntry(empty);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_TRUE(e->Data.Data.empty());
  }
  // Here the shape itself is wrong, or the text ends early.
  for (const char* bad :
       {R"({"data":{"data":{"n":5}}})", R"({"data":{"data":[]}})", R"({"data":"x"})", "[]", "{\"data\": ", ""}) {
    SCOPED_TRACE(bad);
    auto e = DecodeVaultEntry(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message().rfind("decoding vault secret: ", 0), 0u);
  }
}

}  // namespace
}  // namespace qx::config::names
