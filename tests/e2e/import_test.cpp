// End-to-end tests of the configuration import: `qx --home T -c FILE[,FILE] -x`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir.path() / name;
  std::ofstream(path) << text;
  return path.string();
}

// One value column as the sqlite3 command-line tool reads it from the file.
std::string Sql(const TempDir& home, const std::string& query) {
  Child c({"/usr/bin/sqlite3", (home.path() / "qx" / "qx.db").string(), query});
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  return c.Stdout();
}

constexpr char kGood[] = R"(
http_port = 8080
secret "token" {
  value = "s3cret"
}
calling "api" {
  target = "api.example.com"
}
)";

TEST(Import, StoresEntitiesAsJsonOrEncrypted) {
  TempDir home;
  const auto file = WriteFile(home, "a.hcl", kGood);
  auto r = RunQx({"--home", home.str(), "-c", file, "-x"}, {}, {"QX_PASSPHRASE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sql(home, "SELECT value FROM secrets WHERE id = 'token'"),
            "{\n  \"id\": \"token\",\n  \"value\": \"s3cret\"\n}\n");
  EXPECT_EQ(Sql(home, "SELECT value FROM settings WHERE id = 'http-port'"), "8080\n");
  for (const char* name : {"qx.db", "qx.db-wal", "traffic.db", "traffic.db-wal"}) {
    const auto path = home.path() / "qx" / name;
    if (!fs::exists(path)) continue;  // the WAL may already be checkpointed away
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  TempDir secure;
  auto p = RunQx({"--home", secure.str(), "-c", file, "-x", "-p", "pass"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_THAT(Sql(secure, "SELECT value FROM secrets WHERE id = 'token'"), StartsWith("!"));
  EXPECT_THAT(Sql(secure, "SELECT value FROM callingapis WHERE id = 'api'"), StartsWith("!"));
}

// The second file does not parse: the command fails with the parse diagnostic and the
// first file's entities stay stored.
TEST(Import, ParseFailureKeepsEarlierFiles) {
  TempDir home;
  const auto good = WriteFile(home, "good.hcl", kGood);
  const auto bad = WriteFile(home, "bad.hcl", "secret \"x\" {\n  value = \n}\n");
  auto r = RunQx({"--home", home.str(), "-c", good + "," + bad, "-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("bad.hcl:"));
  EXPECT_THAT(r.err, HasSubstr("Imported before the failure, and kept: " + good));
  EXPECT_EQ(Sql(home, "SELECT id FROM secrets"), "token\n");
  EXPECT_EQ(Sql(home, "SELECT id FROM callingapis"), "api\n");
}

// Mistakes that an import would otherwise leave silent are warned about on standard error
// (the log), and the file is stored as written all the same. A file without them gives no
// warning: a secret defined beside its use, loopback ports of their own.
TEST(Import, WarnsAboutSilentMistakesAndStoresAsWritten) {
  struct Case {
    const char* hcl;
    const char* warning;  // empty: none
    const char* query;    // what is stored
    const char* stored;
  };
  const Case cases[] = {
      {"calling \"c\" {\n  target = \"https://127.0.0.1:9080\"\n}\n",
       "calling API c: target \"https://127.0.0.1:9080\" has a scheme",
       "SELECT json_extract(value, '$.target') FROM callingapis", "https://127.0.0.1:9080\n"},
      {"calling \"c\" {\n  target = \"127.0.0.1:99999\"\n}\n",
       "calling API c: target \"127.0.0.1:99999\" has no port from 1 to 65535",
       "SELECT json_extract(value, '$.target') FROM callingapis", "127.0.0.1:99999\n"},
      {"serving \"s\" {\n  backend = \"http://127.0.0.1:8000\"\n}\n",
       "serving API s: backend \"http://127.0.0.1:8000\" has a scheme",
       "SELECT json_extract(value, '$.backend') FROM servingapis", "http://127.0.0.1:8000\n"},
      {"calling \"c\" {\n  target = \"api.example.com\"\n  apply_header \"X-Key\" {\n    secret = \"missing\"\n  "
       "}\n}\n",
       "calling API c: header \"X-Key\" uses secret \"missing\", which is not stored", "SELECT count(*) FROM secrets",
       "0\n"},
      {"calling \"c\" {\n  target = \"api.example.com\"\n  port = 9100\n}\n"
       "serving \"s\" {\n  backend = \"internal:echo\"\n  port = 9100\n}\n",
       "port 9100 is given to calling API c and serving API s", "SELECT count(*) FROM servingapis", "1\n"},
      {"http_port = 9101\nserving \"s\" {\n  backend = \"internal:echo\"\n  port = 9101\n}\n"
       "ingress \"h.example\" {\n  backend = \"internal:echo\"\n}\n",
       "port 9101 is given to serving API s and the ingress hosts (http_port)", "SELECT count(*) FROM ingresshosts",
       "1\n"},
      {"secret \"t\" {\n  value = \"first\"\n}\nsecret \"t\" {\n  value = \"second\"\n}\n",
       "secret t is defined more than once; the last one is stored",
       "SELECT json_extract(value, '$.value') FROM secrets", "second\n"},
      {"secret \"k\" {\n  value = \"v\"\n}\n"
       "calling \"c\" {\n  target = \"127.0.0.1:9080\"\n  port = 9102\n  apply_header \"X-Key\" {\n    secret = "
       "\"k\"\n  }\n}\n"
       "serving \"s\" {\n  backend = \"127.0.0.1:9080\"\n  port = 9103\n}\n",
       "", "SELECT count(*) FROM callingapis", "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hcl);
    TempDir home;
    const auto file = WriteFile(home, "a.hcl", c.hcl);
    auto r = RunQx({"--home", home.str(), "-c", file, "-x"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (*c.warning) {
      EXPECT_THAT(r.err, HasSubstr(file + ": " + c.warning)) << r.err;
    } else {
      EXPECT_THAT(r.err, testing::Not(HasSubstr(file + ": "))) << r.err;
    }
    EXPECT_EQ(Sql(home, c.query), c.stored);
  }
}

// An id that would escape the run directory as a socket or file name is refused by name.
TEST(Import, UnsafeIdIsRefused) {
  TempDir home;
  const auto file = WriteFile(home, "a.hcl", "serving \"../evil\" {\n  backend = \"localhost:9\"\n}\n");
  auto r = RunQx({"--home", home.str(), "-c", file, "-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("../evil"));
  EXPECT_EQ(Sql(home, "SELECT count(*) FROM servingapis"), "0\n");
}

// A missing file fails the import; nothing of it is stored, the command exits 1.
TEST(Import, MissingFile) {
  TempDir home;
  auto r = RunQx({"--home", home.str(), "-c", (home.path() / "none.hcl").string(), "-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("none.hcl"));
}

// A commit that fails stores nothing and fails the import instead of reporting success.
// The commit is made to fail by a file-size limit: the secret's pages stay in the page
// cache until COMMIT writes them to the write-ahead log, which cannot grow that far.
TEST(Import, FailedCommitFailsTheImport) {
  TempDir home;
  ASSERT_EQ(RunQx({"--home", home.str(), "-x"}).status, 0);  // databases and tables exist
  const std::string big(1 << 20, 'x');                       // about 1 MiB: fits the page cache, not the limit
  const auto file = WriteFile(home, "big.hcl", "secret \"big\" {\n  value = \"" + big + "\"\n}\n");
  constexpr char kLimited[] =
      "import os, resource, signal, sys\n"
      "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
      "resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  Child c({"/usr/bin/python3", "-c", kLimited, QxBinary(), "--home", home.str(), "-c", file, "-x"});
  EXPECT_EQ(c.Wait(), 1) << c.Stderr();
  EXPECT_THAT(c.Stderr(), HasSubstr("SQLITE_"));
  EXPECT_EQ(Sql(home, "SELECT count(*) FROM secrets"), "0\n");
}

}  // namespace
}  // namespace tests::e2e
