/*
 * Drives the traffic list and the exchange screen through a real window with simulated keys and
 * messages, then checks the drawn text, the screen stack and the databases. The fixture sets up
 * storage and a local window of 160 by 40; tests add records or build an exchange in memory, push
 * a screen and read the view without its styling. Row formatting, header decoding and address
 * parsing are also called directly. The settings cache and the clipboard writer outlive a single
 * test, so tests that change them put them back at the end.
 */
#include "internal/ui/screens/traffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cache/cache.h"
#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testutil.h"
#include "internal/ui/commands/block_source_address.h"
#include "internal/ui/commands/commands.h"
#include "internal/ui/components/help/help.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"
#include "platform/clipboard/clipboard.h"
#include "platform/clipboard/testing.h"
#include "platform/tui/ansi.h"

namespace qx::ui::screens {
namespace {

namespace tui = platform::tui;
namespace traffic = storage::traffic;
using testing::HasSubstr;
using testing::Not;
using tui::Cmd;
using tui::Msg;

using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;
using screen_testing::Type;

// Adds the core database, which holds settings and blocks, and a window to the traffic database of
// the base fixture.
class TrafficScreenTest : public traffic::testing_util::TrafficDbTest {
 protected:
  void SetUp() override {
    TrafficDbTest::SetUp();
    auto ok = storage::core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    // True marks the terminal as local, which suppresses the scp hint.
    window_ = NewWindow(nullptr, true);
    // Layouts are computed from the window's size, so it has to be known before a screen is drawn.
    Send(*window_, tui::WindowSizeMsg{160, 40});
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the window and its screens go first, while the storage they may use
    // is still open.
    window_.reset();
    storage::core::ResetForTest();
    TrafficDbTest::TearDown();
  }
  // The tag given here must match the one inside the update command; the list accepts rows sent
  // under its own tag.
  void Open(std::string description, std::string tag, Cmd update) {
    Drive(*window_, window_->Push(NewTrafficScreen(*window_, std::move(description), tag, std::move(update))));
  }
  // Inside the fixture's tests this member hides the imported helper of the same name.
  std::string Plain() { return tui::StripAnsi(window_->View()); }
  // Kinds 1, 2 and 3 are calling, serving and ingress traffic. Fields not set here, such as status
  // and duration, stay zero or empty.
  int64_t Add(int64_t kind, std::string path) {
    return Insert({.Kind = kind,
                   .Time = platform::Time::Now(),
                   .Api = "api-" + std::to_string(kind),
                   .Method = "GET",
                   .Path = std::move(path)});
  }

  std::unique_ptr<Window> window_;
};

TEST_F(TrafficScreenTest, EmptyListShowsTheHintAndIgnoresEnterAndDelete) {
  // A serving record, which the calling list must leave out. It also gives a stray delete
  // something to remove, so the final count of 1 shows that the key did nothing.
  Add(2, "/served");
  Open("calling traffic", "t1", commands::UpdateCallingTraffic("t1"));
  EXPECT_EQ(window_->Top()->Title(), "Traffic");
  EXPECT_THAT(Plain(), HasSubstr("QX has no recorded calling traffic."));
  EXPECT_THAT(Plain(), HasSubstr("For more about traffic, press a."));
  Key(*window_, "enter");
  Key(*window_, "delete");
  EXPECT_EQ(window_->Top()->Title(), "Traffic");
  EXPECT_EQ(Count(), 1);
}

TEST_F(TrafficScreenTest, ListsNewestFirstAndDeletesTheSelectedRecord) {
  Add(1, "/one");
  const int64_t second = Add(1, "/two");
  Open("calling traffic for my-serving-api", "t2", commands::UpdateCallingTraffic("t2"));
  std::string view = Plain();
  // Capitalising works on the words wherever they stand, so "serving" inside the API name changes
  // too. The empty-list hint further down keeps the description as it was given.
  EXPECT_THAT(view, HasSubstr("Calling Traffic for my-Serving-api"));
  ASSERT_THAT(view, HasSubstr("GET /two"));
  // The smaller offset is drawn higher up, so the later record comes first.
  EXPECT_LT(view.find("GET /two"), view.find("GET /one"));
  EXPECT_THAT(view, HasSubstr("0ms"));

  Key(*window_, "delete");  // the cursor starts on the newest
  // Checks the database as well as the view, since a row could vanish from the screen alone.
  EXPECT_EQ(Count(), 1);
  EXPECT_THAT(Plain(), Not(HasSubstr("GET /two")));
  EXPECT_THAT(Plain(), HasSubstr("GET /one"));
  (void)second;

  // Another tag's list leaves the rows alone; this tag's empty list empties them.
  Send(*window_, commands::UpdateTrafficMsg{"other", {}});
  EXPECT_THAT(Plain(), HasSubstr("GET /one"));
  Send(*window_, commands::UpdateTrafficMsg{"t2", {}});
  EXPECT_THAT(Plain(), HasSubstr("QX has no recorded calling traffic for my-serving-api."));
}

TEST_F(TrafficScreenTest, CursorFollowsAShorterListAndEnterOpensTheExchange) {
  for (int i = 0; i < 4; ++i) Add(3, "/p" + std::to_string(i));
  Open("ingress traffic", "t3", commands::UpdateIngressTraffic("t3"));
  // Three steps down put the cursor on the last of four rows, index 3, which the two-row list sent
  // next no longer has.
  Key(*window_, "j");
  Key(*window_, "j");
  Key(*window_, "j");
  std::vector<traffic::Traffic> two(2);
  two[0].Path = "/a";
  two[1].Path = "/b";
  Send(*window_, commands::UpdateTrafficMsg{"t3", two});
  const size_t depth = window_->Depth();
  Key(*window_, "enter");
  // A screen opens only if the cursor was brought back onto an existing row.
  EXPECT_EQ(window_->Depth(), depth + 1);
  Key(*window_, "esc");  // back: the list reloads from the database
  EXPECT_EQ(window_->Depth(), depth);
  // The two records sent by hand were never stored, so seeing /p3 again shows that the rows came
  // from the database.
  EXPECT_THAT(Plain(), HasSubstr("GET /p3"));
}

TEST_F(TrafficScreenTest, NewTrafficNoticesReloadAfterTheQuietPeriod) {
  Open("network traffic", "t4", commands::UpdateTraffic("t4"));
  EXPECT_THAT(Plain(), HasSubstr("QX has no recorded network traffic."));
  // Goes straight into the database; the open list learns of it through the notice sent next.
  Add(1, "/late");
  Send(*window_, events::NewTrafficMsg{});
  EXPECT_THAT(Plain(), HasSubstr("GET /late"));
}

// Needs no window or database, as the row is built from the record alone.
TEST(TrafficRows, Cells) {
  traffic::Traffic t{.Kind = 0,
                     .Api = "a",
                     .Operation = "op\x1b]0;evil\x07",
                     .Method = "GET",
                     .Path = "/x",
                     .Status = 404,
                     .Size = 12,
                     .Duration = 7,
                     .SourceAddress = "10.0.0.5:443"};
  auto row = TrafficRow(t);
  ASSERT_EQ(row.size(), 9u);
  // A kind outside the known ones shows as a question mark. Styling is stripped first because
  // cells may carry colour codes.
  EXPECT_EQ(tui::StripAnsi(row[0]), "?");
  // The port is cut from an address, while a socket path, checked below, stays whole.
  EXPECT_EQ(tui::StripAnsi(row[2]), "10.0.0.5");
  EXPECT_EQ(tui::StripAnsi(row[4]), "404");
  EXPECT_EQ(tui::StripAnsi(row[6]), "7ms");
  EXPECT_EQ(tui::StripAnsi(row[7]), "12B");
  EXPECT_THAT(row[8], Not(HasSubstr("\x1b]0;")));  // outside text reaches the terminal stripped
  EXPECT_THAT(row[8], HasSubstr("op"));
  t.SourceAddress = "/run/sock";
  EXPECT_EQ(tui::StripAnsi(TrafficRow(t)[2]), "/run/sock");
  EXPECT_EQ(CapitalizeTraffic("network traffic"), "Network Traffic");
}

// Builds an exchange in memory, without storing it. The plain value "x" differs from the Base64
// text, so a test that finds "application/json" proves that raw_value was used. The second header
// has no value, and the response headers don't parse, which leaves that table empty.
std::shared_ptr<const traffic::Traffic> Exchange(int64_t kind, std::string source) {
  auto t = std::make_shared<traffic::Traffic>();
  t->Id = 42;
  t->Kind = kind;
  t->Time = platform::Time::Now();
  t->Api = "my-api";
  t->Method = "POST";
  t->Path = "/v1/things";
  t->Status = 201;
  t->Size = 17;
  t->Duration = 9;
  t->SourceAddress = std::move(source);
  t->RequestHeaders =
      R"({"headers":[{"key":"content-type","value":"x","raw_value":"YXBwbGljYXRpb24vanNvbg=="},{"key":"x-empty"}]})";
  t->ResponseHeaders = "not json";
  return t;
}

TEST_F(TrafficScreenTest, ExchangeScreenShowsPropertiesAndHeaders) {
  Drive(*window_, window_->Push(NewTrafficItemScreen(*window_, Exchange(3, "10.1.2.3:80"))));
  // The rest of the title is the current time, so just the start is compared.
  EXPECT_THAT(window_->Top()->Title(), testing::StartsWith("Ingress on "));
  const std::string view = Plain();
  // Ingress records label the API field as the host.
  EXPECT_THAT(view, HasSubstr("Host:           my-api"));
  EXPECT_THAT(view, HasSubstr("Request:        POST /v1/things"));
  EXPECT_THAT(view, HasSubstr("Size:           17 bytes"));
  EXPECT_THAT(view, HasSubstr("Duration:       9 ms"));
  EXPECT_THAT(view, HasSubstr("Source Address: 10.1.2.3:80"));
  // Exchange leaves both fields empty, and empty ones get no line.
  EXPECT_THAT(view, Not(HasSubstr("Content Type:")));
  EXPECT_THAT(view, Not(HasSubstr("Operation:")));
  EXPECT_THAT(view, HasSubstr("application/json"));
  EXPECT_THAT(view, Not(HasSubstr("scp -P")));  // local terminal

  Key(*window_, "H");
  EXPECT_EQ(window_->Top()->Title(), "Request Headers");
  EXPECT_THAT(Plain(), HasSubstr("application/json"));
}

TEST_F(TrafficScreenTest, ExchangeTitleOfAnUnknownKindAndTheSSHHint) {
  // A second window that counts as remote, since the fixture's own is local and would never show
  // the hint.
  auto remote = NewWindow(nullptr, false);
  Send(*remote, tui::WindowSizeMsg{160, 40});
  Drive(*remote, remote->Push(NewTrafficItemScreen(*remote, Exchange(0, "10.1.2.3:80"))));
  EXPECT_THAT(remote->Top()->Title(), testing::StartsWith("Unknown on "));
  EXPECT_THAT(tui::StripAnsi(remote->View()), Not(HasSubstr("scp -P")));  // host-name unset
  // Saved straight into the cache, so the next draw finds both settings there and has no need of
  // the database.
  cache::SaveSetting("host-name", "qx.example", cache::Generation());
  cache::SaveSetting("ssh-port", "2201", cache::Generation());
  EXPECT_THAT(tui::StripAnsi(remote->View()), HasSubstr("scp -P 2201 qx.example:traffic/unknown/my-api/42.har ."));
  // The cache is shared by the whole process; without this, later tests would see the host and
  // port set here.
  cache::ClearSettings();
}

TEST_F(TrafficScreenTest, HeaderRowsDecodeRawValues) {
  auto rows = HeaderRows(Exchange(1, "")->RequestHeaders);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (components::table::Row{"content-type", "application/json"}));
  EXPECT_EQ(rows[1], (components::table::Row{"x-empty", ""}));
  EXPECT_TRUE(HeaderRows("not json").empty());
  // Neither entry has a string key: the first is a bare number, the second has a number as its
  // key.
  EXPECT_TRUE(HeaderRows(R"({"headers":[1,{"key":2}]})").empty());
  // A faulty raw value shows the bytes of the whole quanta before the fault.
  const struct {
    // In order: a bad character in the second quantum, a stray ninth character, padding before the
    // end, no full quantum at all, and a last quantum cut short.
    std::string raw, shown;
  } faulty[] = {{"YWJj!GVm", "abc"}, {"YWJjZGVm*", "abcdef"}, {"YQ==YQ==", "a"}, {"!", ""}, {"YWJjZA", "abc"}};
  for (const auto& c : faulty) {
    SCOPED_TRACE(c.raw);
    rows = HeaderRows(R"({"headers":[{"key":"k","raw_value":")" + c.raw + R"("}]})");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], c.shown);
  }
}

TEST_F(TrafficScreenTest, BlockingTheSourceAddressStoresOneBlock) {
  Drive(*window_, window_->Push(NewTrafficItemScreen(*window_, Exchange(1, "10.1.2.3:80"))));
  // Confirming twice must still leave one block, which the size check below relies on.
  for (int i = 0; i < 2; ++i) {
    Key(*window_, "x");
    EXPECT_THAT(Plain(), HasSubstr("block this IP address?"));
    Key(*window_, "y");
  }
  auto rx = storage::core::ReadOnlyConnection(platform::Context::Background(), "test");
  ASSERT_TRUE(rx.has_value());
  auto blocks = storage::core::ListBlocks(*rx);
  // Closed before the next assertions, so that a failing one can't leave the connection open.
  storage::core::CloseReadOnly(*rx);
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].Id, "10.1.2.3");
  // A prefix of 32 bits covers exactly one IPv4 address.
  EXPECT_EQ((*blocks)[0].PrefixLen, 32);
  EXPECT_EQ((*blocks)[0].Description, "manually blocked from traffic (POST /v1/things)");

  // Runs the command directly to see the message it returns, without a window in between.
  Msg m = commands::BlockSourceAddress(*Exchange(1, "10.1.2.3:80"))();
  ASSERT_NE(tui::As<events::AlertMsg>(m), nullptr);
  EXPECT_EQ(tui::As<events::AlertMsg>(m)->Message, "Blocked 10.1.2.3");
  // No host, no text at all, a socket path, a host name and a malformed bracketed address: none
  // holds an IP, and each gives an alert, not an error.
  for (const char* bad : {":80", "", "/run/qx.sock", "host.example:80", "[zz]:1"}) {
    Msg r = commands::BlockSourceAddress(*Exchange(1, bad))();
    ASSERT_NE(tui::As<events::AlertMsg>(r), nullptr) << bad;
    EXPECT_EQ(tui::As<events::AlertMsg>(r)->Message, "there was no address to block") << bad;
  }
  // Brackets and port are removed, but a bare IPv6 address is kept whole: its last colon must not
  // be taken for a port separator.
  EXPECT_EQ(commands::SourceIP("[::1]:8080"), "::1");
  EXPECT_EQ(commands::SourceIP("fe80::1"), "fe80::1");
}

// "c" copies the focused table's value; "enter" opens the row as a JSON array.
TEST_F(TrafficScreenTest, ExchangeCopiesAndOpensHeaderRowsOfTheFocusedTable) {
  std::string copied;
  // Catches copied text in a local variable instead of the system clipboard. The writer refers to
  // that variable, so it has to be replaced before the test returns, as the last line does.
  platform::clipboard::SetWriterForTest([&](std::string_view text) -> platform::Status {
    copied = std::string(text);
    return {};
  });
  auto record = std::make_shared<traffic::Traffic>(*Exchange(1, "10.1.2.3:80"));
  record->ResponseHeaders = R"({"headers":[{"key":"x-tag","raw_value":"PGI+"}]})";  // "<b>"
  Drive(*window_, window_->Push(NewTrafficItemScreen(*window_, record)));
  const size_t depth = window_->Depth();

  Key(*window_, "c");
  EXPECT_EQ(copied, "application/json");
  EXPECT_THAT(Plain(), HasSubstr("'application/json' was copied to the clipboard"));
  Key(*window_, "enter");
  EXPECT_EQ(window_->Top()->Title(), "Request Header");
  EXPECT_THAT(Plain(), HasSubstr("\"content-type\","));
  Key(*window_, "esc");

  // Moves the focus to the response table, so the same two keys now act on its row.
  Key(*window_, "tab");
  Key(*window_, "c");
  EXPECT_EQ(copied, "<b>");
  Key(*window_, "enter");
  EXPECT_EQ(window_->Top()->Title(), "Response Header");
  EXPECT_THAT(Plain(), HasSubstr("\"\\u003cb\\u003e\""));  // written HTML-safe
  Key(*window_, "esc");
  EXPECT_EQ(window_->Depth(), depth);

  // A table without rows has nothing to copy or open.
  auto bare = std::make_shared<traffic::Traffic>(*record);
  // The response table still has a row, but the empty request table has the focus, and that
  // decides.
  bare->RequestHeaders = R"({"headers":[]})";
  Drive(*window_, window_->Push(NewTrafficItemScreen(*window_, bare)));
  Key(*window_, "c");
  EXPECT_THAT(Plain(), HasSubstr("no value was selected to be copied to the clipboard"));
  Key(*window_, "enter");
  // The extra level is the second exchange screen itself; enter added nothing.
  EXPECT_EQ(window_->Depth(), depth + 1);

  // The full-window header list copies its cursor row too.
  Key(*window_, "h");
  Key(*window_, "c");
  EXPECT_EQ(copied, "<b>");
  platform::clipboard::SetWriterForTest({});
}

// "B" and "b" decode the bodies and open them in the JSON viewer.
TEST_F(TrafficScreenTest, ExchangeOpensTheDecodedBodies) {
  auto record = std::make_shared<traffic::Traffic>(*Exchange(1, "10.1.2.3:80"));
  // Keys are stored as b, then a. The viewer is expected to show a first, which tells a formatted
  // body from the raw text.
  record->RequestBody = R"({"b":1,"a":2})";
  record->ResponseHeaders = R"({"headers":[]})";
  Drive(*window_, window_->Push(NewTrafficItemScreen(*window_, record)));
  Key(*window_, "B");
  // The type in the title comes from the request's content-type header. The response below has no
  // headers, so its title has no type.
  EXPECT_EQ(window_->Top()->Title(), "Request (application/json)");
  const std::string view = Plain();
  EXPECT_LT(view.find("\"a\": 2,"), view.find("\"b\": 1"));
  Key(*window_, "esc");
  Key(*window_, "b");
  EXPECT_EQ(window_->Top()->Title(), "Response");
  EXPECT_THAT(Plain(), HasSubstr("No content"));
  Key(*window_, "esc");

  record->ResponseHeaders = "not json";  // a decoding failure reaches the error screen
  Drive(*window_, window_->Push(NewTrafficItemScreen(*window_, record)));
  Key(*window_, "b");
  EXPECT_EQ(window_->Top()->Title(), "Error");
}

TEST_F(TrafficScreenTest, ExchangeHelpListsTheBodyAndCopyKeys) {
  Drive(*window_, window_->Push(NewTrafficItemScreen(*window_, Exchange(1, ""))));
  // The stack hands out plain models; help is a separate interface, so the cast also checks that
  // the screen offers it.
  auto* helpful = dynamic_cast<components::help::Helpful*>(window_->Top());
  ASSERT_NE(helpful, nullptr);
  std::vector<std::string> keys;
  for (const auto& c : helpful->HelpInfo().Commands) keys.push_back(c.Key);
  // Guards the step back of five from the end in the next line.
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()), (std::vector<std::string>{"", "B", "b", "", "c"}));
}

}  // namespace
}  // namespace qx::ui::screens
