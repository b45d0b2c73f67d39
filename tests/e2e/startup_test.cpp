// End-to-end tests of start-up, directories, signals and the single-instance lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

TEST(Startup, VersionAndBaseIdChecks) {
  auto v = RunQx({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, testing::MatchesRegex("v[0-9][^\n]*\n"));
  auto v500 = RunQx({"-b", "500", "-v"});  // the version is printed before the base id test
  EXPECT_EQ(v500.status, 0);
  EXPECT_EQ(v500.out, v.out);

  TempDir home;
  for (const char* bad : {"100", "-1"}) {
    auto r = RunQx({"-b", bad, "--home", home.str()});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_THAT(r.err, HasSubstr("baseId must be in the range 0-99")) << bad;
  }
  EXPECT_FALSE(fs::exists(home.path() / "qx"));  // nothing created
  for (const char* good : {"0", "99"}) EXPECT_EQ(RunQx({"-b", good, "--home", home.str(), "-x"}).status, 0);
  EXPECT_TRUE(fs::is_directory(home.path() / "qx-99" / "run"));
}

// "-x" without "-c" imports nothing and says so, naming a file given without "-c"; the
// help names the passphrase's environment variable and the guide.
TEST(Startup, ExitWithoutConfigSaysNothingWasImportedAndHelpPointsOn) {
  TempDir home;
  std::ofstream(home.path() / "a.hcl") << "secret \"s\" {\n  value = \"v\"\n}\n";
  const std::string file = (home.path() / "a.hcl").string();
  auto r = RunQx({"--home", home.str(), "-x", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Nothing was imported: no configuration file was given with -c"));
  EXPECT_THAT(r.err, HasSubstr("give it with -c: qx -c " + file + " -x"));
  auto with = RunQx({"--home", home.str(), "-x", "-c", file});
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_THAT(with.err, testing::Not(HasSubstr("Nothing was imported")));

  auto help = RunQx({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("QX_PASSPHRASE"));
  EXPECT_THAT(help.out, HasSubstr("docs/GUIDE.md"));
}

TEST(Startup, ExitCreatesDirectoriesAndWipesTheRunDirectory) {
  TempDir home;
  fs::create_directories(home.path() / "qx" / "run");
  std::ofstream(home.path() / "qx" / "run" / "stale") << "x";
  auto r = RunQx({"--home", home.str(), "-x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(home.path() / "qx"));
  EXPECT_TRUE(fs::is_directory(home.path() / "qx" / "run"));
  EXPECT_FALSE(fs::exists(home.path() / "qx" / "run" / "stale"));
  EXPECT_EQ(fs::status(home.path() / "qx").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Startup, XdgDirectoriesWithoutHomeFlagAndEmptyOnesIgnored) {
  TempDir t;
  fs::create_directories(t.path() / "data");
  fs::create_directories(t.path() / "cache");
  auto r = RunQx({"-x", "-b", "3"},
                 {{"XDG_DATA_HOME", (t.path() / "data").string()}, {"XDG_CACHE_HOME", (t.path() / "cache").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(t.path() / "data" / "qx-03"));
  EXPECT_TRUE(fs::is_directory(t.path() / "cache" / "qx-03" / "run"));

  // Empty variables count as unset: the user's home is used.
  fs::create_directories(t.path() / "user" / ".local" / "share");
  fs::create_directories(t.path() / "user" / ".cache");
  auto e = RunQx({"-x"}, {{"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", (t.path() / "user").string()}});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(fs::is_directory(t.path() / "user" / ".local" / "share" / "qx"));
  EXPECT_TRUE(fs::is_directory(t.path() / "user" / ".cache" / "qx" / "run"));

  // --home wins over both variables.
  auto h = RunQx({"-x", "--home", (t.path() / "h").string()},
                 {{"XDG_DATA_HOME", (t.path() / "data").string()}, {"XDG_CACHE_HOME", (t.path() / "cache").string()}});
  EXPECT_EQ(h.status, 1);  // the home directory must exist
  fs::create_directories(t.path() / "h");
  h = RunQx({"-x", "--home", (t.path() / "h").string()},
            {{"XDG_DATA_HOME", (t.path() / "data").string()}, {"XDG_CACHE_HOME", (t.path() / "cache").string()}});
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_TRUE(fs::is_directory(t.path() / "h" / "qx" / "run"));
}

TEST(Startup, UnknownLogLevelIsQuoted) {
  TempDir home;
  auto r = RunQx({"--home", home.str(), "-l", "nonsense"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("\"nonsense\""));
}

// SIGTERM stops every worker and exits 0; a second signal during the stop changes nothing.
TEST(Startup, SignalStopsAllWorkers) {
  TempDir home;
  ASSERT_TRUE(UseSshPort(home, FreePort()));
  Child qx({QxBinary(), "--home", home.str(), "-l", "debug"});
  ASSERT_TRUE(qx.WaitForOutput("Starting heartbeat")) << qx.Stderr();
  qx.Signal(SIGTERM);
  // Pending signals are delivered lowest number first: let SIGTERM be taken before SIGINT.
  ASSERT_TRUE(qx.WaitForOutput("Received signal 'terminated'")) << qx.Stderr();
  qx.Signal(SIGINT);
  auto st = qx.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << qx.Stderr();
  const std::string log = qx.Stderr();
  EXPECT_THAT(log, HasSubstr("Received signal 'terminated'"));
  EXPECT_THAT(log, testing::Not(HasSubstr("Received signal 'interrupt'")));
  for (const char* worker : {"SSH server", "envoy runner", "heartbeat"}) {
    EXPECT_THAT(log, HasSubstr(std::string("Stopping ") + worker));
    EXPECT_THAT(log, HasSubstr(std::string("Stopped ") + worker));
  }
  EXPECT_THAT(log, HasSubstr("All workers have stopped"));
}

// A second instance with the same base id fails before it touches the first one's run
// directory; another base id runs beside it.
TEST(Startup, SecondInstanceWithTheSameBaseIdIsRefused) {
  TempDir home;
  ASSERT_TRUE(UseSshPort(home, FreePort()));
  Child first({QxBinary(), "--home", home.str(), "-l", "debug"});
  ASSERT_TRUE(first.WaitForOutput("Starting heartbeat")) << first.Stderr();
  const fs::path marker = home.path() / "qx" / "run" / "marker.sock";
  std::ofstream(marker) << "x";

  auto second = RunQx({"--home", home.str()});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("an QX is already running with --base-id 0"));
  EXPECT_TRUE(fs::exists(marker));
  auto import = RunQx({"--home", home.str(), "-x"});
  EXPECT_EQ(import.status, 1);
  EXPECT_THAT(import.err, HasSubstr("an QX is already running with --base-id 0"));

  auto other = RunQx({"--home", home.str(), "-b", "1", "-x"});
  EXPECT_EQ(other.status, 0) << other.err;

  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_THAT(first.Stderr(), HasSubstr("Received signal 'interrupt'"));
}

// Every flag that is not known, or whose value is wrong or missing, ends the run with the
// usage text and status 1 before anything is created; positional arguments are ignored.
TEST(Startup, FlagErrorsExitOneWithTheUsage) {
  TempDir home;
  const std::vector<std::vector<std::string>> bad = {
      {"--passphrse", "s", "-x"},                   // misspelt: would store the secrets unencrypted
      {"--base-ib", "12", "-x"},                    // misspelt: would run instance 0
      {"-y", "-x"},                                 // unknown short flag
      {"-b", "abc", "-x"},                          // not a number
      {"-x", "-c"},                                 // no value
      {"-p", "a", "--passphrase-file", "f", "-x"},  // two passphrases
  };
  for (auto args : bad) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), {"--home", home.str()});
    auto r = RunQx(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: "));
    EXPECT_THAT(r.err, HasSubstr("Usage: qx [OPTIONS]"));
    EXPECT_THAT(r.err, HasSubstr("--passphrase-file"));
  }
  EXPECT_FALSE(fs::exists(home.path() / "qx"));
  // A misspelt flag is named; the value after it (perhaps a secret) is not repeated.
  auto misspelt = RunQx({"--passphrse", "hunter2", "--home", home.str(), "-x"});
  EXPECT_THAT(misspelt.err, HasSubstr("Error: unknown flag: --passphrse\n"));
  EXPECT_THAT(misspelt.err, testing::Not(HasSubstr("hunter2")));
  auto ok = RunQx({"--home", home.str(), "-x", "extra", "words"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  auto help = RunQx({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: qx [OPTIONS]"));
}

// The passphrase comes from the flag, a file only its owner can read, or QX_PASSPHRASE;
// each encrypts what is stored. A file others can read is refused.
TEST(Startup, PassphraseFromFlagFileOrEnvironment) {
  TempDir t;
  const auto conf = (t.path() / "u.hcl").string();
  std::ofstream(conf) << "user \"marker-user\" {\n  public_key = \"ssh-ed25519 "
                         "AAAAC3NzaC1lZDI1NTE5AAAAIOPffLNmAp0e+cWblSUBZ1nigWUDWIoKi9cY3xDMBA7s marker\"\n}\n";
  const auto secret = (t.path() / "pass").string();
  std::ofstream(secret) << "s3cret\n";
  ::chmod(secret.c_str(), 0600);
  auto stored = [&](const std::string& home) {
    Child c({"/usr/bin/sqlite3", home + "/qx/qx.db", "SELECT value FROM users"});
    c.Wait();
    return c.Stdout();
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"flag", {"-p", "s3cret"}, {}},
      {"flag-joined", {"--passphrase=s3cret"}, {}},
      {"file", {"--passphrase-file", secret}, {}},
      {"environment", {}, {{"QX_PASSPHRASE", "s3cret"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = (t.path() / c.name).string();
    fs::create_directories(home);
    auto args = c.args;
    args.insert(args.end(), {"--home", home, "-c", conf, "-x"});
    auto r = RunQx(args, c.env, {"QX_PASSPHRASE"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(stored(home), testing::StartsWith("!"));
    EXPECT_THAT(stored(home), testing::Not(HasSubstr("marker")));
  }
  // Without a passphrase the record is stored as it is.
  fs::create_directories(t.path() / "plain");
  ASSERT_EQ(RunQx({"--home", (t.path() / "plain").string(), "-c", conf, "-x"}, {}, {"QX_PASSPHRASE"}).status, 0);
  EXPECT_THAT(stored((t.path() / "plain").string()), HasSubstr("marker"));

  for (mode_t mode : {0640, 0604, 0660}) {
    SCOPED_TRACE(mode);
    ::chmod(secret.c_str(), mode);
    auto r = RunQx({"--passphrase-file", secret, "--home", (t.path() / "file").string(), "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("accessible by others"));
  }
  ::chmod(secret.c_str(), 0600);
  std::ofstream(secret, std::ios::trunc) << "\n";
  auto empty = RunQx({"--passphrase-file", secret, "--home", (t.path() / "file").string(), "-x"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err, HasSubstr("is empty"));
}

// A passphrase that opens none of the stored encrypted values is refused with one error by
// an import and by a start, and nothing is written under it (no values, no SSH host key):
// the right passphrase still imports and starts. A new data home takes the first one.
TEST(Startup, WrongPassphraseIsRefusedAndWritesNothing) {
  TempDir t;
  const auto conf = (t.path() / "c.hcl").string();
  std::ofstream(conf) << "ssh_port = " << FreePort() << "\nsecret \"tok\" {\n  value = \"v\"\n}\n";
  const auto more = (t.path() / "more.hcl").string();
  std::ofstream(more) << "secret \"later\" {\n  value = \"w\"\n}\n";
  const std::string home = t.str() + "/home";
  fs::create_directories(home);
  auto rows = [&] {
    Child c({"/usr/bin/sqlite3", home + "/qx/qx.db",
             "SELECT count(*) FROM secrets; SELECT count(*) FROM settings WHERE id = 'host-key';"});
    c.Wait();
    return c.Stdout();
  };
  ASSERT_EQ(RunQx({"--home", home, "-p", "right", "-c", conf, "-x"}, {}, {"QX_PASSPHRASE"}).status, 0);
  ASSERT_EQ(rows(), "1\n0\n");

  auto import = RunQx({"--home", home, "-p", "wrnog", "-c", more, "-x"}, {}, {"QX_PASSPHRASE"});
  EXPECT_EQ(import.status, 1);
  EXPECT_THAT(import.err, HasSubstr("Error: wrong passphrase: it decrypts none of the"));
  auto start = RunQx({"--home", home, "-p", "wrnog"}, {}, {"QX_PASSPHRASE"});
  EXPECT_EQ(start.status, 1);
  EXPECT_THAT(start.err, HasSubstr("Error: wrong passphrase"));
  EXPECT_THAT(start.err, testing::Not(HasSubstr("Starting SSH server")));
  EXPECT_EQ(rows(), "1\n0\n");

  ASSERT_EQ(RunQx({"--home", home, "-p", "right", "-c", more, "-x"}, {}, {"QX_PASSPHRASE"}).status, 0);
  EXPECT_EQ(rows(), "2\n0\n");
  Child qx({QxBinary(), "--home", home, "-p", "right"});
  EXPECT_TRUE(qx.WaitForOutput("Starting SSH server on port")) << qx.Stderr();
  qx.Signal(SIGTERM);
  EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
  EXPECT_EQ(rows(), "2\n1\n");

  const std::string fresh = t.str() + "/fresh";
  fs::create_directories(fresh);
  EXPECT_EQ(RunQx({"--home", fresh, "-p", "first", "-c", more, "-x"}, {}, {"QX_PASSPHRASE"}).status, 0);
}

// A passphrase given on the command line is wiped from the process's argument memory, which
// every local user can read; the other arguments stay.
TEST(Startup, PassphraseFlagIsWipedFromTheCommandLine) {
  const std::vector<std::vector<std::string>> forms = {{"-p", "hunter2-secret"},
                                                       {"--passphrase=hunter2-secret"},
                                                       {"-phunter2-secret"},
                                                       {"--passphrase", "hunter2-secret"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form[0]);
    TempDir home;
    ASSERT_TRUE(UseSshPort(home, FreePort()));
    std::vector<std::string> argv = {QxBinary(), "--home", home.str(), "-l", "debug"};
    argv.insert(argv.end(), form.begin(), form.end());
    Child qx(argv);
    ASSERT_TRUE(qx.WaitForOutput("Starting heartbeat")) << qx.Stderr();
    std::ifstream in("/proc/" + std::to_string(qx.pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(cmdline, testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT(cmdline, HasSubstr(home.str()));
    qx.Signal(SIGTERM);
    EXPECT_EQ(qx.Wait(), 0) << qx.Stderr();
  }
}

}  // namespace
}  // namespace tests::e2e
