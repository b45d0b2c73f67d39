/*
 * Checks the duration text and the rounding with tables of input and expected output, including
 * negative values, exact halves and the upper limit of the range.
 */
#include "sqlite/sqlstats/duration.h"

#include <gtest/gtest.h>

namespace sqlite::sqlstats {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CompactNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // The rows at 999, 1000 and 1500 ns straddle a change of unit; the last row shows that a single
  // nanosecond survives beside 100 hours.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1000ns, "1µs"},
      {250ms, "250ms"},
      {1234567ns, "1.234567ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {62s, "1m2s"},
      {3723s, "1h2m3s"},
      {1h, "1h0m0s"},
      {120500ms, "2m0.5s"},
      {-1500ms, "-1.5s"},
      {100h + 1ns, "100h0m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(RoundDuration, HalvesAwayFromZero) {
  struct Case {
    std::chrono::nanoseconds d, m, want;
  };
  // A step of 0 leaves 5 ns alone, and the maximum would round up past the range, so it stays the
  // maximum.
  const Case cases[] = {
      {1499ms, 1s, 1s},
      {1500ms, 1s, 2s},
      {-1500ms, 1s, -2s},
      {-1499ms, 1s, -1s},
      {250400ns, 1us, 250us},
      {1234567ns, 1us, 1235us},
      {5ns, 0ns, 5ns},
      {0ns, 1ms, 0ns},
      {std::chrono::nanoseconds::max(), 1s, std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundDuration(c.d, c.m), c.want) << c.d.count() << " " << c.m.count();
}

}  // namespace
}  // namespace sqlite::sqlstats
