#include "internal/sshserver/sshserver.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/cache/cache.h"
#include "internal/events/events.h"
#include "internal/sshserver/authorized.h"
#include "internal/sshserver/host_key.h"
#include "internal/sshserver/terminal_ui.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/system/process/process.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/testsupport/process.h"
#include "platform/testsupport/tempdir.h"
#include "platform/testsupport/tmux.h"
#include "platform/tui/program.h"

namespace qx::sshserver {
namespace {

namespace core = storage::core;
namespace fs = std::filesystem;
using platform::testsupport::Child;
using platform::testsupport::FreePort;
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
    stop_ = sshserver::Run(done_, wg_, "SSH server", options_);
    for (int i = 0; i < 500 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Accepts(port_)) << Log();
  }
  void Stop() {
    if (!stop_) return;
    stop_->Send(true);
    wg_.Wait();
    stop_.reset();
  }

  std::vector<std::string> SshArgs(const std::string& key, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"/usr/bin/ssh",
                                     "-i",
                                     Key(key),
                                     "-p",
                                     std::to_string(port_),
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "LogLevel=ERROR"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  SshResult Ssh(const std::string& key, const std::vector<std::string>& command, const std::string& login = "root",
                std::vector<std::string> extra = {}) {
    auto argv = SshArgs(key, std::move(extra));
    argv.push_back(login + "@127.0.0.1");
    argv.insert(argv.end(), command.begin(), command.end());
    Child c(argv);
    auto st = c.Wait();
    return {st.value_or(-1), c.Stdout(), c.Stderr()};
  }

  platform::testsupport::TempDir dir_;
  int port_ = 0;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
  Options options_;  // what start-up would hand the server; a test sets what it needs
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
  options_.terminal_model =
      [&](std::shared_ptr<const platform::tui::StyleRenderer> r) -> std::unique_ptr<platform::tui::Model> {
    if (r && r->ColorProfile() >= platform::tui::Profile::kAnsi256) ++renderers_256;
    return std::make_unique<Probe>();
  };
  Start();
  platform::testsupport::Tmux tmux(dir_.str());
  auto ssh = [&] {
    return std::vector<std::string>{"/usr/bin/ssh", "-tt",
                                    "-i",           Key("ops"),
                                    "-p",           std::to_string(port_),
                                    "-o",           "StrictHostKeyChecking=no",
                                    "-o",           "UserKnownHostsFile=/dev/null",
                                    "-o",           "BatchMode=yes",
                                    "-o",           "IdentitiesOnly=yes",
                                    "-o",           "LogLevel=ERROR",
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

// Draws a large frame (about 64 KB) that changes with every key; quits on "q".
class Flood final : public platform::tui::Model {
 public:
  platform::tui::Cmd Init() override { return {}; }
  platform::tui::Cmd Update(const platform::tui::Msg& msg) override {
    if (const auto* k = platform::tui::As<platform::tui::KeyMsg>(msg)) {
      if (k->key == "q") return platform::tui::Quit;
      ++keys_;
    }
    return {};
  }
  std::string View() override {
    std::string v;
    for (int i = 0; i < 200; ++i) v += platform::Sprintf("flood %d line %d %s\n", keys_, i, std::string(300, 'x'));
    return v;
  }

 private:
  int keys_ = 0;
};

// True when a post to the terminal UI returns within two seconds.
bool PostReturns() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([done] {
    events::SendToProgram(events::ReloadMsg{});
    *done = true;
  }).detach();
  for (int i = 0; i < 200 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return *done;
}

// A terminal client that stops reading its output holds up nobody: posts to the terminal
// UI return at once, its session ends once 1 MiB of output waits (with a log line), and a
// new interactive session draws.
TEST_F(SshServerTest, AClientThatStopsReadingHoldsNothingUp) {
  options_.terminal_model =
      [](std::shared_ptr<const platform::tui::StyleRenderer>) -> std::unique_ptr<platform::tui::Model> {
    return std::make_unique<Flood>();
  };
  Start();
  const auto in = (dir_.path() / "in").string(), out = (dir_.path() / "out").string();
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  std::string command = "exec";
  for (const auto& a : SshArgs("ops", {"-tt", "ops@127.0.0.1"})) command += " '" + a + "'";
  Child stuck({"/bin/sh", "-c", command + " <" + in + " >" + out});
  const int keys = ::open(in.c_str(), O_WRONLY | O_CLOEXEC);
  const int unread = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never read
  ASSERT_GE(keys, 0);
  ASSERT_GE(unread, 0);
  ::fcntl(keys, F_SETFL, O_NONBLOCK);
  bool ended = false;
  for (int i = 0; i < 1500 && !ended; ++i) {
    (void)!::write(keys, "t", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (i % 50 == 49) {
      ASSERT_TRUE(PostReturns()) << "a post to the terminal UI waited for a stuck client";
    }
    ended = Log().find("the client left more than 1048576 bytes of output unread") != std::string::npos;
  }
  EXPECT_TRUE(ended) << Log();
  EXPECT_TRUE(PostReturns());

  platform::testsupport::Tmux tmux(dir_.str());
  ASSERT_TRUE(tmux.Start("next", SshArgs("ops", {"-tt", "ops@127.0.0.1"}), 100, 30));
  EXPECT_TRUE(tmux.WaitFor("next", "flood 0 line 0")) << tmux.Capture("next") << Log();
  ASSERT_TRUE(tmux.SendKeys("next", {"q"}));
  EXPECT_TRUE(tmux.WaitEnded("next")) << tmux.Capture("next");
  ::close(keys);
  ::close(unread);
}

// Connections that have not authenticated are capped, each of four client addresses at
// its share: past them a connection is closed at once (logged once per burst) and holds no
// thread; once they go, logins work again.
TEST_F(SshServerTest, UnauthenticatedConnectionsAreCapped) {
  Start();
  const int threads_before = system::process::LiveThreads();
  constexpr int kConnections = 100;
  static_assert(4 * kMaxUnauthenticatedPerSource == kMaxUnauthenticatedConnections);
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + i % 4);  // 127.0.0.2 to 127.0.0.5
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  // A served connection gets the server's greeting; a refused one is closed.
  int served = 0, refused = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buf[256];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      EXPECT_EQ(std::string(buf, 4), "SSH-");
      ++served;
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(served, kMaxUnauthenticatedConnections);
  EXPECT_EQ(refused, kConnections - kMaxUnauthenticatedConnections);
  EXPECT_LE(system::process::LiveThreads() - threads_before, kMaxUnauthenticatedConnections + 2);
  const std::string log = Log();
  const auto first = log.find("ssh: refusing new connections");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("ssh: refusing new connections", first + 1), std::string::npos);

  for (int fd : fds) ::close(fd);
  SshResult r{};
  for (int i = 0; i < 50; ++i) {
    r = Ssh("ops", {"whoami"});
    if (r.out == "ops\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(r.out, "ops\n") << r.err;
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
  EXPECT_THAT(Log(), HasSubstr("Failed to parse key of user \"a-broken\": the key data does not decode"));
  // The log names the user and the reason, never the key text: a private key pasted as a
  // public one stays out of it.
  std::string priv;
  std::getline(std::ifstream(Key("other")), priv, '\0');
  AddUser("a-broken", priv);
  EXPECT_EQ(Ssh("ops", {"whoami"}).status, 255);
  EXPECT_THAT(Log(), HasSubstr("Failed to parse key of user \"a-broken\": unknown option \"-----begin\""));
  EXPECT_THAT(Log(), testing::Not(HasSubstr("not-base64!")));
  EXPECT_THAT(Log(), testing::Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(Log(), testing::Not(HasSubstr(priv.substr(40, 20))));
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
  auto stop2 = sshserver::Run(done2, wg2, "SSH server", options_);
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
    stop_ = sshserver::Run(done_, wg_, "SSH server", options_);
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

TEST(MatchFromPatterns, WildcardsNetworksAndNegation) {
  struct Case {
    std::string patterns, ip;
    bool match;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"127.0.0.*", "127.0.0.1", true},
      {"10.*,127.?.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.9.9.9", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"*,!127.0.0.1", "127.0.0.1", false},  // a negated match wins
      {"!10.0.0.1", "127.0.0.1", false},     // negation alone admits nobody
      {"::1", "::1", true},
      {"2001:db8::/32", "2001:db8::7", true},
      {"2001:db8::/32", "127.0.0.1", false},
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns + " " + c.ip);
    EXPECT_EQ(MatchFromPatterns(c.patterns, c.ip), c.match);
  }
}

// A stored key with quoted options parses, so it no longer refuses everyone. Its "from"
// list is checked against the client's address; a forced command, which the server does
// not implement, keeps that one key out.
TEST_F(SshServerTest, KeyOptionsAreParsedAndHonoured) {
  AddUser("a-forced", R"(from="127.0.0.1",command="echo hi" )" + PublicKey("other"));
  Start();
  EXPECT_EQ(Ssh("ops", {"whoami"}).out, "ops\n") << Log();
  EXPECT_EQ(Ssh("other", {"whoami"}).status, 255);
  EXPECT_THAT(Log(), HasSubstr("key of user a-forced not accepted: option \"command\" is not supported"));

  AddUser("a-forced", R"(from="10.0.0.0/8,127.0.0.*",no-port-forwarding )" + PublicKey("other"));
  EXPECT_EQ(Ssh("other", {"whoami"}).out, "a-forced\n") << Log();
  AddUser("a-forced", R"(from="*,!127.0.0.1" )" + PublicKey("other"));
  EXPECT_EQ(Ssh("other", {"whoami"}).status, 255);
  EXPECT_THAT(Log(), HasSubstr("client address 127.0.0.1 is not in its \"from\" list"));
}

TEST(FormatSeconds, LargestUnitFirst) {
  EXPECT_EQ(FormatSeconds(std::chrono::seconds(0)), "0s");
  EXPECT_EQ(FormatSeconds(std::chrono::seconds(45)), "45s");
  EXPECT_EQ(FormatSeconds(std::chrono::seconds(65)), "1m5s");
  EXPECT_EQ(FormatSeconds(std::chrono::seconds(7200)), "2h0m0s");
}

}  // namespace
}  // namespace qx::sshserver
