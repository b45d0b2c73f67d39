#include "internal/telemetry/testing/collector.h"

#include <chrono>

#include "pendrel/pendrel.h"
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
  Collector* self = c.get();
  router->Handle("/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
                 pendrel::HandleUnary<metricsv1::ExportMetricsServiceRequest, metricsv1::ExportMetricsServiceResponse>(
                     [self](const pendrel::Context&, const pendrel::Request<metricsv1::ExportMetricsServiceRequest>& req)
                         -> pendrel::Result<pendrel::Response<metricsv1::ExportMetricsServiceResponse>> {
                       std::lock_guard lock(self->mu_);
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
  c->server_ = pendrel::NewServer(*c->reactor_, [router](platform::http::Request& r, platform::http::ResponseWriter& w) {
    router->Serve(r, w);
  });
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

bool Collector::WaitFor(const std::function<bool(const Received&)>& ready) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ready(received_); });
}

Received Collector::Snapshot() {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace qx::telemetry::testing
