// The telemetry reporter: one thread that counts queued records and sends the start
// record and the periodic reports to the collector.
#include "internal/telemetry/telemetry.h"

#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/base.h"
#include "internal/system/process/process.h"
#include "internal/telemetry/report.h"
#include "pendrel/pendrel.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/time/time.h"

namespace qx::telemetry {

namespace {

using Clock = std::chrono::steady_clock;
using ExportLogsServiceResponse = ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceResponse;
using ExportMetricsServiceResponse = ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse;
constexpr size_t kQueueCapacity = 100;

// The telemetry queue. Posts wait while it is full; once closed (the reporter stopped)
// they return at once, so no exchange waits on a queue nobody reads. The reporter takes
// everything queued at once, woken only when the queue is half full or at its next tick,
// so a steady flow of records costs no wake-up per record.
using Queue = platform::Chan<storage::traffic::Traffic>;

std::mutex mu;
std::shared_ptr<Queue> g_queue;  // guarded by mu; the running reporter's queue

const int64_t kCpus = [] {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int64_t>(n) : 1;
}();

uint64_t UnixNano(const platform::Time& t) { return static_cast<uint64_t>(t.UnixNano()); }

std::string MessageText(const google::protobuf::Message& msg) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(msg, &out);
  return out;
}

class Reporter {
 public:
  Reporter(Options options, std::shared_ptr<Queue> queue, platform::Context ctx)
      : options_(std::move(options)), queue_(std::move(queue)), ctx_(std::move(ctx)) {}

  void Run() {
    // 1. Idle for the start delay; a stop meanwhile sends nothing.
    if (ctx_.WaitFor(options_.start_delay)) return;
    // 2. The start record.
    if (auto client = Collector()) {
      if (auto sent = SendLog("Starting", *client); !sent && !ctx_.Done()) {
        platform::log::Errorf("Error sending startup telemetry %s", sent.error());
      }
    }
    // 3. Count records until each tick, then report.
    auto period_start = platform::Time::Now();
    auto next_tick = Clock::now() + options_.report_interval;
    std::deque<storage::traffic::Traffic> records;
    while (!ctx_.Done()) {
      queue_->RecvAll(records, kQueueCapacity / 2, next_tick);
      for (const auto& record : records) counts_.Add(record);
      if (queue_->Closed() || ctx_.Done()) break;
      if (Clock::now() < next_tick) continue;
      const auto now = platform::Time::Now();
      // Without a collector each period's counts are dropped. A send cut short by the
      // stop is no failure worth reporting.
      if (auto client = Collector(); !client) {
        counts_ = detail::RequestCounts();
      } else if (auto sent = Report(*client, period_start, now); !sent && !ctx_.Done()) {
        platform::log::Errorf("Error sending telemetry %s", sent.error());
      }
      period_start = now;
      next_tick += options_.report_interval;
      if (next_tick < Clock::now()) next_tick = Clock::now() + options_.report_interval;
    }
  }

 private:
  // A client for the next send, or none while no usable collector host is set. Why
  // nothing is sent is logged once, and again only when the reason changes.
  std::optional<pendrel::Client> Collector() {
    if (!options_.address.empty()) {
      return pendrel::NewClient({.Address = options_.address, .ca_file = options_.ca_file});
    }
    auto stored = detail::CollectorHost();
    const std::string host = stored ? detail::HostAuthority(*stored) : "";
    if (host.empty()) {
      std::string why;
      if (!stored) {
        why = platform::Sprintf("Telemetry is not sent: reading the collector host: %s", stored.error());
      } else if (!stored->empty()) {
        why = platform::Sprintf("Telemetry is not sent: the collector host %q is not a host name", *stored);
      }
      if (why.empty()) {
        why = platform::Sprintf("Telemetry is not sent: no collector host is set (setting %q)", kCollectorHostSetting);
        if (why != unsent_) platform::log::Infof("%s", why);
      } else if (why != unsent_) {
        platform::log::Errorf("%s", why);
      }
      unsent_ = why;
      return std::nullopt;
    }
    unsent_.clear();
    // Tests reach a collector on another port.
    pendrel::Client client = pendrel::NewClient({.Address = host + ":443", .ca_file = options_.ca_file});
    if (options_.collector_port != 443) client.Host = platform::Sprintf("https://%s:%d", host, options_.collector_port);
    return client;
  }

  detail::Facts facts() const {
    detail::Facts f;
    f.instance = detail::InstanceIdentifier();
    f.hostname = system::process::Hostname();
    if (f.hostname == "unknown") f.hostname.clear();
    f.version = system::process::Identifier();
    f.envoy = detail::EnvoyVersion(options_.envoy_admin_address.empty() ? base::AdminAddress()
                                                                        : options_.envoy_admin_address);
    f.kernel = system::process::UnameSR();
    f.machine = system::process::UnameM();
    f.cpus = kCpus;
    return f;
  }

  template <class Resp, class Req>
  platform::Status Call(const pendrel::Client& client, const std::string& method, const Req& req,
                        const char* log_text) {
    auto bounded = platform::Context::WithTimeout(ctx_, options_.response_timeout);
    auto res = pendrel::CallUnary<Resp>(bounded.ctx, client, method, pendrel::NewRequest(req));
    bounded.cancel();
    if (res.err) return std::unexpected(*res.err);
    platform::log::Debugf(log_text, MessageText(res.response.Msg));
    return {};
  }

  platform::Status SendLog(const std::string& message, const pendrel::Client& client) {
    auto req = detail::LogsRequest(facts(), message, UnixNano(platform::Time::Now()));
    auto sent = Call<ExportLogsServiceResponse>(client, "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
                                                req, "Telemetry send logs response: %s");
    client.Close();
    return sent;
  }

  platform::Status Report(const pendrel::Client& client, const platform::Time& start, const platform::Time& now) {
    auto req = detail::MetricsRequest(facts(), detail::ReadUsage(), counts_, UnixNano(start), UnixNano(now));
    auto sent =
        Call<ExportMetricsServiceResponse>(client, "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
                                           req, "Telemetry send metrics response: %s");
    if (!sent) {
      client.Close();
      return sent;
    }
    return SendLog("Metrics were logged", client);
  }

  const Options options_;
  std::shared_ptr<Queue> queue_;
  platform::Context ctx_;
  detail::RequestCounts counts_;  // this thread's alone
  std::string unsent_;            // why the last send did not happen, as logged
};

}  // namespace

void ResetForTest() {
  std::lock_guard lock(mu);
  g_queue.reset();
}

void SaveTraffic(storage::traffic::Traffic record) {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(mu);
    queue = g_queue;
  }
  if (queue) queue->Send(std::move(record));
}

bool TrySaveTraffic(storage::traffic::Traffic& record) {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(mu);
    queue = g_queue;
  }
  // A record refused by a closed queue (the reporter stopped) is skipped, not kept.
  return !queue || queue->TrySend(std::move(record)) || queue->Closed();
}

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Options options) {
  auto stop = base::MakeStopChannel();
  auto queue = std::make_shared<Queue>(kQueueCapacity);
  {
    std::lock_guard lock(mu);
    g_queue = queue;
  }
  wg.Add(1);
  std::thread([&done, &wg, name, stop, queue, options = std::move(options)] {
    base::WorkerScope scope(done, wg, name);
    // A stop ends the wait, any send under way and the loop; the queue closes so that
    // later posts are skipped.
    auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
    auto [ended, end] = platform::Context::WithCancel(platform::Context::Background());
    std::thread watcher([stop, queue, ended, cancel] {
      platform::SetThreadName("telemetry stop");
      stop->Recv(ended);
      cancel();
      queue->Close();
    });
    Reporter(options, queue, ctx).Run();
    queue->Close();
    end();
    watcher.join();
    {
      std::lock_guard lock(mu);
      if (g_queue == queue) g_queue.reset();
    }
  }).detach();
  return stop;
}

}  // namespace qx::telemetry
