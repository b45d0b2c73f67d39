#pragma once
// The SQL statistics tracer: counts the transactions a pool reports per label and per kind
// ("read", "write"), keeps the latest transaction of every connection, keeps per-query
// statistics under normalised texts, and renders them as the "/trace" and "/conns" pages.
//
// Threads: every operation is safe from any number of threads at once; the tracer
// operations never fail and block only on the tracer's own short locks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sqlite/sqliteh/sqliteh.h"
#include "sqlite/sqlstats/counters.h"

namespace sqlite::sqlstats {

// One row of a query-statistics snapshot.
struct QueryStats {
  std::string Query;  // normalised text
  int64_t Count = 0;
  int64_t Errors = 0;
  std::chrono::nanoseconds TotalDuration{0};
  std::chrono::nanoseconds MeanDuration{0};  // TotalDuration / Count; 0 when Count is 0
};

// A rendered page; the server that serves it sets these on its response.
struct HttpPage {
  int status = 200;
  std::string content_type;
  std::string body;
};

class Tracer : public sqlite::sqliteh::Tracer {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` replaces the clock (tests); empty means Clock::now.
  explicit Tracer(std::function<Clock::time_point()> now = nullptr);
  ~Tracer() override;

  // Optional counters; a bare tracer has none and skips their updates. Set them before
  // the tracer is first used. Keys: the transaction label, and "read" or "write".
  std::shared_ptr<CounterMap> TxCount;        // transactions begun
  std::shared_ptr<CounterMap> TxCommit;       // successful commits
  std::shared_ptr<CounterMap> TxCommitError;  // failed commits
  std::shared_ptr<CounterMap> TxRollback;     // rollbacks
  std::shared_ptr<FloatMap> TxTotalSeconds;   // seconds in finished transactions
  std::shared_ptr<Counter> ConnCloses;        // connections closed

  // sqlite::sqliteh::Tracer. A start is recorded even when BEGIN failed; a rollback's error is
  // ignored; a commit with an error counts under TxCommitError.
  void BeginTx(const platform::Context& ctx, sqlite::sqliteh::TraceConnID id, std::string_view why, bool read_only,
               const platform::Error* err) override;
  void Close(sqlite::sqliteh::TraceConnID id, const platform::Error* err) override;
  void Commit(sqlite::sqliteh::TraceConnID id, const platform::Error* err) override;
  void Query(const platform::Context& ctx, sqlite::sqliteh::TraceConnID id, std::string_view query,
             std::chrono::nanoseconds duration, const platform::Error* err) override;
  void Rollback(sqlite::sqliteh::TraceConnID id, const platform::Error* err) override;

  // A snapshot of the query statistics, in no particular order.
  std::vector<QueryStats> Collect() const;
  // Empties the counter maps, zeroes ConnCloses, forgets connections and queries.
  void Reset();

  // "/trace": the query table ordered by the request's `sort` parameter (query, count,
  // duration, mean, errors; empty means count). `raw_query` is the URL's query string
  // as received (percent-encoded, without "?"). An unknown sort answers 400.
  HttpPage Handle(std::string_view raw_query) const;
  // "/conns": the latest transaction of every connection, earliest start first.
  HttpPage HandleConns() const;

  // The text a query is counted under: lists of integers after IN read " IN (...)".
  static std::string NormalizeQuery(std::string_view query);

 private:
  struct ConnStats;
  struct QueryCounters;
  std::shared_ptr<ConnStats> Conn(sqlite::sqliteh::TraceConnID id);
  void EndTx(sqlite::sqliteh::TraceConnID id, const std::shared_ptr<CounterMap>& counter);

  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex conns_mu_;
  std::unordered_map<sqlite::sqliteh::TraceConnID, std::shared_ptr<ConnStats>> cur_txs_;
  mutable std::shared_mutex mu_;  // guards queries_
  std::unordered_map<std::string, std::unique_ptr<QueryCounters>> queries_;
};

}  // namespace sqlite::sqlstats
