// The reporter against a gRPC collector over TLS on loopback, with real databases in a temp dir.
#include "internal/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <tuple>

#include "internal/base/base.h"
#include "internal/base/testing.h"
#include "internal/storage/core/core.h"
#include "internal/storage/core/testing.h"
#include "internal/storage/traffic/testing.h"
#include "internal/storage/traffic/traffic.h"
#include "internal/system/process/process.h"
#include "internal/telemetry/report.h"
#include "internal/telemetry/testing.h"
#include "internal/telemetry/testing/collector.h"
#include "platform/base/log.h"
#include "platform/base/testing.h"
#include "platform/testsupport/tempdir.h"

namespace qx::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::Received;
using testing::TlsCollector;
using Key = std::tuple<std::string, std::string, int64_t>;  // gauge, api or host, status

storage::traffic::Traffic Record(int64_t kind, std::string api, int64_t status) {
  storage::traffic::Traffic t;
  t.Kind = kind;
  t.Api = std::move(api);
  t.Status = status;
  return t;
}

// Traffic gauges summed over every report received.
std::map<Key, int64_t> TrafficSums(const Received& r) {
  std::map<Key, int64_t> sums;
  for (const auto& req : r.metrics) {
    for (const auto& scope : req.resource_metrics(0).scope_metrics()) {
      if (scope.scope().name() != "qx.halvorn.traffic") continue;
      for (const auto& m : scope.metrics()) {
        const auto& p = m.gauge().data_points(0);
        std::string name;
        int64_t status = -1;
        for (const auto& kv : p.attributes()) {
          if (kv.key() == "status") status = kv.value().int_value();
          if (kv.key() == "api" || kv.key() == "host") name = kv.key() + "=" + kv.value().string_value();
        }
        sums[{m.name(), name, status}] += p.as_int();
      }
    }
  }
  return sums;
}

size_t LogsWithBody(const Received& r, const std::string& body) {
  size_t n = 0;
  for (const auto& req : r.logs) {
    if (req.resource_logs(0).scope_logs(0).log_records(0).body().string_value() == body) ++n;
  }
  return n;
}

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ResetForTest();
    ASSERT_TRUE(base::Setup(0, dir_.str(), dir_.str()).has_value());
    ASSERT_TRUE(storage::core::Setup(nullptr).has_value());
    ASSERT_TRUE(storage::traffic::SetupFile((dir_.path() / "traffic.db").string(), nullptr).has_value());
    collector_ = TlsCollector::Start(dir_.str());
    ASSERT_TRUE(collector_);
    platform::log::SetHook([this](platform::log::Level level, std::string_view text) {
      std::lock_guard lock(mu_);
      if (level >= platform::log::Level::kError) errors_ += std::string(text) + "\n";
      if (level == platform::log::Level::kInfo) infos_ += std::string(text) + "\n";
    });
  }
  void TearDown() override {
    Stop();
    platform::log::SetHook(nullptr);
    collector_.reset();
    ResetForTest();
    storage::traffic::ResetForTest();
    storage::core::ResetForTest();
    base::ResetForTest();
  }
  void SaveSetting(const std::string& key, const std::string& value) {
    auto tx = storage::core::ReadWriteConnection(platform::Context::Background(), "test");
    ASSERT_TRUE(tx.has_value());
    storage::core::ReadWriteScope scope(*tx);
    ASSERT_TRUE(storage::core::SaveSetting(*tx, key, value).has_value());
  }
  std::string Setting(const std::string& key) {
    auto rx = storage::core::ReadOnlyConnection(platform::Context::Background(), "test");
    if (!rx) return "(unreadable)";
    storage::core::ReadOnlyScope scope(*rx);
    return storage::core::GetSetting(*rx, key).value_or("(unreadable)");
  }
  // Starts the reporter with the collector's port and trust anchors (`ca_file`, else the
  // collector's own authority); the host comes from the setting.
  void Start(std::chrono::milliseconds start_delay, std::chrono::milliseconds interval, std::string ca_file = "") {
    stop_ = telemetry::Run(done_, wg_, "telemetry reporter",
                           {.collector_port = static_cast<uint16_t>(collector_->port()),
                            .ca_file = ca_file.empty() ? collector_->ca_file() : ca_file,
                            .start_delay = start_delay,
                            .report_interval = interval,
                            .envoy_admin_address = "unix:" + (dir_.path() / "no-envoy.sock").string()});
  }
  void Stop() {
    if (!stop_) return;
    stop_->Send(true);
    wg_.Wait();
    stop_.reset();
  }
  std::string Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::string Infos() {
    std::lock_guard lock(mu_);
    return infos_;
  }
  // Waits until `text` was logged (at error level when `error`).
  bool WaitLogged(const std::string& text, bool error) {
    for (int i = 0; i < 3000; ++i) {
      if ((error ? Errors() : Infos()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  platform::testsupport::TempDir dir_;
  std::unique_ptr<TlsCollector> collector_;
  base::Completion done_;
  platform::WaitGroup wg_;
  base::StopChannel stop_;
  std::mutex mu_;
  std::string errors_;
  std::string infos_;
};

// Without a usable collector host nothing is sent and no report logs a failure; one line
// says why, and no identifier is made, as no request is built.
TEST_F(Telemetry, NoUsableCollectorHostSendsNothing) {
  struct Case {
    std::string host;  // the setting; "-" leaves it unset
    std::string line;
    bool error;
  } cases[] = {
      {"-", "Telemetry is not sent: no collector host is set (setting \"telemetry-host\")", false},
      {"", "Telemetry is not sent: no collector host is set (setting \"telemetry-host\")", false},
      {"localhost:443", "Telemetry is not sent: the collector host \"localhost:443\" is not a host name", true},
      {"evil.example/x?", "Telemetry is not sent: the collector host \"evil.example/x?\" is not a host name", true},
      {"user@localhost", "Telemetry is not sent: the collector host \"user@localhost\" is not a host name", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.host != "-") SaveSetting("telemetry-host", c.host);
    Start(10ms, 20ms);
    ASSERT_TRUE(WaitLogged(c.line, c.error));
    std::this_thread::sleep_for(100ms);  // several report periods
    Stop();
    EXPECT_EQ(c.error ? Errors() : Infos(), c.line + "\n");  // once
    EXPECT_EQ(c.error ? Infos() : Errors(), "");
    EXPECT_EQ(Setting("identifier"), "");
    EXPECT_EQ(collector_->Snapshot().logs.size(), 0u);
    EXPECT_EQ(collector_->Snapshot().metrics.size(), 0u);
    std::lock_guard lock(mu_);
    errors_.clear();
    infos_.clear();
  }
}

// With the host set, the start record, the reports and their log records reach the
// collector over TLS. The start record names the instance (a new identifier, stored and
// reused), the host and an Envoy that cannot be reached; counts reach the reports once
// each, per API and status.
TEST_F(Telemetry, StartRecordThenReportsOverTls) {
  SaveSetting("telemetry-host", "localhost");
  Start(10ms, 150ms);
  ASSERT_TRUE(collector_->WaitFor([](const Received& r) { return LogsWithBody(r, "Starting") == 1; })) << Errors();
  const std::string stored = Setting("identifier");
  ASSERT_EQ(stored.size(), 36u);
  EXPECT_EQ(stored[14], '4');  // version 4
  const auto start = collector_->Snapshot().logs.at(0).resource_logs(0);
  EXPECT_EQ(testing::Attribute(start, "qx.halvorn.instance"), stored);
  EXPECT_EQ(testing::Attribute(start, "qx.halvorn.envoy"), "unknown");
  EXPECT_EQ(testing::Attribute(start, "qx.halvorn.version"), system::process::Identifier());
  EXPECT_EQ(testing::Attribute(start, "service.name"), system::process::Hostname() + ":" + stored.substr(0, 8));
  const auto& attrs = start.resource().attributes();
  ASSERT_EQ(attrs.size(), 8);
  EXPECT_EQ(attrs[6].key(), "qx.halvorn.cpus");
  EXPECT_GE(attrs[6].value().int_value(), 1);
  EXPECT_EQ(start.scope_logs(0).scope().name(), "qx.halvorn.usage");
  EXPECT_EQ(start.scope_logs(0).log_records(0).severity_text(), "INFO");

  for (int i = 0; i < 3; ++i) telemetry::SaveTraffic(Record(storage::traffic::TrafficCalling, "a", 200));
  telemetry::SaveTraffic(Record(storage::traffic::TrafficCalling, "a", 404));
  telemetry::SaveTraffic(Record(storage::traffic::TrafficServing, "s", 200));
  telemetry::SaveTraffic(Record(storage::traffic::TrafficIngress, "INVALID", 404));
  telemetry::SaveTraffic(Record(storage::traffic::TrafficUnknown, "x", 200));  // not counted
  const std::map<Key, int64_t> want = {{{"calling", "api=a", 200}, 3},
                                       {{"calling", "api=a", 404}, 1},
                                       {{"serving", "api=s", 200}, 1},
                                       {{"ingress", "host=INVALID", 404}, 1}};
  ASSERT_TRUE(collector_->WaitFor([&](const Received& r) { return TrafficSums(r) == want; })) << Errors();
  // Two more reports, each followed by its log record: the counts were reset, so the sums
  // stay as they are.
  const size_t reports = collector_->Snapshot().metrics.size();
  ASSERT_TRUE(collector_->WaitFor([&](const Received& r) {
    return r.metrics.size() >= reports + 2 && LogsWithBody(r, "Metrics were logged") >= reports + 2;
  }));
  const Received got = collector_->Snapshot();
  Stop();
  EXPECT_EQ(TrafficSums(got), want);
  for (const auto& req : got.metrics) {
    EXPECT_EQ(testing::Attribute(req.resource_metrics(0), "qx.halvorn.instance"), stored);
  }
  EXPECT_EQ(Setting("identifier"), stored);

  // The usage scope: eleven gauges in order, the configuration counted.
  const auto& usage = got.metrics.back().resource_metrics(0).scope_metrics(0);
  EXPECT_EQ(usage.scope().name(), "qx.halvorn.usage");
  std::vector<std::string> names;
  for (const auto& m : usage.metrics()) names.push_back(m.name());
  EXPECT_EQ(names, (std::vector<std::string>{"calling", "serving", "ingress", "traffic", "auth", "oauth", "atproto",
                                             "uptime", "concurrency", "garbage collections", "sys"}));
  EXPECT_EQ(usage.metrics(8).gauge().data_points(0).as_int() >= 1, true);
  const auto& point = usage.metrics(0).gauge().data_points(0);
  EXPECT_LT(point.start_time_unix_nano(), point.time_unix_nano());
  EXPECT_EQ(Errors(), "");
}

// A collector whose certificate the trust anchors do not vouch for gets nothing: the
// failure is logged and the reporter goes on.
TEST_F(Telemetry, UnverifiedCollectorGetsNothing) {
  auto other = testing::MakeTestCA(dir_.str(), "other");
  ASSERT_TRUE(other);
  SaveSetting("telemetry-host", "localhost");
  Start(10ms, 50ms, other->ca_file);
  ASSERT_TRUE(WaitLogged("Error sending startup telemetry", true));
  ASSERT_TRUE(WaitLogged("Error sending telemetry", true));
  Stop();
  EXPECT_EQ(collector_->Snapshot().logs.size(), 0u);
  EXPECT_EQ(collector_->Snapshot().metrics.size(), 0u);
}

// An identifier already stored is used; a refused metrics export is logged and sends no
// log record.
TEST_F(Telemetry, StoredIdentifierAndFailedExport) {
  SaveSetting("identifier", "01234567-89ab-4cde-8f01-23456789abcd");
  SaveSetting("telemetry-host", "127.0.0.1");
  collector_->FailMetrics(true);
  Start(10ms, 100ms);
  ASSERT_TRUE(collector_->WaitFor([](const Received& r) { return !r.logs.empty(); })) << Errors();
  EXPECT_EQ(testing::Attribute(collector_->Snapshot().logs[0].resource_logs(0), "service.name"),
            system::process::Hostname() + ":01234567");
  ASSERT_TRUE(WaitLogged("Error sending telemetry", true));
  Stop();
  EXPECT_EQ(LogsWithBody(collector_->Snapshot(), "Metrics were logged"), 0u);
}

// A stop within the start delay sends nothing; afterwards posts return at once.
TEST_F(Telemetry, StopBeforeTheStartRecordSendsNothing) {
  SaveSetting("telemetry-host", "localhost");
  Start(60s, 300s);
  Stop();
  for (int i = 0; i < 500; ++i) telemetry::SaveTraffic(Record(storage::traffic::TrafficCalling, "a", 200));
  const Received got = collector_->Snapshot();
  EXPECT_TRUE(got.logs.empty());
  EXPECT_TRUE(got.metrics.empty());
}

// TrySaveTraffic never waits: while the reporter has not begun to take records (its start
// delay) the queue fills, and then a post is refused and its record left as it was; with
// no reporter running posts are taken and dropped.
TEST_F(Telemetry, TrySaveRefusesWhileTheQueueIsFull) {
  auto none = Record(storage::traffic::TrafficCalling, "a", 200);
  EXPECT_TRUE(telemetry::TrySaveTraffic(none));
  Start(60s, 300s);
  int taken = 0;
  for (int i = 0; i < 1000; ++i) {
    auto r = Record(storage::traffic::TrafficCalling, "a", 200);
    if (!telemetry::TrySaveTraffic(r)) {
      EXPECT_EQ(r.Api, "a") << "a refused record is left as it was";
      break;
    }
    ++taken;
  }
  EXPECT_EQ(taken, 100);
  Stop();
  auto after = Record(storage::traffic::TrafficCalling, "a", 200);
  EXPECT_TRUE(telemetry::TrySaveTraffic(after));
}

// Without requests the traffic scope is empty; without usage figures the usage scope is.
TEST(MetricsRequest, EmptyScopes) {
  detail::RequestCounts counts;
  auto req = detail::MetricsRequest(detail::Facts{}, std::nullopt, counts, 1, 2);
  ASSERT_EQ(req.resource_metrics(0).scope_metrics_size(), 2);
  EXPECT_EQ(req.resource_metrics(0).scope_metrics(0).metrics_size(), 0);
  EXPECT_EQ(req.resource_metrics(0).scope_metrics(1).scope().name(), "qx.halvorn.traffic");
  EXPECT_EQ(req.resource_metrics(0).scope_metrics(1).metrics_size(), 0);
}

}  // namespace
}  // namespace qx::telemetry
