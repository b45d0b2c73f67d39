/*
 * Tests Time through its public interface: the zero value, text in both directions, conversions,
 * arithmetic, normalisation of fields and the local zone. Most expectations use fixed instants and
 * explicit offsets, so they hold in whatever zone the tests run. The last test changes TZ for the
 * whole process and leaves it at UTC.
 */
#include "platform/time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Time, ZeroValueIsYearOneUtc) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Month(), 1);
  EXPECT_EQ(zero.Day(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  // The Unix epoch is an ordinary instant; the zero value lies in year 1.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
}

TEST(Time, FormatsRfc3339WithFractionAndOffset) {
  struct Case {
    Time t;
    std::string nano, whole;
  };
  // The cases cover a fraction with trailing zeros, a single nanosecond, a negative offset with
  // minutes, a leap day, and an instant before 1970 whose seconds are negative while its
  // nanoseconds are positive.
  const Case cases[] = {
      {Time::Date(2024, 3, 5, 7, 8, 9, 0, 0), "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 120'000'000, 0), "2024-03-05T07:08:09.12Z", "2024-03-05T07:08:09Z"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 1, 3600), "2024-03-05T07:08:09.000000001+01:00", "2024-03-05T07:08:09+01:00"},
      {Time::Date(1999, 12, 31, 23, 59, 59, 999'999'999, -(5 * 3600 + 30 * 60)), "1999-12-31T23:59:59.999999999-05:30",
       "1999-12-31T23:59:59-05:30"},
      {Time::Date(2024, 2, 29, 0, 0, 0, 0, 0), "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {Time::Date(1960, 1, 1, 0, 0, 0, 500'000'000, 0), "1960-01-01T00:00:00.5Z", "1960-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.RFC3339(), c.whole);
    auto back = Time::ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano;
    EXPECT_EQ(*back, c.t);
    // Equality compares instants only, so the offset needs a check of its own.
    EXPECT_EQ(back->offset(), c.t.offset());
    EXPECT_EQ(back->RFC3339Nano(), c.nano);
  }
}

TEST(Time, ParseAcceptsRfc3339AndRejectsTheRest) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The rejected texts fail at different stages: some break the layout, some have a field out of
  // range, and "Zjunk" parses fully but leaves text over.
  const Case cases[] = {
      {"2024-03-05T07:08:09Z", true},
      {"2024-03-05t07:08:09z", true},
      {"2024-03-05T07:08:09.1+14:00", true},
      {"2024-03-05T07:08:09.123456789-00:30", true},
      {"2024-03-05T07:08:09.1234567891Z", false},  // ten fraction digits
      {"2024-03-05T07:08:09.Z", false},
      {"2024-03-05T07:08:09", false},  // no zone
      {"2024-03-05 07:08:09Z", false},
      {"2024-13-05T07:08:09Z", false},
      {"2023-02-29T07:08:09Z", false},
      {"2024-03-05T24:00:00Z", false},
      {"2024-03-05T07:60:00Z", false},
      {"2024-03-05T07:08:60Z", false},
      {"2024-03-05T07:08:09+0100", false},
      {"2024-03-05T07:08:09+25:00", false},
      {"2024-03-05T07:08:09Zjunk", false},
      {"", false},
      {"24-03-05T07:08:09Z", false},
  };
  for (const auto& c : cases) {
    auto r = Time::ParseRFC3339(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_NE(r.error().message().find(c.text), std::string::npos);
    }
  }
  auto t = Time::ParseRFC3339("2024-03-05T07:08:09.25+01:00");
  ASSERT_TRUE(t.has_value());
  // 07:08:09 at +01:00 is 06:08:09 UTC; the hour read below stays 7 because the parsed offset is
  // kept.
  EXPECT_EQ(t->Unix(), Time::Date(2024, 3, 5, 6, 8, 9).Unix());
  EXPECT_EQ(t->Nanosecond(), 250'000'000);
  EXPECT_EQ(t->Hour(), 7);
  EXPECT_EQ(t->UTC().Hour(), 6);
}

TEST(Time, UnixConversionsAndArithmetic) {
  const Time t = Time::FromUnixMilli(1'700'000'000'123);
  EXPECT_EQ(t.Unix(), 1'700'000'000);
  EXPECT_EQ(t.UnixMilli(), 1'700'000'000'123);
  EXPECT_EQ(t.UnixNano(), 1'700'000'000'123'000'000);
  // One millisecond before the epoch is stored as second -1 plus 999 milliseconds, not as second 0
  // with a negative part.
  EXPECT_EQ(Time::FromUnixMilli(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixMilli(-1).Nanosecond(), 999'000'000);
  EXPECT_EQ(Time::FromUnix(5, -1).UnixNano(), 4'999'999'999);

  const Time later = t + hours(24 * 7) + milliseconds(877);
  EXPECT_EQ(later - t, hours(24 * 7) + milliseconds(877));
  EXPECT_EQ(t - later, -(hours(24 * 7) + milliseconds(877)));
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(later.After(t));
  EXPECT_EQ(later - milliseconds(877) - hours(24 * 7), t);
  // Taking 124000001 ns from a fraction of 123000000 ns borrows a second and leaves 998999999 ns.
  EXPECT_EQ((t - nanoseconds(124'000'001)).UnixNano(), 1'699'999'999'998'999'999);
  // Sub saturates instead of wrapping.
  EXPECT_EQ(Time::FromUnix(0) - Time(), nanoseconds::max());
  // Year 1 to 1970 is 62135596800 seconds, about 6.2e19 ns, while an int64_t ends near 9.2e18.
  EXPECT_EQ(Time() - Time::FromUnix(0), nanoseconds::min());

  const auto tp = t.ToTimePoint();
  // t has whole milliseconds, so the round trip is exact even if system_clock ticks in
  // microseconds.
  EXPECT_EQ(Time::FromTimePoint(tp), t);
  // Same instant at another offset compares equal.
  EXPECT_EQ(t.In(7200), t.UTC());
  EXPECT_NE(t.In(7200).RFC3339Nano(), t.UTC().RFC3339Nano());
}

TEST(Time, DateNormalisesFields) {
  EXPECT_EQ(Time::Date(2023, 13, 1, 0, 0, 0).RFC3339(), "2024-01-01T00:00:00Z");
  // February 2024 has 29 days, so day 30 is one day past its end.
  EXPECT_EQ(Time::Date(2024, 2, 30, 0, 0, 0).RFC3339(), "2024-03-01T00:00:00Z");
  EXPECT_EQ(Time::Date(2024, 1, 1, 0, 0, -1).RFC3339(), "2023-12-31T23:59:59Z");
  EXPECT_EQ(Time::Date(2024, 0, 1, 0, 0, 0).RFC3339(), "2023-12-01T00:00:00Z");
}

// The local offset follows TZ (this test runs in its own process under ctest).
TEST(Time, LocalOffsetFollowsTheZone) {
  setenv("TZ", "Europe/Berlin", 1);
  // POSIX does not require localtime_r to reread TZ, so tzset must follow each setenv.
  tzset();
  const Time winter = Time::Date(2024, 1, 15, 12, 0, 0).Local();
  const Time summer = Time::Date(2024, 7, 15, 12, 0, 0).Local();
  // Berlin is never at offset 0 in January, so a zero means the zone could not be loaded.
  if (winter.offset() == 0) GTEST_SKIP() << "no zone data for Europe/Berlin";
  EXPECT_EQ(winter.offset(), 3600);
  EXPECT_EQ(winter.RFC3339(), "2024-01-15T13:00:00+01:00");
  EXPECT_EQ(summer.offset(), 7200);
  EXPECT_EQ(summer.RFC3339(), "2024-07-15T14:00:00+02:00");
  // The offset is looked up for the instant itself, so a summer instant gets summer time whatever
  // today's date is.
  EXPECT_EQ(Time::FromUnix(summer.Unix()).offset(), 7200);
  EXPECT_EQ(Time::Now().offset(), LocalOffset(Time::Now().Unix()));

  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Time::Now().offset(), 0);
  EXPECT_EQ(Time::FromUnix(0).RFC3339(), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace platform
