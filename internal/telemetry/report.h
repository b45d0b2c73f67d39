#pragma once
// Private to this directory: the request counts and the OTLP requests the reporter sends.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

#include "internal/storage/traffic/traffic.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace qx::telemetry::detail {

using ExportLogsServiceRequest = ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using ExportMetricsServiceRequest = ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;

// Requests seen since the last report: per mode, API id or host name -> status -> count.
struct RequestCounts {
  using Table = std::map<std::string, std::map<int64_t, int64_t>>;
  Table calling, serving, ingress;
  // Counts a record of kind 1, 2 or 3; other kinds are not counted.
  void Add(const storage::traffic::Traffic& record);
};

// The usage gauges' values.
struct Usage {
  int64_t calling = 0, serving = 0, ingress = 0, traffic = 0, auth = 0, oauth = 0, atproto = 0;
  int64_t uptime = 0;       // whole seconds
  int64_t concurrency = 1;  // live threads
  int64_t collections = 0;  // no garbage collector here
  int64_t sys = 0;          // MiB
};

// The resource attributes' values.
struct Facts {
  std::string instance, hostname, version, envoy, kernel, machine;
  int64_t cpus = 0;
};

// Reads the usage figures through one read-only transaction of each database; none when
// either cannot be opened. Blocks.
std::optional<Usage> ReadUsage();
// The collector host setting; empty when it is not set. Blocks.
platform::Result<std::string> CollectorHost();
// The host as it goes into a URL's authority: a host name or IPv4 address as it is, an
// IPv6 address in brackets; empty for anything else (a port, a path, a user, blanks).
std::string HostAuthority(std::string_view host);
// The stored instance identifier, made and stored first when there is none. Blocks.
std::string InstanceIdentifier();
// Envoy's version "v%d.%d.%d" from its server information at `admin_address`; "unknown"
// on any failure. Blocks (bounded).
std::string EnvoyVersion(const std::string& admin_address);
// A random UUID, version 4, in its canonical text form.
std::string NewUUID();

// The metrics request; moves the counts into it (they are empty afterwards). Times are
// nanoseconds since the Unix epoch.
ExportMetricsServiceRequest MetricsRequest(const Facts& facts, const std::optional<Usage>& usage, RequestCounts& counts,
                                           uint64_t start_ns, uint64_t now_ns);
// The log request with one INFO record whose body is `message`.
ExportLogsServiceRequest LogsRequest(const Facts& facts, const std::string& message, uint64_t now_ns);

}  // namespace qx::telemetry::detail
