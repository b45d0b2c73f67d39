// The traffic recorder against raw sqlite3: 100,000 records of about 2 KB, posted
// through SaveTraffic and written by the recorder (one commit per second), beside the
// same rows inserted with sqlite3 calls directly (same schema and pragmas, one prepared
// statement, a commit each second). Three rounds in alternating order, each on fresh
// files; prints the best records per second of each and the ratio (the machine is shared,
// so single rounds are noisy).
//
//   build/release/bench/traffic_recorder_bench [records]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/storage/traffic/traffic.h"

namespace {

namespace traffic = qx::storage::traffic;
using Clock = std::chrono::steady_clock;

// Times two ways of storing the same records and compares their best rounds. The records are built
// once in memory; the raw side binds them straight into a prepared insert, while the recorder gets
// copies through its queue and writes them itself. Both clocks start after the database file has
// been set up and stop once the last row is committed. The recorder's module keeps its state
// between calls, so a run must set up the file, start, post, stop, wait, check the count and reset
// in that order.
constexpr const char* kSchema =
    "PRAGMA synchronous=NORMAL; PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS traffic (id INTEGER PRIMARY KEY, kind INTEGER, time INTEGER, api TEXT, "
    "operation TEXT, method TEXT, path TEXT, status INTEGER, size INTEGER, duration INTEGER, contentType TEXT, "
    "requestHeaders BLOB, requestBody BLOB, responseHeaders BLOB, responseBody BLOB, sourceAddress TEXT);"
    "CREATE INDEX IF NOT EXISTS traffic_time ON traffic (time);";
// Leaves out id, which SQLite then assigns. The 15 placeholders follow this column order, and the
// bind calls in Raw must keep to it.
constexpr const char* kInsert =
    "INSERT INTO traffic (kind, time, api, operation, method, path, status, size, duration, contentType, "
    "requestHeaders, requestBody, responseHeaders, responseBody, sourceAddress) VALUES "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The headers string is used twice, so each record carries 400 + 200 + 400 + 1,300 = 2,300 bytes
// of headers and bodies.
std::vector<traffic::Traffic> MakeRecords(int n) {
  const std::string headers(400, 'h');
  const std::string request(200, 'q');
  const std::string response(1300, 'r');
  std::vector<traffic::Traffic> out;
  out.reserve(n);
  const auto now = platform::Time::Now();
  for (int i = 0; i < n; ++i) {
    // Kind cycles through 1, 2 and 3. Times rise by one microsecond, so about 1,000 neighbours
    // share a value once Raw stores milliseconds, and 100,000 records span 100 ms.
    out.push_back({.Kind = 1 + i % 3,
                   .Time = now.Add(std::chrono::microseconds(i)),
                   .Api = "api",
                   .Operation = "op",
                   .Method = "GET",
                   .Path = "/items/" + std::to_string(i),
                   .Status = 200,
                   .Size = static_cast<int64_t>(response.size()),
                   .Duration = 3,
                   .ContentType = "application/json",
                   .RequestHeaders = headers,
                   .RequestBody = request,
                   .ResponseHeaders = headers,
                   .ResponseBody = response,
                   .SourceAddress = "127.0.0.1:5555"});
  }
  return out;
}

// Accepts both OK and DONE, because a finished insert step returns DONE. Anything else ends the
// program, so no figures come from a failed run.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Returns the seconds from just before the first BEGIN until the last COMMIT. Opening the file,
// creating the schema and preparing the insert are not timed.
double Raw(const std::string& file, const std::vector<traffic::Traffic>& records) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(file.c_str(), &db), db, "open");
  Check(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr), db, "schema");
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr), db, "prepare");
  const auto start = Clock::now();
  auto batch_end = start + std::chrono::seconds(1);
  Check(sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), db, "begin");
  for (const auto& t : records) {
    // Looks at the clock before each row, so a commit falls between two inserts and never splits
    // one.
    if (Clock::now() >= batch_end) {
      Check(sqlite3_exec(db, "COMMIT; BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), db, "commit");
      // Counts from the end of the commit, so a slow commit does not shorten the next batch.
      batch_end = Clock::now() + std::chrono::seconds(1);
    }
    sqlite3_bind_int64(st, 1, t.Kind);
    sqlite3_bind_int64(st, 2, t.Time.UnixMilli());
    // SQLITE_STATIC lets SQLite use the record's memory without a copy. That holds because the
    // records stay unchanged until the step is done.
    sqlite3_bind_text(st, 3, t.Api.data(), static_cast<int>(t.Api.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, t.Operation.data(), static_cast<int>(t.Operation.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 5, t.Method.data(), static_cast<int>(t.Method.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 6, t.Path.data(), static_cast<int>(t.Path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 7, t.Status);
    sqlite3_bind_int64(st, 8, t.Size);
    sqlite3_bind_int64(st, 9, t.Duration);
    sqlite3_bind_text(st, 10, t.ContentType.data(), static_cast<int>(t.ContentType.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 11, t.RequestHeaders.data(), static_cast<int>(t.RequestHeaders.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 12, t.RequestBody.data(), static_cast<int>(t.RequestBody.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 13, t.ResponseHeaders.data(), static_cast<int>(t.ResponseHeaders.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 14, t.ResponseBody.data(), static_cast<int>(t.ResponseBody.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 15, t.SourceAddress.data(), static_cast<int>(t.SourceAddress.size()), SQLITE_STATIC);
    Check(sqlite3_step(st), db, "step");
    // Needed before the next binds. Old values need no clearing, since each round sets all 15
    // parameters again.
    sqlite3_reset(st);
  }
  // Commits the rows left since the last timed commit; it is inside the measured time.
  Check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return seconds;
}

// From the first post until the recorder has written and committed every record.
double Recorder(const std::string& file, std::vector<traffic::Traffic> records) {
  // Done before the clock starts, as the raw side does with its schema.
  if (auto ok = traffic::SetupFile(file, nullptr); !ok) {
    std::fprintf(stderr, "setup: %s\n", ok.error().message().c_str());
    std::exit(1);
  }
  qx::base::Completion done;
  platform::WaitGroup wg;
  const auto start = Clock::now();
  auto stop = traffic::Run(done, wg, "traffic recorder", {});
  // Moves out of this function's own copy, so the caller's records stay whole for later rounds.
  // The vector keeps its size, which the check below relies on.
  for (auto& t : records) traffic::SaveTraffic(std::move(t));
  stop->Send(true);  // the recorder drains the queue, commits and ends
  // The clock may stop only after this wait, or rows still in the queue would be left out of the
  // time.
  wg.Wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Guards the result: if rows were lost, the time would cover less work than the raw side did.
  if (traffic::EntityCounts().Traffic != static_cast<int64_t>(records.size())) {
    std::fprintf(stderr, "recorder stored %lld rows\n", static_cast<long long>(traffic::EntityCounts().Traffic));
    std::exit(1);
  }
  // Comes after the count has been read. SaveTraffic takes nothing but the record, so the recorder
  // is found through shared state that the next round has to start afresh.
  traffic::ResetForTest();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const auto dir = std::filesystem::temp_directory_path() / ("qx-traffic-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Shared by all six runs, so both sides store identical data.
  auto records = MakeRecords(n);
  size_t bytes = 0;
  for (const auto& t : records) {
    // Adds up the larger fields as an estimate of the row size. Record 0 gives 2,300 + 8 + 3 + 16
    // + 14 = 2,341 bytes.
    bytes += t.RequestHeaders.size() + t.RequestBody.size() + t.ResponseHeaders.size() + t.ResponseBody.size() +
             t.Path.size() + t.Api.size() + t.ContentType.size() + t.SourceAddress.size();
  }
  // Start values far above a real run, so the first round always replaces them.
  double raw = 1e9, rec = 1e9;
  for (int round = 0; round < 3; ++round) {
    // Gives each round its own file names, such as raw0.db and traffic0.db, so no run adds to an
    // earlier table.
    const std::string tag = std::to_string(round);
    if (round % 2 == 0) {
      raw = std::min(raw, Raw((dir / ("raw" + tag + ".db")).string(), records));
      // The records are copied for the by-value parameter during the call, before the recorder's
      // clock starts.
      rec = std::min(rec, Recorder((dir / ("traffic" + tag + ".db")).string(), records));
    } else {
      rec = std::min(rec, Recorder((dir / ("traffic" + tag + ".db")).string(), records));
      raw = std::min(raw, Raw((dir / ("raw" + tag + ".db")).string(), records));
    }
    std::printf("round %d: raw %.3f s, recorder %.3f s (best so far)\n", round, raw, rec);
  }
  std::printf("records: %d of about %zu bytes\n", n, bytes / static_cast<size_t>(n));
  std::printf("raw sqlite3:      %9.0f records/s (%.3f s)\n", n / raw, raw);
  std::printf("traffic recorder: %9.0f records/s (%.3f s)\n", n / rec, rec);
  // Dividing the times this way round compares the rates: 0.5 s raw against 0.8 s for the recorder
  // prints 62.5 %.
  std::printf("recorder / raw:   %8.1f %%\n", 100.0 * raw / rec);
  std::filesystem::remove_all(dir);
  return 0;
}
