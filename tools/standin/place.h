#pragma once
// A place among `limit` counted by a shared counter: circuit breakers and the global
// connection limit.
#include <atomic>
#include <memory>

namespace tools::standin {

// Takes one of `limit` places counted by `n`; the result gives it back when dropped and
// keeps the counter alive until then. Null when every place is taken.
template <typename T>
std::shared_ptr<void> TakePlace(const std::shared_ptr<std::atomic<T>>& n, T limit) {
  T v = n->load();
  do {
    if (v >= limit) return nullptr;
  } while (!n->compare_exchange_weak(v, v + 1));
  return std::shared_ptr<void>(n.get(), [n](std::atomic<T>*) { n->fetch_sub(1); });
}

}  // namespace tools::standin
