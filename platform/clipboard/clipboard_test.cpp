/*
 * Tests the clipboard writer with small shell scripts in a temporary directory that becomes the
 * whole PATH, so the lookup finds only them. The scripts store their input in files or exit with
 * an error, which shows which one ran and what it received.
 */
#include "platform/clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clipboard/testing.h"
#include "platform/testsupport/tempdir.h"

namespace platform::clipboard {
namespace {

namespace fs = std::filesystem;

// Puts fake clipboard programs first on PATH (and nothing else there).
class ClipboardTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that a script exiting without reading its input causes a write error
  // rather than ending the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void Program(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string Read(const std::string& name) {
    std::stringstream s;
    s << std::ifstream(dir_ / name).rdbuf();
    return s.str();
  }
  testsupport::TempDir dir_;
  std::string old_path_;
};

TEST_F(ClipboardTest, FirstProgramFoundGetsTheText) {
  Program("xsel", "/bin/cat > " + (dir_ / "xsel.out").string());
  // xclip wins although xsel was created first: the order comes from the list in WriteAll. The
  // bracket test makes the script fail unless its first two arguments match.
  Program("xclip", "[ \"$1 $2\" = \"-selection clipboard\" ] && /bin/cat > " + (dir_ / "xclip.out").string());
  ASSERT_TRUE(WriteAll("curl http://h:8080/orders -X GET 'quoted'").has_value());
  EXPECT_EQ(Read("xclip.out"), "curl http://h:8080/orders -X GET 'quoted'");
  EXPECT_FALSE(fs::exists(dir_ / "xsel.out"));
}

TEST_F(ClipboardTest, FailuresAreErrors) {
  auto none = WriteAll("x");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message().find("no clipboard program"), std::string::npos);

  Program("wl-copy", "exit 1");
  // The script does start, so its exit status 1 is the final result and no other program is tried.
  auto failed = WriteAll("x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("wl-copy failed"), std::string::npos);
}

TEST_F(ClipboardTest, WriterForTestReplacesTheSystem) {
  std::string got;
  SetWriterForTest([&](std::string_view text) -> Status {
    got = text;
    return {};
  });
  EXPECT_TRUE(WriteAll("abc").has_value());
  // The writer captures a local variable by reference, so it must be removed before the test
  // returns.
  SetWriterForTest(nullptr);
  EXPECT_EQ(got, "abc");
  EXPECT_FALSE(WriteAll("abc").has_value());
}

}  // namespace
}  // namespace platform::clipboard
