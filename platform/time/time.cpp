/*
 * Stores an instant as UTC seconds plus nanoseconds and converts it to and from calendar fields,
 * text and other clocks. Incoming values are split with FloorDiv so that the nanosecond part stays
 * within 0..999999999, also before 1970; comparison and formatting rely on this. Calendar fields
 * are not stored: each getter adds the offset to the seconds and splits the sum again.
 * ParseRFC3339 checks the text strictly and then hands its fields to Date, which does the
 * conversion to seconds.
 */
#include "platform/time/time.h"

#include <ctime>
#include <limits>

#include "platform/base/format.h"

namespace platform {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12; any day, linearly).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end; January and February
  // therefore belong to the previous year.
  y -= m <= 2;
  // Rounds down to the 400-year block for negative years too: y = -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction yields the days before the month, counted from March: for April it is (153 * 1 +
  // 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year block has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// Inverse of DaysFromCivil, using the same March-based years and 400-year blocks.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the block's last day, 146096 - 100 + 4 - 1
  // = 145999, which gives year 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds towards negative infinity where plain division rounds towards zero: FloorDiv(-1, 1000) is
// -1, leaving a remainder of 999.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The month indexes the table, so it must already be within 1..12.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly n decimal digits at text[*pos].
bool Digits(std::string_view text, size_t* pos, size_t n, int* out) {
  // On failure neither *pos nor *out changes.
  if (*pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

// Consumes one character if it is among chars; otherwise pos stays put, so the caller can try
// another alternative there.
bool Expect(std::string_view text, size_t* pos, std::string_view chars) {
  if (*pos >= text.size() || chars.find(text[*pos]) == std::string_view::npos) return false;
  ++*pos;
  return true;
}

}  // namespace

int LocalOffset(int64_t unix_seconds) {
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  seconds += FloorDiv(nanoseconds, kNanosPerSecond);
  nanoseconds -= FloorDiv(nanoseconds, kNanosPerSecond) * kNanosPerSecond;
  // The offset is looked up after the carry, for the second the instant really falls in.
  return Time(seconds, static_cast<int32_t>(nanoseconds), LocalOffset(seconds));
}

Time Time::FromUnixMilli(int64_t milliseconds) {
  return FromUnix(FloorDiv(milliseconds, 1000), (milliseconds - FloorDiv(milliseconds, 1000) * 1000) * 1'000'000);
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nanosecond, int offset_seconds) {
  int64_t y = year;
  int64_t m = month - 1;
  // Month 13 becomes index 12, which carries one year and leaves 0, January; month 0 becomes -1,
  // December of the year before.
  y += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // Days are added linearly to the first of the month, so 30 February 2024 lands on 1 March. The
  // offset is subtracted because the fields are local time.
  int64_t secs = DaysFromCivil(y, m + 1, 1) * 86400 + (int64_t{day} - 1) * 86400 + int64_t{hour} * 3600 +
                 int64_t{minute} * 60 + second - offset_seconds;
  int64_t ns = nanosecond;
  secs += FloorDiv(ns, kNanosPerSecond);
  ns -= FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond;
  return Time(secs, static_cast<int32_t>(ns), offset_seconds);
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail(Sprintf("parsing time %q: not RFC 3339", text), ErrorKind::kInvalidArgument); };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, &pos, 4, &year) || !Expect(text, &pos, "-") || !Digits(text, &pos, 2, &month) ||
      !Expect(text, &pos, "-") || !Digits(text, &pos, 2, &day) || !Expect(text, &pos, "Tt") ||
      !Digits(text, &pos, 2, &hour) || !Expect(text, &pos, ":") || !Digits(text, &pos, 2, &minute) ||
      !Expect(text, &pos, ":") || !Digits(text, &pos, 2, &second)) {
    return bad();
  }
  // The month is tested before DaysInMonth is called with it. Second 60 is refused here, although
  // Date would normalise it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return Fail(Sprintf("parsing time %q: field out of range", text), ErrorKind::kInvalidArgument);
  }
  int nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits == 9) return bad();
      nanos = nanos * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return bad();
    // Scales the fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven times,
    // giving 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (Expect(text, &pos, "Zz")) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!Digits(text, &pos, 2, &oh) || !Expect(text, &pos, ":") || !Digits(text, &pos, 2, &om)) {
      return bad();
    }
    if (oh > 23 || om > 59) {
      return Fail(Sprintf("parsing time %q: time zone offset out of range", text), ErrorKind::kInvalidArgument);
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  return Date(year, month, day, hour, minute, second, nanos, offset);
}

// As nanos_ is never negative, the result rounds down: one millisecond before the epoch is -1000 +
// 999 = -1.
int64_t Time::UnixMilli() const { return seconds_ * 1000 + nanos_ / 1'000'000; }
int64_t Time::UnixNano() const { return seconds_ * kNanosPerSecond + nanos_; }

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seconds_) + std::chrono::nanoseconds(nanos_)));
}

Time Time::Local() const { return In(LocalOffset(seconds_)); }

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

namespace {
struct Fields {
  Civil date;
  int hour, minute, second;
  int64_t days;
};
Fields Split(int64_t local_seconds) {
  // Flooring keeps rest within 0..86399: local second -1 is day -1 with rest 86399, that is
  // 1969-12-31 23:59:59.
  const int64_t days = FloorDiv(local_seconds, 86400);
  const int64_t rest = local_seconds - days * 86400;
  return {CivilFromDays(days), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
          static_cast<int>(rest % 60), days};
}
}  // namespace

int Time::Year() const { return static_cast<int>(Split(seconds_ + offset_).date.year); }
int Time::Month() const { return Split(seconds_ + offset_).date.month; }
int Time::Day() const { return Split(seconds_ + offset_).date.day; }
int Time::Hour() const { return Split(seconds_ + offset_).hour; }
int Time::Minute() const { return Split(seconds_ + offset_).minute; }
int Time::Second() const { return Split(seconds_ + offset_).second; }
int Time::Weekday() const {
  // 1970-01-01 was a Thursday.
  const int64_t days = Split(seconds_ + offset_).days;
  // The second modulo lifts negative remainders: day -5 gives -1, then 6, a Saturday.
  return static_cast<int>(((days + 4) % 7 + 7) % 7);
}

std::string Time::Format(bool fraction) const {
  const Fields f = Split(seconds_ + offset_);
  std::string out =
      Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", f.date.year, f.date.month, f.date.day, f.hour, f.minute, f.second);
  // The test for non-zero also guarantees that the loop below meets a digit other than '0' and
  // stops.
  if (fraction && nanos_ != 0) {
    std::string digits = Sprintf("%09d", nanos_);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is removed before dividing, so -19800 gives 330 minutes and prints as -05:30.
    const int minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
    out += Sprintf("%c%02d:%02d", offset_ < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

std::string Time::RFC3339() const { return Format(false); }
std::string Time::RFC3339Nano() const { return Format(true); }

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  int64_t secs = seconds_ + FloorDiv(ns, kNanosPerSecond);
  int64_t nanos = nanos_ + (ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond);
  // Both parts are below one second, so a single carry is enough.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++secs;
  }
  return Time(secs, static_cast<int32_t>(nanos), offset_);
}

Time::Duration Time::Sub(const Time& other) const {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  int64_t secs, ns;
  const bool later = *this >= other;
  // The nanosecond difference may be negative: 2.1 s minus 1.9 s is 1000000000 - 800000000 ns.
  // Overflow in any step selects the limit on the side given by the comparison above.
  if (__builtin_sub_overflow(seconds_, other.seconds_, &secs) || __builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{nanos_} - other.nanos_, &ns)) {
    return Duration(later ? kMax : kMin);
  }
  return Duration(ns);
}

}  // namespace platform
