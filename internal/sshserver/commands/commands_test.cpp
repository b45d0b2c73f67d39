/*
 * Tests the command set through Middleware with a session held in memory, and Follow and
 * StripControl directly. The fixture resets the process-wide state around each test, sets up
 * storage in a temporary directory and stores two calling APIs and two blocks. Run sends one line
 * and returns the session, so a test can compare its output; Write and Count open connections of
 * their own to prepare and inspect the database. The Follow tests run the follower on a second
 * thread, guard its output with a mutex and end it through an atomic flag.
 */
#include "internal/sshserver/commands/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/cache/cache.h"
#include "internal/sshserver/commands/put.h"
#include "internal/sshserver/commands/tail.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testing.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/base/log.h"
#include "platform/testsupport/tempdir.h"

namespace qx::sshserver::commands {
namespace {

namespace core = storage::core;
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
const platform::Context kBg = platform::Context::Background();

// A session in memory: the command line, the input, and what the command wrote.
class FakeSession final : public Session {
 public:
  explicit FakeSession(std::string command, std::string input = "")
      : command_(std::move(command)), in_(std::move(input)) {}
  const std::string& RawCommand() const override { return command_; }
  const std::string& UserId() const override { return user_; }
  const platform::Context& Context() const override { return ctx_; }
  platform::Result<size_t> Read(std::span<char> b) override {
    // `at_` does not pass the end of the input, so the subtraction cannot wrap. Once all input has
    // been read, `n` is 0, which tells the reader that the input has ended.
    const size_t n = std::min(b.size(), in_.size() - at_);
    std::copy_n(in_.data() + at_, n, b.data());
    at_ += n;
    return n;
  }
  platform::Status Write(std::string_view d) override {
    out += d;
    return {};
  }
  // Error output lands in the same string as normal output, so tests see both in the order they
  // were written.
  platform::Status WriteError(std::string_view d) override { return Write(d); }
  bool Alive() override { return true; }
  void Exit(int s) override { status = s; }

  std::string out;
  // Starts at a value no command sets, so a missing Exit call differs from exit status 1.
  int status = -1;

 private:
  std::string command_, user_ = "ops";
  platform::Context ctx_ = platform::Context::Background();
  std::string in_;
  size_t at_ = 0;
};

class CommandsTest : public testing::Test {
 protected:
  // Storage, base and cache are process-wide, so they are reset first in case an earlier test left
  // something behind.
  void SetUp() override {
    core::ResetForTest();
    base::ResetForTest();
    cache::ClearAll();
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()).has_value());
    ASSERT_TRUE(core::Setup(nullptr).has_value());
    // Two records of each kind let the tests check the order of a listing and tell the removal of
    // one record from the removal of all.
    Write([](core::Tx& tx) {
      ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "api", .Target = "api.example.com"}).has_value());
      ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "billing", .Target = "b.example.com"}).has_value());
      ASSERT_TRUE(core::SaveBlock(tx, {.Id = "10.0.0.1"}).has_value());
      ASSERT_TRUE(core::SaveBlock(tx, {.Id = "10.0.0.2"}).has_value());
    });
  }
  void TearDown() override {
    // The log level is process-wide too; without this line, "log DEBUG" would carry over into
    // later tests.
    platform::log::SetLevel(platform::log::Level::kInfo);
    core::ResetForTest();
    base::ResetForTest();
    cache::ClearAll();
  }
  template <class F>
  void Write(F f) {
    // The scope is declared after `tx`, so it is destroyed first, while the connection still
    // exists. The ASSERT macros need a function that returns void, which this one does.
    auto tx = core::ReadWriteConnection(kBg, "test");
    ASSERT_TRUE(tx.has_value());
    core::ReadWriteScope scope(*tx);
    f(*tx);
  }
  // Not usable for a blank command, which Middleware hands on and does not end with a status; such
  // a test builds its FakeSession itself.
  FakeSession Run(const std::string& command, const std::string& input = "") {
    FakeSession s(command, input);
    bool passed_on = false;
    Middleware(s, hooks_, [&](Session&) { passed_on = true; });
    EXPECT_FALSE(passed_on);
    EXPECT_EQ(s.status, 1) << command;  // after success as well as after failure
    return s;
  }
  int64_t Count(int64_t (*count)(core::Rx&)) {
    auto rx = core::ReadOnlyConnection(kBg, "test");
    core::ReadOnlyScope scope(*rx);
    return count(*rx);
  }

  platform::testsupport::TempDir dir_;
  Hooks hooks_;  // what start-up binds; none by default
};

// Output of commands that succeed: exact texts. Errors: the "Error:" line and usage.
TEST_F(CommandsTest, OutputsAndErrors) {
  struct Case {
    std::string command;
    std::string out;  // exact output when `prefix` is false
    bool prefix = false;
  };
  // The rows run in order on one database, so a row must not remove what a later one reads. The
  // root shows as "$HOST" because no "host-name" setting is stored and SetUp has cleared the
  // cached name.
  const Case cases[] = {
      {"whoami", "ops\n"},
      {"get calling", "api\nbilling\n"},
      {"get calling api -f name", "api\n"},
      {"get calling api", "\ncalling \"api\" {\n  target = \"api.example.com\"\n}\n"},
      {"get calling --format=json", ""},  // an unknown format prints nothing
      {"get certificates -f pem", "Error: pem output requires that exactly one certificate be specified\n", true},
      {"get calling nothere", "Error: ", true},
      {"rm calling nothere", "removing nothere\n"},
      {"log verbose", "Error: invalid level: \"verbose\"\n", true},
      {"log a b", "Error: accepts at most 1 arg(s), received 2\n", true},
      {"tail", "Error: accepts 1 arg(s), received 0\n", true},
      {"tail other.log", "Error: unsupported\n", true},
      {"version x", "Error: unknown command \"x\" for \"ssh $HOST -p 2200 -- version\"\n", true},
      {"nonsense", "Error: unknown command \"nonsense\" for \"ssh $HOST -p 2200 --\"\n", true},
      {"get descriptors", ""},
      {"get descriptors -f text", "Error: --format must be one of (name, json, pb)\n", true},
      {"get descriptors a.proto", "Error: there is no descriptor for a.proto\n", true},
      {"test clear-dpop-nonce", "Error: accepts 1 arg(s), received 0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto s = Run(c.command);
    // The usage text follows an error message, so for errors the start is compared and the usage
    // is just looked for.
    if (c.prefix) {
      EXPECT_THAT(s.out, StartsWith(c.out));
      EXPECT_THAT(s.out, HasSubstr("Usage:"));
    } else {
      EXPECT_EQ(s.out, c.out);
    }
  }
}

// Stored descriptors print as names, one-line JSON or the binary set.
TEST_F(CommandsTest, DescriptorsInEachFormat) {
  Write([](core::Tx& tx) {
    // The literal is split after \x07 because "a" is a hexadecimal digit and would otherwise
    // become part of the escape. The length 9 counts two leading bytes and the seven characters of
    // "a.proto".
    ASSERT_TRUE(core::SaveDescriptor(tx, "a.proto",
                                     std::string("\x0a\x07"
                                                 "a.proto",
                                                 9))
                    .has_value());
    ASSERT_TRUE(core::SaveDescriptor(tx, "b.proto",
                                     std::string("\x0a\x07"
                                                 "b.proto",
                                                 9))
                    .has_value());
  });
  EXPECT_EQ(Run("get descriptors").out, "a.proto\nb.proto\n");
  // Without -f, a list prints as names but a single named descriptor prints as JSON.
  EXPECT_EQ(Run("get descriptors b.proto").out, R"({"file":[{"name":"b.proto"}]})");
  // The set holds just the named file: two bytes, the second being the length 9, then the 9 stored
  // bytes, which makes 11.
  EXPECT_EQ(Run("get descriptors a.proto -f pb").out, std::string("\x0a\x09\x0a\x07"
                                                                  "a.proto",
                                                                  11));
}

// The status document: its parts in order; without Envoy its values are 0 and empty.
TEST_F(CommandsTest, StatusDocumentWithoutEnvoy) {
  // The fixture does not handle the traffic storage, so this test sets it up before the command
  // and resets it at the end.
  ASSERT_TRUE(storage::traffic::SetupFile((dir_.path() / "traffic.db").string(), nullptr).has_value());
  const std::string out = Run("status").out;
  // With `false` as the last argument the parser throws nothing and returns a discarded value for
  // bad input, which the next line catches. The ordered type keeps the keys as written; the plain
  // type would sort them and hide a wrong order.
  const auto doc = nlohmann::ordered_json::parse(out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("host", "process", "envoy", "storage", "version"));
  EXPECT_EQ(doc["envoy"], nlohmann::ordered_json::parse(R"({"pid":0,"memory":0,"version":"","program":""})"));
  EXPECT_EQ(doc["storage"]["core"]["entities"]["callingapis"], 2);
  // The number of fibers varies from run to run, so the test sets just a lower bound.
  EXPECT_GE(doc["process"]["fibers"].get<int>(), 1);
  storage::traffic::ResetForTest();
}

// put stores HCL or a descriptor set; empty input stores nothing; each success runs the
// after-put step once the transaction is closed.
TEST_F(CommandsTest, PutStoresConfigurationOrDescriptors) {
  int after = 0;
  hooks_.after_put = [&] {
    // A count of 0 shows that the read-write connection was released before the hook ran, so a
    // hook may open one of its own.
    EXPECT_EQ(core::ReadWriteConnectionCount(), 0);
    ++after;
  };
  EXPECT_EQ(Run("put", "secret \"token\" {\n  value = \"v\"\n}\n").out, "Successfully applied configuration.\n");
  EXPECT_EQ(Count(core::CountSecrets), 1);
  EXPECT_EQ(Run("put", std::string("\x0a\x09\x0a\x07"
                                   "c.proto",
                                   11))
                .out,
            "Saved descriptor for c.proto.\n");
  EXPECT_EQ(Run("get descriptors").out, "c.proto\n");
  EXPECT_EQ(Run("put", "").out, "");
  // Three puts have succeeded: the HCL text, the descriptor set and the empty input, which stores
  // nothing but still runs the hook. The two failures below must leave the count at 3.
  EXPECT_EQ(after, 3);
  EXPECT_THAT(Run("put", "secret {").out, StartsWith("Error: ssh put:"));
  // A set whose file has no name is refused as such, not reported as bad HCL.
  EXPECT_THAT(Run("put", std::string("\x0a\x00", 2)).out, StartsWith("Error: descriptor without a name\n"));
  EXPECT_EQ(after, 3);
}

// Two spaces give an empty argument: the calling member does not run.
TEST_F(CommandsTest, RawCommandSplitsAtEverySpace) {
  // The words are "get", "" and "calling", so Execute looks for a subcommand named "" and does not
  // get as far as "calling".
  auto s = Run("get  calling");
  EXPECT_THAT(s.out, testing::Not(HasSubstr("billing")));
  // An empty command line stands for a session without a command; it must reach `next`, the
  // opposite of what Run expects.
  FakeSession shell("");
  bool passed_on = false;
  Middleware(shell, hooks_, [&](Session&) { passed_on = true; });
  EXPECT_TRUE(passed_on);
}

TEST_F(CommandsTest, LogLevelIsSetByNameAndReadBack) {
  // The confirmation repeats the name as typed, while reading the level back gives its lower-case
  // name. The two runs use separate trees, so the level has to persist outside them.
  EXPECT_EQ(Run("log DEBUG").out, "set log level to DEBUG\n");
  EXPECT_EQ(Run("log").out, "debug\n");
}

// rm keeps going through the ids; blocks --all empties the table and prints nothing. Each
// rm runs the after-remove step (the push to Envoy) once its transaction is closed.
TEST_F(CommandsTest, RemoveDeletesAndBlocksAllEmptiesTheTable) {
  int after = 0;
  hooks_.after_remove = [&] {
    EXPECT_EQ(core::ReadWriteConnectionCount(), 0);
    ++after;
  };
  EXPECT_EQ(Run("rm calling api nothere").out, "removing api\nremoving nothere\n");
  // "api" is gone and "billing" remains; the unknown id neither fails the command nor stops it.
  EXPECT_EQ(Count(core::CountCallingApis), 1);
  EXPECT_EQ(Run("rm blocks 10.0.0.1").out, "removing block 10.0.0.1\n");
  EXPECT_EQ(Count(core::CountBlocks), 1);
  EXPECT_EQ(Run("rm blocks -a 10.0.0.2").out, "");
  EXPECT_EQ(Count(core::CountBlocks), 0);
  // Three commands give three calls. The first one named two ids, so the hook runs once per
  // command and not once per id.
  EXPECT_EQ(after, 3);
}

TEST_F(CommandsTest, TestCommandsChangeTheAtprotoCredential) {
  Write([](core::Tx& tx) {
    // One session has the credential and the other lacks it, which covers both the change and the
    // refusal.
    config::OAuthSession with, without;
    with.Id = "s1";
    with.ATProtoCredential = config::ATProtoCredential{};
    with.ATProtoCredential->DpopAccessNonce = "n";
    with.ATProtoCredential->AccessToken = "t";
    without.Id = "s2";
    ASSERT_TRUE(core::SaveOAuthSession(tx, with).has_value());
    ASSERT_TRUE(core::SaveOAuthSession(tx, without).has_value());
  });
  EXPECT_EQ(Run("test clear-dpop-nonce s1").out, "nonce set to an empty string\n");
  EXPECT_EQ(Run("test expire-atproto-token s1").out, "token invalidated and expiration set to the current time\n");
  EXPECT_THAT(Run("test clear-dpop-nonce s2").out, StartsWith("Error: session has no atproto credential\n"));
  // The listing depends on what the process is running, so just its beginning and its final
  // newline are checked.
  const std::string fibers = Run("test fibers").out;
  EXPECT_THAT(fibers, StartsWith("thread "));
  EXPECT_THAT(fibers, testing::EndsWith("\n"));
  // Opened after the commands have finished, so it reads what they stored; their messages alone
  // would not prove the change.
  auto rx = core::ReadOnlyConnection(kBg, "test");
  core::ReadOnlyScope scope(*rx);
  auto s = core::GetOAuthSession(*rx, "s1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ATProtoCredential->DpopAccessNonce, "");
  EXPECT_EQ(s->ATProtoCredential->AccessToken, "expired");
}

TEST(StripControl, RemovesEscapeSequencesAndControls) {
  struct Case {
    std::string in, out;
  };
  // Tab and newline stay, while bell, carriage return and DEL go. An escape sequence disappears
  // whole, title text included, but of the two-byte control character before "2J" just the
  // character itself is removed. Some literals are split so that a following hexadecimal digit,
  // such as the "a" of "after", does not join the escape.
  const Case cases[] = {
      {"GET /a\tb\n", "GET /a\tb\n"},
      {"x\x1b[31mred\x1b[0m\n", "xred\n"},
      {"\x1b]0;title\x07"
       "after",
       "after"},
      {"\x1b]8;;http://e\x1b\\link", "link"},
      {"bell\x07 cr\r del\x7f", "bell cr del"},
      {"c1\xc2\x9b"
       "2J",
       "c12J"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // printable UTF-8 stays
      {"cut\x1b", "cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripControl(c.in), c.out);
  }
}

// Follow writes the lines there are, then new ones, and picks up a file that rotation
// replaced.
TEST(Follow, WritesNewLinesAndReopensAReplacedFile) {
  platform::testsupport::TempDir dir;
  const std::string path = (dir.path() / "access.log").string();
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // follower starts. "part" has no newline and must be held back until the rest of its line
  // arrives.
  std::ofstream(path) << "one\ntwo\npart";
  std::mutex mu;
  std::string out;
  std::atomic<bool> run{true};
  // Polls up to 400 times with 10 ms between tries, about 4 seconds, and returns as soon as the
  // text matches. The inner block releases the mutex before the sleep; otherwise the follower
  // could hardly append anything.
  auto seen = [&](const std::string& want) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu);
        if (out == want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu);
    ADD_FAILURE() << "have " << out;
    return false;
  };
  // Follow blocks until its last callback returns false, so it needs a thread of its own.
  std::thread t([&] {
    auto ok = Follow(
        path,
        [&](std::string_view line) -> platform::Status {
          std::lock_guard lock(mu);
          out += line;
          return {};
        },
        [&] { return run.load(); });
    EXPECT_TRUE(ok.has_value());
  });
  EXPECT_TRUE(seen("one\ntwo\n"));
  // Completes the held line, which must arrive once, as "partial", and not in two pieces.
  std::ofstream(path, std::ios::app) << "ial\n";
  EXPECT_TRUE(seen("one\ntwo\npartial\n"));
  // Renaming keeps the old file's contents under another name, and the next statement creates a
  // new file at the path. A follower that stayed with the old file would not see "fresh".
  fs::rename(path, path + ".old");
  std::ofstream(path) << "fresh\n";
  EXPECT_TRUE(seen("one\ntwo\npartial\nfresh\n"));
  // Must come before the join, which would otherwise wait forever. The checks above are EXPECTs
  // that carry on after a failure, because leaving the test with the thread still joinable would
  // terminate the process.
  run = false;
  t.join();
  // A path that can never be a file fails at once.
  EXPECT_FALSE(Follow(path + "/below", nullptr, [] { return true; }).has_value());
}

// A log that does not exist yet is waited for while the session lives, then followed; a
// session that ends while waiting ends the command without an error.
TEST(Follow, WaitsForALogThatDoesNotExistYet) {
  platform::testsupport::TempDir dir;
  const std::string path = (dir.path() / "envoy.log").string();
  // The callback says stop from the start, so the wait ends without an error; the line callback
  // can be null because there is no line to deliver.
  EXPECT_TRUE(Follow(path, nullptr, [] { return false; }).has_value());

  std::mutex mu;
  std::string out;
  std::atomic<bool> run{true};
  std::thread t([&] {
    auto ok = Follow(
        path,
        [&](std::string_view line) -> platform::Status {
          std::lock_guard lock(mu);
          out += line;
          return {};
        },
        [&] { return run.load(); });
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
  });
  // The file may appear before or after the follower first looks for it; the test passes in either
  // order.
  std::ofstream(path) << "first\n";
  bool seen = false;
  // Sleeps before taking the lock, so the follower can write between tries; it gives up after
  // about 4 seconds.
  for (int i = 0; i < 400 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mu);
    seen = out == "first\n";
  }
  run = false;
  t.join();
  // Read without the mutex, since the thread has been joined and nothing else writes to `out`. It
  // also shows that the line was not delivered twice.
  EXPECT_EQ(out, "first\n");
}

}  // namespace
}  // namespace qx::sshserver::commands
