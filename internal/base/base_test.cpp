/*
 * Runs Setup on real directories under a temporary root and checks the paths, modes and errors
 * that result. The stored values and the lock are process-wide, so the fixture resets them after
 * each of its tests, and a test that locks the same base id twice must reset in between. The id
 * test needs no fixture because it passes its own run directory.
 */
#include "internal/base/base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing.h"
#include "platform/base/format.h"
#include "platform/testsupport/tempdir.h"

namespace qx::base {
namespace {

namespace fs = std::filesystem;

class BaseTest : public testing::Test {
 protected:
  // Setup refuses parents that do not exist, so both are made first.
  void SetUp() override {
    fs::create_directories(root_ / "d");
    fs::create_directories(root_ / "c");
  }
  // Runs while root_ still exists, so the lock is released before the directory's owner is
  // destroyed.
  void TearDown() override { ResetForTest(); }
  std::string D() const { return (root_ / "d").string(); }
  std::string C() const { return (root_ / "c").string(); }
  platform::testsupport::TempDir root_;
};

// Base id 0 and 7 give the documented directories, socket paths and log names.
TEST_F(BaseTest, DirectoriesAndSocketNames) {
  ASSERT_TRUE(base::Setup(0, D(), C()).has_value());
  EXPECT_EQ(BaseDirectory(), D() + "/qx");
  EXPECT_EQ(RunDirectory(), C() + "/qx/run");
  EXPECT_EQ(ControllerSocketName(), C() + "/qx/run/control.sock");
  EXPECT_EQ(AdminAddress(), "unix:" + C() + "/qx/run/envoy.sock");
  EXPECT_EQ(CallingSocketName("a"), C() + "/qx/run/calling-a.sock");
  EXPECT_EQ(RetrierSocketName("a"), C() + "/qx/run/retrier-a.sock");
  EXPECT_EQ(ServingSocketName("a"), C() + "/qx/run/serving-a.sock");
  EXPECT_EQ(AccessLogFileName(), D() + "/qx/access.log");
  EXPECT_EQ(EnvoyLogFileName(), D() + "/qx/envoy.log");
  EXPECT_EQ(DebugLogFileName(), D() + "/qx/debug.log");
  struct stat st {};
  ASSERT_EQ(::stat(BaseDirectory().c_str(), &st), 0);
  // The mask drops the file type bits. The mode is exact under any umask because Setup sets it
  // explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ResetForTest();

  ASSERT_TRUE(base::Setup(7, D() + "/", C()).has_value());  // a trailing "/" is kept as text
  EXPECT_EQ(BaseDirectory(), D() + "//qx-07");
  EXPECT_EQ(RunDirectory(), C() + "/qx-07/run");
}

// A stale file from an earlier run is gone after Setup; the instance directory is kept.
TEST_F(BaseTest, RunDirectoryIsWipedInstanceDirectoryKept) {
  ASSERT_TRUE(base::Setup(0, D(), C()).has_value());
  std::ofstream(RunDirectory() + "/stale.sock") << "x";
  std::ofstream(BaseDirectory() + "/qx.db") << "x";
  // Releases the lock; the second Setup would otherwise fail as if another instance were running.
  ResetForTest();
  ASSERT_TRUE(base::Setup(0, D(), C()).has_value());
  EXPECT_FALSE(fs::exists(RunDirectory() + "/stale.sock"));
  EXPECT_TRUE(fs::exists(BaseDirectory() + "/qx.db"));
}

TEST_F(BaseTest, BadDataOrCacheDirectory) {
  auto missing = base::Setup(0, D() + "/missing", C());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), testing::HasSubstr("no such file or directory"));
  std::ofstream(root_ / "file") << "x";
  auto file = base::Setup(0, (root_ / "file").string(), C());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), (root_ / "file").string() + " is not a directory");
  // Comes last because it passes the data directory check and takes the lock; another Setup on the
  // same instance directory would be refused until the reset.
  auto cache = base::Setup(0, D(), (root_ / "file").string());
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().message(), (root_ / "file").string() + " is not a directory");
}

TEST(ValidateEntityId, RejectsIdsThatEscapeTheDirectoryOrOverflowASocketPath) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The last id fails on length alone: 13 + 1 + 8 + 120 + 5 = 147 bytes, over the limit of 107.
  // The other rejected ids already fail ValidateEntityName.
  const Case cases[] = {{"api", true}, {"my-api.v2", true}, {"", false},     {".", false},
                        {"..", false}, {"a/b", false},      {"a\\b", false}, {std::string(120, 'x'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = ValidateEntityId(c.id, "/tmp/h/qx/run");
    ASSERT_EQ(r.has_value(), c.ok);
    // The message for an empty id is a fixed text not built with Quote, so it is left out.
    if (!r && !c.id.empty()) {
      EXPECT_THAT(r.error().message(), testing::HasSubstr(platform::Quote(c.id)));
    }
  }
}

}  // namespace
}  // namespace qx::base
