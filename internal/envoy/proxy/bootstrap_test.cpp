/*
 * Checks the bootstrap against stored JSON, for which the run's temporary cache path is swapped
 * for a fixed mark and back again.
 */
#include "internal/envoy/proxy/bootstrap.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/envoy/xds/testing/golden.h"
#include "platform/testsupport/tempdir.h"

namespace qx::envoy::proxy {
namespace {

namespace fs = std::filesystem;
using ::envoy::config::bootstrap::v3::Bootstrap;

// Replaces from left to right and resumes after the inserted text, so a `to` that contains `from`
// is not replaced again. With "/a" to "$CACHE", "/a/x:/a" becomes "$CACHE/x:$CACHE". `from` must
// not be empty: it would match everywhere and the loop would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The bootstrap of base ids 0 and 7 matches its golden file (the cache directory written
// as "$CACHE"), parses back into the same message and carries correct Any type URLs.
TEST(Bootstrap, MatchesGoldenFilesForBaseIds0And7) {
  for (int base_id : {0, 7}) {
    SCOPED_TRACE(base_id);
    const platform::testsupport::TempDir root;
    fs::create_directories(root / "data");
    fs::create_directories(root / "cache");
    // Setup's state is process-wide, so it is cleared before each base id. A failed ASSERT leaves
    // the test before the reset at the end, which makes this one necessary too.
    base::ResetForTest();
    ASSERT_TRUE(base::Setup(base_id, (root / "data").string(), (root / "cache").string()).has_value());

    const Bootstrap b = proxy::Bootstrap(base::EnvoyAdminSocketName(), base::ControllerSocketName());
    const std::string cache = (root / "cache").string();
    const std::string path = "testdata/bootstrap_" + std::to_string(base_id) + ".json";
    const std::string got = ReplaceAll(xds::testing::GoldenJson(b), cache, "$CACHE");
    // With the variable set to "1" the golden file is rewritten first. The temporary stream closes
    // at the end of the statement, so the read below sees the new text and the comparison passes.
    if (const char* u = std::getenv("QX_UPDATE_GOLDEN"); u && std::string(u) == "1") std::ofstream(path) << got;
    std::stringstream want;
    want << std::ifstream(path).rdbuf();
    EXPECT_EQ(got, want.str());

    Bootstrap back;
    // The real cache path is put back before parsing; the message would otherwise differ from `b`
    // in its socket paths.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(ReplaceAll(want.str(), "$CACHE", cache), &back).ok());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(b, back));
    xds::testing::ExpectAnyTypeUrls(b);

    // The file form is the same document without indentation.
    auto json = BootstrapJson();
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->find('\n'), std::string::npos);
    Bootstrap compact;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(*json, &compact).ok());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(b, compact));

    base::ResetForTest();
  }
}

}  // namespace
}  // namespace qx::envoy::proxy
