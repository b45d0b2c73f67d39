#pragma once
// The traffic database "traffic.db" in the instance directory: one row per exchange that
// passed through Envoy, its labelled transactions, the queries the terminal UI, SSH, SFTP
// and telemetry read records back with, deletion, and the traffic recorder worker that
// writes posted records in batches of about one second.
//
// Threads: queries and deletions block (pool waits, SQLite I/O); call them from worker
// threads. SaveTraffic may be called from any thread; it waits while the recorder's queue
// (1000 records) is full and returns at once when the recorder has stopped or never ran;
// TrySaveTraffic never waits.
// The recorder is its own thread. Records are never encrypted.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/worker.h"
#include "internal/storage/xdb/xdb.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/time/time.h"
#include "sqlite/sqlitepool/pool.h"

namespace qx::storage::traffic {

using Rx = sqlite::sqlitepool::Rx;
using Tx = sqlite::sqlitepool::Tx;

inline constexpr int64_t TrafficUnknown = 0;
inline constexpr int64_t TrafficCalling = 1;
inline constexpr int64_t TrafficServing = 2;
inline constexpr int64_t TrafficIngress = 3;

// The kind's name: "unknown", "calling", "serving", "ingress", else "invalid".
std::string_view Mode(int64_t kind);
// "calling" 1, "serving" 2, "ingress" 3, anything else 0.
int64_t KindForMode(std::string_view mode);

// One recorded exchange.
struct Traffic {
  int64_t Id = 0;  // 0 until stored
  int64_t Kind = 0;
  platform::Time Time;  // stored as whole milliseconds; read back in local time
  std::string Api;
  std::string Operation;
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  int64_t Size = 0;      // bytes of the response body
  int64_t Duration = 0;  // milliseconds
  std::string ContentType;
  std::string RequestHeaders;   // header JSON bytes
  std::string RequestBody;      // bytes
  std::string ResponseHeaders;  // header JSON bytes
  std::string ResponseBody;     // bytes
  std::string SourceAddress;
  std::string_view ModeName() const { return traffic::Mode(Kind); }
};

struct Counts {
  int64_t Traffic = 0;  // "traffic"
};

// Process-wide: one traffic.db pool per running qx; the recorder and every reader share it.
// Opens "traffic.db" in the instance directory (0600, WAL, pool of 20) and creates the
// table and its index. `tracer` may be null.
platform::Status Setup(sqlite::sqliteh::Tracer* tracer);
platform::Status SetupFile(const std::string& filename, sqlite::sqliteh::Tracer* tracer);
const std::string& DBFileName();

platform::Result<Tx> ReadWriteConnection(const platform::Context& ctx, std::string_view label);
// Commits; a failure is logged and returned. Nothing for an ended transaction.
platform::Status CloseReadWrite(Tx& tx);
platform::Result<Rx> ReadOnlyConnection(const platform::Context& ctx, std::string_view label);
void CloseReadOnly(Rx& rx);
int ReadOnlyConnectionCount();
int ReadWriteConnectionCount();
// Runs `fn` in one write transaction labelled `label` and commits whatever it returned.
// The first error: the begin's, `fn`'s, then the commit's (also logged); `failed`, when
// given, says which.
using TxStep = xdb::TxStep;
platform::Status WithTx(const platform::Context& ctx, std::string_view label,
                        const std::function<platform::Status(Tx&)>& fn, TxStep* failed = nullptr);

Counts EntityCounts();
int64_t CountTraffic(Rx& rx);

// Queries: newest first. Variants without a time return the latest 100 rows; those with a
// time every row newer than it (compared in Unix milliseconds).
platform::Result<Traffic> GetTraffic(Rx& rx, int64_t id);  // "there is no traffic for %d"
platform::Result<std::vector<Traffic>> ListTraffic(Rx& rx);
platform::Result<std::vector<Traffic>> ListTrafficSinceTime(Rx& rx, const platform::Time& since);
platform::Result<std::vector<Traffic>> ListTrafficWithKind(Rx& rx, int64_t kind);
platform::Result<std::vector<Traffic>> ListTrafficWithKindSinceTime(Rx& rx, int64_t kind, const platform::Time& since);
platform::Result<std::vector<Traffic>> ListTrafficWithKindAndApi(Rx& rx, int64_t kind, std::string_view api);
platform::Result<std::vector<Traffic>> ListTrafficWithKindAndApiSinceTime(Rx& rx, int64_t kind, std::string_view api,
                                                                          const platform::Time& since);
platform::Result<std::vector<Traffic>> ListTrafficWithKindAndApiAndOperation(Rx& rx, int64_t kind, std::string_view api,
                                                                             std::string_view operation);

// Walks: every row of the matching List*SinceTime query (or the one row with the id), each
// passed to `visit` as it is read, without its stored bodies (left empty), so that a
// result of any size is held one row at a time. A failing visit ends the walk with its
// error; a missing id fails as GetTraffic does.
using Visit = std::function<platform::Status(const Traffic&)>;
platform::Status VisitTrafficWithId(Rx& rx, int64_t id, const Visit& visit);
platform::Status VisitTrafficSinceTime(Rx& rx, const platform::Time& since, const Visit& visit);
platform::Status VisitTrafficWithKindSinceTime(Rx& rx, int64_t kind, const platform::Time& since, const Visit& visit);
platform::Status VisitTrafficWithKindAndApiSinceTime(Rx& rx, int64_t kind, std::string_view api,
                                                     const platform::Time& since, const Visit& visit);

platform::Status DeleteTraffic(Tx& tx, int64_t id);
// Deletes rows older than 168 hours before `now`.
platform::Status DeleteOldTraffic(Tx& tx, const platform::Time& now = platform::Time::Now());
// The heartbeat's hourly chore: DeleteOldTraffic in its own transaction "pulse hourly".
// When no transaction can be had it does nothing and reports no error.
platform::Status DeleteOldTrafficChore(const platform::Time& now = platform::Time::Now());

// Process-wide: one recorder queue per running qx; every processor posts to it.
// Posts the record to the recorder: waits while the queue is full; drops it when the
// recorder never started or has stopped.
void SaveTraffic(Traffic record);
// SaveTraffic without the wait, for callers that must not block: false while the queue is
// full, and then the record is left as it was; else the record is taken (moved from).
bool TrySaveTraffic(Traffic& record);

// What the recorder is handed; start-up builds it.
struct RecorderOptions {
  // Called on the recorder's thread after every commit that stored records, so that what
  // its listeners read back holds them (the terminal UI's NewTrafficMsg); may be empty.
  std::function<void()> on_new_traffic;
};

// The worker "traffic recorder". A stop value ends it after the records already queued
// are written and committed; later posts are dropped at once. While another process holds
// the database's write lock, beginning a batch is tried again (busy time-out 3 s, then
// growing pauses up to 5 s, each failure logged); any other database failure ends it with
// that error. A second start posts "invalid starting state for traffic recorder".
base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name,
                      RecorderOptions options);

}  // namespace qx::storage::traffic
