/*
 * Runs the archive operations end to end and checks what they write. Records go through the
 * traffic recorder into the test database, an Archive* operation reads them back through a
 * read-only transaction, and the text is parsed as JSON or, where order, escapes and indentation
 * matter, searched as it stands. Store has to return before a reading transaction is opened,
 * because it waits for the recorder to finish. Tests that fetch one record count on ids running
 * from 1 in the order stored.
 */
#include "internal/encoders/har/har.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/encoders/aes/aes.h"
#include "internal/storage/traffic/testutil.h"
#include "internal/system/process/process.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"

namespace qx::encoders::har {
namespace {

namespace traffic = storage::traffic;
using nlohmann::json;
using platform::Time;
using testing::ElementsAre;
using testing::HasSubstr;
const platform::Context kBg = platform::Context::Background();

// Header JSON as the traffic capture stores it.
std::string StoredHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  json list = json::array();
  for (const auto& [k, v] : headers) {
    // The plain "value" is a decoy: a reader that took it instead of decoding "raw_value" would
    // give "ignored" and fail the comparisons. Base64 lets a value hold any byte, a NUL included.
    list.push_back({{"key", k}, {"value", "ignored"}, {"raw_value", encoders::aes::Base64Encode(v)}});
  }
  return json{{"headers", list}}.dump();
}

std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

class HarTest : public traffic::testing_util::TrafficDbTest {
 protected:
  // Stores full records through the recorder (its stop drains the queue).
  void Store(std::vector<traffic::Traffic> records) {
    base::Completion done;
    platform::WaitGroup wg;
    auto stop = traffic::Run(done, wg, "traffic recorder", {});
    for (auto& r : records) traffic::SaveTraffic(std::move(r));
    stop->Send(true);
    wg.Wait();
  }
  // Runs f in its own read-only transaction and returns the parsed document, or a null json when f
  // fails. The transaction is closed before the result is looked at, so a failed archive does not
  // leave it open.
  template <class F>
  json Archive(F f) {
    auto rx = traffic::ReadOnlyConnection(kBg, "test har");
    EXPECT_TRUE(rx.has_value());
    platform::Result<std::string> text = f(*rx);
    traffic::CloseReadOnly(*rx);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a success. An ASSERT macro cannot be used in a function that returns a value, hence the
    // separate return.
    EXPECT_TRUE(text.has_value()) << text.error().message();
    if (!text) return json();
    EXPECT_NE(text->back(), '\n');
    return json::parse(*text);
  }
  static std::vector<std::string> Paths(const json& doc) {
    std::vector<std::string> paths;
    for (const auto& e : doc["log"].value("entries", json::array())) paths.push_back(e["request"]["url"]);
    return paths;
  }
};

// One record in full: every key the document holds is a HAR 1.2 name, in the written
// order, and each value comes from the record.
TEST_F(HarTest, EntryCarriesWhatTheRecordHolds) {
  const Time t = Time::Date(2026, 3, 4, 5, 6, 7, 890'000'000, 3600);
  // The length 4 is needed for "x-bin": built from the literal alone, the string would end at the
  // NUL after "a".
  Store({{.Kind = 1,
          .Time = t,
          .Api = "api",
          .Method = "POST",
          .Path = "/v1/items?q=1",
          .Status = 201,
          .Size = 42,
          .Duration = 250,
          .ContentType = "application/json",
          .RequestHeaders = StoredHeaders({{":path", "/v1/items?q=1"}, {"x-bin", std::string("a\0b<", 4)}}),
          .ResponseHeaders = R"({"headers":[{"key":"server","value":"envoy"}]})",
          .SourceAddress = "127.0.0.1:5555"}});
  auto doc = Archive([](traffic::Rx& rx) { return ArchiveForTrafficWithId(rx, 1); });
  const json& log = doc["log"];
  EXPECT_THAT(Keys(doc), ElementsAre("log"));
  // nlohmann sorts keys; the written order is checked on the text below.
  EXPECT_THAT(Keys(log), ElementsAre("comment", "creator", "entries", "version"));
  EXPECT_EQ(log["version"], "1.2");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces. Comparing the whole object also shows that the creator has no "comment".
  EXPECT_EQ(log["creator"], (json{{"name", "QX"}, {"version", system::process::Identifier()}}));
  ASSERT_EQ(log["entries"].size(), 1u);
  const json& e = log["entries"][0];
  EXPECT_THAT(Keys(e), ElementsAre("connection", "request", "response", "startedDateTime", "time"));
  EXPECT_EQ(e["startedDateTime"], t.Local().RFC3339());  // read back in local time, whole seconds
  EXPECT_EQ(e["time"], 250);
  EXPECT_EQ(e["connection"], "127.0.0.1:5555");
  EXPECT_THAT(Keys(e["request"]), ElementsAre("bodySize", "headers", "headersSize", "method", "url"));
  EXPECT_EQ(e["request"]["method"], "POST");
  EXPECT_EQ(e["request"]["url"], "/v1/items?q=1");
  EXPECT_EQ(e["request"]["headers"], (json::array({{{"name", ":path"}, {"value", "/v1/items?q=1"}},
                                                   {{"name", "x-bin"}, {"value", std::string("a\0b<", 4)}}})));
  EXPECT_EQ(e["request"]["headersSize"], 0);
  EXPECT_EQ(e["request"]["bodySize"], 0);
  EXPECT_THAT(Keys(e["response"]), ElementsAre("bodySize", "content", "headers", "headersSize", "status"));
  EXPECT_EQ(e["response"]["status"], 201);
  // An entry with a "value" but no "raw_value" gives an empty value.
  EXPECT_EQ(e["response"]["headers"], (json::array({{{"name", "server"}, {"value", ""}}})));
  EXPECT_EQ(e["response"]["content"], (json{{"size", 42}, {"mimeType", "application/json"}}));
}

// The written text: two-space indentation, members in HAR order, HTML-safe escapes, no
// final line end; absent header data is null and an empty content type is still written.
TEST_F(HarTest, WrittenTextOrderAndNulls) {
  Store({{.Kind = 2, .Time = Time::Now(), .Api = "s", .Method = "GET", .Path = "/a<b>", .Status = 200}});
  // The Archive helper is not used because parsing would lose the key order and the escapes that
  // are checked here.
  auto rx = traffic::ReadOnlyConnection(kBg, "test har");
  ASSERT_TRUE(rx.has_value());
  auto text = ArchiveForTrafficWithId(*rx, 1);
  traffic::CloseReadOnly(*rx);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, testing::StartsWith("{\n  \"log\": {\n    \"version\": \"1.2\",\n    \"creator\": {\n"));
  EXPECT_THAT(*text, testing::EndsWith("\n  }\n}"));
  EXPECT_THAT(*text, HasSubstr("\"url\": \"/a\\u003cb\\u003e\""));
  // Nesting fixes the indent: the document's member is at 2 spaces, log members at 4, entries at
  // 6, entry members at 8, request members at 10 and content members at 12.
  EXPECT_THAT(*text, HasSubstr("\"headers\": null,\n          \"headersSize\": 0"));
  EXPECT_THAT(*text, HasSubstr("\"content\": {\n            \"size\": 0,\n            \"mimeType\": \"\"\n"));
  const auto order = {"\"startedDateTime\"", "\"time\"",     "\"request\"",  "\"method\"", "\"url\"",    "\"headers\"",
                      "\"headersSize\"",     "\"bodySize\"", "\"response\"", "\"status\"", "\"content\""};
  // Each search starts where the previous key was found, so a key written only before that point
  // gives npos. The quotes in the keys keep "headers" from matching "headersSize".
  size_t at = 0;
  for (const char* key : order) {
    const size_t next = text->find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " out of order";
    at = next;
  }
  EXPECT_EQ(text->find("\"connection\""), std::string::npos);  // no source address
  EXPECT_LT(text->find("\"entries\""), text->rfind("\"comment\""));
}

// Which records each archive selects, newest first; an unknown mode selects kind 0, and
// no matching record leaves the "entries" key out.
TEST_F(HarTest, ArchivesSelectByTimeKindAndApi) {
  const Time now = Time::Now();
  auto at = [&](int minutes_ago) { return now - std::chrono::minutes(minutes_ago); };
  // Paths spell out kind, API and age in minutes: "/c-b-10" is kind 1, API "b", ten minutes old.
  // The records are stored out of time order, so returning them by id, forwards or backwards,
  // would not pass for newest first. The last one, at 120 minutes, falls outside the one-hour
  // limit.
  Store({{.Kind = 1, .Time = at(30), .Api = "a", .Path = "/c-a-30"},
         {.Kind = 1, .Time = at(10), .Api = "b", .Path = "/c-b-10"},
         {.Kind = 2, .Time = at(20), .Api = "a", .Path = "/s-a-20"},
         {.Kind = 0, .Time = at(5), .Api = "a", .Path = "/u-a-5"},
         {.Kind = 1, .Time = at(120), .Api = "a", .Path = "/c-a-120"}});
  const Time hour = now - std::chrono::hours(1);
  using Fn = std::function<platform::Result<std::string>(traffic::Rx&)>;
  struct Case {
    const char* name;
    Fn archive;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"all",
       [&](traffic::Rx& rx) { return ArchiveForRecentTraffic(rx, hour); },
       {"/u-a-5", "/c-b-10", "/s-a-20", "/c-a-30"}},
      {"calling",
       [&](traffic::Rx& rx) { return ArchiveForRecentTrafficForKind(rx, "calling", hour); },
       {"/c-b-10", "/c-a-30"}},
      {"unknown mode",
       [&](traffic::Rx& rx) { return ArchiveForRecentTrafficForKind(rx, "nonsense", hour); },
       {"/u-a-5"}},
      {"calling a",
       [&](traffic::Rx& rx) { return ArchiveForRecentTrafficForKindAndApi(rx, "calling", "a", hour); },
       {"/c-a-30"}},
      {"calling a, day",
       [&](traffic::Rx& rx) {
         // A day's limit lets the 120-minute record in, which shows that its absence in the case
         // above comes from the time limit and not from kind or API.
         return ArchiveForRecentTrafficForKindAndApi(rx, "calling", "a", now - std::chrono::hours(24));
       },
       {"/c-a-30", "/c-a-120"}},
      {"ingress", [&](traffic::Rx& rx) { return ArchiveForRecentTrafficForKind(rx, "ingress", hour); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Archive(c.archive);
    // An empty result for "ingress" also shows that the name is known: an unknown one would select
    // kind 0 and return "/u-a-5".
    EXPECT_EQ(Paths(doc), c.paths);
    EXPECT_EQ(doc["log"].contains("entries"), !c.paths.empty());
    EXPECT_EQ(doc["log"]["version"], "1.2");
    EXPECT_TRUE(doc["log"].contains("comment"));
  }
}

// An archive reads no stored body: with the body columns gone from the table it is still
// written, entry by entry.
TEST_F(HarTest, ReadsNoStoredBody) {
  const Time now = Time::Now();
  Store({{.Kind = 1, .Time = now - std::chrono::minutes(2), .Path = "/a", .RequestBody = "in", .ResponseBody = "out"},
         {.Kind = 2, .Time = now - std::chrono::minutes(1), .Path = "/b", .ResponseBody = std::string(1 << 20, 'x')}});
  // SQLite refuses to prepare a statement that names a column the table lacks, so with both
  // columns dropped, an archive query that asked for a body would fail.
  auto tx = traffic::ReadWriteConnection(kBg, "test drop bodies");
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec("ALTER TABLE traffic DROP COLUMN requestBody").has_value());
  ASSERT_TRUE(tx->Exec("ALTER TABLE traffic DROP COLUMN responseBody").has_value());
  traffic::CloseReadWrite(*tx);
  const Time hour = now - std::chrono::hours(1);
  EXPECT_THAT(Paths(Archive([&](traffic::Rx& rx) { return ArchiveForRecentTraffic(rx, hour); })),
              ElementsAre("/b", "/a"));
  EXPECT_THAT(Paths(Archive([&](traffic::Rx& rx) { return ArchiveForRecentTrafficForKind(rx, "serving", hour); })),
              ElementsAre("/b"));
  EXPECT_THAT(Paths(Archive([&](traffic::Rx& rx) { return ArchiveForTrafficWithId(rx, 1); })), ElementsAre("/a"));
}

// A missing id and undecodable header data fail the whole archive; the decoder's message
// is logged at error level.
TEST_F(HarTest, FailuresFailTheArchive) {
  // Ids follow this order: 1 decodes, 2 has header data that is not JSON, 3 has valid JSON whose
  // "raw_value" is not Base64.
  Store({{.Kind = 1, .Time = Time::Now(), .Path = "/ok"},
         {.Kind = 1, .Time = Time::Now(), .Path = "/bad", .RequestHeaders = "{not json"},
         {.Kind = 1,
          .Time = Time::Now(),
          .Path = "/bad64",
          .ResponseHeaders = R"({"headers":[{"key":"a","raw_value":"!!"}]})"}});
  std::string logged;
  platform::log::SetHook([&](platform::log::Level level, std::string_view line) {
    if (level == platform::log::Level::kError) logged += std::string(line) + "\n";
  });
  auto rx = traffic::ReadOnlyConnection(kBg, "test har");
  ASSERT_TRUE(rx.has_value());
  auto missing = ArchiveForTrafficWithId(*rx, 99);
  auto bad = ArchiveForTrafficWithId(*rx, 2);
  auto bad64 = ArchiveForTrafficWithId(*rx, 3);
  // The range takes in all three records, so the good one does not save the archive.
  auto all = ArchiveForRecentTraffic(*rx, Time::Now() - std::chrono::hours(1));
  // Closed before the assertions, since a failing ASSERT returns from the test at once and would
  // skip it.
  traffic::CloseReadOnly(*rx);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "there is no traffic for 99");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(logged, HasSubstr(bad.error().message()));
  ASSERT_FALSE(bad64.has_value());
  EXPECT_THAT(bad64.error().message(), HasSubstr("illegal base64 data at input byte"));
  EXPECT_FALSE(all.has_value());
}

TEST(HeadersForBytes, Cases) {
  struct Case {
    std::string data;
    bool ok;
    // No value on a success means that no list is expected. Cases with ok false leave it unset
    // too, but the loop moves on before looking at it.
    std::optional<std::vector<std::pair<std::string, std::string>>> pairs;
  };
  const Case cases[] = {
      {"", true, std::nullopt},                                                     // never stored: null
      {R"({"headers":[]})", true, std::nullopt},                                    // no entries: no list either
      {StoredHeaders({{"b", "2"}, {"a", "1"}}), true, {{{"b", "2"}, {"a", "1"}}}},  // order kept
      {R"({"headers":[{"key":"k","raw_value":null}]})", true, {{{"k", ""}}}},
      {"[1]", false, std::nullopt},
      {R"({"headers":[{"key":1}]})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto h = HeadersForBytes(c.data);
    ASSERT_EQ(h.has_value(), c.ok);
    if (!h) continue;
    // There are two levels: the outer result says whether the data decoded, the inner optional
    // whether there is a list at all.
    ASSERT_EQ(h->has_value(), c.pairs.has_value());
    if (!c.pairs) continue;
    // Must stop on a mismatch, as the loop below indexes both lists by the expected size.
    ASSERT_EQ((*h)->size(), c.pairs->size());
    for (size_t i = 0; i < c.pairs->size(); ++i) {
      EXPECT_EQ((**h)[i].name, (*c.pairs)[i].first);
      EXPECT_EQ((**h)[i].value, (*c.pairs)[i].second);
    }
  }
}

}  // namespace
}  // namespace qx::encoders::har
