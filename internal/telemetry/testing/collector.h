#pragma once
// Test only: a small OTLP collector on a unix socket (cleartext HTTP/2) that keeps every
// export request it receives.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace platform::http {
class Reactor;
class Server;
}  // namespace platform::http

namespace qx::telemetry::testing {

struct Received {
  std::vector<::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest> metrics;
  std::vector<::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest> logs;
};

class Collector {
 public:
  // Listens at `socket_path`; null when it cannot.
  static std::unique_ptr<Collector> Start(const std::string& socket_path);
  ~Collector();

  // The address for telemetry::Options::address.
  std::string address() const { return "unix:" + path_; }
  // Metrics exports are answered with gRPC status 14 while set.
  void FailMetrics(bool fail);
  // Waits (up to 30 s) until `ready` holds for what was received; false on time-out.
  bool WaitFor(const std::function<bool(const Received&)>& ready);
  Received Snapshot();

 private:
  Collector() = default;
  std::string path_;
  std::unique_ptr<platform::http::Reactor> reactor_;
  std::unique_ptr<platform::http::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  Received received_;
  bool fail_metrics_ = false;
};

// The string value of a resource attribute, or "" (tests).
template <class R>
std::string Attribute(const R& resource_holder, const std::string& key) {
  for (const auto& kv : resource_holder.resource().attributes()) {
    if (kv.key() == key) return kv.value().string_value();
  }
  return "";
}

}  // namespace qx::telemetry::testing
