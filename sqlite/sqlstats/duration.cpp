/*
 * Turns nanosecond counts into short text and rounds them to a chosen step, using integer
 * arithmetic throughout, so no floating-point error enters. FormatDuration peels off the decimals
 * with Frac, then builds the text from the smallest unit leftwards. It does no rounding itself; a
 * caller that wants fewer decimals calls RoundDuration first.
 */
#include "sqlite/sqlstats/duration.h"

#include <cstdint>
#include <limits>

namespace sqlite::sqlstats {
namespace {

// The decimals of v / 10^prec without trailing zeros (and no point when none are left),
// then the integer part; `v` is left holding the integer part.
std::string Frac(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Zeros are dropped until the first nonzero digit from the right: 1500 with prec 3 yields 0,
    // 0, 5, hence ".5" and v = 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating the smallest int64_t would overflow; adding 1 before the negation and again after it
  // avoids that.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      // Frac must run before u is printed, because it leaves the integer part in u.
      const std::string frac = Frac(u, 3);
      out = std::to_string(u) + frac + "µs";
    } else {
      const std::string frac = Frac(u, 6);
      out = std::to_string(u) + frac + "ms";
    }
  } else {
    const std::string frac = Frac(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  using std::chrono::nanoseconds;
  const int64_t x = d.count(), step = m.count();
  if (step <= 0) return d;
  int64_t r = x % step;
  int64_t out = 0;
  if (x < 0) {
    // The remainder takes the sign of x, so it is made positive. For -1500 ms and a step of 1 s, r
    // is 500 ms, exactly half, and the result is -2 s.
    r = -r;
    if (r + r < step) return nanoseconds(x + r);
    if (__builtin_sub_overflow(x, step - r, &out)) return nanoseconds(std::numeric_limits<int64_t>::min());
    return nanoseconds(out);
  }
  if (r + r < step) return nanoseconds(x - r);
  if (__builtin_add_overflow(x, step - r, &out)) return nanoseconds(std::numeric_limits<int64_t>::max());
  return nanoseconds(out);
}

}  // namespace sqlite::sqlstats
