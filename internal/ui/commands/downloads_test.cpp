/*
 * Runs the fetch commands end to end against a local Python server, with HOME moved into a
 * temporary directory so that cache and unpacking work on real files there. SetUp writes the index
 * page; a test that needs an archive calls Publish before it fetches, then runs the command in
 * place and inspects the returned message and the directories. The server's request log tells a
 * cached step from a fetched one, so several tests compare its line count before and after a
 * command.
 */
#include "internal/ui/commands/downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/events/events.h"
#include "internal/ui/commands/testing.h"
#include "platform/curl/test_server.h"
#include "platform/testsupport/tempdir.h"

namespace qx::ui::commands {
namespace {

namespace fs = std::filesystem;
using platform::tui::As;
using testing::ElementsAre;
using testing::HasSubstr;

// A release index with one good version (1.33.2), a FIPS build and a version whose
// archive does not match its checksum; HOME points into the test directory.
class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = root_ / "site";
    fs::create_directories(site_ / "envoy" / "1.33.2");
    fs::create_directories(site_ / "envoy" / "1.32.0");
    // The value is copied before setenv, which may invalidate the pointer from getenv, and a null
    // pointer must not reach the string.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    server_ = std::make_unique<platform::curl::testing::PythonServer>(std::vector<std::string>{
        std::string(QX_SOURCE_DIR) + "/internal/ui/commands/testdata/release_index.py", site_.string()});
    // The index address below is built from the running server, so nothing after this makes sense
    // without a port.
    ASSERT_GT(server_->port(), 0);
    SetEnvoyIndexAddress(server_->url());
    // The links that must not become versions each meet a different filter: the FIPS suffix, the
    // missing "/envoy/" prefix, and ValidVersion for the dotted path. The temporary stream closes
    // at the end of the statement, so the page is complete before a request.
    std::ofstream(site_ / "envoy" / "index.html")
        << "<html><body><a href=\"/envoy/1.33.2/\">1.33.2</a> <a href=\"/envoy/1.33.2+fips1402/\">fips</a>"
           " <a href=\"/envoy/1.32.0/\">1.32.0</a> <a href=\"/other/\">x</a> <a "
           "href=\"/envoy/../../etc/\">bad</a></body></html>";
  }
  void TearDown() override {
    server_.reset();
    ::setenv("HOME", old_home_.c_str(), 1);
  }
  // Makes a zip in the site and a version page linking it and its checksum file.
  // `after_py` runs once the zip is written, before its digest is taken.
  void Publish(const std::string& version, const std::string& entries_py, bool good_sum,
               const std::string& after_py = "") {
    // Taken from the code under test so that the link matches on whatever machine runs this.
    const std::string arch = ArchitectureName();
    const auto dir = site_ / "envoy" / version;
    const std::string zip_name = "envoy-" + version + "-linux-" + arch + ".zip";
    // The arguments are the zip path, the checksum path, the flag for a good digest and the name
    // to list. The good digest is written in upper case, which makes Verify fold it; the bad one
    // is 64 zeros.
    const std::string script =
        "import zipfile,hashlib,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],'w')\n" +
        entries_py + "z.close()\n" + after_py +
        "d=hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest()\n"
        "open(sys.argv[2],'w').write((d.upper() if sys.argv[3]=='1' else '0'*64)+'  '+sys.argv[4]+'\\n')\n";
    std::ofstream(root_ / "mk.py") << script;
    const std::string cmd = "/usr/bin/python3 " + (root_ / "mk.py").string() + " " + (dir / zip_name).string() + " " +
                            (dir / ("envoy-" + version + "_SHA256SUMS")).string() + " " + (good_sum ? "1" : "0") + " " +
                            zip_name;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Absolute links, because the code requests them exactly as the page gives them.
    const std::string base = server_->url() + "/envoy/" + version + "/";
    std::ofstream(dir / "index.html") << "<a href=\"" << base << "envoy-" << version << "_SHA256SUMS\">sums</a>"
                                      << "<a href=\"" << base << zip_name << "\">zip</a>";
  }
  // This and Temp must name the directories that the commands get from envoy::proxy under the same
  // HOME.
  fs::path Downloads() { return root_ / "home" / ".local" / "qx" / "downloads"; }
  fs::path Temp() { return root_ / "home" / ".local" / "qx" / "tmp"; }
  // Directory order is unspecified, hence the sort. Hidden names are listed too, so a leftover
  // staging directory would show.
  std::vector<std::string> TempEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Temp())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Counts the lines of the log in the site directory; a log that does not exist yet counts as 0.
  int Requests() {
    std::ifstream in(site_ / "requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Declared first and so destroyed last, after the members that work inside it.
  platform::testsupport::TempDir root_;
  fs::path site_;
  std::string old_home_;
  std::unique_ptr<platform::curl::testing::PythonServer> server_;
};

TEST_F(DownloadsTest, VersionsComeFromTheCachedIndex) {
  // The first call makes the command, the second runs it right here.
  auto m = FetchEnvoyVersions()();
  auto* v = As<EnvoyVersionsMsg>(m);
  ASSERT_NE(v, nullptr) << (As<platform::Error>(m) ? As<platform::Error>(m)->message() : "");
  EXPECT_THAT(v->Versions, ElementsAre("1.33.2", "1.32.0"));
  EXPECT_EQ(Requests(), 1);
  auto again = FetchEnvoyVersions()();
  EXPECT_THAT(As<EnvoyVersionsMsg>(again)->Versions, ElementsAre("1.33.2", "1.32.0"));
  EXPECT_EQ(Requests(), 1);  // no second fetch while index.html exists
}

TEST_F(DownloadsTest, FetchVerifiesUnpacksAndCaches) {
  // The shift puts the Unix mode, set-uid included, into the upper half of the attributes, where
  // the unpacker looks for it. "docs/readme.txt" has no directory entry, so its parent has to be
  // created.
  Publish("1.33.2",
          "i=zipfile.ZipInfo('envoy'); i.external_attr=(0o4777<<16); z.writestr(i,'#!/bin/sh\\n')\n"
          "z.writestr('docs/readme.txt','hi')\n",
          true);
  auto m = FetchEnvoy()();
  auto* alert = As<events::AlertMsg>(m);
  ASSERT_NE(alert, nullptr) << (As<platform::Error>(m) ? As<platform::Error>(m)->message() : "");
  // The paths follow the archive's order, although "envoy" is moved into place last.
  EXPECT_EQ(alert->Message,
            "unzipped [" + (Temp() / "envoy").string() + " " + (Temp() / "docs/readme.txt").string() + "]");
  struct stat st {};
  ASSERT_EQ(::stat((Temp() / "envoy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755);  // set-uid and group/other write masked off
  const int fetched = Requests();

  // With the directory gone, the "envoy" found at the end must come from the second run.
  fs::remove_all(Temp());
  auto again = FetchEnvoyVersion("1.33.2")();
  ASSERT_NE(As<events::AlertMsg>(again), nullptr);
  EXPECT_EQ(Requests(), fetched);  // archive, checksum and page all came from the cache
  EXPECT_TRUE(fs::exists(Temp() / "envoy"));
}

TEST_F(DownloadsTest, RefusesBadChecksumsPathsAndStatuses) {
  Publish("1.32.0", "z.writestr('envoy','x')\n", false);
  auto bad_sum = FetchEnvoyVersion("1.32.0")();
  ASSERT_NE(As<platform::Error>(bad_sum), nullptr);
  EXPECT_THAT(As<platform::Error>(bad_sum)->message(), HasSubstr("checksum mismatch"));
  // Verification comes before unpacking, so nothing of the archive may have reached the directory.
  EXPECT_FALSE(fs::exists(Temp() / "envoy"));

  // A well-formed version without a page, so the request is really made and answered with 404.
  auto missing = FetchEnvoyVersion("9.9.9")();
  ASSERT_NE(As<platform::Error>(missing), nullptr);
  EXPECT_THAT(As<platform::Error>(missing)->message(), HasSubstr("404"));
  EXPECT_FALSE(fs::exists(Downloads() / "9.9.9"));  // an error page is never cached
  // Refused by ValidVersion before a path or URL is built from it.
  EXPECT_NE(As<platform::Error>(FetchEnvoyVersion("../x")()), nullptr);

  const auto zip = root_ / "evil.zip";
  // "ok" comes first to show that entries ahead of the bad one are unpacked and returned, while
  // "../escape" would land beside dest.
  std::ofstream(root_ / "evil.py") << "import zipfile\nz=zipfile.ZipFile('" << zip.string()
                                   << "','w')\nz.writestr('ok','1')\nz.writestr('../escape','2')\nz.close()\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (root_ / "evil.py").string()).c_str()), 0);
  platform::Status status;
  const auto dest = root_ / "dest";
  fs::create_directories(dest);
  auto paths = UnzipArchiveToPath(zip.string(), dest.string(), status);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), (root_ / "escape").string() + ": illegal file path");
  EXPECT_THAT(paths, ElementsAre((dest / "ok").string()));
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

// An archive that breaks off while it is unpacked leaves nothing behind for the runner to
// install: the entries unpacked so far and the partly written "envoy" are dropped, and
// what the temp directory held before stays.
TEST_F(DownloadsTest, FailedUnpackingLeavesNoPartialEnvoy) {
  // The damage is done before the digest is taken, so the checksum matches and the failure comes
  // during unpacking. The inner find skips past the first entry's name, so i is the end of "envoy"
  // in the second entry's header; the changed bytes lie 200 to 259 after it, in the compressed
  // data.
  Publish("1.33.2",
          "z.writestr('aaa/first.txt','unpacked before the damage')\n"
          "z.writestr(zipfile.ZipInfo('envoy'), b'ELF'*400000, compress_type=zipfile.ZIP_DEFLATED)\n",
          true,
          "b=bytearray(open(sys.argv[1],'rb').read())\n"
          "i=b.find(b'envoy', b.find(b'first.txt')+9)+5\n"
          "for k in range(i+200, i+260): b[k]^=0x5a\n"
          "open(sys.argv[1],'wb').write(b)\n");
  fs::create_directories(Temp());
  std::ofstream(Temp() / "kept.txt") << "from before";
  auto m = FetchEnvoyVersion("1.33.2")();
  ASSERT_NE(As<platform::Error>(m), nullptr);
  // This text comes from the failed read of the entry, which shows that the archive opened and the
  // first file was already unpacked.
  EXPECT_THAT(As<platform::Error>(m)->message(), HasSubstr("read envoy: "));
  EXPECT_FALSE(fs::exists(Temp() / "envoy"));
  EXPECT_THAT(TempEntries(), ElementsAre("kept.txt"));  // no staging directory, no partial entries
}

// An archive that fails its checksum leaves the download cache, so the next attempt
// fetches it again (and succeeds once the download is whole).
TEST_F(DownloadsTest, DamagedArchiveIsFetchedAgain) {
  Publish("1.33.2", "z.writestr('envoy','#!/bin/sh\\n')\n", true);
  const std::string zip_name = "envoy-1.33.2-linux-" + ArchitectureName() + ".zip";
  ASSERT_NE(As<events::AlertMsg>(FetchEnvoyVersion("1.33.2")()), nullptr);
  const int fetched = Requests();
  // A cut-off download under the archive's name.
  fs::resize_file(Downloads() / zip_name, fs::file_size(Downloads() / zip_name) / 2);
  // Removed so that the later checks for "envoy" cannot be met by the first, successful run.
  fs::remove_all(Temp());

  auto bad = FetchEnvoyVersion("1.33.2")();
  ASSERT_NE(As<platform::Error>(bad), nullptr);
  EXPECT_THAT(As<platform::Error>(bad)->message(), HasSubstr("checksum mismatch"));
  EXPECT_FALSE(fs::exists(Downloads() / zip_name));
  EXPECT_FALSE(fs::exists(Temp() / "envoy"));
  // The page, the checksum file and the cut archive were all in the cache, so the failing run asks
  // the server for nothing.
  EXPECT_EQ(Requests(), fetched);

  auto again = FetchEnvoyVersion("1.33.2")();
  ASSERT_NE(As<events::AlertMsg>(again), nullptr)
      << (As<platform::Error>(again) ? As<platform::Error>(again)->message() : "");
  EXPECT_EQ(Requests(), fetched + 1);  // the archive alone
  EXPECT_TRUE(fs::exists(Temp() / "envoy"));
}

TEST_F(DownloadsTest, EmptyIndexAndSizes) {
  // Replaces the index before any command has cached it.
  std::ofstream(site_ / "envoy" / "index.html") << "<html></html>";
  auto m = FetchEnvoy()();
  ASSERT_NE(As<platform::Error>(m), nullptr);
  // Just the index was requested; without a version there is no page to ask for.
  EXPECT_EQ(Requests(), 1);

  // 0 and 7 take the early return, 999 stays below the first unit step, and 10000 is the point
  // where the decimal disappears: 1234 prints as "1.2 kB" but 10000 as "10 kB".
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0 B"}, {7, "7 B"}, {999, "999 B"}, {1234, "1.2 kB"}, {10000, "10 kB"}, {56789012, "57 MB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace qx::ui::commands
