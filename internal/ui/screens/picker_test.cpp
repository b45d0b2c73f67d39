#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/events/events.h"
#include "internal/ui/commands/downloads.h"
#include "internal/ui/commands/testing.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"
#include "platform/curl/test_server.h"
#include "platform/testsupport/tempdir.h"

namespace qx::ui::screens {
namespace {

namespace fs = std::filesystem;
namespace tui = platform::tui;
using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// Stands below the picker, so "esc" never reaches the main overview.
struct Base final : Model {
  tui::Cmd Init() override { return {}; }
  std::string Title() override { return "Base"; }
  tui::Cmd Update(const tui::Msg&) override { return {}; }
  std::string View() override { return "base"; }
};

// Takes what commands post with SendToProgram, in order.
struct Recorder final : tui::ProgramHandle {
  std::mutex mu;
  std::vector<tui::Msg> posted;
  void Send(tui::Msg msg) override {
    std::lock_guard lock(mu);
    posted.push_back(std::move(msg));
  }
  void Wait() override {}
  bool Finished() const override { return false; }
};

// A release index on loopback listing 1.33.2, a FIPS build, 1.32.0 and 1.31.0; HOME points
// into the test directory, so downloads land there.
class ProxyPicker : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = root_ / "site";
    fs::create_directories(site_ / "envoy");
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    server_ = std::make_unique<platform::curl::testing::PythonServer>(std::vector<std::string>{
        std::string(QX_SOURCE_DIR) + "/internal/ui/commands/testdata/release_index.py", site_.string()});
    ASSERT_GT(server_->port(), 0);
    commands::SetEnvoyIndexAddress(server_->url());
    Index(
        "<a href=\"/envoy/1.33.2/\">1.33.2</a><a href=\"/envoy/1.33.2+fips1402/\">fips</a>"
        "<a href=\"/envoy/1.32.0/\">1.32.0</a><a href=\"/envoy/1.31.0/\">1.31.0</a>");
    recorder_ = std::make_shared<Recorder>();
    events::SetProgram(recorder_);
    window_ = NewWindow(nullptr, true);
    Send(*window_, tui::WindowSizeMsg{120, 40});
    Drive(*window_, window_->Push(std::make_unique<Base>()));
  }
  void TearDown() override {
    window_.reset();
    events::SetProgram(nullptr);
    server_.reset();
    ::setenv("HOME", old_home_.c_str(), 1);
  }
  void Index(const std::string& links) { std::ofstream(site_ / "envoy" / "index.html") << "<html><body>" << links; }
  void Open() {
    auto picker = NewProxyPickerScreen(*window_);
    picker_ = picker.get();
    Drive(*window_, window_->Push(std::move(picker)));
  }
  // Publishes a zip holding "envoy" with its checksum file and a version page linking both.
  void Publish(const std::string& version) {
    const auto dir = site_ / "envoy" / version;
    fs::create_directories(dir);
    const std::string zip = "envoy-" + version + "-linux-" + commands::ArchitectureName() + ".zip";
    const std::string sums = "envoy-" + version + "_SHA256SUMS";
    std::ofstream(root_ / "mk.py") << "import zipfile,hashlib,sys\n"
                                      "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                                      "i=zipfile.ZipInfo('envoy'); i.external_attr=(0o755<<16)\n"
                                      "z.writestr(i,'#!/bin/sh\\n'*100)\n"
                                      "z.close()\n"
                                      "d=hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest()\n"
                                      "open(sys.argv[2],'w').write(d+'  '+sys.argv[3]+'\\n')\n";
    const std::string cmd = "/usr/bin/python3 " + (root_ / "mk.py").string() + " " + (dir / zip).string() + " " +
                            (dir / sums).string() + " " + zip;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string base = server_->url() + "/envoy/" + version + "/";
    std::ofstream(dir / "index.html") << "<a href=\"" << base << sums << "\">sums</a><a href=\"" << base << zip
                                      << "\">zip</a>";
  }
  fs::path Temp() { return root_ / "home" / ".local" / "qx" / "tmp"; }
  fs::path Downloads() { return root_ / "home" / ".local" / "qx" / "downloads"; }
  std::vector<std::string> Alerts() {
    std::lock_guard lock(recorder_->mu);
    std::vector<std::string> out;
    for (const auto& m : recorder_->posted) {
      if (const auto* a = tui::As<events::AlertMsg>(m)) out.push_back(a->Message);
    }
    return out;
  }

  platform::testsupport::TempDir root_;
  fs::path site_;
  std::string old_home_;
  std::unique_ptr<platform::curl::testing::PythonServer> server_;
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<Window> window_;
  Model* picker_ = nullptr;
};

// The rows follow the index; "enter" on the third asks about the third version, "n" leaves
// everything as it was, "y" downloads, verifies and unpacks it with progress on the status line.
TEST_F(ProxyPicker, ChoosesAVersionAndInstallsItAfterConfirmation) {
  Publish("1.31.0");
  Open();
  EXPECT_EQ(window_->Top()->Title(), "Pick an Envoy Version");
  const std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("Choose a version of Envoy to download from " + server_->url() + "/envoy "));
  EXPECT_THAT(view, HasSubstr("Envoy Version"));
  EXPECT_THAT(view, HasSubstr("Release Notes"));
  EXPECT_THAT(view, HasSubstr("https://github.com/envoyproxy/envoy/releases/tag/v1.32.0"));
  EXPECT_THAT(view, Not(HasSubstr("fips")));
  const auto v1 = view.find("v1.33.2"), v2 = view.find("v1.32.0"), v3 = view.find("v1.31.0");
  ASSERT_NE(v3, std::string::npos);
  EXPECT_LT(v1, v2);
  EXPECT_LT(v2, v3);

  Key(*window_, "down");
  Key(*window_, "down");
  Key(*window_, "enter");
  EXPECT_EQ(window_->Top()->Title(), "Confirm");
  EXPECT_THAT(Plain(*window_), HasSubstr("Press y to download and install Envoy v1.31.0 (y/n)"));
  Key(*window_, "n");
  EXPECT_EQ(window_->Top(), picker_);
  EXPECT_FALSE(fs::exists(Downloads() / "1.31.0"));
  EXPECT_FALSE(fs::exists(Temp() / "envoy"));

  Key(*window_, "enter");
  Key(*window_, "y");
  EXPECT_EQ(window_->Top(), picker_);
  EXPECT_TRUE(fs::exists(Temp() / "envoy"));
  EXPECT_THAT(Plain(*window_), HasSubstr("unzipped [" + (Temp() / "envoy").string() + "]"));

  const auto alerts = Alerts();
  const std::string zip = "envoy-1.31.0-linux-" + commands::ArchitectureName() + ".zip";
  EXPECT_THAT(alerts, Contains(testing::StartsWith("Downloading envoy-1.31.0_SHA256SUMS... ")));
  EXPECT_THAT(alerts, Contains(testing::StartsWith("Downloading " + zip + "... ")));
  EXPECT_EQ(std::count(alerts.begin(), alerts.end(), "Download complete"), 2);
  // Each posted alert, once the loop takes it, shows on the status line.
  for (const auto& a : alerts) {
    Send(*window_, events::AlertMsg{a, ""});
    EXPECT_THAT(Plain(*window_), HasSubstr(a));
  }
}

// An empty index gives an empty table: "enter" does nothing and "esc" leaves.
TEST_F(ProxyPicker, EmptyIndexStaysUsable) {
  Index("");
  Open();
  EXPECT_THAT(Plain(*window_), Not(HasSubstr("releases/tag")));
  const size_t depth = window_->Depth();
  Key(*window_, "enter");
  EXPECT_EQ(window_->Depth(), depth);
  Key(*window_, "esc");
  EXPECT_EQ(window_->Top()->Title(), "Base");
}

// A failed index fetch opens the error screen; the table keeps what it showed.
TEST_F(ProxyPicker, FetchFailureShowsTheErrorAndKeepsTheRows) {
  Open();
  ASSERT_THAT(picker_->View(), HasSubstr("v1.32.0"));
  fs::remove(Downloads() / "index.html");
  fs::remove_all(site_ / "envoy");
  Send(*window_, events::ReloadMsg{});
  EXPECT_EQ(window_->Top()->Title(), "Error");
  EXPECT_THAT(Plain(*window_), HasSubstr("404"));
  EXPECT_THAT(picker_->View(), HasSubstr("v1.32.0"));
}

// An index that cannot be fetched shows the error once: "esc" closes it without fetching
// again, and the next "esc" leaves the picker.
TEST_F(ProxyPicker, EscLeavesAfterAFailedFetch) {
  fs::remove_all(site_ / "envoy");
  Open();
  EXPECT_EQ(window_->Top()->Title(), "Error");
  Key(*window_, "esc");
  EXPECT_EQ(window_->Top(), picker_);
  Key(*window_, "esc");
  EXPECT_EQ(window_->Top()->Title(), "Base");

  fs::create_directories(site_ / "envoy");
  Index("<a href=\"/envoy/1.32.0/\">1.32.0</a>");  // reachable again: a new picker lists it
  Open();
  EXPECT_EQ(window_->Top(), picker_);
  EXPECT_THAT(Plain(*window_), HasSubstr("v1.32.0"));
}

}  // namespace
}  // namespace qx::ui::screens
