// End-to-end tests of the SSH server of `qx --home T`, driven by the OpenSSH client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

using testing::HasSubstr;

class SshE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ops", "stranger"}) {
      Child keygen({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", Key(name)});
      ASSERT_EQ(keygen.Wait(), 0) << keygen.Stderr();
    }
    std::string pub;
    std::getline(std::ifstream(Key("ops") + ".pub"), pub);
    port_ = FreePort();
    const auto file = (keys_.path() / "c.hcl").string();
    std::ofstream(file) << "ssh_port = " << port_ << "\nuser \"ops\" {\n  public_key = \"" << pub << "\"\n}\n";
    auto r = RunQx({"--home", home_.str(), "-c", file, "-x"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string Key(const std::string& name) const { return (keys_.path() / name).string(); }

  RunResult Ssh(const std::string& key, const std::vector<std::string>& command, const std::string& from = "") {
    Child c(SshArgv(key, command, from));
    return {c.Wait().value_or(-1), c.Stdout(), c.Stderr()};
  }

  // The ssh command line; `from` picks the client's source address (BindAddress).
  std::vector<std::string> SshArgv(const std::string& key, const std::vector<std::string>& command,
                                   const std::string& from = "") {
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
    if (!from.empty()) argv.insert(argv.end(), {"-o", "BindAddress=" + from});
    argv.push_back("anyone@127.0.0.1");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // Runs the sftp batch `batch` (in the keys directory) with the key of "ops".
  RunResult Sftp(const std::string& batch) {
    std::ofstream(keys_.path() / "batch") << batch;
    Child sftp({"/bin/sh", "-c",
                "cd '" + keys_.str() + "' && exec /usr/bin/sftp -b batch -i '" + Key("ops") + "' -P " +
                    std::to_string(port_) +
                    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes"
                    " -o LogLevel=ERROR anyone@127.0.0.1"});
    return {sftp.Wait().value_or(-1), sftp.Stdout(), sftp.Stderr()};
  }

  // `command` run through ssh with `input` as its standard input.
  RunResult SshWithInput(const std::string& key, const std::string& command, const std::string& input) {
    const auto file = (keys_.path() / "input").string();
    std::ofstream(file, std::ios::binary) << input;
    const std::string line = "exec /usr/bin/ssh -i " + Key(key) + " -p " + std::to_string(port_) +
                             " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                             " -o IdentitiesOnly=yes -o LogLevel=ERROR anyone@127.0.0.1 " +
                             command + " <" + file;
    Child c({"/bin/sh", "-c", line});
    return {c.Wait().value_or(-1), c.Stdout(), c.Stderr()};
  }

  std::string HostKey() {
    Child c({"/usr/bin/ssh-keyscan", "-t", "ed25519", "-p", std::to_string(port_), "127.0.0.1"});
    c.Wait();
    return c.Stdout();
  }

  TempDir home_, keys_;
  int port_ = 0;
};

// A stored key runs commands; another key is refused; SIGTERM stops the server; the
// restarted instance serves the same host key.
TEST_F(SshE2eTest, AdmitsStoredKeysStopsOnSignalAndKeepsItsHostKey) {
  std::string first_key;
  {
    Child qx({QxBinary(), "--home", home_.str(), "-l", "debug"});
    ASSERT_TRUE(qx.WaitForOutput("Starting SSH server on port " + std::to_string(port_))) << qx.Stderr();
    auto who = Ssh("ops", {"whoami"});
    EXPECT_EQ(who.status, 1) << who.err;
    EXPECT_EQ(who.out, "ops\n");
    auto users = Ssh("ops", {"get", "users"});
    EXPECT_EQ(users.out, "ops\n");
    auto refused = Ssh("stranger", {"whoami"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_THAT(refused.err, HasSubstr("Permission denied (publickey)"));
    first_key = HostKey();
    EXPECT_THAT(first_key, HasSubstr("ssh-ed25519 "));

    qx.Signal(SIGTERM);
    EXPECT_EQ(qx.Wait(), 0);
    EXPECT_THAT(qx.Stderr(), HasSubstr("Stopped SSH server"));
  }
  Child again({QxBinary(), "--home", home_.str()});
  ASSERT_TRUE(again.WaitForOutput("Starting SSH server on port")) << again.Stderr();
  EXPECT_EQ(HostKey(), first_key);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

// Another instance (its own home) whose SSH port is taken exits with the "already
// running" message.
TEST_F(SshE2eTest, SecondInstanceOnTheSamePortIsRefused) {
  Child qx({QxBinary(), "--home", home_.str()});
  ASSERT_TRUE(qx.WaitForOutput("Starting SSH server on port")) << qx.Stderr();
  TempDir other;
  ASSERT_TRUE(UseSshPort(other, port_));
  auto second = RunQx({"--home", other.str()});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("an QX is already running with --base-id 0"));
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0);
}

// With the configuration database's disk failing, SSH and SFTP changes whose commit fails
// are reported as errors, not as success, and nothing of them is stored. The disk fails on
// demand through a preloaded library that fails writes to qx.db's write-ahead log.
TEST_F(SshE2eTest, FailedCommitsAreReportedAsErrors) {
  const auto trigger = (keys_.path() / "disk-fails").string();
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  Child qx({QxBinary(), "--home", home_.str()},
           {{"LD_PRELOAD", FAULTFS_LIBRARY},
            {"QX_FAULT_TRIGGER", trigger},
            {"QX_FAULT_SUFFIX", "/qx.db-wal"},
            {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}});
  ASSERT_TRUE(qx.WaitForOutput("Starting SSH server on port " + std::to_string(port_))) << qx.Stderr();
  auto put = SshWithInput("ops", "put", "secret \"tok\" {\n  value = \"v\"\n}\n");
  ASSERT_EQ(put.out, "Successfully applied configuration.\n") << put.err;

  std::ofstream(trigger) << "";
  // Nothing reports a change before its commit: the error comes alone.
  auto removed = Ssh("ops", {"rm", "secrets", "tok"});
  EXPECT_THAT(removed.out, testing::StartsWith("Error: "));
  EXPECT_THAT(removed.out, HasSubstr("SQLITE_IOERR"));
  auto descriptor = SshWithInput("ops", "put",
                                 std::string("\x0a\x09\x0a\x07"
                                             "c.proto",
                                             11));
  EXPECT_THAT(descriptor.out, testing::StartsWith("Error: "));
  EXPECT_THAT(descriptor.out, testing::Not(HasSubstr("Saved descriptor")));
  auto failed = SshWithInput("ops", "put", "secret \"other\" {\n  value = \"v\"\n}\n");
  EXPECT_THAT(failed.out, testing::StartsWith("Error: "));
  EXPECT_THAT(failed.out, testing::Not(HasSubstr("Successfully applied configuration.")));
  EXPECT_THAT(qx.Stderr(), HasSubstr("error from ssh command: "));
  // An SFTP upload's failed commit fails the client's put.
  std::ofstream(keys_.path() / "up.hcl") << "secret \"uploaded\" {\n  value = \"v\"\n}\n";
  auto upload = Sftp("put up.hcl /up.hcl\n");
  EXPECT_NE(upload.status, 0) << upload.out << upload.err;

  std::filesystem::remove(trigger);
  EXPECT_EQ(Ssh("ops", {"get", "secrets"}).out, "tok\n");  // none of the changes was stored
  EXPECT_EQ(Ssh("ops", {"get", "descriptors"}).out, "");
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0);
}

// An address the ingress processor blocked is let through again as soon as "rm blocks"
// has removed its block: the removal is pushed to Envoy.
TEST_F(SshE2eTest, RemovingABlockReachesEnvoy) {
  const int http_port = FreePort();
  const auto hcl = keys_.path() / "ingress.hcl";
  std::ofstream(hcl) << "http_port = " << http_port << "\nhttps_port = " << FreePort() << "\n\n"
                     << "ingress \"site.test\" {\n  backend = \"internal:echo\"\n}\n";
  Child qx = StartQxWithStandin(home_, {"-c", hcl.string()});
  ASSERT_TRUE(qx.WaitForOutput("Starting SSH server on port " + std::to_string(port_))) << qx.Stderr();
  const std::string site = "-H 'Host: site.test' http://127.0.0.1:" + std::to_string(http_port) + "/headers";
  auto until = [&](const std::string& want) {
    std::string out;
    for (int i = 0; i < 200 && out.find(want) == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      out = Curl(site);
    }
    return out;
  };
  ASSERT_THAT(until("proxy-host"), HasSubstr("200")) << qx.Stderr();
  Curl("-H 'Host: unknown.test' http://127.0.0.1:" + std::to_string(http_port) + "/x");
  ASSERT_TRUE(qx.WaitForOutput("blocking 127.0.0.1")) << qx.Stderr();
  ASSERT_THAT(until("403"), HasSubstr("403"));

  auto removed = Ssh("ops", {"rm", "blocks", "127.0.0.1"});
  EXPECT_EQ(removed.out, "removing block 127.0.0.1\n") << removed.err;
  // The push has been answered when rm returns; the stand-in applies it at once.
  EXPECT_THAT(until("proxy-host"), HasSubstr("200")) << qx.Stderr();
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0);
}

// What an import leaves silently wrong is said: `put` writes it after its success line on
// the error stream, and the log has it, also for an SFTP upload. The stand-in, running in
// Envoy's place, is named as such by `status`.
TEST_F(SshE2eTest, PutAndUploadWarnAndStatusNamesTheStandIn) {
  Child qx = StartQxWithStandin(home_, {});
  ASSERT_TRUE(qx.WaitForOutput("Starting SSH server on port " + std::to_string(port_))) << qx.Stderr();
  auto put = SshWithInput("ops", "put", "calling \"c\" {\n  target = \"https://127.0.0.1:9080\"\n}\n");
  EXPECT_EQ(put.out, "Successfully applied configuration.\n");
  EXPECT_THAT(put.err, HasSubstr("Warning: calling API c: target \"https://127.0.0.1:9080\" has a scheme"));
  EXPECT_THAT(qx.Stderr(), HasSubstr("ssh put: calling API c: target \"https://127.0.0.1:9080\" has a scheme"));
  EXPECT_THAT(Ssh("ops", {"get", "calling", "c"}).out, HasSubstr("target = \"https://127.0.0.1:9080\""));  // as written

  std::ofstream(keys_.path() / "up.hcl") << "serving \"s\" {\n  backend = \"http://127.0.0.1:8000\"\n}\n";
  auto upload = Sftp("put up.hcl /up.hcl\n");
  EXPECT_EQ(upload.status, 0) << upload.out << upload.err;
  EXPECT_TRUE(qx.WaitForOutput("serving API s: backend \"http://127.0.0.1:8000\" has a scheme")) << qx.Stderr();

  std::string status;
  for (int i = 0; i < 20 && status.find("Envoy stand-in v") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    status = Ssh("ops", {"status"}).out;
  }
  EXPECT_THAT(status, HasSubstr("\"program\": \"Envoy stand-in v")) << status;
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0);
}

// "test fibers" shows every thread of the running process with its name, state and its own
// frames, and the process goes on serving afterwards.
TEST_F(SshE2eTest, FibersShowsEveryThreadWithItsFrames) {
  Child qx({QxBinary(), "--home", home_.str(), "-l", "debug"});
  ASSERT_TRUE(qx.WaitForOutput("Starting heartbeat")) << qx.Stderr();
  ASSERT_TRUE(qx.WaitForOutput("Starting SSH server on port " + std::to_string(port_))) << qx.Stderr();
  auto dump = Ssh("ops", {"test", "fibers"});
  EXPECT_EQ(dump.status, 1) << dump.err;
  int threads = 0, with_frames = 0;
  for (size_t at = dump.out.find("thread "); at != std::string::npos; at = dump.out.find("\nthread ", at + 1)) {
    ++threads;
    const auto head_end = dump.out.find('\n', at + 1);
    if (head_end != std::string::npos && dump.out.compare(head_end + 1, 2, "  ") == 0 &&
        dump.out.compare(head_end + 1, 3, "  (") != 0) {
      ++with_frames;
    }
  }
  EXPECT_GE(threads, 5) << dump.out;
  EXPECT_EQ(with_frames, threads) << dump.out;
  // Only the main thread keeps the program's name; the frames name their functions.
  size_t unnamed = 0;
  for (size_t at = dump.out.find(" [qx] "); at != std::string::npos; at = dump.out.find(" [qx] ", at + 1)) ++unnamed;
  EXPECT_EQ(unnamed, 1u) << dump.out;
  for (const char* name : {"[SSH server]", "[heartbeat]", "[http poller]", "[ssh connection]"}) {
    EXPECT_THAT(dump.out, HasSubstr(name));
  }
  EXPECT_THAT(dump.out, HasSubstr("(qx::system::process::StackTraces"));
  EXPECT_THAT(dump.out, HasSubstr("(dumping)"));
  EXPECT_EQ(Ssh("ops", {"whoami"}).out, "ops\n");
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Public keys that no login could read are refused on every path that stores one, with an
// error that names the user; nothing else of that import is stored, the log never shows
// the key, and the operators already stored keep logging in.
TEST_F(SshE2eTest, KeysNoLoginCanReadAreRefusedOnEveryImportPath) {
  std::string pub, priv;
  std::getline(std::ifstream(Key("stranger") + ".pub"), pub);
  std::getline(std::ifstream(Key("stranger")), priv, '\0');
  const std::string secret_line = priv.substr(priv.find('\n') + 1, 40);
  const std::string bad_keys[] = {
      "\"no-port-fowarding " + pub + "\"",             // a misspelt option
      "<<EOT\n" + priv + "EOT",                        // a private key
      "\"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA x\"",  // key data that does not decode
  };
  auto import_text = [](int n, const std::string& key) {
    return "secret \"s" + std::to_string(n) + "\" {\n  value = \"v\"\n}\nuser \"eve\" {\n  public_key = " + key +
           "\n}\n";
  };
  // -c, with a good file before the bad one: neither is stored.
  for (size_t i = 0; i < std::size(bad_keys); ++i) {
    SCOPED_TRACE(bad_keys[i]);
    const auto good = (keys_.path() / "good.hcl").string(), bad = (keys_.path() / "bad.hcl").string();
    std::ofstream(good) << "secret \"first\" {\n  value = \"v\"\n}\n";
    std::ofstream(bad) << import_text(0, bad_keys[i]);
    auto r = RunQx({"--home", home_.str(), "-c", good, "-c", bad, "-x"});
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("user \"eve\": public_key: "));
    EXPECT_THAT(r.err, testing::Not(HasSubstr(secret_line)));
  }
  Child qx({QxBinary(), "--home", home_.str()});
  ASSERT_TRUE(qx.WaitForOutput("Starting SSH server on port " + std::to_string(port_))) << qx.Stderr();
  int n = 0;
  for (const auto& key : bad_keys) {
    SCOPED_TRACE(key);
    auto put = SshWithInput("ops", "put", import_text(++n, key));
    EXPECT_THAT(put.out, testing::StartsWith("Error: user \"eve\": public_key: "));
    EXPECT_THAT(put.out, testing::Not(HasSubstr("Successfully applied configuration.")));

    std::ofstream(keys_.path() / "up.hcl") << import_text(++n, key);
    EXPECT_NE(Sftp("put up.hcl /up.hcl\n").status, 0);
  }
  EXPECT_THAT(qx.Stderr(), HasSubstr("user \"eve\": public_key: unknown option \"no-port-fowarding\""));
  EXPECT_THAT(qx.Stderr(), HasSubstr("user \"eve\": public_key: this is a private key"));
  EXPECT_EQ(Ssh("ops", {"get", "secrets"}).out, "");
  EXPECT_EQ(Ssh("ops", {"get", "users"}).out, "ops\n");
  EXPECT_EQ(Ssh("ops", {"whoami"}).out, "ops\n");
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0);
  EXPECT_THAT(qx.Stderr(), testing::Not(HasSubstr(secret_line)));
  EXPECT_THAT(qx.Stderr(), testing::Not(HasSubstr("PRIVATE KEY")));
}

// An SFTP upload that does not read as configuration fails the client's put (which shows
// only "Failure") and leaves its diagnostics in the log at warning level.
TEST_F(SshE2eTest, RefusedUploadsLogTheirDiagnostics) {
  Child qx({QxBinary(), "--home", home_.str()});
  ASSERT_TRUE(qx.WaitForOutput("Starting SSH server on port " + std::to_string(port_))) << qx.Stderr();
  std::ofstream(keys_.path() / "bad.hcl") << "secret \"s\" {\n  value = \"v\"\n  colour = \"red\"\n}\n";
  auto put = Sftp("put bad.hcl /bad.hcl\n");
  EXPECT_NE(put.status, 0);
  EXPECT_THAT(put.err, HasSubstr("Failure"));
  ASSERT_TRUE(qx.WaitForOutput("SFTP upload /bad.hcl not applied: ")) << qx.Stderr();
  const auto err = qx.Stderr();
  const auto line = err.substr(err.rfind('\n', err.find("SFTP upload /bad.hcl")) + 1);
  EXPECT_THAT(line.substr(0, line.find('\n')), testing::AllOf(HasSubstr("warn"), HasSubstr("colour")));
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0);
}

// Sockets from `from` to the port, connected without waiting and left idle.
std::vector<int> IdleConnections(const char* from, int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  return fds;
}

// Connections that never authenticate: 200 from one address and a share from three more
// fill the cap on unauthenticated connections, and a login from a fifth address still
// gets in.
TEST_F(SshE2eTest, IdleConnectionsFromOneAddressLeaveLoginsFromAnotherIn) {
  Child qx({QxBinary(), "--home", home_.str()});
  ASSERT_TRUE(qx.WaitForOutput("Starting SSH server on port " + std::to_string(port_))) << qx.Stderr();
  std::vector<int> idle = IdleConnections("127.0.0.1", port_, 200);
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    auto more = IdleConnections(from, port_, 8);
    idle.insert(idle.end(), more.begin(), more.end());
  }
  ASSERT_EQ(idle.size(), 224u);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the server has taken them all
  auto who = Ssh("ops", {"whoami"}, "127.0.0.2");
  EXPECT_EQ(who.out, "ops\n") << who.err;
  EXPECT_THAT(qx.Stderr(), HasSubstr("ssh: refusing new connections from 127.0.0.1"));
  for (int fd : idle) ::close(fd);
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0);
}

// A client whose standard output nobody reads: ssh with its output into a pipe that is
// never read.
class StalledClient {
 public:
  explicit StalledClient(const std::vector<std::string>& argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    read_end_ = p[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(p[1]);
  }
  ~StalledClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_end_ >= 0) ::close(read_end_);
  }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
};

// A descriptor set of one file, "big.proto", whose package name is `size` bytes long.
std::string BigDescriptorSet(size_t size) {
  auto varint = [](size_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    return out + static_cast<char>(v);
  };
  const std::string file = "\x0a" + varint(9) + "big.proto" + "\x12" + varint(size) + std::string(size, 'x');
  return "\x0a" + varint(file.size()) + file;
}

// Clients that stop reading a large `get` hold no read connection of the database: a new
// login and a read go on at once, and the stalled sessions end.
TEST_F(SshE2eTest, ClientsThatStopReadingBlockNoOneElse) {
  Child qx({QxBinary(), "--home", home_.str()});
  ASSERT_TRUE(qx.WaitForOutput("Starting SSH server on port " + std::to_string(port_))) << qx.Stderr();
  auto put = SshWithInput("ops", "put", BigDescriptorSet(3 << 20));
  ASSERT_EQ(put.out, "Saved descriptor for big.proto.\n") << put.err;

  // More than the database's read connections, each from an address of its own.
  constexpr int kStalled = 24;
  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<StalledClient>(
        SshArgv("ops", {"get", "descriptors", "big.proto", "-f", "pb"}, "127.0.0." + std::to_string(10 + i))));
  }
  for (int w = 0; w < 300 && Count(qx.Stderr(), "SSH user ops connected from") < kStalled + 1; ++w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Count(qx.Stderr(), "SSH user ops connected from"), static_cast<size_t>(kStalled + 1)) << qx.Stderr();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  Child get(SshArgv("ops", {"get", "descriptors"}));
  ASSERT_EQ(get.Wait(std::chrono::seconds(15)), 1) << "a login or read waited for the stalled sessions\n"
                                                   << qx.Stderr();
  EXPECT_EQ(get.Stdout(), "big.proto\n");
  // The stalled sessions end once their clients have left output unread for a while.
  EXPECT_TRUE(qx.WaitForOutput("the client left more than 1048576 bytes of output unread", std::chrono::seconds(30)))
      << qx.Stderr();
  stalled.clear();
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0);
}

}  // namespace
}  // namespace tests::e2e
