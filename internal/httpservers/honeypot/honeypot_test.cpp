/*
 * Checks which address is taken from X-Forwarded-For, and then the whole path from a request on
 * the socket to the stored block and the configuration push. The fixture sets up real storage and
 * a running worker, but replaces the reader factory of the configuration push with one that notes
 * the stored block ids and then fails. Tests send requests with curl and compare the answer, the
 * stored blocks and the noted rebuilds.
 */
#include "internal/httpservers/honeypot/honeypot.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/testing.h"
#include "internal/envoy/xds/xds.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "platform/base/sync.h"
#include "platform/http/headers.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"
#include "platform/time/time.h"

namespace qx::httpservers::honeypot {
namespace {

namespace fs = std::filesystem;

using platform::testsupport::Capture;

TEST(CallerAddress, LastWellFormedEntryOfForwardedFor) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"10.1.2.3"}, "10.1.2.3"},
      {{"1.1.1.1, 10.1.2.3"}, "10.1.2.3"},  // entries before the last are the caller's own
      {{"1.1.1.1,  10.1.2.3 "}, "10.1.2.3"},
      {{"1.1.1.1", "10.1.2.3"}, "10.1.2.3"},  // several lines read as one list
      {{"10.1.2.3, "}, std::nullopt},         // empty last entry
      {{"10.1.2.3, 999.1.1.1"}, std::nullopt},
      {{"10.1.2.3, 010.1.2.3"}, std::nullopt},
      {{"10.1.2.3, example.com"}, std::nullopt},
      {{"10.1.2.3, 1.2.3.4/8"}, std::nullopt},
      {{"10.1.2.3, 1.2.3.4:80"}, std::nullopt},
      {{"x', 'y'); DROP TABLE blocks; --"}, std::nullopt},
      {{"2001:DB8:0:0::1"}, "2001:db8::1"},  // canonical form
      {{"fe80::1%eth0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::http::Headers h;
    // Each value is added as a header line of its own, so the case with two values tests two lines
    // and not one joined list.
    for (const auto& v : c.values) h.Add("X-Forwarded-For", v);
    EXPECT_EQ(CallerAddress(h), c.want) << (c.values.empty() ? "" : c.values.back());
  }
}

// Runs the honeypot worker over real storage in a temporary directory. The reader factory is
// called by the code under test, so rebuilds_ is shared with it and guarded by mu_.
class Honeypot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()));
    ASSERT_TRUE(storage::core::Setup(nullptr));
    ASSERT_TRUE(envoy::xds::Init());
    // Each rebuild after Init records which blocks it could read, then stops.
    envoy::xds::SetReaderFactory(
        [this](const platform::Context&,
               std::string_view label) -> platform::Result<std::unique_ptr<envoy::xds::modes::Reader>> {
          // Only this label marks a configuration rebuild. A reader asked for under another label
          // fails as well but is not counted.
          if (label == "xds read configuration") {
            std::string ids;
            // The blocks are read through a new connection before the lock is taken, so mu_ is
            // held only for the append. A new connection sees just what is committed, which is how
            // a push made before the commit would show up.
            for (const auto& b : Blocks()) ids += b.Id + " ";
            std::lock_guard lock(mu_);
            rebuilds_.push_back(ids);
          }
          return platform::Fail("test: rebuild seen");
        });
    sock_ = base::WebHoneyPotSocketName();
    stop_ = honeypot::Run(done_, wg_, "honeypot server");
    ASSERT_TRUE(platform::testsupport::WaitUntilListening(sock_, std::chrono::milliseconds(5000)));
  }
  // The worker is stopped and waited for first, so no request is running when the global state
  // goes. The resets then undo the setup in reverse: configuration push, storage, base.
  void TearDown() override {
    stop_->Send(true);
    wg_.Wait();
    auto first = done_.WaitFirst();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->Is(platform::ErrorKind::kServerClosed)) << first->message();
    envoy::xds::ResetForTest();
    storage::core::ResetForTest();
    base::ResetForTest();
  }

  std::string Curl(const std::string& args) {
    return Capture("curl -s -w '|%{http_code}' --unix-socket " + sock_ + " " + args);
  }
  // Lists the blocks as a separate reader sees them. A failed listing is reported and yields an
  // empty list.
  std::vector<config::Block> Blocks() {
    auto rx = storage::core::ReadOnlyConnection(platform::Context::Background(), "test");
    EXPECT_TRUE(rx);
    storage::core::ReadOnlyScope scope(*rx);
    auto list = storage::core::ListBlocks(*rx);
    EXPECT_TRUE(list);
    return list.value_or(std::vector<config::Block>{});
  }

  // Returns a copy made under the lock, so the caller can compare it without holding mu_.
  std::vector<std::string> Rebuilds() {
    std::lock_guard lock(mu_);
    return rebuilds_;
  }

  std::mutex mu_;
  std::vector<std::string> rebuilds_;  // the block ids each rebuild read
  platform::testsupport::TempDir dir_;
  std::string sock_;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
};

// Any method and path blocks the last X-Forwarded-For address, commits it and pushes a new
// configuration; the same caller again replaces its record.
TEST_F(Honeypot, BlocksTheForwardedCallerAndPushes) {
  EXPECT_EQ(Curl("-H 'Host: shop.example' -H 'X-Forwarded-For: 6.6.6.6, 10.1.2.3' http://x/wp-login.php"), "bye\n|404");
  auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Id, "10.1.2.3");
  EXPECT_EQ(blocks[0].PrefixLen, 32);
  EXPECT_EQ(blocks[0].Description, "blocked after requesting path /wp-login.php from shop.example");
  ASSERT_TRUE(blocks[0].Created);
  auto created = platform::Time::ParseRFC3339(*blocks[0].Created);
  ASSERT_TRUE(created) << *blocks[0].Created;
  // The time is stored with the local offset, not converted to UTC.
  EXPECT_EQ(created->offset(), platform::Time::Now().offset());
  // Pushed after the commit: the rebuild already reads the block.
  EXPECT_EQ(Rebuilds(), std::vector<std::string>{"10.1.2.3 "});

  // The same caller with another method, protocol, host and path. There is still one block
  // afterwards, because the address is its Id, but its description and time are new.
  EXPECT_EQ(Curl("--http2-prior-knowledge -X POST -H 'Host: other.example' -H 'X-Forwarded-For: 10.1.2.3' "
                 "http://x/admin"),
            "bye\n|404");
  blocks = Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Description, "blocked after requesting path /admin from other.example");
  EXPECT_NE(blocks[0].Created, created->RFC3339Nano());

  EXPECT_EQ(Curl("-H 'X-Forwarded-For: 2001:db8::7' http://x/"), "bye\n|404");
  blocks = Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Id, "10.1.2.3");
  EXPECT_EQ(blocks[1].Id, "2001:db8::7");
  EXPECT_EQ(blocks[1].PrefixLen, 128);  // one IPv6 host
  // There is one entry per request, including the one that only replaced a record. Each id is
  // followed by a space, so the third rebuild read two blocks.
  EXPECT_EQ(Rebuilds(), (std::vector<std::string>{"10.1.2.3 ", "10.1.2.3 ", "10.1.2.3 2001:db8::7 "}));
}

// Without a well-formed address nothing is stored or pushed.
TEST_F(Honeypot, NoAddressBlocksNothing) {
  // Covers a missing header, a bad last entry after a good one, and an address with a prefix
  // length.
  for (const std::string args : {"http://x/", "-H 'X-Forwarded-For: 10.1.2.3, junk' http://x/a",
                                 "--http2-prior-knowledge -H 'X-Forwarded-For: 10.1.2.3/0' http://x/b"}) {
    EXPECT_EQ(Curl(args), "not found\n|404") << args;
  }
  // No rebuild may be noted either: the handler returns before it saves or pushes anything.
  EXPECT_TRUE(Blocks().empty());
  EXPECT_TRUE(Rebuilds().empty());
}

}  // namespace
}  // namespace qx::httpservers::honeypot
