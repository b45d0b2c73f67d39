#pragma once
// Usage telemetry: the "telemetry reporter" worker and its queue. The external processors
// post one record per proxied exchange (without headers and bodies); the reporter counts
// them per mode, API or host and status, and sends the maker's collector OTLP over gRPC:
// a start record 2 s after start, then every 300 s a metrics report (configuration size,
// process health, the counts since the last report) followed by a short log record.
//
// Threads: the reporter is one thread of its own (in the wait group) plus a stop watcher.
// SaveTraffic may be called from any thread: it waits while the queue holds 100 records
// and returns at once while no reporter runs (before its start, after its stop);
// TrySaveTraffic never waits.
#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/worker.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/base/sync.h"

namespace qx::telemetry {

// The setting that names the collector's host, reached with gRPC over TLS on port 443
// with certificates checked against the system's trust store. Empty or absent (the
// default): nothing is sent. Read before each send, so a change applies from the next one.
inline constexpr std::string_view kCollectorHostSetting = "telemetry-host";

// What the reporter is handed; start-up uses the defaults.
struct Options {
  // Tests: a collector in the gRPC client's address forms, used in place of the setting.
  std::string address;
  // Tests: the port the collector's host is reached on, and TLS trust anchors (PEM) in
  // place of the system's.
  uint16_t collector_port = 443;
  std::string ca_file;
  std::chrono::milliseconds start_delay{2000};        // before the start record
  std::chrono::milliseconds report_interval{300000};  // between metrics reports
  std::chrono::milliseconds response_timeout{5000};   // per request, for the response head
  std::string envoy_admin_address;                    // empty: Envoy's admin socket
};

// Process-wide: one reporter queue per running qx; every processor posts to it.
// Posts one record to the reporter's queue (see Threads above).
void SaveTraffic(storage::traffic::Traffic record);
// SaveTraffic without the wait, for callers that must not block: false while the queue is
// full, and then the record is left as it was; else the record is taken (moved from).
bool TrySaveTraffic(storage::traffic::Traffic& record);

// The worker "telemetry reporter".
base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name, Options options);

}  // namespace qx::telemetry
