// The SFTP view through the real SSH server and the OpenSSH sftp client in batch mode.
#include "internal/sshserver/sshserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/config/hcl/hcl.h"
#include "internal/sftpserver/sftpserver.h"
#include "internal/sftpserver/testing.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/testsupport/process.h"

namespace qx::sshserver {
namespace {

namespace core = storage::core;
namespace fs = std::filesystem;
using platform::testsupport::Child;
using testing::HasSubstr;
const platform::Context kBg = platform::Context::Background();

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SftpResult {
  int status;
  std::string out, err;
};

class SftpServerTest : public sftpserver::testing_util::SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    // The server serves its working directory at start: the test's "work" directory.
    // Each test runs in a process of its own, so changing it here touches no other test.
    old_cwd_ = fs::current_path();
    fs::current_path(Work());
    port_ = platform::testsupport::FreePort();
    Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveSetting(tx, "ssh-port", std::to_string(port_)).has_value()); });
    Child keygen({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", Key()});
    ASSERT_EQ(keygen.Wait(), 0) << keygen.Stderr();
    std::ifstream pub(Key() + ".pub");
    std::string line;
    std::getline(pub, line);
    Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveUser(tx, {"ops", std::nullopt, line}).has_value()); });
    platform::log::SetLevel(platform::log::Level::kDebug);
    platform::log::SetHook([this](platform::log::Level, std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(l) + "\n";
    });
    stop_ = sshserver::Run(done_, wg_, "SSH server", {.uploads = CountingHooks()});
    for (int i = 0; i < 500 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Accepts(port_)) << Log();
  }
  void TearDown() override {
    if (stop_) {
      stop_->Send(true);
      wg_.Wait();
    }
    platform::log::SetHook(nullptr);
    platform::log::SetLevel(platform::log::Level::kInfo);
    fs::current_path(old_cwd_);
    SftpTest::TearDown();
  }

  std::string Key() const { return (dir_.path() / "id").string(); }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  fs::path Local() const { return dir_.path() / "local"; }

  // Runs the batch; commands are run in the local directory "local".
  SftpResult Sftp(const std::string& batch) {
    fs::create_directories(Local());
    const fs::path file = dir_.path() / "batch";
    WriteFile(file, batch);
    Child c({"/bin/sh", "-c",
             "cd '" + Local().string() + "' && exec /usr/bin/sftp -b '" + file.string() + "' -i '" + Key() + "' -P " +
                 std::to_string(port_) +
                 " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes"
                 " -o LogLevel=ERROR root@127.0.0.1"});
    auto st = c.Wait();
    return {st.value_or(-1), c.Stdout(), c.Stderr()};
  }

  fs::path old_cwd_;
  int port_ = 0;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
  std::mutex log_mu_;
  std::string log_;
};

// Listing the virtual tree and fetching an entity as HCL and recent traffic as HAR.
TEST_F(SftpServerTest, ListAndGet) {
  Write([](core::Tx& tx) {
    ASSERT_TRUE(core::SaveCallingApi(tx, {.Id = "api", .Target = "https://api.example"}).has_value());
    ASSERT_TRUE(core::SaveBlock(tx, {.Id = "10.0.0.1"}).has_value());
  });
  StoreTraffic({{.Kind = 1,
                 .Time = platform::Time::Now(),
                 .Api = "api",
                 .Method = "GET",
                 .Path = "/one",
                 .Status = 200,
                 .Duration = 250}});
  auto r = Sftp(
      "ls -1 /\n"
      "ls -l /config\n"
      "ls -1 /config/blocks\n"
      "get /config/calling/api.hcl\n"
      "get /traffic/calling/daily.har\n"
      "get /version\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << Log();
  EXPECT_THAT(r.out, HasSubstr("sftp> ls -1 /\n/config\n/vault_token\n/version\n"));  // sorted by the client
  EXPECT_THAT(r.out, testing::ContainsRegex("drwxrwxrwx .* calling\n"));
  EXPECT_THAT(r.out, testing::ContainsRegex("-rw-rw-rw- .* config.hcl\n"));
  EXPECT_THAT(r.out, HasSubstr("10-0-0-1.hcl\n"));

  auto api = config::hcl::ReadBytes(ReadFile(Local() / "api.hcl"), "api.hcl");
  ASSERT_TRUE(api.has_value()) << api.error().message();
  ASSERT_EQ(api->CallingApis.size(), 1u);
  EXPECT_EQ(api->CallingApis[0].Target, "https://api.example");
  auto har = nlohmann::json::parse(ReadFile(Local() / "daily.har"));
  EXPECT_EQ(har["log"]["version"], "1.2");
  ASSERT_EQ(har["log"]["entries"].size(), 1u);
  EXPECT_EQ(har["log"]["entries"][0]["request"]["url"], "/one");
  EXPECT_EQ(har["log"]["entries"][0]["time"], 250);
  EXPECT_FALSE(ReadFile(Local() / "version").empty());
  // An SFTP session never enters the command chain.
  EXPECT_THAT(Log(), testing::Not(HasSubstr("SSH user ops connected")));
}

// A put of an HCL file is applied as configuration, reloads and updates; a put of any
// other file stores nothing.
TEST_F(SftpServerTest, PutAppliesConfiguration) {
  fs::create_directories(Local());
  WriteFile(Local() / "new.hcl", "calling \"fresh\" {\n  target = \"https://fresh.example\"\n}\n");
  WriteFile(Local() / "notes.txt", "just notes\n");
  auto r = Sftp("put new.hcl /new.hcl\nput notes.txt\nls -1 /config/calling\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << Log();
  EXPECT_THAT(r.out, HasSubstr("fresh.hcl"));
  auto rx = core::ReadOnlyConnection(kBg, "test");
  ASSERT_TRUE(rx.has_value());
  core::ReadOnlyScope scope(*rx);
  EXPECT_EQ(core::GetCallingApi(*rx, "fresh")->Target, "https://fresh.example");
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(updates_, 2);
  EXPECT_FALSE(fs::exists(Work() / "notes.txt"));
  EXPECT_THAT(Log(), HasSubstr("SFTP WRITE Put /new.hcl"));
}

// Failures answer the client and leave the server running: a path that exists nowhere is
// "no such file", a link out of the working directory is refused, an upload past 64 MiB
// fails without being applied, and commands other than setting attributes are unsupported.
TEST_F(SftpServerTest, FailuresKeepTheServerRunning) {
  WriteFile(Work() / "here.txt", "working directory file\n");
  fs::create_symlink(dir_.path() / "outside" / "secret.txt", Work() / "escape.txt");
  fs::create_directories(Local());
  {
    std::ofstream big(Local() / "big.hcl", std::ios::binary);
    big << "calling \"big\" {\n  target = \"t\"\n}\n";
    big.seekp(static_cast<std::streamoff>(sftpserver::kMaxUploadBytes));
    big << "#";
  }
  auto r = Sftp(
      "-ls /nowhere\n"
      "-get /nowhere.txt\n"
      "-get /escape.txt\n"
      "-get /../outside/secret.txt\n"
      "-put big.hcl /big.hcl\n"
      "-rename /version /v2\n"
      "-rm /version\n"
      "-mkdir /d\n"
      "chmod 600 /version\n"
      "get /here.txt\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err << Log();
  // The client reports every failed status as "not found"; the server's answers are in its log.
  EXPECT_THAT(r.err, HasSubstr("\"/nowhere\" not found"));
  EXPECT_THAT(Log(), HasSubstr("SFTP FILELIST: no such file"));
  EXPECT_THAT(r.err, HasSubstr("File \"/escape.txt\" not found."));
  EXPECT_THAT(Log(), HasSubstr("SFTP FILELIST: sftp: /escape.txt: path leaves the working directory"));
  EXPECT_THAT(r.err, HasSubstr("write remote \"/big.hcl\": Failure"));
  EXPECT_THAT(r.err, HasSubstr("remote rename \"/version\" to \"/v2\": Operation unsupported"));
  EXPECT_THAT(r.err, HasSubstr("remote delete /version: Operation unsupported"));
  EXPECT_THAT(r.err, HasSubstr("remote mkdir \"/d\": Operation unsupported"));
  EXPECT_EQ(ReadFile(Local() / "here.txt"), "working directory file\n");
  EXPECT_FALSE(fs::exists(Local() / "escape.txt") && !ReadFile(Local() / "escape.txt").empty());
  EXPECT_FALSE(fs::exists(Local() / "secret.txt") && !ReadFile(Local() / "secret.txt").empty());
  auto rx = core::ReadOnlyConnection(kBg, "test");
  ASSERT_TRUE(rx.has_value());
  core::ReadOnlyScope scope(*rx);
  EXPECT_EQ(core::CountCallingApis(*rx), 0);
  EXPECT_EQ(updates_, 0);
}

}  // namespace
}  // namespace qx::sshserver
