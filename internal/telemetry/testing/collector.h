#pragma once
// Test only: OTLP collectors that keep every export request they receive: one in this
// process on a unix socket (cleartext HTTP/2), and one over TLS on loopback.
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace platform::http {
class Reactor;
class Server;
}  // namespace platform::http

namespace platform::curl::testing {
class PythonServer;
}

namespace qx::telemetry::testing {

struct Received {
  std::vector<::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest> metrics;
  std::vector<::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest> logs;
};

// What a collector received, with a wait for it.
class Sink {
 public:
  // Waits (up to 30 s) until `ready` holds for what was received; false on time-out.
  bool WaitFor(const std::function<bool(const Received&)>& ready);
  Received Snapshot();

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  Received received_;  // guarded by mu_
};

class Collector : public Sink {
 public:
  // Listens at `socket_path`; null when it cannot.
  static std::unique_ptr<Collector> Start(const std::string& socket_path);
  ~Collector();

  // The address for telemetry::Options::address.
  std::string address() const { return "unix:" + path_; }
  // Metrics exports are answered with gRPC status 14 while set.
  void FailMetrics(bool fail);

 private:
  Collector() = default;
  std::string path_;
  std::unique_ptr<platform::http::Reactor> reactor_;
  std::unique_ptr<platform::http::Server> server_;
  bool fail_metrics_ = false;  // guarded by mu_
};

// A test authority and a server certificate it signed for "localhost" and 127.0.0.1,
// made with the openssl command; files in PEM.
struct TestCA {
  std::string ca_file, cert_file, key_file;
};
// Makes them in `dir` under names that begin with `name`; none when openssl fails.
std::optional<TestCA> MakeTestCA(const std::string& dir, const std::string& name);

// A python3-grpcio collector on 127.0.0.1 that speaks gRPC over TLS only, with a
// certificate from a test authority of its own.
class TlsCollector : public Sink {
 public:
  // Keeps its files in `dir`; null when it cannot start.
  static std::unique_ptr<TlsCollector> Start(const std::string& dir);
  ~TlsCollector();

  int port() const;
  // The authority that signed the collector's certificate.
  const std::string& ca_file() const { return ca_.ca_file; }
  // Metrics exports are answered with gRPC status 14 while set.
  void FailMetrics(bool fail);

 private:
  TlsCollector() = default;
  void ReadLines();
  std::string dir_;
  TestCA ca_;
  std::unique_ptr<platform::curl::testing::PythonServer> server_;
  std::thread reader_;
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
