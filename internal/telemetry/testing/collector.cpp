/*
 * Receives OTLP exports for tests and keeps them so that a test can wait for and inspect them.
 * Collector answers gRPC inside this process, and its handlers append straight to the shared
 * record. TlsCollector runs a Python server as a child process, and a reader thread turns the
 * lines it prints back into messages. Both append under mu_ and then notify cv_, which makes
 * WaitFor, on the test's thread, try its condition again.
 */
#include "internal/telemetry/testing/collector.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/encoders/aes/aes.h"
#include "pendrel/pendrel.h"
#include "platform/curl/test_server.h"
#include "platform/http/reactor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace qx::telemetry::testing {

namespace logsv1 = ::opentelemetry::proto::collector::logs::v1;
namespace metricsv1 = ::opentelemetry::proto::collector::metrics::v1;

std::unique_ptr<Collector> Collector::Start(const std::string& socket_path) {
  std::unique_ptr<Collector> c(new Collector());
  c->path_ = socket_path;
  c->reactor_ = std::make_unique<platform::http::Reactor>(2);
  auto router = std::make_shared<platform::http::Router>();
  // The handlers hold this raw pointer. It stays good when `c` is returned, because moving the
  // unique_ptr leaves the object in place, and the destructor shuts the server down before the
  // members go.
  Collector* self = c.get();
  router->Handle(
      "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
      pendrel::HandleUnary<metricsv1::ExportMetricsServiceRequest, metricsv1::ExportMetricsServiceResponse>(
          [self](const pendrel::Context&, const pendrel::Request<metricsv1::ExportMetricsServiceRequest>& req)
              -> pendrel::Result<pendrel::Response<metricsv1::ExportMetricsServiceResponse>> {
            std::lock_guard lock(self->mu_);
            // A refused export returns before push_back, so it is not recorded and wakes no
            // waiter. Log exports ignore the flag.
            if (self->fail_metrics_) {
              return std::unexpected(
                  pendrel::NewError(platform::Error("collector unavailable"), pendrel::codes::Unavailable));
            }
            self->received_.metrics.push_back(req.Msg);
            self->cv_.notify_all();
            return pendrel::NewResponse(metricsv1::ExportMetricsServiceResponse{});
          }));
  router->Handle("/opentelemetry.proto.collector.logs.v1.LogsService/Export",
                 pendrel::HandleUnary<logsv1::ExportLogsServiceRequest, logsv1::ExportLogsServiceResponse>(
                     [self](const pendrel::Context&, const pendrel::Request<logsv1::ExportLogsServiceRequest>& req)
                         -> pendrel::Result<pendrel::Response<logsv1::ExportLogsServiceResponse>> {
                       std::lock_guard lock(self->mu_);
                       self->received_.logs.push_back(req.Msg);
                       self->cv_.notify_all();
                       return pendrel::NewResponse(logsv1::ExportLogsServiceResponse{});
                     }));
  c->server_ = pendrel::NewServer(
      *c->reactor_, [router](platform::http::Request& r, platform::http::ResponseWriter& w) { router->Serve(r, w); });
  if (!c->server_->ListenUnix(socket_path) || !c->server_->Start()) return nullptr;
  return c;
}

Collector::~Collector() {
  if (server_) (void)server_->Shutdown();
}

void Collector::FailMetrics(bool fail) {
  std::lock_guard lock(mu_);
  fail_metrics_ = fail;
}

// `ready` runs with mu_ held, so it must not call Snapshot or Collector::FailMetrics, which lock
// the same non-recursive mutex. It is tried before the first wait, so exports that came earlier
// count too.
bool Sink::WaitFor(const std::function<bool(const Received&)>& ready) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ready(received_); });
}

Received Sink::Snapshot() {
  std::lock_guard lock(mu_);
  return received_;
}

namespace {

// The command goes through the shell as it stands, so paths and names in it must hold no spaces or
// shell characters. Only exit status 0 counts as success.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::optional<TestCA> MakeTestCA(const std::string& dir, const std::string& name) {
  TestCA ca{dir + "/" + name + "-ca.crt", dir + "/" + name + "-server.crt", dir + "/" + name + "-server.key"};
  const std::string ca_key = dir + "/" + name + "-ca.key", csr = dir + "/" + name + "-server.csr",
                    ext = dir + "/" + name + "-ext.cnf";
  if (std::FILE* f = std::fopen(ext.c_str(), "w")) {
    std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\n", f);
    std::fclose(f);
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The order matters: the first command makes the authority's key and self-signed certificate,
  // the second the server's key and signing request, and the third needs both to sign. -nodes
  // leaves the keys unencrypted, so openssl asks for no passphrase.
  if (!Run("openssl req -x509" + ec + "-days 1 -subj /CN=" + name + "-ca -keyout " + ca_key + " -out " + ca.ca_file) ||
      !Run("openssl req" + ec + "-subj /CN=localhost -keyout " + ca.key_file + " -out " + csr) ||
      !Run("openssl x509 -req -in " + csr + " -CA " + ca.ca_file + " -CAkey " + ca_key +
           " -CAcreateserial -days 1 -extfile " + ext + " -out " + ca.cert_file)) {
    return std::nullopt;
  }
  return ca;
}

std::unique_ptr<TlsCollector> TlsCollector::Start(const std::string& dir) {
  std::unique_ptr<TlsCollector> c(new TlsCollector());
  c->dir_ = dir;
  auto ca = MakeTestCA(dir, "collector");
  if (!ca) return nullptr;
  c->ca_ = *ca;
  c->server_ = std::make_unique<platform::curl::testing::PythonServer>(std::vector<std::string>{
      std::string(TELEMETRY_TESTING_DIR) + "/otlp_collector.py", c->ca_.cert_file, c->ca_.key_file, dir});
  if (c->server_->port() <= 0) return nullptr;
  c->reader_ = std::thread([self = c.get()] { self->ReadLines(); });
  return c;
}

int TlsCollector::port() const { return server_->port(); }

void TlsCollector::ReadLines() {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  // A line holds a kind, a space and a base64 request. Lines with no space or that fail to decode
  // are skipped, and a kind other than "logs" counts as metrics. getline waits without mu_, so a
  // quiet server doesn't hold up WaitFor or Snapshot.
  while ((n = ::getline(&line, &cap, server_->output())) > 0) {
    std::string_view text(line, static_cast<size_t>(n));
    const auto space = text.find(' ');
    if (space == std::string_view::npos) continue;
    const auto bytes = encoders::aes::Base64Decode(text.substr(space + 1));
    if (!bytes) continue;
    std::lock_guard lock(mu_);
    if (text.substr(0, space) == "logs") {
      received_.logs.emplace_back().ParseFromString(*bytes);
    } else {
      received_.metrics.emplace_back().ParseFromString(*bytes);
    }
    cv_.notify_all();
  }
  std::free(line);
}

TlsCollector::~TlsCollector() {
  // Stop comes before join because the reader leaves its loop only when getline reports end of
  // file or an error. Destroying a thread that is still joinable would terminate the process.
  if (server_) server_->Stop();
  if (reader_.joinable()) reader_.join();
}

void TlsCollector::FailMetrics(bool fail) {
  // The server is another process, so the flag is the existence of an empty file in the directory
  // passed to it at start.
  const std::string flag = dir_ + "/fail-metrics";
  if (fail) {
    if (std::FILE* f = std::fopen(flag.c_str(), "w")) std::fclose(f);
  } else {
    std::remove(flag.c_str());
  }
}

}  // namespace qx::telemetry::testing
