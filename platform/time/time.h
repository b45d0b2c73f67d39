#pragma once
// Time: an instant with nanosecond precision and the zone offset it is shown in.
//   - The zero value (default constructed) is 0001-01-01T00:00:00Z; IsZero tells it.
//   - Text form: RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
//     offset ("Z" for UTC, else "+hh:mm"), both written and read.
//   - Now() and Local() carry the local offset of that instant (localtime_r, so TZ applies).
//   - Comparisons and ==, Sub, Before/After compare instants only; the offset matters only
//     for the calendar fields and the text.
// A plain value; every operation is thread-safe.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform {

class Time {
 public:
  using Duration = std::chrono::nanoseconds;

  Time() = default;

  static Time Now();
  // Instants since the Unix epoch, shown in local time.
  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  static Time FromUnixMilli(int64_t milliseconds);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  // A calendar time at the given offset (seconds east of UTC). Fields out of range are
  // normalised (month 13 is January of the next year, second 60 the next minute).
  static Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond = 0,
                   int offset_seconds = 0);
  // RFC 3339: "2006-01-02T15:04:05Z", "...05.123456789+01:00"; one to nine fraction
  // digits. The result keeps the offset of the text. Errors name the text.
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

  int64_t Unix() const { return seconds_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  std::chrono::system_clock::time_point ToTimePoint() const;

  // Zone offset in seconds east of UTC.
  int offset() const { return offset_; }
  Time UTC() const { return In(0); }
  Time Local() const;
  Time In(int offset_seconds) const;

  // Calendar fields at this time's offset.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nanos_; }
  int Weekday() const;  // 0 = Sunday

  // "2006-01-02T15:04:05Z07:00": whole seconds.
  std::string RFC3339() const;
  // "2006-01-02T15:04:05.999999999Z07:00": fraction with trailing zeros dropped.
  std::string RFC3339Nano() const;
  std::string String() const { return RFC3339Nano(); }

  Time Add(Duration d) const;
  // this - other; saturates at the limits of Duration.
  Duration Sub(const Time& other) const;
  bool Before(const Time& other) const { return *this < other; }
  bool After(const Time& other) const { return *this > other; }

  friend bool operator==(const Time& a, const Time& b) { return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }
  friend Time operator+(const Time& t, Duration d) { return t.Add(d); }
  friend Time operator-(const Time& t, Duration d) { return t.Add(-d); }
  friend Duration operator-(const Time& a, const Time& b) { return a.Sub(b); }

 private:
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800;

  Time(int64_t seconds, int32_t nanos, int32_t offset) : seconds_(seconds), nanos_(nanos), offset_(offset) {}
  std::string Format(bool fraction) const;

  int64_t seconds_ = kZeroSeconds;  // since the Unix epoch, UTC
  int32_t nanos_ = 0;               // 0..999999999
  int32_t offset_ = 0;              // seconds east of UTC
};

// The local zone's offset (seconds east of UTC) at the instant.
int LocalOffset(int64_t unix_seconds);

}  // namespace platform
