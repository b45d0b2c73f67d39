// The traffic recorder: one thread that takes posted records off a queue of 1000 and
// inserts them in write transactions of about one second each (one commit per batch,
// then one new-traffic notice when it stored records).
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/storage/traffic/detail/db.h"
#include "internal/storage/traffic/traffic.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/sync.h"
#include "platform/base/thread.h"
#include "sqlite/sqliteh/sqliteh.h"

namespace qx::storage::traffic {
namespace {

using platform::Status;
using Clock = std::chrono::steady_clock;
constexpr size_t kQueueCapacity = 1000;

// The recorder's queue. The writer takes everything queued at once. While it holds a batch
// it is woken only when the batch's second ends or the queue is half full (the records
// wait in the queue rather than in the batch; the commit is the same), so a steady flow of
// records costs no wake-up per record. After Close, posts return at once and the writer
// drains what is left.
using Queue = platform::Chan<Traffic>;
constexpr size_t kHalfQueue = kQueueCapacity / 2;

constexpr auto kBatchTime = std::chrono::seconds(1);
// Pauses between tries to begin a batch while traffic.db is locked by another process
// (the busy time-out already waited before each failure).
constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
constexpr auto kMaxRetryPause = std::chrono::seconds(5);

constexpr std::string_view kInsert =
    "INSERT INTO traffic (kind, time, api, operation, method, path, status, size, duration, contentType, "
    "requestHeaders, requestBody, responseHeaders, responseBody, sourceAddress) VALUES ($k, $t, $a, $o, $m, $p, "
    "$s, $z, $d, $ct, $reqh, $reqb, $resh, $resb, $sa);";

std::mutex mu;
std::shared_ptr<Queue> g_queue;  // guarded by mu; exists from the first Run on

std::shared_ptr<Queue> CurrentQueue() {
  std::lock_guard lock(mu);
  return g_queue;
}

std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The write transaction the writer holds and its prepared insert.
class Batch {
 public:
  explicit Batch(const std::function<void()>& on_new_traffic) : on_new_traffic_(on_new_traffic) {}
  ~Batch() { Release(); }
  bool held() const { return tx_.has_value(); }
  // When the batch's second ends.
  Clock::time_point deadline() const { return deadline_; }

  Status Take() {
    auto tx = detail::DB().ReadWriteConnection(platform::Context::Background(), "traffic logging");
    if (!tx) return std::unexpected(tx.error());
    auto stmt = tx->Prepare(kInsert);
    if (!stmt) {
      detail::DB().CloseReadWrite(*tx);
      return std::unexpected(stmt.error());
    }
    tx_.emplace(std::move(*tx));
    stmt_ = *stmt;
    deadline_ = Clock::now() + kBatchTime;
    return {};
  }

  // Commits what was inserted (a failed commit is only logged). Once a commit stored
  // records, the listener is told: the terminal UI's views read them back at once, so
  // telling it before the commit would show them nothing new.
  void Release() {
    if (!tx_) return;
    const bool committed = detail::DB().CloseReadWrite(*tx_).has_value();
    tx_.reset();
    stmt_ = nullptr;
    if (committed && stored_ > 0 && on_new_traffic_) on_new_traffic_();
    stored_ = 0;
  }

  Status Insert(const Traffic& t) {
    sqlite::sqliteh::Stmt& s = *stmt_;
    Status ok = Bind(s, t);
    if (ok) {
      if (auto r = s.Step({}); !r) {
        const platform::Error& err = r.error();
        const std::string type = err.Is(platform::ErrorKind::kSqlite) ? "sqliteh.ErrCode" : "*errors.errorString";
        ok = std::unexpected(platform::Errorf("INSERT %s %v", type, err));
      } else {
        platform::log::Debugf("Storage insert traffic id=%d %s %s %s", s.DBHandle()->LastInsertRowid(), Mode(t.Kind),
                              t.Method, t.Path);
      }
    }
    if (ok) ++stored_;
    if (auto reset = s.Reset(); !reset && ok) ok = reset;
    return ok;
  }

 private:
  static Status Bind(sqlite::sqliteh::Stmt& s, const Traffic& t) {
    Status ok;
    auto all = [&](auto&&... steps) { (void)((ok = steps(), ok.has_value()) && ...); };
    all([&] { return s.BindInt64(1, t.Kind); }, [&] { return s.BindInt64(2, t.Time.UnixMilli()); },
        [&] { return s.BindText64(3, t.Api); }, [&] { return s.BindText64(4, t.Operation); },
        [&] { return s.BindText64(5, t.Method); }, [&] { return s.BindText64(6, t.Path); },
        [&] { return s.BindInt64(7, t.Status); }, [&] { return s.BindInt64(8, t.Size); },
        [&] { return s.BindInt64(9, t.Duration); }, [&] { return s.BindText64(10, t.ContentType); },
        [&] { return s.BindBlob64(11, Span(t.RequestHeaders)); }, [&] { return s.BindBlob64(12, Span(t.RequestBody)); },
        [&] { return s.BindBlob64(13, Span(t.ResponseHeaders)); },
        [&] { return s.BindBlob64(14, Span(t.ResponseBody)); }, [&] { return s.BindText64(15, t.SourceAddress); });
    return ok;
  }

  const std::function<void()>& on_new_traffic_;
  std::optional<Tx> tx_;
  sqlite::sqliteh::Stmt* stmt_ = nullptr;
  Clock::time_point deadline_;
  int stored_ = 0;  // records inserted in the open batch
};

// Another process holding traffic.db's write lock (an operator's sqlite3 shell) makes a
// begin fail with SQLITE_BUSY or SQLITE_LOCKED once the busy time-out has passed; that
// passes when the lock is released. Other failures do not mend by waiting.
bool Retriable(const platform::Error& err) {
  const platform::Error* sqlite = err.Find(platform::ErrorKind::kSqlite);
  if (sqlite == nullptr) return false;
  const int primary = sqlite->code() & 0xff;
  return primary == sqlite::sqliteh::code::kBusy || primary == sqlite::sqliteh::code::kLocked;
}

// Begins a batch; while the database is locked, tries again after a growing pause,
// logging each failure, until it begins, the queue closes (the stop; `stopping` ends
// with it) or another error comes. Records keep queuing meanwhile.
Status TakeBatch(Batch& batch, Queue& queue, const platform::Context& stopping) {
  Clock::duration pause = kFirstRetryPause;
  for (;;) {
    auto ok = batch.Take();
    if (ok || !Retriable(ok.error()) || queue.Closed()) return ok;
    platform::log::Warnf("traffic: recorder cannot begin a batch, retrying in %d ms: %v",
                         std::chrono::duration_cast<std::chrono::milliseconds>(pause).count(), ok.error());
    stopping.WaitFor(pause);
    pause = std::min<Clock::duration>(pause * 2, kMaxRetryPause);
  }
}

// Runs until the queue is closed and drained; a database failure ends it with that error.
Status Write(Queue& queue, const platform::Context& stopping, const std::function<void()>& on_new_traffic) {
  Batch batch(on_new_traffic);
  platform::log::Debugf("Opening traffic connection");
  if (auto ok = TakeBatch(batch, queue, stopping); !ok) return ok;
  std::deque<Traffic> records;
  for (;;) {
    if (batch.held() && Clock::now() >= batch.deadline()) {
      platform::log::Debugf("Releasing traffic connection");
      batch.Release();
    }
    // Wait for records, for the stop (the queue closes) or, while a batch is held, for
    // its second to pass or the queue to be half full.
    const bool open = batch.held() ? queue.RecvAll(records, kHalfQueue, batch.deadline()) : queue.RecvAll(records);
    if (!open) break;  // closed and drained
    for (const Traffic& record : records) {
      if (!batch.held()) {
        platform::log::Debugf("Retaking traffic connection");
        if (auto ok = TakeBatch(batch, queue, stopping); !ok) return ok;
      }
      if (auto ok = batch.Insert(record); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

void detail::ResetRecorder() {
  std::lock_guard lock(mu);
  g_queue.reset();
}

void SaveTraffic(Traffic record) {
  auto queue = CurrentQueue();
  if (!queue) return;              // the recorder has not started
  queue->Send(std::move(record));  // returns at once once the recorder has stopped
}

bool TrySaveTraffic(Traffic& record) {
  auto queue = CurrentQueue();
  // A record refused by a closed queue (the recorder stopped) is dropped, not kept.
  return !queue || queue->TrySend(std::move(record)) || queue->Closed();
}

base::StopChannel Run(base::Completion& done, platform::WaitGroup& wg, const std::string& name,
                      RecorderOptions options) {
  auto stop = base::MakeStopChannel();
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(mu);
    if (g_queue) {
      done.Post(platform::Error("invalid starting state for traffic recorder"));
      return stop;
    }
    g_queue = queue = std::make_shared<Queue>(kQueueCapacity);
  }
  wg.Add(1);
  std::thread([&done, &wg, name, stop, queue, options = std::move(options)] {
    base::WorkerScope scope(done, wg, name);
    // The stop closes the queue: the writer drains what is queued and ends, and later
    // posts return at once. A writer that fails closes it as well, so producers never
    // wait on a queue nobody reads.
    auto [ended, end] = platform::Context::WithCancel(platform::Context::Background());
    auto [stopping, stop_writer] = platform::Context::WithCancel(platform::Context::Background());
    std::thread watcher([stop, queue, ended, stop_writer] {
      platform::SetThreadName("recorder stop");
      stop->Recv(ended);
      queue->Close();
      stop_writer();
    });
    Status result = Write(*queue, stopping, options.on_new_traffic);
    end();
    watcher.join();
    if (!result) scope.SetOutcome(result.error());
  }).detach();
  return stop;
}

}  // namespace qx::storage::traffic
