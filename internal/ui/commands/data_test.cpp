/*
 * Calls the command makers and runs the resulting commands directly, without a UI loop, then
 * checks the type and content of the message each one yields. In a form such as
 * `GetCallingApis()()`, the first call makes the command and the second runs it. The fixture opens
 * the core store next to the traffic database of its base class, in the same temporary directory.
 * Sequences are taken apart and their steps called by hand, so the certificate check and the push
 * to Envoy are counted but not run.
 */
#include "internal/ui/commands/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/cache/cache.h"
#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testutil.h"

namespace qx::ui::commands {
namespace {

namespace core = storage::core;
using platform::tui::As;
using testing::HasSubstr;

// The base class must be set up first, because `root_` comes from it; teardown goes in the reverse
// order.
class DataCommandsTest : public storage::traffic::testing_util::TrafficDbTest {
 protected:
  void SetUp() override {
    TrafficDbTest::SetUp();
    auto ok = core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
  void TearDown() override {
    core::ResetForTest();
    TrafficDbTest::TearDown();
  }
  // Runs `f` in a read-write transaction and closes it, so that commands run afterwards see the
  // data. An ASSERT that fails inside `f` returns from `f` alone, and the transaction is still
  // closed.
  template <class F>
  void Write(F f) {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    f(*tx);
    core::CloseReadWrite(*tx);
  }
  // A file that cannot be opened reads as an empty string.
  std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(DataCommandsTest, EntityListsAreSorted) {
  // An empty store must give an empty list, not an error.
  auto calling = GetCallingApis()();
  ASSERT_NE(As<CallingApisMsg>(calling), nullptr);
  EXPECT_TRUE(As<CallingApisMsg>(calling)->CallingApis.empty());
  ASSERT_NE(As<IngressHostsMsg>(GetIngressHosts()()), nullptr);

  Write([](core::Tx& tx) {
    // Saved with ports 8081, none and 80, so the order by port (b, c, a) differs from both the
    // insertion order and the order by id.
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "a", .Target = "x", .Port = 8081}).has_value());
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "b", .Target = "x"}).has_value());
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "c", .Target = "x", .Port = 80}).has_value());
    // The mixed case pins byte order: 'A' sorts before 'a', and 'a' before 'b'.
    for (const char* id : {"beta", "Alpha", "alpha"}) {
      ASSERT_TRUE(core::SaveIngressHost(tx, {.Id = id, .Backend = "echo"}).has_value());
    }
  });
  auto apis = As<CallingApisMsg>(GetCallingApis()())->CallingApis;
  ASSERT_EQ(apis.size(), 3u);
  EXPECT_EQ(apis[0].Id, "b");
  EXPECT_EQ(apis[1].Id, "c");
  EXPECT_EQ(apis[2].Id, "a");
  auto hosts = As<IngressHostsMsg>(GetIngressHosts()())->IngressHosts;
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].Id, "Alpha");
  EXPECT_EQ(hosts[1].Id, "alpha");
  EXPECT_EQ(hosts[2].Id, "beta");
  // Checks that the commands above, on empty and on filled lists, left no read transaction open.
  EXPECT_EQ(core::ReadOnlyConnectionCount(), 0);
}

TEST_F(DataCommandsTest, TrafficListsCarryTheTagAndTheNewestHundred) {
  const auto start = platform::Time::Now();
  // 150 records one second apart, with the index as path: more than the limit of 100, and split
  // evenly into 75 "odd" and 75 "even".
  for (int i = 0; i < 150; ++i) {
    Insert({.Kind = 1,
            .Time = start.Add(std::chrono::seconds(i)),
            .Api = i % 2 ? "odd" : "even",
            .Path = std::to_string(i)});
  }
  // A record of another kind, which must stay out of the calling lists and be the only one in the
  // serving list.
  Insert({.Kind = 2, .Time = start, .Api = "s", .Path = "serving"});

  // The message is kept in a variable because `As` returns a pointer into it.
  auto m = UpdateCallingTraffic("calling")();
  auto* got = As<UpdateTrafficMsg>(m);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Tag, "calling");
  ASSERT_EQ(got->Traffic.size(), 100u);
  EXPECT_EQ(got->Traffic.front().Path, "149");
  // The newest record is 149, so the hundredth is 149 - 99 = 50.
  EXPECT_EQ(got->Traffic.back().Path, "50");

  auto odd_msg = UpdateCallingTrafficWithApi("api:odd", "odd")();
  auto* odd = As<UpdateTrafficMsg>(odd_msg);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->Tag, "api:odd");
  // Below the limit, so all 75 matches arrive.
  EXPECT_EQ(odd->Traffic.size(), 75u);
  auto serving_msg = UpdateServingTraffic("serving")();
  auto* serving = As<UpdateTrafficMsg>(serving_msg);
  ASSERT_NE(serving, nullptr);
  ASSERT_EQ(serving->Traffic.size(), 1u);
  EXPECT_EQ(serving->Traffic[0].Path, "serving");
  // A host without traffic gives an empty list, not an error.
  EXPECT_TRUE(As<UpdateTrafficMsg>(UpdateIngressTrafficWithHost("h", "nobody")())->Traffic.empty());
}

// A target with a scheme is stored as written, and the step after the reload opens an
// alert that says so; a clean file gives no alert.
TEST_F(DataCommandsTest, ReadConfigAppliesThenReportsAndAlwaysContinues) {
  const auto good = root_ / "good.hcl";
  std::ofstream(good) << "calling \"weather\" {\n  target = \"https://weather.example\"\n}\n";
  // Running the command only yields the list of steps; the file is read when the first step is
  // called.
  auto seq = ReadConfig(good.string())();
  auto* steps = As<platform::tui::SequenceMsg>(seq);
  ASSERT_NE(steps, nullptr);
  // Apply, warnings, certificate status, push.
  ASSERT_EQ(steps->cmds.size(), 4u);
  auto first = steps->cmds[0]();
  ASSERT_NE(As<events::ReloadMsg>(first), nullptr)
      << (As<platform::Error>(first) ? As<platform::Error>(first)->message() : "no error");
  auto apis = As<CallingApisMsg>(GetCallingApis()())->CallingApis;
  ASSERT_EQ(apis.size(), 1u);
  EXPECT_EQ(apis[0].Target, "https://weather.example");
  // Has a result only after `cmds[0]` has run, since that step collects the warnings this one
  // reports.
  auto warned = steps->cmds[1]();
  auto* alert = As<events::AlertMsg>(warned);
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->Title, "Import warnings");
  EXPECT_THAT(alert->Message, testing::HasSubstr("target \"https://weather.example\" has a scheme"));

  const auto clean = root_ / "clean.hcl";
  std::ofstream(clean) << "calling \"weather\" {\n  target = \"weather.example\"\n}\n";
  auto clean_seq = ReadConfig(clean.string())();
  auto* clean_steps = As<platform::tui::SequenceMsg>(clean_seq);
  ASSERT_NE(clean_steps, nullptr);
  ASSERT_NE(As<events::ReloadMsg>(clean_steps->cmds[0]()), nullptr);
  // No value means no message, hence no alert.
  EXPECT_FALSE(clean_steps->cmds[1]().has_value());

  const auto bad = root_ / "bad.hcl";
  // The block breaks off in the middle of an assignment, so parsing fails before anything is
  // applied.
  std::ofstream(bad) << "calling \"x\" {\n  target = \n";
  auto bad_seq = ReadConfig(bad.string())();
  auto* bad_steps = As<platform::tui::SequenceMsg>(bad_seq);
  ASSERT_NE(bad_steps, nullptr);
  ASSERT_EQ(bad_steps->cmds.size(), 4u);  // the status and the push follow the failure
  EXPECT_NE(As<platform::Error>(bad_steps->cmds[0]()), nullptr);
  // A failed apply leaves no warnings behind, so this step stays silent.
  EXPECT_FALSE(bad_steps->cmds[1]().has_value());
}

TEST_F(DataCommandsTest, WrittenFilesAreOwnerOnly) {
  Write([](core::Tx& tx) {
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "weather", .Target = "https://weather.example"}).has_value());
    ASSERT_TRUE(core::SaveSecret(tx, {.Id = "token", .Value = "hush"}).has_value());
  });
  const auto out = root_ / "qx.hcl";
  std::ofstream(out) << "old";
  ::chmod(out.c_str(), 0644);
  EXPECT_FALSE(WriteConfig(out.string())().has_value());
  const auto text = Slurp(out);
  EXPECT_THAT(text, HasSubstr("weather"));
  EXPECT_THAT(text, testing::Not(HasSubstr("hush")));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const auto creds = root_ / "credentials.hcl";
  // An empty host name asks for all certificates. None are stored here, and the file is written
  // all the same.
  EXPECT_FALSE(WriteCredentials(creds.string(), "")().has_value());
  EXPECT_TRUE(std::filesystem::exists(creds));
  const auto missing = root_ / "missing.hcl";
  auto m = WriteCredentials(missing.string(), "nowhere.example")();
  ASSERT_NE(As<platform::Error>(m), nullptr);
  EXPECT_EQ(As<platform::Error>(m)->message(), "certificate not found for nowhere.example");
  // The lookup fails before the output file is opened.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(DataCommandsTest, SmallCommands) {
  EXPECT_NE(As<events::ReloadMsg>(Reload()), nullptr);
  auto alert = Alert("hi")();
  ASSERT_NE(As<events::AlertMsg>(alert), nullptr);
  EXPECT_EQ(As<events::AlertMsg>(alert)->Message, "hi");
  // An absent error gives an empty Cmd, so it is tested and not called.
  EXPECT_FALSE(Error(platform::Status{}));
  EXPECT_NE(As<platform::Error>(Error(platform::Error("boom"))()), nullptr);
  auto u1 = As<UNameMsg>(GetUName()())->UName;
  EXPECT_FALSE(u1.empty());
  EXPECT_EQ(As<UNameMsg>(GetUName()())->UName, u1);
  // A wait of zero keeps the test from pausing.
  EXPECT_NE(As<HeartbeatMsg>(Heartbeat(std::chrono::seconds(0))()), nullptr);

  const auto cwd = std::filesystem::current_path();
  // TestConfig and DumpStackTraces use relative names, so the working directory of the whole
  // process moves to the temporary one. The checks up to its restoration are EXPECTs, which do not
  // leave the test early.
  std::filesystem::current_path(root_.path());
  auto missing = TestConfig()();
  EXPECT_NE(As<platform::Error>(missing), nullptr);
  // With no config.hcl yet, reading fails and the output is never started.
  EXPECT_FALSE(std::filesystem::exists(root_ / "output.hcl"));
  std::ofstream(root_ / "config.hcl") << "ssh_port = 2300\n";
  EXPECT_NE(As<events::AlertMsg>(TestConfig()()), nullptr);
  EXPECT_TRUE(std::filesystem::exists(root_ / "output.hcl"));
  EXPECT_FALSE(DumpStackTraces()().has_value());
  EXPECT_LE(std::filesystem::file_size(root_ / "stacktrace.txt"), 1u << 20);
  EXPECT_THAT(Slurp(root_ / "stacktrace.txt"), HasSubstr("thread "));
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace qx::ui::commands
