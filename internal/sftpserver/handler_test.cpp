/*
 * Checks the SFTP view from path cleaning and pattern matching up to whole requests and the paging
 * of listings. Most tests run through a fixture whose helpers build a `Request`, hand it to the
 * handler and reduce the answer to names, one entry or a string. State is put in on one side and
 * checked on the other: records saved through storage are read as files, and uploaded files are
 * looked up in storage. Hook counts are running totals within a test, so inserting or reordering
 * uploads changes the later expectations.
 */
#include "internal/sftpserver/handler.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/config/hcl/hcl.h"
#include "internal/events/events.h"
#include "internal/sftpserver/paths.h"
#include "internal/sftpserver/testing.h"
#include "internal/system/process/process.h"
#include "platform/tui/tea.h"

namespace qx::sftpserver {
namespace {

namespace core = storage::core;
namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
const platform::Context kBg = platform::Context::Background();

// A ".." at the root has nothing to remove and is dropped, so "../../etc/passwd" becomes
// "/etc/passwd"; "..." is an ordinary name and stays.
TEST(CleanPath, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},           {".", "/"},          {"/", "/"},           {"a", "/a"},
      {"/a/./b/", "/a/b"}, {"//a//b", "/a/b"},  {"/a/../b", "/b"},    {"../../etc/passwd", "/etc/passwd"},
      {"/..", "/"},        {"/a/b/../..", "/"}, {"/a/...", "/a/..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

// Groups take as much as they can: the first ones get the extra slashes.
TEST(Patterns, GreedyGroups) {
  auto three = MatchTrafficForModeAndApi("/traffic/a/b/c/d.har");
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->mode, "a/b");
  EXPECT_EQ(three->api, "c");
  EXPECT_EQ(three->selector, "d");
  auto two = MatchTrafficForMode("/traffic/a/b/c.har");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->mode, "a/b");
  EXPECT_EQ(two->selector, "c");
  // This pattern needs a mode, an api and a selector; with only two parts after "/traffic" it must
  // not match, which leaves the path to `MatchTrafficForMode`.
  EXPECT_FALSE(MatchTrafficForModeAndApi("/traffic/calling/daily.har"));
  EXPECT_FALSE(MatchTrafficForMode("/traffic/daily.har"));
  // The selector may itself contain slashes, so this pattern also accepts paths meant for the two
  // narrower ones. Code that chooses among the three has to try this one last.
  EXPECT_EQ(MatchTraffic("/traffic/x/y.har")->selector, "x/y");
  EXPECT_FALSE(MatchTraffic("/traffic/daily.hcl"));
  EXPECT_FALSE(MatchTraffic("/traffic.har"));
  // The kind must equal the directory after "/config", while the rest may span several parts:
  // "a/b.hcl" gives the name "a/b".
  EXPECT_EQ(MatchConfig("calling", "/config/calling/a/b.hcl").value_or(""), "a/b");
  EXPECT_FALSE(MatchConfig("calling", "/config/serving/a.hcl"));
}

// Fixture that owns the handler under test. Its helpers go through the public request methods, so
// they take the same route as a protocol request.
class HandlerTest : public testing_util::SftpTest {
 protected:
  // Directories get a trailing "/" so that expectations can tell them from files. An empty result
  // can mean an empty directory or a path that is a file; a test that cares has to call `Filelist`
  // itself.
  std::vector<std::string> Names(const std::string& path) {
    auto l = handler().Filelist({.Method = "List", .Filepath = path});
    // The streamed text is evaluated only when the check fails, so `error()` is not called on a
    // result that holds a value.
    EXPECT_TRUE(l.has_value()) << path << ": " << l.error().message();
    std::vector<std::string> names;
    if (l && *l) {
      for (const auto& e : (*l)->entries()) names.push_back(e.IsDir ? e.Name + "/" : e.Name);
    }
    return names;
  }
  // Errors go back to the caller for inspection, while a success must hold exactly one entry,
  // since a status describes a single path.
  platform::Result<FileInfo> Stat(const std::string& path) {
    auto l = handler().Filelist({.Method = "Stat", .Filepath = path});
    if (!l) return std::unexpected(l.error());
    EXPECT_TRUE(l->has_value() && (*l)->entries().size() == 1) << path;
    return (*l)->entries().front();
  }
  platform::Result<std::string> Read(const std::string& path) {
    auto r = handler().Fileread({.Method = "Get", .Filepath = path});
    if (!r) return std::unexpected(r.error());
    std::string out;
    char buf[7];  // small reads cover the offsets
    for (;;) {
      // The length collected so far doubles as the next offset. For the 7 bytes of "inside\n" the
      // reads are at 0, which fills the buffer, and at 7, which returns 0 and ends the loop.
      auto n = (*r)->ReadAt(buf, out.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }
  platform::Status Upload(const std::string& path, const std::string& data) {
    auto w = handler().Filewrite({.Method = "Put", .Filepath = path});
    // A failed write returns at once without a close, so tests of closing after a failure have to
    // drive the writer themselves.
    if (auto n = w->WriteAt(data, 0); !n) return std::unexpected(n.error());
    return w->Close();
  }

  void SetUp() override {
    SftpTest::SetUp();
    // Built after the base set-up, whose directories it needs. The token path points into the
    // test's own directory instead of the default `kVaultTokenFile`.
    handler_ptr_ =
        std::make_unique<SftpHandler>(Work().string(), CountingHooks(), (dir_.path() / "vault_token").string());
  }

  SftpHandler& handler() { return *handler_ptr_; }

  // Held by pointer so that a test can replace the handler with one that has other hooks.
  std::unique_ptr<SftpHandler> handler_ptr_;
};

// A fresh database: "/" and "/config" list only the fixed entries; a kind directory still
// answers Stat as a directory and lists nothing.
TEST_F(HandlerTest, FreshDatabase) {
  EXPECT_THAT(Names("/"), ElementsAre("config/", "version", "vault_token"));
  EXPECT_THAT(Names("/config"), ElementsAre("config.hcl"));
  EXPECT_THAT(Names("/config/calling"), ElementsAre());
  auto dir = Stat("/config/calling");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->IsDir);
  EXPECT_EQ(dir->Mode, S_IFDIR | 0777u);
  EXPECT_EQ(Stat("/")->Name, "");
  EXPECT_EQ(Stat("/config")->Name, "config");
  // Archives are never listed, but their status answers with the selector's name.
  auto har = Stat("/traffic/hourly.har");
  ASSERT_TRUE(har.has_value());
  EXPECT_EQ(har->Name, "hourly.har");
  EXPECT_EQ(har->Mode, S_IFREG | 0666u);
  // Listing a file is neither an error nor an empty listing: the result succeeds but holds no
  // lister. `Names` would hide that difference.
  auto none = handler().Filelist({.Method = "List", .Filepath = "/version"});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(Read("/version").value_or(""), system::process::Identifier() + "\n");
  // No settings stored: config.hcl renders nothing and is looked for in the working directory.
  EXPECT_FALSE(Read("/config/config.hcl").has_value());
}

// Stored records are files of their kind's directory; blocks write "." as "-".
TEST_F(HandlerTest, RecordsAsFiles) {
  // Saved as b before a, so the listing below shows that names come back sorted and not in order
  // of insertion. An `ASSERT_TRUE` that fails in here leaves only the lambda; the test itself goes
  // on.
  Write([](core::Tx& tx) {
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "b-api", .Target = "https://b.example"}).has_value());
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "a-api", .Target = "https://a.example"}).has_value());
    ASSERT_TRUE(core::SaveBlock(tx, {.Id = "10.0.0.1"}).has_value());
    ASSERT_TRUE(core::SaveSetting(tx, "host-name", "qx.example").has_value());
  });
  // Only kinds with at least one record appear; the other kind directories stay hidden although
  // they can still be asked for by path.
  EXPECT_THAT(Names("/config"), ElementsAre("config.hcl", "calling/", "blocks/"));
  EXPECT_THAT(Names("/config/calling"), ElementsAre("a-api.hcl", "b-api.hcl"));
  EXPECT_THAT(Names("/config/blocks"), ElementsAre("10-0-0-1.hcl"));
  EXPECT_EQ(Stat("/config/blocks/10-0-0-1.hcl")->Name, "10-0-0-1.hcl");

  auto block = Read("/config/blocks/10-0-0-1.hcl");
  ASSERT_TRUE(block.has_value()) << block.error().message();
  auto parsed = config::hcl::ReadBytes(*block, "block");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->Blocks.size(), 1u);
  // The dashes belong to the file name only. The content keeps the real id, so uploading the file
  // again would address the same block.
  EXPECT_EQ(parsed->Blocks[0].Id, "10.0.0.1");
  EXPECT_TRUE(parsed->CallingApis.empty());

  auto api = config::hcl::ReadBytes(Read("/config/calling/a-api.hcl").value_or(""), "api");
  ASSERT_TRUE(api.has_value());
  ASSERT_EQ(api->CallingApis.size(), 1u);
  EXPECT_EQ(api->CallingApis[0].Target, "https://a.example");
  // The setting stored under "host-name" comes back as the top-level `HostName`.
  auto top = config::hcl::ReadBytes(Read("/config/config.hcl").value_or(""), "top");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->HostName.value_or(""), "qx.example");

  // A record that does not exist goes on to the working directory, where nothing is.
  auto missing = Read("/config/calling/nope.hcl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(StatusCodeFor(missing.error()), 2u);
  auto missing_stat = Stat("/config/calling/nope.hcl");
  ASSERT_FALSE(missing_stat.has_value());
  EXPECT_EQ(missing_stat.error().message(), "no such file");
}

// The selectors of the three traffic paths.
TEST_F(HandlerTest, TrafficArchives) {
  const auto now = platform::Time::Now();
  std::vector<storage::traffic::Traffic> records;
  // Odd numbers get kind 1 and even ones kind 2, 21 of each. Record i is i minutes old, so all 42
  // lie within the last hour and /r1 is the newest.
  for (int i = 1; i <= 42; ++i) {
    records.push_back({.Kind = i % 2 ? 1 : 2,
                       .Time = now - std::chrono::minutes(i),
                       .Api = "api",
                       .Method = "GET",
                       .Path = "/r" + std::to_string(i)});
  }
  // At 30 hours this record is outside both the hourly and the daily window; it would make the
  // daily counts 22 and 43 if the time limit were lost.
  records.push_back({.Kind = 1, .Time = now - std::chrono::hours(30), .Api = "api", .Path = "/old"});
  StoreTraffic(std::move(records));
  auto paths = [&](const std::string& path) {
    std::vector<std::string> out;
    auto text = Read(path);
    EXPECT_TRUE(text.has_value()) << path << ": " << (text ? "" : text.error().message());
    if (!text) return out;
    auto doc = nlohmann::json::parse(*text);
    // A log without "entries" counts as an empty list, so an archive with no records does not fail
    // here.
    for (const auto& e : doc["log"].value("entries", nlohmann::json::array())) out.push_back(e["request"]["url"]);
    return out;
  };
  auto daily = paths("/traffic/calling/daily.har");
  EXPECT_EQ(daily.size(), 21u);  // the odd ones, newest first, not the 30-hour-old one
  EXPECT_EQ(daily.front(), "/r1");
  EXPECT_EQ(daily.back(), "/r41");
  EXPECT_EQ(paths("/traffic/42.har"), std::vector<std::string>{"/r42"});
  // A numeric selector names one record and overrides the rest of the path: record 42 has kind 2
  // and the api "api", yet it is found under "calling" and "x".
  EXPECT_EQ(paths("/traffic/calling/x/42.har"), std::vector<std::string>{"/r42"});
  EXPECT_EQ(paths("/traffic/serving/api/hourly.har").size(), 21u);
  EXPECT_EQ(paths("/traffic/daily.har").size(), 42u);
  // No record has this mode. The answer is still a valid archive with no entries, not an error, as
  // `paths` also checks.
  EXPECT_TRUE(paths("/traffic/ingress/hourly.har").empty());

  auto bad = Read("/traffic/abc.har");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parsing \"abc\": invalid syntax");
  // A well-formed number without a record fails with its own message, unlike the selector above,
  // which is neither a known word nor a number.
  auto missing = Read("/traffic/9999.har");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "there is no traffic for 9999");
}

// Uploads: by their path an HCL file is applied wherever it lies, a descriptor set is
// stored, anything else is dropped; the reload follows stored uploads, the update every
// successful close.
TEST_F(HandlerTest, Uploads) {
  ASSERT_TRUE(
      Upload("/x.hcl", "calling \"up\" {\n  target = \"https://up.example\"\n}\nblock \"10.1.1.1\" {}\n").has_value());
  {
    // The enclosing braces end this read before the next upload writes.
    auto rx = core::ReadOnlyConnection(kBg, "test");
    ASSERT_TRUE(rx.has_value());
    core::ReadOnlyScope scope(*rx);
    EXPECT_EQ(core::GetCallingApi(*rx, "up")->Target, "https://up.example");
    EXPECT_TRUE(core::GetBlock(*rx, "10.1.1.1").has_value());
  }
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(updates_, 1);

  ASSERT_TRUE(Upload("/config/empty.hcl", "").has_value());  // applies nothing, still reloads
  EXPECT_EQ(reloads_, 2);
  EXPECT_EQ(updates_, 2);
  ASSERT_TRUE(Upload("/notes.txt", "hello").has_value());  // dropped, but the update runs
  EXPECT_EQ(reloads_, 2);
  EXPECT_EQ(updates_, 3);
  EXPECT_FALSE(fs::exists(Work() / "notes.txt"));

  // Invalid HCL makes the close fail, and a failed close runs neither hook, so both totals stay as
  // they were.
  auto bad = Upload("/bad.hcl", "calling {");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("sftp:"));  // diagnostics name the source
  EXPECT_EQ(reloads_, 2);
  EXPECT_EQ(updates_, 3);

  google::protobuf::FileDescriptorSet set;
  set.add_file()->set_name("a/one.proto");
  set.add_file()->set_name("b/two.proto");
  ASSERT_TRUE(Upload("/up/set.pb", set.SerializeAsString()).has_value());
  EXPECT_EQ(reloads_, 3);
  {
    auto rx = core::ReadOnlyConnection(kBg, "test");
    ASSERT_TRUE(rx.has_value());
    core::ReadOnlyScope scope(*rx);
    auto stored = core::ListDescriptors(*rx);
    ASSERT_TRUE(stored.has_value());
    // One uploaded set is split into one stored descriptor per file, each under the file's own
    // name.
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[1].Name, "b/two.proto");
  }
  // The set now holds two named files and one without a name; the single bad entry makes the whole
  // upload fail.
  set.add_file();  // no name
  EXPECT_FALSE(Upload("/set.pb", set.SerializeAsString()).has_value());
  EXPECT_FALSE(Upload("/junk.pb", "\xff\xff\xff").has_value());
  EXPECT_EQ(reloads_, 3);
}

// Writes land at their offsets (a gap is zero bytes); a write past 64 MiB fails, so does
// every later write and the close, and nothing is stored or announced.
TEST_F(HandlerTest, UploadBuffer) {
  auto w = handler().Filewrite({.Method = "Put", .Filepath = "/y.txt"});
  // Writes may arrive out of order. "cd" at 2 makes the buffer four bytes long, "a" then fills
  // byte 0, and byte 1 remains the zero of the gap. The expected string needs its explicit length
  // because of that embedded zero.
  ASSERT_TRUE(w->WriteAt("cd", 2).has_value());
  ASSERT_TRUE(w->WriteAt("a", 0).has_value());
  EXPECT_EQ(w->Buffer.Bytes(), std::string("a\0cd", 4));
  // The bound applies to the end of a write, not its offset: one byte at 67108863 ends at exactly
  // 67108864, which is still accepted.
  ASSERT_TRUE(w->WriteAt("x", kMaxUploadBytes - 1).has_value());  // the last byte allowed
  EXPECT_EQ(w->Buffer.Bytes().size(), kMaxUploadBytes);

  auto big = handler().Filewrite({.Method = "Put", .Filepath = "/big.hcl"});
  ASSERT_TRUE(big->WriteAt("calling \"big\" {\n  target = \"t\"\n}\n", 0).has_value());
  auto over = big->WriteAt("x", kMaxUploadBytes);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "upload is larger than 64 MiB");
  // This write would fit by itself. It fails because the writer remembers the first failure, which
  // keeps an upload with a lost piece from being applied.
  EXPECT_FALSE(big->WriteAt("y", 0).has_value());
  EXPECT_FALSE(big->WriteAt("z", UINT64_MAX).has_value());  // no wrap-around
  EXPECT_FALSE(big->Close().has_value());
  EXPECT_EQ(updates_, 0);
  auto rx = core::ReadOnlyConnection(kBg, "test");
  ASSERT_TRUE(rx.has_value());
  core::ReadOnlyScope scope(*rx);
  // The first write held a complete, valid configuration, so a count of 0 shows that nothing is
  // applied before a successful close.
  EXPECT_EQ(core::CountCallingApis(*rx), 0);
}

// Paths outside the virtual tree are served read-only from the working directory and
// never from beyond it: "..", absolute links and links that point outside are refused.
TEST_F(HandlerTest, WorkingDirectoryIsTheLimit) {
  WriteFile(Work() / "notes.txt", "inside\n");
  fs::create_directories(Work() / "sub");
  WriteFile(Work() / "sub" / "deep.txt", "deeper\n");
  // The one link whose target stays inside and is therefore followed. The three below leave by an
  // absolute target, by ".." to a file and by ".." to a directory.
  fs::create_symlink("sub/deep.txt", Work() / "inner-link");
  fs::create_symlink(dir_.path() / "outside" / "secret.txt", Work() / "absolute-link");
  fs::create_symlink("../outside/secret.txt", Work() / "relative-link");
  fs::create_symlink("../outside", Work() / "outside-dir");

  EXPECT_THAT(Names("/sub"), ElementsAre("deep.txt"));
  EXPECT_EQ(Read("/notes.txt").value_or(""), "inside\n");
  EXPECT_EQ(Read("/inner-link").value_or(""), "deeper\n");
  EXPECT_EQ(Read("/../../work/notes.txt").value_or(""), "");  // cleaned to /work/notes.txt: not there
  auto stat = Stat("/notes.txt");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->Size, 7);
  EXPECT_FALSE(stat->IsDir);

  // In the last path the link is a middle component and the final name is plain, so checking only
  // the last component would let it through.
  for (const char* path : {"/absolute-link", "/relative-link", "/outside-dir/secret.txt"}) {
    SCOPED_TRACE(path);
    auto read = Read(path);
    ASSERT_FALSE(read.has_value());
    // Status 3 is permission denied, which keeps a refused path distinct from a missing one,
    // status 2.
    EXPECT_EQ(StatusCodeFor(read.error()), 3u);
    EXPECT_THAT(read.error().message(), HasSubstr("path leaves the working directory"));
    EXPECT_FALSE(Stat(path).has_value());
  }
  auto listed = handler().Filelist({.Method = "List", .Filepath = "/outside-dir"});
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().message(), testing::StartsWith("sftp: "));

  auto nowhere = Stat("/nowhere/at-all");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().message(), "no such file");
  EXPECT_EQ(StatusCodeFor(nowhere.error()), 2u);
}

// The Vault token file is read from its fixed place; commands other than Setstat are
// unsupported.
TEST_F(HandlerTest, VaultTokenAndCommands) {
  // The handler already exists when the file is written below, and the second read succeeds, so
  // the token is read per request and not kept from construction.
  EXPECT_FALSE(Read("/vault_token").has_value());
  WriteFile(dir_.path() / "vault_token", "s.token\n");
  EXPECT_EQ(Read("/vault_token").value_or(""), "s.token\n");
  // Accepted although nothing exists at "/x": the command succeeds without looking for the file.
  EXPECT_TRUE(handler().Filecmd({.Method = "Setstat", .Filepath = "/x"}).has_value());
  for (const char* m : {"Rename", "Remove", "Mkdir", "Rmdir", "Symlink", "Link", "StatVFS"}) {
    auto r = handler().Filecmd({.Method = m, .Filepath = "/x"});
    ASSERT_FALSE(r.has_value()) << m;
    EXPECT_EQ(r.error().message(), "operation unsupported");
    EXPECT_EQ(StatusCodeFor(r.error()), 8u);
  }
}

// Records the messages its loop takes.
class RecordingProgram : public platform::tui::ProgramHandle {
 public:
  void Send(platform::tui::Msg msg) override {
    std::lock_guard lock(mu_);
    // Compares the type held in the message, so other messages pass without being counted.
    reloads_ += msg.type() == typeid(events::ReloadMsg) ? 1 : 0;
  }
  void Wait() override {}
  bool Finished() const override { return false; }
  int Reloads() {
    std::lock_guard lock(mu_);
    return reloads_;
  }

 private:
  // Guards `reloads_`, so `Send` and `Reloads` may be called from different threads.
  std::mutex mu_;
  int reloads_ = 0;
};

// Wired as start-up wires it, a stored upload posts ReloadMsg to the terminal UI; a
// dropped one does not.
TEST_F(HandlerTest, StoredUploadReloadsTheTerminalUI) {
  // Replaces the counting handler. Only `reload` is set, so the closes below also run with an
  // empty `update` hook.
  handler_ptr_ = std::make_unique<SftpHandler>(
      Work().string(), UploadHooks{.reload = [] { events::SendToProgram(events::ReloadMsg{}); }},
      (dir_.path() / "vault_token").string());
  auto program = std::make_shared<RecordingProgram>();
  // Registered before the first upload, since a message sent earlier would not reach this program.
  events::SetProgram(program);
  ASSERT_TRUE(Upload("/notes.txt", "x").has_value());
  EXPECT_EQ(program->Reloads(), 0);
  ASSERT_TRUE(Upload("/a.hcl", "").has_value());
  // Read straight after the upload without waiting, which relies on the hook running inside
  // `Close` and the message being delivered at once.
  EXPECT_EQ(program->Reloads(), 1);
  // The registration outlives the test, so it is cleared to keep later messages from reaching this
  // program.
  events::SetProgram(nullptr);
}

TEST(Lister, Pages) {
  Lister l({FileEntry("a"), FileEntry("b"), FileEntry("c")});
  std::vector<FileInfo> buf(2);
  // Starts as true so that the first call has to clear it; a `ListAt` that only ever set the flag
  // would fail here.
  bool end = true;
  EXPECT_EQ(l.ListAt(buf, 0, end), 2u);
  EXPECT_FALSE(end);
  // One entry for two slots is a short page and sets `end`. Only the first slot belongs to this
  // page, which is why just `buf[0]` is checked.
  EXPECT_EQ(l.ListAt(buf, 2, end), 1u);
  EXPECT_TRUE(end);
  EXPECT_EQ(buf[0].Name, "c");
  // An offset equal to the number of entries is a normal end, not an error. A caller whose last
  // page was exactly full learns of the end through such a call.
  EXPECT_EQ(l.ListAt(buf, 3, end), 0u);
  EXPECT_TRUE(end);
}

}  // namespace
}  // namespace qx::sftpserver
