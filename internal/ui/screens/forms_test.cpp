#include "internal/ui/screens/forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/envoy/xds/modes/reader.h"
#include "internal/envoy/xds/testing.h"
#include "internal/envoy/xds/xds.h"
#include "internal/events/events.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testutil.h"
#include "internal/ui/screens/constructors.h"
#include "internal/ui/screens/dialogs.h"
#include "internal/ui/screens/screen_testing.h"
#include "internal/ui/screens/window.h"

namespace qx::ui::screens {
namespace {

constexpr const char* kBelow = "Below";

namespace core = storage::core;
namespace tui = platform::tui;
using testing::HasSubstr;
using testing::Not;

using screen_testing::Drive;
using screen_testing::Key;
using screen_testing::Plain;
using screen_testing::Send;

// A real qx.db and traffic.db, a window of 120x40, and an xDS state whose every cluster
// build records the calling APIs stored at that moment (so a test sees that the push to
// Envoy ran, and that it ran after the commit).
class FormsTest : public storage::traffic::testing_util::TrafficDbTest {
 protected:
  void SetUp() override {
    TrafficDbTest::SetUp();
    auto ok = core::SetupFile((root_ / "qx.db").string(), nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    envoy::xds::SetReaderFactory(
        [this](const platform::Context&,
               std::string_view label) -> platform::Result<std::unique_ptr<envoy::xds::modes::Reader>> {
          if (label == "xds read configuration") builds_.push_back(StoredCallingIds());
          return std::make_unique<envoy::xds::modes::FixedReader>();
        });
    ASSERT_TRUE(envoy::xds::Init().has_value());
    builds_.clear();
    events::SetRunningInteractively(true);
    window_ = NewWindow(nullptr, true);
    Send(*window_, tui::WindowSizeMsg{120, 40});
    // Forms close onto this screen rather than the main overview, whose start-up waits on
    // timers and Envoy.
    Push(NewUnimplementedScreen(*window_, kBelow));
  }
  void TearDown() override {
    window_.reset();
    events::SetRunningInteractively(false);
    envoy::xds::ResetForTest();
    core::ResetForTest();
    TrafficDbTest::TearDown();
  }

  void Push(std::unique_ptr<Model> screen) { Drive(*window_, window_->Push(std::move(screen))); }
  // Keys that move within a form or edit its fields yield nothing but the inputs' cursor
  // blink timers (each a 530 ms wait), so their commands are not run.
  void Press(const std::string& key, int n = 1) {
    for (int i = 0; i < n; ++i) (void)window_->Update(tui::KeyMsg{key, {}, false});
  }
  void Edit(std::string_view text) {
    for (char c : text) {
      const std::string k(1, c);
      (void)window_->Update(tui::KeyMsg{k, k, false});
    }
  }
  // Empties the focused field and types `text` into it.
  void Replace(std::string_view text) {
    Press("ctrl+u");
    Edit(text);
  }

  template <class F>
  void Write(F f) {
    auto tx = core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    f(*tx);
    core::CloseReadWrite(*tx);
  }
  template <class F>
  auto Read(F f) {
    auto rx = core::ReadOnlyConnection(platform::Context::Background(), "test");
    EXPECT_TRUE(rx.has_value());
    core::ReadOnlyScope scope(*rx);
    return f(*rx);
  }
  std::vector<config::CallingApi> CallingApis() {
    return Read([](core::Rx& rx) { return core::ListCallingApis(rx).value_or(std::vector<config::CallingApi>{}); });
  }
  std::vector<config::ServingApi> ServingApis() {
    return Read([](core::Rx& rx) { return core::ListServingApis(rx).value_or(std::vector<config::ServingApi>{}); });
  }
  std::vector<config::IngressHost> IngressHosts() {
    return Read([](core::Rx& rx) { return core::ListIngressHosts(rx).value_or(std::vector<config::IngressHost>{}); });
  }
  std::string StoredCallingIds() {
    std::string ids;
    for (const auto& a : CallingApis()) ids += a.Id + ";";
    return ids;
  }

  std::unique_ptr<Window> window_;
  std::vector<std::string> builds_;  // the calling ids stored at each cluster build
};

TEST(Uint32ValuePtr, KeepsTheLowBitsOfASignedDecimalAndGivesZeroForAnythingElse) {
  struct Case {
    std::string text;
    uint32_t port;
  };
  const Case cases[] = {
      {"8080", 8080},
      {"+80", 80},
      {"-1", 4294967295u},                   // low 32 bits of a negative number
      {"4294967297", 1},                     // past 32 bits
      {"9223372036854775807", 4294967295u},  // the largest signed 64-bit number
      {"9223372036854775808", 0},            // out of range
      {"", 0},
      {"abc", 0},
      {"80a", 0},
      {" 80", 0},
      {"+-1", 0},
      {"+", 0},
      {"-", 0},
      {"0x10", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto port = Uint32ValuePtr(c.text);
    ASSERT_TRUE(port.has_value());  // never absent
    EXPECT_EQ(*port, c.port);
  }
}

// Adding from the Calling overview: the Id follows the name as it is typed, saving stores
// the record, closes the form, pushes to Envoy after the commit and reloads the overview.
TEST_F(FormsTest, CallingApiAddDerivesTheIdAndSavesThroughEnvoyAndReload) {
  Push(NewCallingScreen(*window_));
  Key(*window_, "n");
  ASSERT_EQ(window_->Top()->Title(), "Add a New API for Calling");
  EXPECT_THAT(Plain(*window_), HasSubstr("(automatically derived from the name)"));
  Edit("Weather Service");
  EXPECT_THAT(Plain(*window_), HasSubstr("Id: weather-service"));
  Press("tab");
  Edit("https://weather.test");
  Press("tab");
  Edit("8080");
  Press("tab");
  Edit("http2");  // an enumerated field takes no typed text
  Press("right");
  Press("tab");
  Edit("https://jwks.test/keys");
  Press("tab");
  Key(*window_, "enter");

  EXPECT_EQ(window_->Top()->Title(), "→");
  const auto apis = CallingApis();
  ASSERT_EQ(apis.size(), 1u);
  EXPECT_EQ(apis[0], (config::CallingApi{.Id = "weather-service",
                                         .Name = "Weather Service",
                                         .Target = "https://weather.test",
                                         .Port = 8080,
                                         .Protocol = "http1",
                                         .RequireJwt = config::JwtAuth{"https://jwks.test/keys"}}));
  EXPECT_EQ(builds_, std::vector<std::string>{"weather-service;"});
  EXPECT_THAT(Plain(*window_), HasSubstr("→ Calling | 1 API"));
}

// A failed save shows the error above the form, stores nothing and keeps the values.
TEST_F(FormsTest, SaveFailuresKeepTheFormOpenWithItsValues) {
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"", "Error: ID cannot be empty."}, {"a/b", "a/b"},  // the store refuses ids that would become paths
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Push(NewCallingApiFormScreen(*window_, std::nullopt));
    Edit(c.name);
    Press("tab");
    Edit("https://kept.test");
    Press("tab", 4);
    Key(*window_, "enter");
    EXPECT_EQ(window_->Top()->Title(), "Error");
    EXPECT_THAT(Plain(*window_), HasSubstr(c.error));
    Key(*window_, "esc");
    EXPECT_EQ(window_->Top()->Title(), "Add a New API for Calling");
    EXPECT_THAT(Plain(*window_), HasSubstr("https://kept.test"));
    EXPECT_TRUE(CallingApis().empty());
    EXPECT_TRUE(builds_.empty());
    Key(*window_, "esc");
    EXPECT_EQ(window_->Top()->Title(), kBelow);
  }
}

// Editing keeps every field the form does not show; cleared texts become absent, a cleared
// JWKS URL leaves no usable JWT requirement, and a Port that is no number stores 0.
TEST_F(FormsTest, CallingApiEditKeepsHiddenFieldsAndClearsOptionalOnes) {
  const config::CallingApi stored{
      .Id = "orders",
      .Name = "Orders",
      .Target = "https://orders.test",
      .Insecure = true,
      .Protocol = "http2",
      .ApplyHeader = {{.Id = "x-key", .Value = "v"}},
      .ApplyQuery = {{.Id = "key", .Secret = "s"}},
      .RequireJwt = config::JwtAuth{"https://jwks.test"},
      .Operations = {{.Id = "list", .Method = "GET", .Path = "/orders"}},
  };
  Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveCallingApi(tx, stored).has_value()); });
  Push(NewCallingApiFormScreen(*window_, stored));
  ASSERT_EQ(window_->Top()->Title(), "Edit a New API for Calling");
  std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr("Id: orders"));
  EXPECT_THAT(view, HasSubstr("the local port to use to call the API"));  // no port: empty field

  Replace("");  // Name
  Press("tab", 2);
  Edit("many");  // Port
  Press("tab");
  Press("left", 2);  // http2 → http1 → ""
  Press("tab");
  Replace("");  // JWKS URL
  Press("tab");
  Key(*window_, "enter");

  ASSERT_EQ(window_->Top()->Title(), kBelow);
  config::CallingApi want = stored;
  want.Name.reset();
  want.Port = 0;
  want.Protocol.reset();
  want.RequireJwt = config::JwtAuth{};
  EXPECT_EQ(CallingApis(), std::vector<config::CallingApi>{want});
  EXPECT_EQ(builds_.size(), 1u);
}

TEST_F(FormsTest, ServingApiAddAndEditKeepWhatTheFormDoesNotShow) {
  Push(NewServingScreen(*window_));
  Key(*window_, "n");
  ASSERT_EQ(window_->Top()->Title(), "Add a New API for Serving");
  Edit("My Echo");
  Press("tab");
  Edit("9000");
  Press("tab");
  Edit("localhost:8000");
  Press("tab");
  Press("left");  // "" → "default"
  Press("tab");
  Key(*window_, "enter");
  ASSERT_EQ(window_->Top()->Title(), "←");
  ASSERT_EQ(
      ServingApis(),
      (std::vector<config::ServingApi>{
          {.Id = "my-echo", .Name = "My Echo", .Backend = "localhost:8000", .Port = 9000, .Protocol = "default"}}));
  EXPECT_EQ(builds_.size(), 1u);

  config::ServingApi full = ServingApis()[0];
  full.Tunnel = "tunnel";
  full.RequireBasic = config::BasicAuth{.Users = "u:h"};
  full.RequireATProto = config::ATProtoAuth{.Handles = std::vector<std::string>{"a.test"}};
  full.RequireAPIKey = config::APIKeyAuth{.Users = "k:h"};
  full.GrpcJsonTranscoder = config::GrpcJsonTranscoder{};
  full.Operations = {{.Id = "echo", .Method = "POST", .Path = "/echo"}};
  Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveServingApi(tx, full).has_value()); });
  Push(NewServingApiFormScreen(*window_, full));
  ASSERT_EQ(window_->Top()->Title(), "Edit a New API for Serving");
  EXPECT_THAT(Plain(*window_), HasSubstr("Id: my-echo"));
  Edit("!");  // Name
  Press("tab");
  Replace("");  // Port
  Press("tab", 3);
  Key(*window_, "enter");
  config::ServingApi want = full;
  want.Name = "My Echo!";  // the Id stays as stored
  want.Port = 0;
  EXPECT_EQ(ServingApis(), std::vector<config::ServingApi>{want});
}

// The host name is typed and stays editable: a renamed host is stored beside the old one,
// with the old one's clients.
TEST_F(FormsTest, IngressHostRenameStoresASecondHostWithTheClients) {
  Push(NewIngressHostFormScreen(*window_, std::nullopt));
  ASSERT_EQ(window_->Top()->Title(), "Add an Ingress Host");
  Edit("a.test");
  Press("tab", 2);
  Edit("http://localhost:3000");
  Press("tab", 2);
  Key(*window_, "enter");
  ASSERT_EQ(IngressHosts(), (std::vector<config::IngressHost>{{.Id = "a.test", .Backend = "http://localhost:3000"}}));

  config::IngressHost old = IngressHosts()[0];
  old.Name = "A";
  old.OAuthClients = {{.Id = "github", .ClientID = "cid"}};
  old.ATProtoClient = config::ATProtoClient{.Name = "at"};
  Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveIngressHost(tx, old).has_value()); });
  Push(NewIngressHostFormScreen(*window_, old));
  ASSERT_EQ(window_->Top()->Title(), "Edit an Ingress Host");
  Replace("b.test");
  Press("tab", 3);
  Press("right");  // "" → http1
  Press("tab");
  Key(*window_, "enter");
  config::IngressHost renamed = old;
  renamed.Id = "b.test";
  renamed.Protocol = "http1";
  EXPECT_EQ(IngressHosts(), (std::vector<config::IngressHost>{old, renamed}));
  EXPECT_EQ(builds_.size(), 2u);
}

// An operation is changed in place when its name stays (the last of that name), appended
// when the name is new; no push to Envoy.
TEST_F(FormsTest, OperationFormsChangeOrAppendAndDoNotUpdateEnvoy) {
  const config::CallingApi api{
      .Id = "orders",
      .Target = "https://orders.test",
      .Operations = {{.Id = "get", .Method = "GET", .Path = "/first"},
                     {.Id = "get", .Name = "kept", .Method = "GET", .Path = "/second", .Description = "d"}},
  };
  Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveCallingApi(tx, api).has_value()); });

  Push(NewCallingApiOperationFormScreen(*window_, api, api.Operations[1]));
  ASSERT_EQ(window_->Top()->Title(), "Edit a New API operation");
  Press("tab");
  Replace("PUT");
  Press("tab");
  Replace("/changed");
  Press("tab");
  Replace("");
  Press("tab");
  Key(*window_, "enter");
  ASSERT_EQ(window_->Top()->Title(), kBelow);
  config::CallingApi want = api;
  want.Operations[1].Method = "PUT";
  want.Operations[1].Path = "/changed";
  want.Operations[1].Description.reset();
  EXPECT_EQ(CallingApis(), std::vector<config::CallingApi>{want});

  Push(NewCallingApiOperationFormScreen(*window_, want, std::nullopt));
  ASSERT_EQ(window_->Top()->Title(), "Add a New API operation");
  Edit("create");
  Press("tab");
  Edit("POST");
  Press("tab");
  Edit("/orders");
  Press("tab");
  Edit("makes one");
  Press("tab");
  Key(*window_, "enter");
  want.Operations.push_back({.Id = "create", .Method = "POST", .Path = "/orders", .Description = "makes one"});
  EXPECT_EQ(CallingApis(), std::vector<config::CallingApi>{want});

  const config::ServingApi serving{
      .Id = "echo", .Backend = "localhost:1", .Operations = {{.Id = "say", .Method = "POST", .Path = "/say"}}};
  Write([&](core::Tx& tx) { ASSERT_TRUE(core::SaveServingApi(tx, serving).has_value()); });
  Push(NewServingApiOperationFormScreen(*window_, serving, serving.Operations[0]));
  Replace("shout");  // a new name adds a second operation
  Press("tab", 4);
  Key(*window_, "enter");
  config::ServingApi want_serving = serving;
  want_serving.Operations.push_back({.Id = "shout", .Method = "POST", .Path = "/say"});
  EXPECT_EQ(ServingApis(), std::vector<config::ServingApi>{want_serving});
  EXPECT_TRUE(builds_.empty());

  // An API without an id is refused and nothing changes.
  Push(NewServingApiOperationFormScreen(*window_, {.Backend = "x"}, {.Id = "op"}));
  Press("tab", 4);
  Key(*window_, "enter");
  EXPECT_EQ(window_->Top()->Title(), "Error");
  EXPECT_THAT(Plain(*window_), HasSubstr("Error: ID cannot be empty."));
  EXPECT_EQ(ServingApis(), std::vector<config::ServingApi>{want_serving});
}

// The ports are shown as stored and saved as typed, the empty text too; the listeners then
// fall back to their defaults.
TEST_F(FormsTest, IngressSettingsStoreTheTextsAsTyped) {
  Write([](core::Tx& tx) {
    ASSERT_TRUE(core::SaveSetting(tx, "http-port", "81").has_value());
    ASSERT_TRUE(core::SaveSetting(tx, "https-port", "8443").has_value());
  });
  Push(NewIngressScreen(*window_));
  Key(*window_, "e");
  ASSERT_EQ(window_->Top()->Title(), "Ingress Configuration");
  const std::string view = Plain(*window_);
  EXPECT_THAT(view, HasSubstr(" HTTP Port: 81"));
  EXPECT_THAT(view, HasSubstr("HTTPS Port: 8443"));
  Replace("8080");
  Press("tab");
  Replace("");
  Press("tab");
  Key(*window_, "enter");
  EXPECT_EQ(window_->Top()->Title(), "↕");
  Read([](core::Rx& rx) {
    EXPECT_EQ(core::GetSetting(rx, "http-port").value_or("?"), "8080");
    EXPECT_EQ(core::GetSetting(rx, "https-port").value_or("?"), "");
    EXPECT_EQ(core::PortValue(rx, "https-port"), 443u);
    return 0;
  });
  EXPECT_EQ(builds_.size(), 1u);
}

// The Calling and Serving settings forms have only the button: saving stores nothing,
// closes the form and pushes to Envoy.
TEST_F(FormsTest, CallingAndServingSettingsOnlyCloseAndUpdateEnvoy) {
  struct Case {
    std::unique_ptr<Model> (*overview)(Window&);
    std::string title;
    std::string mode;
  };
  const Case cases[] = {{NewCallingScreen, "Calling Configuration", "→"},
                        {NewServingScreen, "Serving Configuration", "←"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    builds_.clear();
    Push(c.overview(*window_));
    Key(*window_, "e");
    ASSERT_EQ(window_->Top()->Title(), c.title);
    EXPECT_THAT(Plain(*window_), HasSubstr("[ Save ]"));
    Key(*window_, "enter");
    EXPECT_EQ(window_->Top()->Title(), c.mode);
    EXPECT_EQ(builds_.size(), 1u);
    Key(*window_, "esc");
  }
  Read([](core::Rx& rx) {
    EXPECT_EQ(core::GetSetting(rx, "http-port").value_or("?"), "");
    return 0;
  });
}

// Without a database the settings forms open as the error screen; a form already open
// stays open with its values when its transaction cannot begin (a closed pool is a
// cancellation, which the window does not show).
TEST_F(FormsTest, TransactionFailuresLeaveNothingHalfDone) {
  Push(NewCallingApiFormScreen(*window_, std::nullopt));
  Edit("late");
  core::ResetForTest();
  Press("tab", 5);
  Key(*window_, "enter");
  EXPECT_EQ(window_->Top()->Title(), "Add a New API for Calling");
  EXPECT_THAT(Plain(*window_), HasSubstr("Id: late"));
  Key(*window_, "esc");

  for (auto make : {NewCallingConfigScreen, NewServingConfigScreen, NewIngressConfigScreen}) {
    Push(make(*window_));
    EXPECT_EQ(window_->Top()->Title(), "Error");
    EXPECT_THAT(Plain(*window_), HasSubstr("sqlitepool closed"));
    Key(*window_, "esc");
    EXPECT_EQ(window_->Top()->Title(), kBelow);
  }
  EXPECT_TRUE(builds_.empty());
}

}  // namespace
}  // namespace qx::ui::screens
