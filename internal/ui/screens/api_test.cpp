/*
 * Drives the calling and serving API screens, and the screens of their operations, through a real
 * window on a scratch database. A test saves records, pushes a screen and feeds it keys or
 * messages, then compares the rendered text, the depth of the screen stack, the status line and
 * the stored record. The fixture sets up process-wide state first (store, interactive flag,
 * clipboard writer) and undoes it afterwards. The window starts one screen deep and the fixture
 * adds "Below", so an API screen sits at depth 3 and an operation or dialog over it at depth 4;
 * the depth checks rest on this.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testutil.h"
#include "internal/system/process/process.h"
#include "internal/ui/commands/apis.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/proxy.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"
#include "platform/clipboard/clipboard.h"
#include "platform/clipboard/testing.h"
#include "platform/tui/ansi.h"

namespace qx::ui::screens {
namespace {

namespace core = storage::core;
namespace tui = platform::tui;
using testing::HasSubstr;
using testing::Not;

using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;

// Any field not named here keeps its default, so a test operation differs from another only in
// these strings.
config::ApiOperation Op(std::string id, std::string method, std::string path) {
  return {.Id = std::move(id), .Method = std::move(method), .Path = std::move(path)};
}

// Holds the window under test and the last text sent to the clipboard. The store, the interactive
// flag and the clipboard writer are global, so a test that changes one relies on TearDown to put
// it back.
class ApiScreensTest : public storage::traffic::testing_util::TrafficDbTest {
 protected:
  // The base class goes first because root_ is needed for the database path. The store is opened
  // before the window exists, and the size is sent before a screen is pushed, so that the first
  // rendering already has 120 columns and 50 rows to work with.
  void SetUp() override {
    TrafficDbTest::SetUp();
    auto ok = core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    events::SetRunningInteractively(true);
    window_ = NewWindow(nullptr, true);
    Send(*window_, tui::WindowSizeMsg{120, 50});
    // The API screens sit on a plain screen, so closing one does not start the main screen.
    Push(NewUnimplementedScreen(*window_, "Below"));
    // The writer captures this, so it must be removed before the fixture goes away; TearDown does
    // that. Returning an empty status reports success to the screen that copies.
    platform::clipboard::SetWriterForTest([this](std::string_view text) -> platform::Status {
      copied_ = text;
      return {};
    });
  }
  // Runs in the reverse order of SetUp: the window and its screens go while the store is still
  // open, and the base class, which came first, is cleaned up last.
  void TearDown() override {
    window_.reset();
    platform::clipboard::SetWriterForTest(nullptr);
    events::SetRunningInteractively(false);
    core::ResetForTest();
    TrafficDbTest::TearDown();
  }
  // Pushing yields a command that has to be run before the screen shows stored data. Driving it
  // here means a caller can check the view right after Push.
  void Push(std::unique_ptr<Model> screen) { Drive(*window_, window_->Push(std::move(screen))); }
  // Runs f inside one write transaction and closes it afterwards. A fatal assertion inside f
  // leaves only f, so the close is still reached. If no connection can be had, f is not run and
  // the test continues with a recorded failure.
  template <class F>
  void Write(F f) {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    f(*tx);
    core::CloseReadWrite(*tx);
  }
  // Saving an id that already exists replaces the whole record, operations included. Tests use
  // this to change an API behind the back of an open screen.
  void Save(const config::CallingApi& api) {
    Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveCallingApi(tx, api).has_value()); });
  }
  void Save(const config::ServingApi& api) {
    Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveServingApi(tx, api).has_value()); });
  }
  // Reads from the store rather than from the screen, so a check proves that a change was
  // persisted. The error result covers a failed connection as well as a missing record; the scope
  // object ends the read on every return after it.
  platform::Result<config::CallingApi> Calling(const std::string& id) {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    if (!rx) return std::unexpected(rx.error());
    core::ReadOnlyScope scope(*rx);
    return core::GetCallingApi(*rx, id);
  }
  platform::Result<config::ServingApi> Serving(const std::string& id) {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    if (!rx) return std::unexpected(rx.error());
    core::ReadOnlyScope scope(*rx);
    return core::GetServingApi(*rx, id);
  }
  // Alerts are shown on the bottom line of the window, so this takes the last line of the view
  // once its styling has been stripped.
  std::string StatusLine() { return tui::SplitLines(Plain(*window_)).back(); }

  std::unique_ptr<Window> window_;
  std::string copied_;
};

// Gives the first position of text, for comparing the order of two rows. A missing text records a
// failure here and returns npos, the largest size_t, so the comparison that follows must not be
// read on its own.
size_t Where(const std::string& view, const std::string& text) {
  const size_t at = view.find(text);
  EXPECT_NE(at, std::string::npos) << text;
  return at;
}

// Keeps the stored order, which lets a test check sorting as well as membership.
std::vector<std::string> Ids(const config::CallingApi& api) {
  std::vector<std::string> out;
  for (const auto& op : api.Operations) out.push_back(op.Id);
  return out;
}

// Stored order first; "s" sorts byte-wise and stores; "enter" opens the row under the cursor.
TEST_F(ApiScreensTest, CallingApiListsSortsAndOpensOperations) {
  // The paths are chosen so that three orders differ: as stored (/orders, /Zebra, /apples),
  // byte-wise (/Zebra, /apples, /orders) and ignoring case (/apples, /orders, /Zebra). A wrong
  // sort cannot pass by luck.
  Save(config::CallingApi{
      .Id = "shop",
      .Name = "Shop",
      .Target = "https://shop.example",
      .Port = 8080,
      .Operations = {Op("list", "GET", "/orders"), Op("zed", "PUT", "/Zebra"), Op("add", "POST", "/apples")}});
  // Only the id has to be right: the screen looks the record up by it, and the stored name, target
  // and port replace the stale values given here.
  Push(NewCallingApiScreen(*window_, {.Id = "shop", .Name = "Old", .Target = "x"}));
  EXPECT_EQ(window_->Top()->Title(), "Shop");  // replaced by the stored record
  std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("Port 8080 Endpoint https://shop.example Protocol default"));
  EXPECT_THAT(view, HasSubstr("Calling Traffic for Old"));  // named when the screen was built
  EXPECT_THAT(view, HasSubstr("Operation"));
  EXPECT_THAT(view, HasSubstr("Verb"));
  EXPECT_LT(Where(view, "/orders"), Where(view, "/Zebra"));
  EXPECT_LT(Where(view, "/Zebra"), Where(view, "/apples"));

  // 'Z' is 0x5A and 'a' is 0x61, so the capital sorts ahead of both lower-case paths.
  Key(*window_, "s");
  view = Plain(*window_);
  EXPECT_LT(Where(view, "/Zebra"), Where(view, "/apples"));
  EXPECT_LT(Where(view, "/apples"), Where(view, "/orders"));
  auto stored = Calling("shop");
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(Ids(*stored), testing::ElementsAre("zed", "add", "list"));

  Key(*window_, "j");  // the second row: "add"
  Key(*window_, "enter");
  // The operation lies over the API screen, "Below" and the window's first screen, which makes
  // four.
  ASSERT_EQ(window_->Depth(), 4u);
  EXPECT_EQ(window_->Top()->Title(), "add");
  // The port comes from the API and the path and verb from the operation. Nothing here needs
  // quoting, so the words stand bare.
  const std::string command = "curl http://" + system::process::Hostname() + ":8080/apples -X POST";
  view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("Operation   add"));
  EXPECT_THAT(view, HasSubstr("HTTP        POST /apples"));
  EXPECT_THAT(view, HasSubstr("Command     " + command));
  EXPECT_THAT(view, HasSubstr("Calling Traffic for add"));

  Key(*window_, "c");
  EXPECT_EQ(copied_, command);
  EXPECT_THAT(StatusLine(), HasSubstr("'" + command + "' was copied to the clipboard"));

  copied_.clear();
  // Replaces the writer from SetUp with one that fails. The failure has to surface as an error
  // screen instead of the status line message.
  platform::clipboard::SetWriterForTest(
      [](std::string_view) -> platform::Status { return platform::Fail("no clipboard here"); });
  Key(*window_, "c");
  EXPECT_TRUE(IsErrorScreen(window_->Top()));
  EXPECT_THAT(Plain(*window_), HasSubstr("no clipboard here"));
}

// The keys act on the API whichever part has the focus; serving APIs take no "n", "s" or "i".
TEST_F(ApiScreensTest, KeysActWhateverHasTheFocus) {
  // Both records are saved once and serve all the cases, which works because each "delete" below
  // is answered with "n".
  Save(config::CallingApi{.Id = "c", .Name = "Cee", .Target = "x", .Operations = {Op("one", "GET", "/one")}});
  Save(config::ServingApi{.Id = "s", .Name = "Ess", .Backend = "b", .Operations = {Op("one", "GET", "/one")}});
  struct Case {
    bool serving;
    std::string key;
    std::string title;  // of the screen pushed; empty: some screen is pushed
    bool pushes;
  };
  // "enter" opens nothing for the calling API although it has an operation: the traffic view has
  // the focus by then, and no exchange was recorded. With the focus on the table the same key
  // would open "one".
  const Case cases[] = {
      {false, "t", "Traffic", true},
      {false, "i", "Read A File", true},
      {false, "e", "", true},
      {false, "n", "", true},
      {false, "delete", "Confirm", true},
      {false, "enter", "", false},
      {true, "t", "Traffic", true},
      {true, "e", "", true},
      {true, "delete", "Confirm", true},
      {true, "n", "", false},
      {true, "i", "", false},
      {true, "s", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.serving ? "serving " : "calling ") + c.key);
    if (c.serving) {
      Push(NewServingApiScreen(*window_, {.Id = "s", .Name = "Ess", .Backend = "b"}));
    } else {
      Push(NewCallingApiScreen(*window_, {.Id = "c", .Name = "Cee", .Target = "x"}));
    }
    // The window owns the screen. The pointer is kept only to recognise the same instance after a
    // dialog closes, and is not used once "esc" has popped it.
    Model* screen = window_->Top();
    Key(*window_, "tab");  // the traffic view takes the focus
    Key(*window_, c.key);
    if (c.pushes) {
      ASSERT_EQ(window_->Depth(), 4u);
      EXPECT_NE(window_->Top(), screen);
      if (!c.title.empty()) {
        EXPECT_EQ(window_->Top()->Title(), c.title);
      }
      // The confirmation is declined with "n"; the other screens close with "esc". Either way the
      // API screen must be uncovered again.
      Key(*window_, c.key == "delete" ? "n" : "esc");
    }
    EXPECT_EQ(window_->Top(), screen);
    Key(*window_, "esc");
    // Fatal, because a screen left on the stack would shift the depth that the next case expects.
    ASSERT_EQ(window_->Depth(), 2u);
  }
  EXPECT_EQ(Serving("s")->Operations.size(), 1u);
}

// The traffic list opened by "t" is scoped like the screen's own traffic view.
TEST_F(ApiScreensTest, TrafficListsAndJsonViews) {
  Save(config::CallingApi{.Id = "c", .Name = "Cee", .Target = "x", .Port = 9, .Operations = {Op("op", "GET", "/")}});
  Push(NewCallingApiScreen(*window_, {.Id = "c", .Name = "Cee", .Target = "x"}));
  Key(*window_, "t");
  // The match is case-sensitive: the list opened by "t" writes "calling traffic for", while the
  // view inside the API screen is headed "Calling Traffic for". The lower-case text therefore
  // proves that the list was opened.
  EXPECT_THAT(Plain(*window_), HasSubstr("calling traffic for Cee"));
  Key(*window_, "esc");
  // A JSON message sent to the window opens a viewer titled with the message's first field, over
  // the API screen.
  Send(*window_, DisplayJsonMsg{"Clusters", "{}"});
  EXPECT_EQ(window_->Top()->Title(), "Clusters");
  Key(*window_, "esc");
  Key(*window_, "enter");
  ASSERT_EQ(window_->Top()->Title(), "op");
  Key(*window_, "t");
  EXPECT_THAT(Plain(*window_), HasSubstr("calling traffic for op"));
  Key(*window_, "esc");
  Key(*window_, "e");
  // The operation is at depth 4, so whatever "e" opens over it makes five.
  EXPECT_EQ(window_->Depth(), 5u);
}

// The traffic views hold the exchanges of their API (or operation) and mode only; with the
// traffic view focused "enter" opens an exchange, not an operation.
TEST_F(ApiScreensTest, TrafficIsScopedToTheApiAndOperation) {
  namespace traffic = storage::traffic;
  const auto now = platform::Time::Now();
  // Each later row differs from this one in a single field that matters for the scope: the
  // operation, then the API, then the kind. A filter that forgets one of them lets exactly one
  // wrong path through.
  Insert({.Kind = 1, .Time = now, .Api = "c", .Operation = "op", .Method = "GET", .Path = "/mine-op"});
  Insert({.Kind = 1, .Time = now, .Api = "c", .Operation = "other", .Method = "GET", .Path = "/mine-other"});
  Insert({.Kind = 1, .Time = now, .Api = "d", .Operation = "op", .Method = "GET", .Path = "/theirs"});
  Insert({.Kind = 2, .Time = now, .Api = "c", .Operation = "op", .Method = "GET", .Path = "/served"});
  Save(config::CallingApi{.Id = "c", .Name = "Cee", .Target = "x", .Operations = {Op("op", "GET", "/")}});
  for (int i = 0; i < 5; ++i) Key(*window_, "ctrl+up");  // room for every row
  Push(NewCallingApiScreen(*window_, {.Id = "c", .Name = "Cee", .Target = "x"}));
  std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("/mine-op"));
  EXPECT_THAT(view, HasSubstr("/mine-other"));
  EXPECT_THAT(view, Not(HasSubstr("/theirs")));
  EXPECT_THAT(view, Not(HasSubstr("/served")));

  Key(*window_, "enter");  // the table has the focus: the operation
  ASSERT_EQ(window_->Top()->Title(), "op");
  view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("/mine-op"));
  EXPECT_THAT(view, Not(HasSubstr("/mine-other")));
  Key(*window_, "esc");

  Key(*window_, "tab");
  Key(*window_, "enter");
  ASSERT_EQ(window_->Depth(), 4u);
  // An operation would also sit at depth 4, so only the title tells that an exchange was opened
  // instead.
  EXPECT_NE(window_->Top()->Title(), "op");
  // Both remaining exchanges carry the same time, so the check accepts whichever of them is listed
  // first.
  EXPECT_THAT(Plain(*window_), HasSubstr("/mine-"));
}

// "enter" with no row under the cursor opens nothing, also after rows come back.
TEST_F(ApiScreensTest, EnterWithoutAnOperationOpensNothing) {
  Save(config::CallingApi{.Id = "empty", .Target = "x"});
  Push(NewCallingApiScreen(*window_, {.Id = "empty", .Target = "x"}));
  // An API without a port shows 0 and one without a protocol shows "default".
  EXPECT_THAT(Plain(*window_), HasSubstr("Port 0 Endpoint x Protocol default"));
  Key(*window_, "enter");
  EXPECT_EQ(window_->Depth(), 3u);
  // The open screen does not notice this write by itself; the reload message below makes it read
  // the record again.
  Save(config::CallingApi{.Id = "empty", .Target = "x", .Protocol = "http2", .Operations = {Op("one", "GET", "/one")}});
  Send(*window_, events::ReloadMsg{});
  EXPECT_THAT(Plain(*window_), HasSubstr("/one"));
  EXPECT_THAT(Plain(*window_), HasSubstr("Protocol http2"));
  Key(*window_, "enter");  // the cursor stays off the rows until moved
  EXPECT_EQ(window_->Depth(), 3u);
  // The first "j" brings the cursor from no row onto the only row, after which "enter" has
  // something to open.
  Key(*window_, "j");
  Key(*window_, "enter");
  EXPECT_EQ(window_->Depth(), 4u);
}

// Deleting a calling API closes the screen and reports it; deleting a serving API says nothing.
TEST_F(ApiScreensTest, DeletingApis) {
  Save(config::CallingApi{.Id = "c1", .Target = "x"});
  Push(NewCallingApiScreen(*window_, {.Id = "c1", .Target = "x"}));
  Key(*window_, "delete");
  EXPECT_THAT(Plain(*window_), HasSubstr("Are you sure that you want to delete this API? There is no undo."));
  // Declining closes just the confirmation, so the second "delete" asks afresh on the same API
  // screen.
  Key(*window_, "n");
  EXPECT_TRUE(Calling("c1").has_value());
  Key(*window_, "delete");
  Key(*window_, "y");
  // "y" closes two screens, the confirmation and the API screen under it.
  EXPECT_EQ(window_->Top()->Title(), "Below");
  EXPECT_FALSE(Calling("c1").has_value());
  EXPECT_THAT(StatusLine(), HasSubstr("Calling API c1 has been deleted"));

  Save(config::ServingApi{
      .Id = "s1", .Name = "Svc", .Backend = "http://b", .Port = 7000, .Operations = {Op("o", "GET", "/o")}});
  Push(NewServingApiScreen(*window_, {.Id = "s1", .Name = "Svc", .Backend = "b"}));
  const std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("Port 7000 Backend http://b Protocol default"));
  EXPECT_THAT(view, HasSubstr("Serving Traffic for Svc"));
  EXPECT_THAT(view, HasSubstr("/o"));
  // Puts a known text on the status line first. That it is still there after the deletion shows
  // that deleting a serving API wrote no message of its own.
  Send(*window_, events::AlertMsg{"before", ""});
  Key(*window_, "delete");
  Key(*window_, "y");
  EXPECT_EQ(window_->Top()->Title(), "Below");
  EXPECT_FALSE(Serving("s1").has_value());
  EXPECT_THAT(StatusLine(), HasSubstr("before"));
}

// The confirmation's pop uncovers the API screen, whose reload lists the operations while
// the deletion runs; that listing, answering after the API is gone, shows no error.
TEST_F(ApiScreensTest, DeletionOutrunsTheReloadWithoutAnError) {
  // Holds a function instead of a finished screen, so that each record is saved just before its
  // screen is opened.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Model>()> open;
  };
  const Case cases[] = {
      {"calling",
       [&] {
         Save(config::CallingApi{.Id = "c2", .Target = "x", .Operations = {Op("o", "GET", "/o")}});
         return NewCallingApiScreen(*window_, {.Id = "c2", .Target = "x"});
       }},
      {"serving",
       [&] {
         Save(config::ServingApi{.Id = "s2", .Backend = "b", .Operations = {Op("o", "GET", "/o")}});
         return NewServingApiScreen(*window_, {.Id = "s2", .Backend = "b"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Push(c.open());
    // A reload whose listing is still to run when "y" deletes.
    tui::Cmd listing = window_->Update(events::ReloadMsg{});
    Key(*window_, "delete");
    Key(*window_, "y");
    ASSERT_EQ(window_->Top()->Title(), "Below");
    EXPECT_FALSE(Calling("c2").has_value());
    EXPECT_FALSE(Serving("s2").has_value());
    Drive(*window_, listing);
    EXPECT_EQ(window_->Top()->Title(), "Below");
    EXPECT_FALSE(IsErrorScreen(window_->Top()));
  }
}

// Only the first of two operations with one id goes; an operation removed elsewhere shows empty.
TEST_F(ApiScreensTest, DeletingAnOperationRemovesTheFirstMatch) {
  // The table opens its first row, /first, but the operation screen reloads by id and lands on
  // /second. Deletion takes the first match, so [/first, /second, /y] becomes [/second, /y].
  Save(config::CallingApi{.Id = "dup",
                          .Target = "x",
                          .Port = 1,
                          .Operations = {Op("x", "GET", "/first"), Op("x", "GET", "/second"), Op("y", "GET", "/y")}});
  Push(NewCallingApiScreen(*window_, {.Id = "dup", .Target = "x"}));
  Key(*window_, "enter");
  ASSERT_EQ(window_->Depth(), 4u);
  EXPECT_THAT(Plain(*window_), HasSubstr("/second"));  // the last match wins on reload
  Key(*window_, "delete");
  EXPECT_THAT(Plain(*window_), HasSubstr("Are you sure that you want to delete this operation? There is no undo."));
  Key(*window_, "y");
  EXPECT_EQ(window_->Depth(), 3u);
  auto stored = Calling("dup");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->Operations.size(), 2u);
  EXPECT_EQ(stored->Operations[0].Path, "/second");
  EXPECT_THAT(Plain(*window_), Not(HasSubstr("/first")));  // the API screen was reloaded

  Save(config::ServingApi{.Id = "s", .Backend = "b", .Operations = {Op("gone", "GET", "/gone"), Op("k", "PUT", "/k")}});
  Push(NewServingOperationScreen(*window_, {.Id = "s", .Backend = "b"}, Op("gone", "GET", "/gone")));
  EXPECT_THAT(Plain(*window_), HasSubstr("/gone"));
  // The record is replaced without "gone", so the reload finds no match and the screen drops to an
  // empty operation with an empty title.
  Save(config::ServingApi{.Id = "s", .Backend = "b", .Operations = {Op("k", "PUT", "/k")}});
  Send(*window_, events::ReloadMsg{});
  EXPECT_EQ(window_->Top()->Title(), "");
  EXPECT_THAT(Plain(*window_), Not(HasSubstr("/gone")));
  Save(config::ServingApi{.Id = "s", .Backend = "b", .Operations = {Op("gone", "GET", "/gone"), Op("k", "PUT", "/k")}});
  // Opened over the emptied screen; deletion by id needs the operation to be in the store again,
  // hence the save before it.
  Push(NewServingOperationScreen(*window_, {.Id = "s", .Backend = "b"}, Op("gone", "GET", "/gone")));
  Key(*window_, "delete");
  Key(*window_, "y");
  ASSERT_TRUE(Serving("s").has_value());
  ASSERT_EQ(Serving("s")->Operations.size(), 1u);
  EXPECT_EQ(Serving("s")->Operations[0].Id, "k");
}

// An API removed elsewhere: a reload shows the store's error and the screen keeps the
// record; esc from the error leaves the screen, whose reload fails again, for the one below.
TEST_F(ApiScreensTest, ReloadOfAMissingApiKeepsTheRecord) {
  Save(config::CallingApi{.Id = "here", .Name = "Here", .Target = "x", .Operations = {Op("o", "GET", "/o")}});
  Push(NewCallingApiScreen(*window_, {.Id = "here", .Target = "x"}));
  // Stays valid while the error screen covers it, since the window still holds the screen
  // underneath. It must not be used after the "esc" below, which pops it.
  Model* screen = window_->Top();
  Write([](core::Tx& tx) { ASSERT_TRUE(core::DeleteCallingApi(tx, "here").has_value()); });
  Send(*window_, events::ReloadMsg{});
  EXPECT_TRUE(IsErrorScreen(window_->Top()));
  // The name was not passed in when the screen was built, so seeing it proves that the earlier
  // loaded record was kept.
  EXPECT_EQ(screen->Title(), "Here");
  EXPECT_THAT(tui::StripAnsi(screen->View()), HasSubstr("/o"));
  Key(*window_, "esc");  // uncovered, the screen reloads and fails again: it is left
  EXPECT_FALSE(IsErrorScreen(window_->Top()));
  // One "esc" takes the depth from 4 to 2: the error screen goes, and then the API screen whose
  // reload failed.
  EXPECT_EQ(window_->Depth(), 2u);
  EXPECT_EQ(window_->Top()->Title(), "Below");
}

// The command line of an operation, with values a shell would read as more than a word quoted.
TEST_F(ApiScreensTest, CurlCommandLines) {
  const std::string host = system::process::Hostname();
  struct Case {
    std::optional<uint32_t> port;
    config::ApiOperation op;
    std::string want;
  };
  // The URL and the verb are quoted separately, each only when needed: braces, semicolons, spaces
  // or a tilde bring quotes. A single quote inside closes the quoting, adds an escaped quote and
  // opens it again, so /it's ends as /it'\''s'. A missing port is written as 0.
  const Case cases[] = {
      {8080, Op("g", "GET", "/orders"), "curl http://" + host + ":8080/orders -X GET"},
      {std::nullopt, Op("g", "GET", "/orders"), "curl http://" + host + ":0/orders -X GET"},
      {443, Op("g", "DELETE", "/a/{id}"), "curl 'http://" + host + ":443/a/{id}' -X DELETE"},
      {1, Op("g", "GET;id", "/x;rm -rf ~"), "curl 'http://" + host + ":1/x;rm -rf ~' -X 'GET;id'"},
      {1, Op("g", "GET", "/it's"), "curl 'http://" + host + ":1/it'\\''s' -X GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Replaces the record of the previous case. It must hold the operation before the screen
    // opens, because the screen looks it up by id.
    Save(config::ServingApi{.Id = "s", .Backend = "b", .Port = c.port, .Operations = {c.op}});
    Push(NewServingOperationScreen(*window_, {.Id = "s", .Backend = "b"}, c.op));
    Key(*window_, "c");
    EXPECT_EQ(copied_, c.want);
    Key(*window_, "esc");
  }
}

// An OpenAPI file picked for a calling API fills in its operations; a serving API ignores it.
TEST_F(ApiScreensTest, ImportsOpenAPIOperations) {
  const auto file = root_ / "openapi.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // screen reads the file.
  std::ofstream(file) << R"({"openapi":"3.0.0","paths":{"/items":{"get":{"operationId":"items"}}}})";
  Save(config::CallingApi{.Id = "c", .Name = "Cee", .Target = "x"});
  Push(NewCallingApiScreen(*window_, {.Id = "c", .Name = "Cee", .Target = "x"}));
  // The second string says what the file was picked for. A pick meant for something else must
  // leave the API as it is.
  Send(*window_, commands::PickFileForReadingMsg{file.string(), "other"});
  EXPECT_TRUE(Calling("c")->Operations.empty());
  Send(*window_, commands::PickFileForReadingMsg{file.string(), "openapi"});
  // The operationId in the document becomes the id of the stored operation.
  EXPECT_THAT(Ids(*Calling("c")), testing::ElementsAre("items"));
  EXPECT_THAT(Plain(*window_), HasSubstr("/items"));

  Save(config::ServingApi{.Id = "s", .Backend = "b"});
  Push(NewServingApiScreen(*window_, {.Id = "s", .Backend = "b"}));
  Send(*window_, commands::PickFileForReadingMsg{file.string(), "openapi"});
  EXPECT_TRUE(Serving("s")->Operations.empty());
}

// The screens are neither pushed nor backed by saved records, so their help has to come from the
// screens alone, without a load.
TEST_F(ApiScreensTest, HelpOfTheFourScreens) {
  const config::CallingApi calling{.Id = "c"};
  const config::ServingApi serving{.Id = "s"};
  struct Case {
    std::unique_ptr<Model> screen;
    std::string summary;
    std::string traffic;
  };
  Case cases[] = {
      {NewCallingApiScreen(*window_, calling), "QX Calling API", "View recent traffic for this API."},
      {NewServingApiScreen(*window_, serving), "QX Serving API", "View recent traffic for this service."},
      {NewCallingOperationScreen(*window_, calling, Op("o", "GET", "/")), "QX Calling API Operation",
       "View recent traffic for this API operation."},
      {NewServingOperationScreen(*window_, serving, Op("o", "GET", "/")), "QX Serving API Operation",
       "View recent traffic for this API operation."},
  };
  for (auto& c : cases) {
    // The help interface is reached by a cast from Model, which gives null for a screen that does
    // not implement it.
    auto* helpful = dynamic_cast<components::help::Helpful*>(c.screen.get());
    ASSERT_NE(helpful, nullptr);
    const auto info = helpful->HelpInfo();
    EXPECT_EQ(info.Summary, c.summary);
    // Fatal, since the checks below index up to the sixth row.
    ASSERT_GE(info.Commands.size(), 6u);
    EXPECT_EQ(info.Commands[4].Key, "");  // the group break after the common rows
    EXPECT_EQ(info.Commands[5].Description, c.traffic);
    const auto keys = components::help::String(info);
    EXPECT_THAT(keys, HasSubstr(c.summary));
  }
}

}  // namespace
}  // namespace qx::ui::screens
