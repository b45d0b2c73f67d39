#pragma once
// Test fixture of the SFTP view: both databases in the test's own instance directory and
// a working directory ("work") beside a directory the view must never reach ("outside").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/base/base.h"
#include "internal/cache/cache.h"
#include "internal/sftpserver/handler.h"
#include "internal/storage/core/core.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/testsupport/tempdir.h"

namespace qx::sftpserver::testing_util {

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::core::ResetForTest();
    storage::traffic::ResetForTest();
    base::ResetForTest();
    cache::ClearAll();
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()).has_value());
    ASSERT_TRUE(storage::core::Setup(nullptr).has_value());
    ASSERT_TRUE(storage::traffic::Setup(nullptr).has_value());
    std::filesystem::create_directories(Work());
    std::filesystem::create_directories(dir_.path() / "outside");
    WriteFile(dir_.path() / "outside" / "secret.txt", "not for clients\n");
  }
  void TearDown() override {
    storage::traffic::ResetForTest();
    storage::core::ResetForTest();
    base::ResetForTest();
    cache::ClearAll();
  }

  std::filesystem::path Work() const { return dir_.path() / "work"; }
  // What the view runs after an upload: counts here.
  UploadHooks CountingHooks() {
    return {.reload = [this] { ++reloads_; }, .update = [this] { ++updates_; }};
  }
  static void WriteFile(const std::filesystem::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }

  template <class F>
  void Write(F f) {
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    storage::core::ReadWriteScope scope(*tx);
    f(*tx);
  }
  // Stores records through the recorder (its stop drains the queue).
  static void StoreTraffic(std::vector<storage::traffic::Traffic> records) {
    base::Completion done;
    platform::WaitGroup wg;
    auto stop = storage::traffic::Run(done, wg, "traffic recorder", {});
    for (auto& r : records) storage::traffic::SaveTraffic(std::move(r));
    stop->Send(true);
    wg.Wait();
  }

  platform::testsupport::TempDir dir_;
  std::atomic<int> reloads_ = 0, updates_ = 0;
};

}  // namespace qx::sftpserver::testing_util
