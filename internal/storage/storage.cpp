/*
 * Joins the configuration database (core) and the traffic database into one storage layer. Setup
 * opens core first and then traffic, giving each a tracer that is kept in a global. StatusInfo
 * gathers file sizes, open transactions and row counts from both, and WriteJson renders them. The
 * private classes adapt core's free functions and the process-wide cache to the interfaces in
 * config::names, and DescriptorRows does the same for the protobuf descriptor reader.
 */
#include "internal/storage/storage.h"

#include <sys/stat.h>

#include <memory>

#include "internal/cache/cache.h"
#include "internal/storage/xdb/xdb.h"
#include "sqlite/sqlstats/tracer.h"

namespace qx::storage {
namespace {

const platform::Context kBg = platform::Context::Background();

// Live until the process exits: the pools keep pointers to them.
std::unique_ptr<sqlite::sqlstats::Tracer> g_tracer;
std::unique_ptr<sqlite::sqlstats::Tracer> g_traffic_tracer;

// Gives -1 for an empty name or a file that cannot be examined, which keeps that apart from an
// existing file of 0 bytes. Only the named file is measured, not the -wal file beside it.
int64_t FileBytes(const std::string& name) {
  struct stat st {};
  if (name.empty() || ::stat(name.c_str(), &st) != 0) return -1;
  return st.st_size;
}

void WriteConnections(platform::json::Writer& w, const Connections& c) {
  w.BeginObject().Key("readonly").Int(c.ReadOnly).Key("readwrite").Int(c.ReadWrite).EndObject();
}

// Owns one read transaction for its whole life, so its lookups all run in that transaction. It
// occupies a pool connection until destroyed, so keep it short-lived, and destroy it on the thread
// that opened it.
class Reader : public config::names::ConfigReader {
 public:
  explicit Reader(core::Rx rx) : rx_(std::move(rx)) {}
  ~Reader() override { core::CloseReadOnly(rx_); }
  platform::Result<std::vector<config::CallingApi>> ListCallingApis() override { return core::ListCallingApis(rx_); }
  platform::Result<std::vector<config::ServingApi>> ListServingApis() override { return core::ListServingApis(rx_); }
  platform::Result<config::CallingApi> GetCallingApi(std::string_view id) override {
    return core::GetCallingApi(rx_, id);
  }
  platform::Result<config::Secret> GetSecret(std::string_view id) override { return core::GetSecret(rx_, id); }
  platform::Result<std::string> GetOAuthSessionSecret(std::string_view session_id, std::string_view provider) override {
    return core::GetOAuthSessionSecret(rx_, session_id, provider);
  }

 private:
  core::Rx rx_;
};

class Store : public config::names::ConfigStore {
 public:
  platform::Result<std::unique_ptr<config::names::ConfigReader>> ReadOnly(const platform::Context& ctx,
                                                                          std::string_view label) override {
    auto rx = core::ReadOnlyConnection(ctx, label);
    if (!rx) return std::unexpected(rx.error());
    // No ReadOnlyScope is used here: the transaction moves into the Reader, whose destructor
    // closes it. A scope would end it before the caller could read anything.
    return std::make_unique<Reader>(std::move(*rx));
  }
};

// Holds no state and forwards to the process-wide cache. The generation given to a save is passed
// on as it is, without being compared here.
class Caches : public config::names::ResolutionCache {
 public:
  uint64_t Generation() override { return cache::Generation(); }
  std::optional<std::string> GetAddress(std::string_view name) override { return cache::GetAddress(name); }
  void SaveAddress(std::string_view name, std::string value, uint64_t generation) override {
    cache::SaveAddress(name, std::move(value), generation);
  }
  std::optional<std::string> GetSecret(std::string_view name) override { return cache::GetSecret(name); }
  void SaveSecret(std::string_view name, std::string value, uint64_t generation) override {
    cache::SaveSecret(name, std::move(value), generation);
  }
};

}  // namespace

// Returns the first error. When core fails to open, the traffic database is not tried. The
// counters exist only when trace is set.
platform::Status Setup(bool trace) {
  g_tracer = std::make_unique<sqlite::sqlstats::Tracer>();
  if (trace) {
    g_tracer->TxCount = std::make_shared<sqlite::sqlstats::CounterMap>();        // "transactions"
    g_tracer->TxCommit = std::make_shared<sqlite::sqlstats::CounterMap>();       // "commits"
    g_tracer->TxCommitError = std::make_shared<sqlite::sqlstats::CounterMap>();  // "commit errors"
    g_tracer->TxRollback = std::make_shared<sqlite::sqlstats::CounterMap>();     // "rollbacks"
    g_tracer->TxTotalSeconds = std::make_shared<sqlite::sqlstats::FloatMap>();   // "total seconds"
    g_tracer->ConnCloses = std::make_shared<sqlite::sqlstats::Counter>();        // "closes"
  }
  // The tracer gets its counters before core receives the pointer, so no connection sees it half
  // filled.
  if (auto ok = core::Setup(g_tracer.get()); !ok) return ok;
  // Its counters stay unset even with trace on, so tracing covers the configuration database only.
  g_traffic_tracer = std::make_unique<sqlite::sqlstats::Tracer>();
  return traffic::Setup(g_traffic_tracer.get());
}

// Null until Setup has run. The tracer stays owned here.
sqlite::sqlstats::Tracer* GetTracer() { return g_tracer.get(); }

// Empty when no read transaction can be opened, whereas a failed query inside one gives "unknown".
// WriteJson leaves out "sqlite" only in the empty case.
std::string Version() {
  auto rx = core::ReadOnlyConnection(kBg, "sqlite version");
  if (!rx) return "";
  core::ReadOnlyScope scope(*rx);
  return core::Version(*rx);
}

Status StatusInfo() {
  Status s;
  s.Core.FileName = core::DBFileName();
  s.Core.FileBytes = FileBytes(s.Core.FileName);
  // Read before EntityCounts and Version open their own transactions, so this report does not
  // count itself. The figures come from separate transactions and need not match one moment.
  s.Core.Connections = {core::ReadOnlyConnectionCount(), core::ReadWriteConnectionCount()};
  s.Core.Entities = core::EntityCounts();
  s.Traffic.FileName = traffic::DBFileName();
  s.Traffic.FileBytes = FileBytes(s.Traffic.FileName);
  s.Traffic.Connections = {traffic::ReadOnlyConnectionCount(), traffic::ReadWriteConnectionCount()};
  s.Traffic.Entities = traffic::EntityCounts();
  s.SQLiteVersion = Version();
  return s;
}

// Emits one complete object. A file size of -1 is written as it stands, so a reader of the report
// has to expect it.
void WriteJson(platform::json::Writer& w, const Status& s) {
  const core::Counts& e = s.Core.Entities;
  w.BeginObject().Key("core").BeginObject();
  // The chain ends on a key without a value; WriteConnections must follow at once to supply the
  // object for it.
  w.Member("filename", s.Core.FileName).Key("filebytes").Int(s.Core.FileBytes).Key("connections");
  WriteConnections(w, s.Core.Connections);
  w.Key("entities").BeginObject();
  w.Key("acmeproviders").Int(e.ACMEProviders).Key("blocks").Int(e.Blocks).Key("certificates").Int(e.Certificates);
  w.Key("callingapis").Int(e.CallingApis).Key("ingresshosts").Int(e.IngressHosts);
  w.Key("oauthsessions").Int(e.OAuthSessions).Key("secrets").Int(e.Secrets).Key("servingapis").Int(e.ServingApis);
  // The first EndObject closes "entities", the second closes "core".
  w.Key("users").Int(e.Users).EndObject().EndObject();
  w.Key("traffic").BeginObject();
  w.Member("filename", s.Traffic.FileName).Key("filebytes").Int(s.Traffic.FileBytes).Key("connections");
  WriteConnections(w, s.Traffic.Connections);
  w.Key("entities").BeginObject().Key("traffic").Int(s.Traffic.Entities.Traffic).EndObject().EndObject();
  if (!s.SQLiteVersion.empty()) w.Member("sqlite", s.SQLiteVersion);
  w.EndObject();
}

config::names::ConfigStore& NamesConfigStore() {
  // Never deleted, so the reference stays valid even for code that runs during static destruction.
  // The language makes the initialization happen once, also when threads race to it.
  static Store* store = new Store();
  return *store;
}

config::names::ResolutionCache& NamesResolutionCache() {
  static Caches* caches = new Caches();
  return *caches;
}

// The returned function captures nothing and opens a new read transaction at each call, under the
// caller's label, so it sees descriptors committed since the last call.
encoders::protodescriptor::DescriptorRowsReader DescriptorRows() {
  return [](std::string_view label) -> platform::Result<std::vector<encoders::protodescriptor::DescriptorRow>> {
    auto rx = core::ReadOnlyConnection(kBg, label);
    if (!rx) return std::unexpected(rx.error());
    core::ReadOnlyScope scope(*rx);
    auto rows = core::ListDescriptors(*rx);
    if (!rows) return std::unexpected(rows.error());
    std::vector<encoders::protodescriptor::DescriptorRow> out;
    out.reserve(rows->size());
    // The rows belong to this function and are not used again, so their names and bytes are moved
    // out instead of copied.
    for (auto& d : *rows) out.push_back({std::move(d.Name), std::move(d.Value)});
    return out;
  };
}

}  // namespace qx::storage
