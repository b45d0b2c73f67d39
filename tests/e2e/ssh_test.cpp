// End-to-end tests of the SSH server of `qx --home T`, driven by the OpenSSH client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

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

  RunResult Ssh(const std::string& key, const std::vector<std::string>& command) {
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
                                     "LogLevel=ERROR",
                                     "anyone@127.0.0.1"};
    argv.insert(argv.end(), command.begin(), command.end());
    Child c(argv);
    return {c.Wait().value_or(-1), c.Stdout(), c.Stderr()};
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
  std::ofstream(keys_.path() / "batch") << "put up.hcl /up.hcl\n";
  Child sftp({"/bin/sh", "-c",
              "cd '" + keys_.str() + "' && exec /usr/bin/sftp -b batch -i '" + Key("ops") + "' -P " +
                  std::to_string(port_) +
                  " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes"
                  " -o LogLevel=ERROR anyone@127.0.0.1"});
  EXPECT_NE(sftp.Wait(), 0) << sftp.Stdout() << sftp.Stderr();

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

}  // namespace
}  // namespace tests::e2e
