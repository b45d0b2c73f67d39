/*
 * Runs start-up once against a temporary instance directory: base setup first, then both
 * databases, then a secret written through the core store and read back through the interface that
 * name resolution uses. The status and its JSON are checked last. The databases are process-wide,
 * so the resets at the end let another test in the same process begin anew.
 */
#include "internal/storage/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testing.h"
#include "platform/testsupport/tempdir.h"

namespace qx::storage {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Setup opens both databases in the instance directory; the status reports them.
TEST(Storage, SetupAndStatus) {
  const platform::testsupport::TempDir root;
  ASSERT_TRUE(base::Setup(0, root.str(), root.str()).has_value());
  ASSERT_TRUE(storage::Setup(true).has_value());
  ASSERT_NE(GetTracer(), nullptr);
  {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "t");
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(core::SaveSecret(*tx, {.Id = "s", .Value = "v"}).has_value());
    // Closing ends the write transaction; until it commits, the reader opened below would not find
    // the secret.
    core::CloseReadWrite(*tx);
  }
  auto reader = NamesConfigStore().ReadOnly(platform::Context::Background(), "names");
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ((*reader)->GetSecret("s")->Value, "v");
  EXPECT_EQ(core::ReadOnlyConnectionCount(), 1);
  // Destroying the reader gives its connection back, so the count falls from 1 to 0 and the JSON
  // below can show no open readers.
  reader->reset();
  EXPECT_EQ(core::ReadOnlyConnectionCount(), 0);

  Status s = StatusInfo();
  EXPECT_EQ(s.Core.FileName, base::BaseDirectory() + "/qx.db");
  EXPECT_EQ(s.Traffic.FileName, base::BaseDirectory() + "/traffic.db");
  EXPECT_GT(s.Core.FileBytes, 0);
  EXPECT_EQ(s.Core.Entities.Secrets, 1);
  EXPECT_FALSE(s.SQLiteVersion.empty());
  platform::json::Writer w;
  WriteJson(w, s);
  EXPECT_THAT(w.text(), HasSubstr("\"readonly\": 0"));
  EXPECT_THAT(w.text(), HasSubstr("\"secrets\": 1"));
  EXPECT_THAT(w.text(), HasSubstr("\"traffic\": 0"));
  // Only the major version is matched, so an SQLite upgrade does not break the test.
  EXPECT_THAT(w.text(), HasSubstr("\"sqlite\": \"3."));
  EXPECT_TRUE(DescriptorRows()("lookup proto descriptor").has_value());
  core::ResetForTest();
  traffic::ResetForTest();
  base::ResetForTest();
}

}  // namespace
}  // namespace qx::storage
