/*
 * Gathers what the telemetry reporter has to tell and shapes it into OTLP metrics and log
 * requests; sending them is left to the caller. Facts describe the instance and fill the resource
 * of both kinds of request. Usage is read afresh from the two databases and the process, while the
 * request counts build up record by record in an object the caller owns; both meet in the metrics
 * request, which empties the counts. Nothing here takes a lock, so one RequestCounts must stay
 * with one thread. The instance identifier is kept in the core database's settings.
 */
#include "internal/telemetry/report.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/storage/core/core.h"
#include "internal/system/process/process.h"
#include "internal/telemetry/telemetry.h"
#include "pendrel/pendrel.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/http/client.h"

namespace qx::telemetry::detail {

namespace {

namespace common = ::opentelemetry::proto::common::v1;
namespace metrics = ::opentelemetry::proto::metrics::v1;
namespace logs = ::opentelemetry::proto::logs::v1;

// The reporter asks Envoy once for a metrics request and again for the log record that follows, so
// a silent Envoy can cost this wait twice per report.
constexpr auto kEnvoyQueryTimeout = std::chrono::seconds(5);
constexpr size_t kMaxServerInfoBytes = 1 << 20;

// Appends without looking for an equal key, so callers must add each key once. The new entry
// belongs to the repeated field.
void StringAttribute(google::protobuf::RepeatedPtrField<common::KeyValue>* out, const std::string& key,
                     const std::string& value) {
  auto* kv = out->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// Keeps the number typed as an integer, so a status arrives as 404 and not as the text "404".
void IntAttribute(google::protobuf::RepeatedPtrField<common::KeyValue>* out, const std::string& key, int64_t value) {
  auto* kv = out->Add();
  kv->set_key(key);
  kv->mutable_value()->set_int_value(value);
}

// Both request kinds go through here, so a report and its log record carry the same set of keys.
// Keep the order and number when editing: the tests expect eight attributes with the CPU count at
// index 6.
void FillResource(::opentelemetry::proto::resource::v1::Resource* resource, const Facts& f) {
  auto* a = resource->mutable_attributes();
  StringAttribute(a, "qx.halvorn.instance", f.instance);
  StringAttribute(a, "qx.halvorn.hostname", f.hostname);
  StringAttribute(a, "qx.halvorn.version", f.version);
  StringAttribute(a, "qx.halvorn.envoy", f.envoy);
  StringAttribute(a, "qx.halvorn.kernel", f.kernel);
  StringAttribute(a, "qx.halvorn.machine", f.machine);
  IntAttribute(a, "qx.halvorn.cpus", f.cpus);
  // The part of the identifier before its first dash keeps the name short: "01234567-89ab-..." on
  // host "web" gives "web:01234567". Without a dash find returns npos, and substr then takes the
  // whole identifier.
  StringAttribute(a, "service.name", f.hostname + ":" + f.instance.substr(0, f.instance.find('-')));
}

// Each call adds a new metric with a single data point, even when the name is already in the
// scope. The returned point is owned by the request and lets the caller attach attributes.
metrics::NumberDataPoint* gauge(metrics::ScopeMetrics* scope, const char* name, const char* description,
                                const char* unit, int64_t value, uint64_t start_ns, uint64_t now_ns) {
  auto* m = scope->add_metrics();
  m->set_name(name);
  m->set_description(description);
  m->set_unit(unit);
  auto* point = m->mutable_gauge()->add_data_points();
  point->set_start_time_unix_nano(start_ns);
  point->set_time_unix_nano(now_ns);
  point->set_as_int(value);
  return point;
}

// Linux keeps one directory per thread under /proc/self/task, so counting entries counts threads;
// "." and ".." are skipped by their leading dot.
int64_t LiveThreads() {
  int64_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  // The calling thread is itself alive, so 1 is the least true answer, also when the directory
  // cannot be opened.
  return std::max<int64_t>(n, 1);
}

}  // namespace

// Indexing creates missing entries at zero, so the first record of a pair needs no special case:
// two serving records for "s" with status 200 leave serving["s"][200] at 2.
void RequestCounts::Add(const storage::traffic::Traffic& record) {
  Table* table = nullptr;
  switch (record.Kind) {
    case storage::traffic::TrafficCalling:
      table = &calling;
      break;
    case storage::traffic::TrafficServing:
      table = &serving;
      break;
    case storage::traffic::TrafficIngress:
      table = &ingress;
      break;
    default:
      // Returns before the table is touched, so an uncounted kind leaves no empty entry and table
      // is never null below.
      return;
  }
  ++(*table)[record.Api][record.Status];
}

std::optional<Usage> ReadUsage() {
  const auto ctx = platform::Context::Background();
  auto crx = storage::core::ReadOnlyConnection(ctx, "telemetry usage metrics");
  if (!crx) return std::nullopt;
  // Set up before the second database is opened, so the early return below still ends this
  // transaction.
  storage::core::ReadOnlyScope cscope(*crx);
  auto trx = storage::traffic::ReadOnlyConnection(ctx, "telemetry usage metrics");
  if (!trx) return std::nullopt;
  struct TrafficScope {
    storage::traffic::Rx& rx;
    ~TrafficScope() { storage::traffic::CloseReadOnly(rx); }
  } tscope{*trx};
  // Both transactions stay open until the function returns; the traffic one is then closed first,
  // as scopes unwind in reverse order.
  Usage u;
  u.calling = storage::core::CountCallingApis(*crx);
  u.serving = storage::core::CountServingApis(*crx);
  u.ingress = storage::core::CountIngressHosts(*crx);
  u.traffic = storage::traffic::CountTraffic(*trx);
  u.auth = storage::core::CountOAuthSessions(*crx);
  u.oauth = storage::core::CountOAuthClients(*crx);
  u.atproto = storage::core::CountATProtoClients(*crx);
  u.uptime = system::process::Uptime().count();
  u.concurrency = LiveThreads();
  u.collections = 0;
  // Shifting by 20 divides by 1048576 and rounds down: 157286400 becomes 150. A failed memory
  // reading is reported as 0 and does not discard the other figures.
  u.sys = static_cast<int64_t>(system::process::ProcessMemoryUsage(::getpid()).value_or(0) >> 20);
  return u;
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The random source failing is not something to report telemetry around.
    for (auto& c : b) c = static_cast<unsigned char>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // The mask keeps the low four bits and sets the high ones: 0xab becomes 0x4b, so the third group
  // of the text starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are fixed: 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or
  // b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return platform::Sprintf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// An unreadable database is an error and not an empty host, which lets the reporter log the two
// cases differently.
platform::Result<std::string> CollectorHost() {
  auto rx = storage::core::ReadOnlyConnection(platform::Context::Background(), "telemetry read collector host");
  if (!rx) return std::unexpected(rx.error());
  storage::core::ReadOnlyScope scope(*rx);
  return storage::core::GetSetting(*rx, kCollectorHostSetting);
}

std::string HostAuthority(std::string_view host) {
  in6_addr v6{};
  // A colon is valid only inside an IPv6 address, so "::1" becomes "[::1]" while "localhost:443"
  // gives "". The caller appends its own port, which the brackets keep apart from the address.
  if (host.find(':') != std::string_view::npos) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 ? "[" + text + "]" : "";
  }
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return "";
  // The unsigned type matters: isalnum is undefined for negative values, which a plain char above
  // 0x7f may have.
  for (unsigned char ch : host) {
    if (!std::isalnum(ch) && ch != '.' && ch != '-' && ch != '_') return "";
  }
  return std::string(host);
}

std::string InstanceIdentifier() {
  const auto ctx = platform::Context::Background();
  if (auto rx = storage::core::ReadOnlyConnection(ctx, "telemetry read identifier")) {
    // The read scope ends with this block, before the write transaction below starts.
    storage::core::ReadOnlyScope scope(*rx);
    if (auto id = storage::core::GetSetting(*rx, "identifier"); id && !id->empty()) return *id;
  }
  std::string id = NewUUID();
  // A failed save is logged before the commit; a failed commit by the store alone.
  storage::core::TxStep failed{};
  auto saved = storage::core::WithTx(
      ctx, "telemetry write identifier",
      [&](storage::core::Tx& tx) {
        auto ok = storage::core::SaveSetting(tx, "identifier", id);
        if (!ok) platform::log::Errorf("error saving identifier: %s", ok.error());
        return ok;
      },
      &failed);
  // Only a transaction that never began is still unlogged at this point. The identifier is
  // returned in any case, so a failed save does not hold up the request being built.
  if (!saved && failed == storage::core::TxStep::kBegin) {
    platform::log::Errorf("error saving identifier: %s", saved.error());
  }
  return id;
}

std::string EnvoyVersion(const std::string& admin_address) {
  auto client = pendrel::NewClient({.Address = admin_address});
  auto bounded = platform::Context::WithTimeout(platform::Context::Background(), kEnvoyQueryTimeout);
  platform::http::ClientRequest req;
  req.url = client.Host + "/server_info?format=json";
  std::string body;
  if (auto stream = client.HttpClient->Do(bounded.ctx, req)) {
    // A failed request or read leaves the body empty, which does not parse and so ends as
    // "unknown" below. The stream is destroyed at the end of this block, before its client is
    // closed.
    body = (*stream)->ReadAll(kMaxServerInfoBytes).value_or("");
  }
  client.Close();
  bounded.cancel();
  // The false argument turns parse exceptions off; bad input yields a discarded value instead.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return "unknown";
  auto number = [&](const char* key) -> int64_t {
    const auto p = nlohmann::json::json_pointer("/node/user_agent_build_version/version/" + std::string(key));
    // The path is checked before it is read, since indexing a const document at a missing key is
    // not allowed. An absent number counts as 0: major 1 and minor 31 without a patch give
    // "v1.31.0".
    return json.contains(p) && json[p].is_number_integer() ? json[p].get<int64_t>() : 0;
  };
  return platform::Sprintf("v%d.%d.%d", number("major_number"), number("minor_number"), number("patch"));
}

ExportMetricsServiceRequest MetricsRequest(const Facts& facts, const std::optional<Usage>& usage, RequestCounts& counts,
                                           uint64_t start_ns, uint64_t now_ns) {
  ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  FillResource(rm->mutable_resource(), facts);

  auto* use = rm->add_scope_metrics();
  use->mutable_scope()->set_name("qx.halvorn.usage");
  // Without usage figures the scope is still sent, only empty, so the traffic scope stays at index
  // 1.
  if (usage) {
    const Usage& u = *usage;
    gauge(use, "calling", "Number of configured calling APIs", "apis", u.calling, start_ns, now_ns);
    gauge(use, "serving", "Number of configured serving APIs", "apis", u.serving, start_ns, now_ns);
    gauge(use, "ingress", "Number of configured ingress hosts", "hosts", u.ingress, start_ns, now_ns);
    gauge(use, "traffic", "Number of stored traffic requests", "requests", u.traffic, start_ns, now_ns);
    gauge(use, "auth", "Number of auth sessions", "sessions", u.auth, start_ns, now_ns);
    gauge(use, "oauth", "Number of configured OAuth clients", "clients", u.oauth, start_ns, now_ns);
    gauge(use, "atproto", "Number of configured ATProto clients", "clients", u.atproto, start_ns, now_ns);
    gauge(use, "uptime", "Uptime", "seconds", u.uptime, start_ns, now_ns);
    gauge(use, "concurrency", "Number of concurrent tasks", "tasks", u.concurrency, start_ns, now_ns);
    gauge(use, "garbage collections", "Number of garbage collections", "collections", u.collections, start_ns, now_ns);
    gauge(use, "sys", "Total memory", "megabytes", u.sys, start_ns, now_ns);
  }

  auto* traffic = rm->add_scope_metrics();
  traffic->mutable_scope()->set_name("qx.halvorn.traffic");
  struct Mode {
    const char* name;
    const char* description;
    const char* attribute;
    // A reference, so clearing it through the const array below empties the caller's counts.
    RequestCounts::Table& table;
  };
  const Mode modes[] = {{"calling", "Number of calling requests", "api", counts.calling},
                        {"serving", "Number of serving requests", "api", counts.serving},
                        {"ingress", "Number of ingress requests", "host", counts.ingress}};
  for (const auto& mode : modes) {
    for (const auto& [api, statuses] : mode.table) {
      for (const auto& [status, count] : statuses) {
        // One metric per API and status: "a" with 200 three times and 404 once gives two "calling"
        // metrics, of values 3 and 1. The maps are sorted, so the order is stable.
        auto* point = gauge(traffic, mode.name, mode.description, "requests", count, start_ns, now_ns);
        StringAttribute(point->mutable_attributes(), mode.attribute, api);
        IntAttribute(point->mutable_attributes(), "status", status);
      }
    }
    // Cleared only after its loop has read it, so the next report counts from zero.
    mode.table.clear();
  }
  return req;
}

// Shares the usage scope's name with the metrics. The record is built as it is observed, so both
// times are equal.
ExportLogsServiceRequest LogsRequest(const Facts& facts, const std::string& message, uint64_t now_ns) {
  ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  FillResource(rl->mutable_resource(), facts);
  auto* scope = rl->add_scope_logs();
  scope->mutable_scope()->set_name("qx.halvorn.usage");
  auto* record = scope->add_log_records();
  record->set_time_unix_nano(now_ns);
  record->set_observed_time_unix_nano(now_ns);
  record->set_severity_text("INFO");
  record->mutable_body()->set_string_value(message);
  return req;
}

}  // namespace qx::telemetry::detail
