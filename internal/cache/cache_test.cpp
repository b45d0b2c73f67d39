#include "internal/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.h"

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
  SaveSecret("s", "v1");
  SaveSecret("s", "v2");  // replaces
  EXPECT_EQ(GetSecret("s").value_or(""), "v2");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("Using cached secret s"), std::string::npos);
}

// Every cache is emptied by ClearAll; records are shared by all readers.
TEST_F(CacheTest, ClearAllEmptiesEveryCache) {
  SaveAddress("vault", "http://v");
  SaveCallingApi("c", {.Id = "c"});
  SaveIngressHost("h", {.Id = "h"});
  SaveSecret("s", "v");
  SaveServingApi("a", {.Id = "a"});
  SaveSetting("host-name", "x");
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

// Saves, gets and clears from many threads at once (ASan/TSan find misuse here).
TEST_F(CacheTest, ConcurrentUse) {
  platform::log::SetLevel(platform::log::Level::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string(i % 17);
        SaveServingApi(key, {.Id = key});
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
