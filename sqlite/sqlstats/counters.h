#pragma once
// Named counters safe for concurrent updates: a map of integer counters, a map of
// floating-point sums and a single counter. Updates and reads may come from any thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace sqlite::sqlstats {

template <class T>
class KeyedSums {
 public:
  void Add(std::string_view key, T delta) {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) it = values_.emplace(std::string(key), T{}).first;
    it->second += delta;
  }
  T Get(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? T{} : it->second;
  }
  std::map<std::string, T, std::less<>> Snapshot() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    values_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, T, std::less<>> values_;
};

using CounterMap = KeyedSums<int64_t>;
using FloatMap = KeyedSums<double>;

class Counter {
 public:
  void Add(int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

}  // namespace sqlite::sqlstats
