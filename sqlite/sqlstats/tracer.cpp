/*
 * Collects SQLite statistics from tracing callbacks and renders them as two HTML pages.
 * Transaction callbacks keep the latest transaction per connection id and feed the optional
 * counter maps; Query adds each run to the counters of its normalized text. Handle sorts a copy
 * taken by Collect, and HandleConns a copy of the connection entries, so no lock is held while a
 * page is built. mu_ guards the query map and conns_mu_ the connection map; each connection entry
 * has its own mutex, taken after conns_mu_ where both are held.
 */
#include "sqlite/sqlstats/tracer.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/base/format.h"
#include "sqlite/sqlstats/duration.h"

namespace sqlite::sqlstats {

using std::chrono::nanoseconds;

// State of one connection's latest transaction; mu guards the other fields. The next BeginTx
// overwrites it, so a finished transaction stays listed until then or until Reset.
struct Tracer::ConnStats {
  std::mutex mu;
  std::string why;  // label of the latest transaction
  Clock::time_point at{};
  bool started = false;  // `at` was set
  bool read_only = false;
  bool done = false;
  Clock::time_point finished{};
};

// Running totals for one normalized query text. The text is set before the entry becomes visible
// to other threads; the numbers are atomic, so Query can raise them while Collect reads.
struct Tracer::QueryCounters {
  std::string query;
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> errors{0};
  std::atomic<int64_t> total_nanos{0};
};

namespace {

constexpr std::string_view kKindRead = "read";
constexpr std::string_view kKindWrite = "write";

// Counts a transaction twice in the same map, under its label and under read or write. With a null
// map nothing is counted.
void AddTo(const std::shared_ptr<CounterMap>& m, std::string_view label, bool read_only) {
  if (!m) return;
  m->Add(label, 1);
  m->Add(read_only ? kKindRead : kKindWrite, 1);
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string unescaping: "+" is a space, "%XX" a byte; a malformed escape fails.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow the percent sign: "%2B" passes and gives 2 * 16 + 11 = 43, a
      // plus sign, while "%2" fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = FromHex(s[i + 1]), lo = FromHex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a query string; pairs that do not decode are skipped.
std::string FirstValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A pair with a raw semicolon is skipped whole, while an encoded one (%3B) passes, since this
    // test runs before unescaping.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq));
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // With "sort=%zz&sort=mean" the first pair fails to decode, so the result is mean.
    if (k && v && *k == key) return *v;
  }
  return {};
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Tracer::Tracer(std::function<Clock::time_point()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

Tracer::~Tracer() = default;

// Finds or creates the entry for a connection. The caller gets shared ownership, so the entry
// outlives a Reset that clears the map meanwhile.
std::shared_ptr<Tracer::ConnStats> Tracer::Conn(sqlite::sqliteh::TraceConnID id) {
  {
    std::shared_lock lock(conns_mu_);
    if (auto it = cur_txs_.find(id); it != cur_txs_.end()) return it->second;
  }
  std::lock_guard lock(conns_mu_);
  // Another thread may have added the entry between the two locks, so the slot is looked up again
  // and filled only if empty.
  auto& slot = cur_txs_[id];
  if (!slot) slot = std::make_shared<ConnStats>();
  return slot;
}

void Tracer::BeginTx(const platform::Context&, sqlite::sqliteh::TraceConnID id, std::string_view why, bool read_only,
                     const platform::Error*) {
  auto cs = Conn(id);
  {
    std::lock_guard lock(cs->mu);
    cs->why = why;
    cs->at = now_();
    cs->started = true;
    cs->read_only = read_only;
    // The entry is reused, so marks left by the previous transaction are cleared.
    cs->done = false;
    cs->finished = {};
  }
  AddTo(TxCount, why, read_only);
}

// Common end of Commit and Rollback: marks the entry done, adds the elapsed time to the label and
// kind sums, then counts the outcome in the given map. Label and kind are copied out so that the
// maps are updated after the entry's mutex is released.
void Tracer::EndTx(sqlite::sqliteh::TraceConnID id, const std::shared_ptr<CounterMap>& counter) {
  auto cs = Conn(id);
  std::string why;
  bool read_only;
  double seconds = 0;
  {
    std::lock_guard lock(cs->mu);
    why = cs->why;
    read_only = cs->read_only;
    cs->done = true;
    cs->finished = now_();
    // After a Reset the entry may be new and have no start time; the elapsed time then counts as
    // 0.
    if (cs->started) seconds = std::chrono::duration<double>(cs->finished - cs->at).count();
  }
  if (TxTotalSeconds) {
    TxTotalSeconds->Add(why, seconds);
    TxTotalSeconds->Add(read_only ? kKindRead : kKindWrite, seconds);
  }
  AddTo(counter, why, read_only);
}

void Tracer::Commit(sqlite::sqliteh::TraceConnID id, const platform::Error* err) {
  EndTx(id, err ? TxCommitError : TxCommit);
}

void Tracer::Rollback(sqlite::sqliteh::TraceConnID id, const platform::Error*) { EndTx(id, TxRollback); }

void Tracer::Close(sqlite::sqliteh::TraceConnID, const platform::Error*) {
  if (ConnCloses) ConnCloses->Add(1);
}

std::string Tracer::NormalizeQuery(std::string_view query) {
  // The cheap test first: the expression runs only when an IN list may be there.
  if (query.find(" in (") == std::string_view::npos && query.find(" IN (") == std::string_view::npos) {
    return std::string(query);
  }
  // Only lists of whole-number literals are folded, so "id IN (1, 2, 3)" and "id in (7)" both
  // become "id IN (...)", while "id IN (?, ?)" is kept. The expression is compiled once and never
  // deleted, so no destructor runs at exit.
  static const RE2* const kInList = new RE2(R"((?i)\s+in\s*\((?:\s*\d+\s*(?:,\s*\d+\s*)*)\))");
  std::string out(query);
  RE2::GlobalReplace(&out, *kInList, " IN (...)");
  return out;
}

void Tracer::Query(const platform::Context&, sqlite::sqliteh::TraceConnID, std::string_view query, nanoseconds duration,
                   const platform::Error* err) {
  const std::string text = NormalizeQuery(query);
  QueryCounters* q = nullptr;
  {
    std::shared_lock lock(mu_);
    if (auto it = queries_.find(text); it != queries_.end()) q = it->second.get();
  }
  if (q == nullptr) {
    std::lock_guard lock(mu_);
    // Looked up again under the exclusive lock: two threads may both have missed the text above,
    // and the second must reuse the first one's counters.
    auto& slot = queries_[text];
    if (!slot) {
      slot = std::make_unique<QueryCounters>();
      slot->query = text;
    }
    q = slot.get();
  }
  // Entries live until Reset; counters are updated outside the lock.
  q->count.fetch_add(1, std::memory_order_relaxed);
  q->total_nanos.fetch_add(duration.count(), std::memory_order_relaxed);
  if (err) q->errors.fetch_add(1, std::memory_order_relaxed);
}

std::vector<QueryStats> Tracer::Collect() const {
  std::shared_lock lock(mu_);
  std::vector<QueryStats> out;
  out.reserve(queries_.size());
  for (const auto& [text, q] : queries_) {
    QueryStats s;
    s.Query = q->query;
    s.Count = q->count.load(std::memory_order_relaxed);
    s.Errors = q->errors.load(std::memory_order_relaxed);
    s.TotalDuration = nanoseconds(q->total_nanos.load(std::memory_order_relaxed));
    // An entry is visible before its first increment, so Count can be 0 here and the division must
    // be skipped.
    s.MeanDuration = s.Count == 0 ? nanoseconds(0) : nanoseconds(s.TotalDuration.count() / s.Count);
    out.push_back(std::move(s));
  }
  return out;
}

void Tracer::Reset() {
  // The maps are held through shared pointers, so they are emptied in place and other holders see
  // the cleared values.
  for (const auto* m : {&TxCount, &TxCommit, &TxCommitError, &TxRollback}) {
    if (*m) (*m)->Reset();
  }
  if (TxTotalSeconds) TxTotalSeconds->Reset();
  if (ConnCloses) ConnCloses->Set(0);
  {
    std::lock_guard lock(conns_mu_);
    cur_txs_.clear();
  }
  std::lock_guard lock(mu_);
  queries_.clear();
}

HttpPage Tracer::Handle(std::string_view raw_query) const {
  const std::string sort(TrimSpace(FirstValue(raw_query, "sort")));
  auto rows = Collect();
  auto by = [&](auto key) {
    std::stable_sort(rows.begin(), rows.end(), [&](const QueryStats& a, const QueryStats& b) { return key(a, b); });
  };
  // A missing, empty or blank sort parameter means by count, largest first.
  if (sort.empty() || sort == "count") {
    by([](const QueryStats& a, const QueryStats& b) { return a.Count > b.Count; });
  } else if (sort == "query") {
    by([](const QueryStats& a, const QueryStats& b) { return a.Query < b.Query; });
  } else if (sort == "duration") {
    by([](const QueryStats& a, const QueryStats& b) { return a.TotalDuration > b.TotalDuration; });
  } else if (sort == "mean") {
    by([](const QueryStats& a, const QueryStats& b) { return a.MeanDuration > b.MeanDuration; });
  } else if (sort == "errors") {
    by([](const QueryStats& a, const QueryStats& b) { return a.Errors > b.Errors; });
  } else {
    return HttpPage{400, "text/plain; charset=utf-8", platform::Sprintf("unknown sort: %q\n", sort)};
  }

  std::string body =
      "<!DOCTYPE html><html><body>\n\t<p>This page traces the SQLite queries run through the SQLite access "
      "layer.</p>\n\t<table border=\"1\">\n\t<tr>\n\t";
  body += "<th><a href=\"?sort=query\">Query</a></th>\n\t";
  body += "<th><a href=\"?sort=count\">Count</a></th>\n\t";
  body += "<th><a href=\"?sort=duration\">Duration</a></th>\n\t";
  body += "<th><a href=\"?sort=mean\">Mean</a></th>\n\t";
  body += "<th><a href=\"?sort=errors\">Errors</a></th>\n\t";
  body += "</tr>\n\t";
  for (const auto& r : rows) {
    nanoseconds mean = RoundDuration(r.MeanDuration, std::chrono::microseconds(1));
    // Means above 1 ms lose their fraction: 2345678 ns becomes 2346 µs and then 2 ms, while 250400
    // ns stays at 250 µs.
    if (mean > std::chrono::milliseconds(1)) mean = RoundDuration(mean, std::chrono::milliseconds(1));
    body += platform::Sprintf("<tr><td>%s</td><td>%d</td><td>%s</td><td>%s</td><td>%d</td></tr>\n", r.Query, r.Count,
                              FormatDuration(RoundDuration(r.TotalDuration, std::chrono::seconds(1))),
                              FormatDuration(mean), r.Errors);
  }
  body += "</table></body></html>";
  return HttpPage{200, "text/html; charset=utf-8", std::move(body)};
}

HttpPage Tracer::HandleConns() const {
  struct TxSummary {
    std::string name;
    Clock::time_point start;
    bool read_only;
    bool done;
    Clock::time_point finished;
  };
  std::vector<TxSummary> summaries;
  {
    std::shared_lock lock(conns_mu_);
    for (const auto& [id, cs] : cur_txs_) {
      // Copying under the entry's mutex keeps the fields of one transaction consistent with each
      // other.
      std::lock_guard entry(cs->mu);
      summaries.push_back({cs->why, cs->at, cs->read_only, cs->done, cs->finished});
    }
  }
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const TxSummary& a, const TxSummary& b) { return a.start < b.start; });
  const Clock::time_point now = now_();

  std::string body = "<!DOCTYPE html><html><title>sqlite conns</title><body>\n";
  body += platform::Sprintf("<h1>Transactions (%d)</h1>\n", summaries.size());
  body += "<table>\n";
  for (const auto& s : summaries) {
    const std::string label = platform::HtmlEscape(s.name);
    // A running transaction is measured up to now, a finished one up to its end, so its time stops
    // growing.
    const auto elapsed = std::chrono::duration_cast<nanoseconds>((s.done ? s.finished : now) - s.start);
    body += platform::Sprintf("\n\t<tr><td>%s</td><td>%s</td><td>%v</td></tr>", s.read_only ? "RO" : "RW",
                              s.done ? "<i>" + label + "</i>" : "<strong>" + label + "</strong>",
                              FormatDuration(RoundDuration(elapsed, std::chrono::milliseconds(1))));
  }
  body += "</table></body></html>\n";
  return HttpPage{200, "text/html; charset=utf-8", std::move(body)};
}

}  // namespace sqlite::sqlstats
