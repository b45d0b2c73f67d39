#include "internal/sshserver/sshserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/base.h"
#include "internal/cache/cache.h"
#include "internal/sshserver/authorized.h"
#include "internal/sshserver/host_key.h"
#include "internal/sshserver/terminal_ui.h"
#include "internal/storage/core/core.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/tui/program.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/tmux.h"

namespace qx::sshserver {
namespace {

namespace core = storage::core;
namespace fs = std::filesystem;
using e2e::Child;
using e2e::FreePort;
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

struct SshResult {
  int status;
  std::string out, err;
};

class SshServerTest : public testing::Test {
 protected:
  void SetUp() override {
    core::ResetForTest();
    base::ResetForTest();
    cache::ClearAll();
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()).has_value());
    ASSERT_TRUE(core::Setup(nullptr).has_value());
    port_ = FreePort();
    Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveSetting(tx, "ssh-port", std::to_string(port_)).has_value()); });
    for (const char* name : {"ops", "other"}) {
      Child keygen({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", Key(name)});
      ASSERT_EQ(keygen.Wait(), 0) << keygen.Stderr();
    }
    AddUser("ops", PublicKey("ops"));
    platform::log::SetLevel(platform::log::Level::kDebug);
    platform::log::SetHook([this](platform::log::Level, std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    });
  }
  void TearDown() override {
    Stop();
    SetTerminalModel(nullptr);
    platform::log::SetHook(nullptr);
    platform::log::SetLevel(platform::log::Level::kInfo);
    core::ResetForTest();
    base::ResetForTest();
    cache::ClearAll();
  }

  std::string Key(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string PublicKey(const std::string& name) const {
    std::ifstream in(Key(name) + ".pub");
    std::string line;
    std::getline(in, line);
    return line;
  }
  template <class F>
  void Write(F f) {
    auto tx = core::ReadWriteConnection(kBg, "test");
    ASSERT_TRUE(tx.has_value());
    core::ReadWriteScope scope(*tx);
    f(*tx);
  }
  void AddUser(const std::string& id, const std::string& key) {
    Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveUser(tx, {id, std::nullopt, key}).has_value()); });
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  void Start() {
    stop_ = sshserver::Run(done_, wg_, "SSH server");
    for (int i = 0; i < 500 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Accepts(port_)) << Log();
  }
  void Stop() {
    if (!stop_) return;
    stop_->Send(true);
    wg_.Wait();
    stop_.reset();
  }

  SshResult Ssh(const std::string& key, const std::vector<std::string>& command, const std::string& login = "root",
                std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/ssh", "-i", Key(key), "-p", std::to_string(port_),
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "LogLevel=ERROR"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(login + "@127.0.0.1");
    argv.insert(argv.end(), command.begin(), command.end());
    Child c(argv);
    auto st = c.Wait();
    return {st.value_or(-1), c.Stdout(), c.Stderr()};
  }

  e2e::TempDir dir_;
  int port_ = 0;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
  std::mutex log_mu_;
  std::string log_;
};

// A stored key is admitted whatever login name the client sends; whoami names the user.
// Every command ends with exit status 1. A key that no user holds is refused.
TEST_F(SshServerTest, StoredKeyIsAdmittedAndOtherKeysAreRefused) {
  Start();
  auto r = Ssh("ops", {"whoami"}, "somebody");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "ops\n");
  EXPECT_THAT(Log(), HasSubstr("SSH user ops connected from 127.0.0.1:"));
  EXPECT_THAT(Log(), HasSubstr("SSH user ops disconnected from 127.0.0.1:"));

  auto refused = Ssh("other", {"whoami"});
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("Permission denied (publickey)"));
}

// Shell sessions: without a terminal "Requires an active PTY"; with one but no terminal UI
// the session ends with a notice. A command runs also when a terminal was asked for.
TEST_F(SshServerTest, SessionsWithoutACommand) {
  Start();
  auto plain = Ssh("ops", {});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "Requires an active PTY\n");
  auto tty = Ssh("ops", {}, "root", {"-tt"});
  EXPECT_EQ(tty.status, 1);
  EXPECT_THAT(tty.out, HasSubstr("terminal user interface is not available"));
  auto cmd = Ssh("ops", {"whoami"}, "root", {"-tt"});
  EXPECT_EQ(cmd.status, 1);
  EXPECT_EQ(cmd.out, "ops\n");  // no terminal exists on the server side to translate line ends
}

// Shows the size it was given and the last key; quits on "q".
class Probe final : public platform::tui::Model {
 public:
  platform::tui::Cmd Init() override { return {}; }
  platform::tui::Cmd Update(const platform::tui::Msg& msg) override {
    if (const auto* s = platform::tui::As<platform::tui::WindowSizeMsg>(msg)) size_ = *s;
    if (const auto* k = platform::tui::As<platform::tui::KeyMsg>(msg)) {
      if (k->key == "q") return platform::tui::Quit;
      last_ = k->key;
    }
    return {};
  }
  std::string View() override {
    return platform::Sprintf("probe %dx%d last=%s\n漢字 wide", size_.width, size_.height, last_);
  }

 private:
  platform::tui::WindowSizeMsg size_;
  std::string last_;
};

// An interactive session runs the terminal UI in the client's terminal: it gets the pty's
// size and its changes and the keys typed. A second interactive session ends the first one's
// UI (and so its session); quitting ends the session.
TEST_F(SshServerTest, InteractiveSessionsRunTheTerminalUi) {
  std::atomic<int> renderers_256{0};
  SetTerminalModel([&](std::shared_ptr<const platform::tui::StyleRenderer> r) -> std::unique_ptr<platform::tui::Model> {
    if (r && r->ColorProfile() >= platform::tui::Profile::kAnsi256) ++renderers_256;
    return std::make_unique<Probe>();
  });
  Start();
  e2e::Tmux tmux(dir_.str());
  auto ssh = [&] {
    return std::vector<std::string>{"/usr/bin/ssh", "-tt", "-i", Key("ops"), "-p", std::to_string(port_),
                                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                    "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "LogLevel=ERROR",
                                    "ops@127.0.0.1"};
  };
  ASSERT_TRUE(tmux.Start("one", ssh(), 100, 30));
  ASSERT_TRUE(tmux.WaitFor("one", "probe 100x30 last=")) << tmux.Capture("one") << Log();
  EXPECT_TRUE(tmux.WaitFor("one", "漢字 wide"));
  ASSERT_TRUE(tmux.Resize("one", 90, 25));
  ASSERT_TRUE(tmux.WaitFor("one", "probe 90x25")) << tmux.Capture("one");
  ASSERT_TRUE(tmux.SendKeys("one", {"x", "Up"}));
  ASSERT_TRUE(tmux.WaitFor("one", "last=up")) << tmux.Capture("one");

  ASSERT_TRUE(tmux.Start("two", ssh(), 80, 24));
  ASSERT_TRUE(tmux.WaitFor("two", "probe 80x24")) << tmux.Capture("two");
  EXPECT_TRUE(tmux.WaitEnded("one")) << tmux.Capture("one");
  ASSERT_TRUE(tmux.SendKeys("two", {"q"}));
  EXPECT_TRUE(tmux.WaitEnded("two")) << tmux.Capture("two");
  EXPECT_EQ(renderers_256, 2);
  EXPECT_THAT(Log(), testing::Not(HasSubstr("app exit with error")));
}

// A client whose terminal offers fewer than 256 colours is warned and gets 256.
TEST(ClientProfile, FromTermAndColorterm) {
  using platform::tui::Profile;
  EXPECT_EQ(ClientProfile({.term = "xterm-256color"}), Profile::kAnsi256);
  EXPECT_EQ(ClientProfile({.term = "xterm", .colorterm = "truecolor"}), Profile::kTrueColor);
  EXPECT_EQ(ClientProfile({.term = "xterm"}), Profile::kAnsi);
  EXPECT_EQ(ClientProfile({.term = "dumb"}), Profile::kAscii);
  EXPECT_EQ(ProfileName(Profile::kAnsi256), "ANSI256");
}

// Keys that are blank or commented out are skipped; one key that does not parse refuses
// every login, also of users whose keys are valid.
TEST_F(SshServerTest, StoredKeysThatAreSkippedOrRefuseEveryone) {
  AddUser("a-blank", "   ");
  AddUser("b-comment", "# " + PublicKey("other"));
  Start();
  EXPECT_EQ(Ssh("ops", {"whoami"}).out, "ops\n");
  EXPECT_EQ(Ssh("other", {"whoami"}).status, 255);

  AddUser("a-broken", "ssh-ed25519 not-base64!");
  EXPECT_EQ(Ssh("ops", {"whoami"}).status, 255);
  EXPECT_THAT(Log(), HasSubstr("Failed to parse key ssh-ed25519 not-base64!"));
}

// The first start stores an Ed25519 PKCS#8 key; a restart serves the same key.
TEST_F(SshServerTest, HostKeyIsCreatedOnceAndKept) {
  auto keyscan = [&] {
    Child c({"/usr/bin/ssh-keyscan", "-t", "ed25519", "-p", std::to_string(port_), "127.0.0.1"});
    c.Wait();
    return c.Stdout();
  };
  Start();
  auto stored = GetHostKey(kBg);
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(*stored, testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  const std::string first = keyscan();
  EXPECT_THAT(first, HasSubstr("ssh-ed25519 "));
  Stop();
  Start();
  EXPECT_EQ(keyscan(), first);
  EXPECT_EQ(GetHostKey(kBg).value_or(""), *stored);
}

// A second server on a port in use ends with a listen error; a stop ends the first with
// the server-closed result.
TEST_F(SshServerTest, PortInUseIsAListenErrorAndStopEndsTheServer) {
  Start();
  base::Completion done2;
  platform::WaitGroup wg2;
  auto stop2 = sshserver::Run(done2, wg2, "SSH server");
  auto second = done2.WaitFirst();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->Is(platform::ErrorKind::kListen)) << second->message();
  wg2.Wait();

  Stop();
  auto first = done_.WaitFirst();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Is(platform::ErrorKind::kServerClosed));
  EXPECT_THAT(Log(), HasSubstr("Stopped SSH server"));
  EXPECT_FALSE(Accepts(port_));
}

// A stop that arrives while the host key is still being made ends the worker without
// listening and with no error. The test holds the writer so the key cannot be stored yet.
TEST_F(SshServerTest, StopBeforeTheServerIsBuiltEndsWithoutListening) {
  {
    auto tx = core::ReadWriteConnection(kBg, "hold the writer");
    ASSERT_TRUE(tx.has_value());
    core::ReadWriteScope scope(*tx);
    stop_ = sshserver::Run(done_, wg_, "SSH server");
    stop_->Send(true);
    while (stop_->Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watcher marks the abort
  }
  wg_.Wait();
  stop_.reset();
  EXPECT_FALSE(done_.WaitFirst().has_value());
  EXPECT_THAT(Log(), testing::Not(HasSubstr("Starting SSH server on port")));
}

// A PKCS#8 Ed25519 key becomes the OpenSSH form; other texts pass unchanged.
TEST(LoadableHostKey, ConvertsEd25519AndPassesOthers) {
  auto pem = GenerateEd25519Pem();
  ASSERT_TRUE(pem.has_value());
  auto loadable = LoadableHostKey(*pem);
  ASSERT_TRUE(loadable.has_value());
  EXPECT_THAT(*loadable, testing::StartsWith("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_EQ(LoadableHostKey("not a key").value_or(""), "not a key");
}

TEST(SplitAuthorizedKey, TakesTypeAndKeyWithOrWithoutOptions) {
  struct Case {
    std::string line;
    std::optional<std::string> type;
  };
  const Case cases[] = {{"ssh-ed25519 AAAA comment", "ssh-ed25519"},
                        {"  ecdsa-sha2-nistp256 AAAA", "ecdsa-sha2-nistp256"},
                        {"no-pty ssh-rsa AAAA c", "ssh-rsa"},
                        {"ssh-ed25519", std::nullopt},  // no key data
                        {"garbage", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto k = SplitAuthorizedKey(c.line);
    ASSERT_EQ(k.has_value(), c.type.has_value());
    if (k) {
      EXPECT_EQ(k->type, *c.type);
    }
  }
}

TEST(FormatSeconds, LargestUnitFirst) {
  EXPECT_EQ(FormatSeconds(0), "0s");
  EXPECT_EQ(FormatSeconds(45), "45s");
  EXPECT_EQ(FormatSeconds(65), "1m5s");
  EXPECT_EQ(FormatSeconds(7200), "2h0m0s");
}

}  // namespace
}  // namespace qx::sshserver
