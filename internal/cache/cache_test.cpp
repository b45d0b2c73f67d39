#include "internal/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/testing.h"

namespace qx::cache {
namespace {

class CacheTest : public testing::Test {
 protected:
  void SetUp() override {
    ClearAll();
    platform::log::SetLevel(platform::log::Level::kDebug);
    platform::log::SetHook([this](platform::log::Level, std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    platform::log::SetHook(nullptr);
    platform::log::SetLevel(platform::log::Level::kInfo);
    ClearAll();
  }
  std::vector<std::string> lines_;
};

// A miss returns nothing and logs nothing; a hit logs its line with the name.
TEST_F(CacheTest, MissIsSilentHitLogs) {
  EXPECT_FALSE(GetSecret("s").has_value());
  EXPECT_TRUE(lines_.empty());
  SaveSecret("s", "v1", Generation());
  SaveSecret("s", "v2", Generation());  // replaces
  EXPECT_EQ(GetSecret("s").value_or(""), "v2");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("Using cached secret s"), std::string::npos);
}

// Every cache is emptied by ClearAll; records are shared by all readers.
TEST_F(CacheTest, ClearAllEmptiesEveryCache) {
  SaveAddress("vault", "http://v", Generation());
  SaveCallingApi("c", {.Id = "c"}, Generation());
  SaveIngressHost("h", {.Id = "h"}, Generation());
  SaveSecret("s", "v", Generation());
  SaveServingApi("a", {.Id = "a"}, Generation());
  SaveSetting("host-name", "x", Generation());
  EXPECT_EQ(GetCallingApi("c").get(), GetCallingApi("c").get());
  EXPECT_EQ(GetIngressHost("h")->Id, "h");
  ClearAll();
  EXPECT_FALSE(GetAddress("vault"));
  EXPECT_FALSE(GetCallingApi("c"));
  EXPECT_FALSE(GetIngressHost("h"));
  EXPECT_FALSE(GetSecret("s"));
  EXPECT_FALSE(GetServingApi("a"));
  EXPECT_FALSE(GetSetting("host-name"));
}

// A cached API carries its operations compiled: the last operation whose method matches
// exactly and whose template (placeholders match one segment, other characters keep their
// regular-expression meaning) matches the path before "?"; templates that do not compile
// match nothing.
TEST_F(CacheTest, CachedApiMatchesOperations) {
  config::CallingApi api{.Id = "c"};
  api.Operations = {
      {.Id = "list", .Method = "GET", .Path = "/users"},
      {.Id = "get", .Method = "GET", .Path = "/users/{id}"},
      {.Id = "get-again", .Method = "GET", .Path = "/users/{user}"},
      {.Id = "post", .Method = "POST", .Path = "/users/{id}"},
      {.Id = "files", .Method = "GET", .Path = "/files/.*"},
      {.Id = "broken", .Method = "GET", .Path = "/b/(unclosed"},
      {.Id = "nested", .Method = "GET", .Path = "/a/{x}/b/{y}"},
  };
  auto saved = SaveCallingApi("c", api, Generation());
  auto got = GetCallingApi("c");
  ASSERT_TRUE(got);
  EXPECT_EQ(got.get(), saved.get());
  EXPECT_EQ(got->Id, "c");
  struct Case {
    std::string_view method, path, want;
  };
  const Case cases[] = {
      {"GET", "/users", "list"},
      {"GET", "/users?x=/y", "list"},
      {"GET", "/users/7", "get-again"},  // the last match wins
      {"GET", "/users/7/more", ""},      // a placeholder is one segment
      {"POST", "/users/7?q", "post"},
      {"post", "/users/7", ""},  // methods compare exactly
      {"GET", "/files/a/b/c", "files"},
      {"GET", "/b/(unclosed", ""},
      {"GET", "/a/1/b/2", "nested"},
      {"GET", "/a//b/", "nested"},
      {"GET", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(got->operations.Match(c.method, c.path), c.want) << c.method << " " << c.path;

  // A new record (after a clear) is compiled from its own operations, and names the
  // headers it sets in lower case.
  ClearCallingApis();
  api.Operations = {{.Id = "only", .Method = "GET", .Path = "/users/{id}"}};
  api.ApplyHeader = {{.Id = "X-Api-Key", .Secret = "k"}, {.Id = "authorization", .Value = "v"}};
  SaveCallingApi("c", api, Generation());
  EXPECT_EQ(GetCallingApi("c")->operations.Match("GET", "/users/7"), "only");
  EXPECT_EQ(GetCallingApi("c")->header_names, (std::vector<std::string>{"x-api-key", "authorization"}));

  config::ServingApi serving{.Id = "s"};
  serving.Operations = {{.Id = "op", .Method = "GET", .Path = "/v1/{name}:get"}};
  EXPECT_EQ(SaveServingApi("s", serving, Generation())->operations.Match("GET", "/v1/abc:get"), "op");
  EXPECT_EQ(GetServingApi("s")->operations.Match("GET", "/v1/abc:put"), "");
}

// Saves, gets and clears from many threads at once (ASan/TSan find misuse here).
TEST_F(CacheTest, ConcurrentUse) {
  platform::log::SetLevel(platform::log::Level::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string(i % 17);
        SaveServingApi(key, {.Id = key}, Generation());
        if (auto got = GetServingApi(key)) {
          EXPECT_EQ(got->Id, key);
        }
        if (t == 0 && i % 100 == 0) ClearAll();
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace qx::cache
