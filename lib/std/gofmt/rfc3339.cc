/*
 * Converts between nanosecond instants and RFC 3339 text. Each formatter first passes its instant
 * through Split, so FormatSeconds only sees whole seconds already rounded down; the local form
 * adds the zone offset to those seconds and then writes that offset as the suffix. Parsing reads
 * the fixed columns, the fraction and the offset, checks that the text ends there, checks ranges,
 * and only then combines everything into one count.
 */
#include "lib/std/gofmt/rfc3339.h"

#include <time.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "lib/std/gofmt/digits_internal.h"
#include "lib/std/gofmt/excerpt.h"

namespace nerova::stdx::gofmt {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// t as whole seconds since the epoch, rounded down, and the nanoseconds past them. Taken
// from the count itself: rounding the nanosecond time point down to a second (or a day)
// would leave the int64 range for the earliest instants it holds.
struct SplitTime {
  std::chrono::sys_seconds whole;
  int64_t nanos = 0;
};

SplitTime Split(TimeNs t) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  const int64_t count = t.time_since_epoch().count();
  SplitTime out{std::chrono::sys_seconds(seconds(count / kPerSecond)), count % kPerSecond};
  // Integer division truncates toward zero, so a count before the epoch can leave a negative
  // remainder. Borrowing a second keeps nanos in 0..999999999: a count of -1 goes from {0, -1} to
  // {-1, 999999999}.
  if (out.nanos < 0) {
    out.nanos += kPerSecond;
    out.whole -= seconds(1);
  }
  return out;
}

std::string FormatSeconds(std::chrono::sys_seconds t) {
  // Floor keeps t - day non-negative before the epoch: -1 s falls on day -1 with 86399 s left,
  // written 23:59:59.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<seconds> tod(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

Error RFC3339ParseFailure(std::string_view text, std::string_view reason) {
  return Error::New("parsing time " + QuoteExcerpt(text) + " as RFC 3339: " + std::string(reason));
}

using internal::Digits;

// False past the end of s, so the parser can probe a position without checking the length first.
bool CharAt(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

std::string FormatRFC3339(TimeNs t) { return FormatSeconds(Split(t).whole) + "Z"; }

Zone LocalZone(TimeNs t) {
  // POSIX does not require localtime_r to read TZ, so tzset has to run before it for a changed TZ
  // to take effect.
  const time_t whole = static_cast<time_t>(Split(t).whole.time_since_epoch().count());
  ::tzset();
  struct tm local {};
  if (::localtime_r(&whole, &local) == nullptr) {
    return Zone{.offset = seconds(0), .abbreviation = "UTC"};
  }
  return Zone{.offset = seconds(local.tm_gmtoff), .abbreviation = local.tm_zone != nullptr ? local.tm_zone : ""};
}

std::string FormatRFC3339Local(TimeNs t) {
  const Zone zone = LocalZone(t);
  // Shifting the seconds by the offset and formatting them as if they were UTC yields the civil
  // time of the zone.
  std::string out = FormatSeconds(Split(t).whole + zone.offset);
  if (zone.offset == seconds(0)) {
    return out + "Z";
  }
  const int64_t total = zone.offset.count();
  // The sign comes off before the division, so -12600 s becomes 210 minutes and prints as
  // "-03:30". Odd seconds in an offset are dropped.
  const int64_t minutes = (total < 0 ? -total : total) / 60;
  return out + fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string FormatRFC3339Nano(TimeNs t) {
  const SplitTime split = Split(t);
  std::string out = FormatSeconds(split.whole);
  if (split.nanos != 0) {
    std::string digits = fmt::format(".{:09}", split.nanos);
    // Since nanos is not zero, some digit other than '0' is found and the point never stands
    // alone: ".250000000" becomes ".25".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += digits;
  }
  out += 'Z';
  return out;
}

Result<TimeNs> ParseRFC3339(std::string_view text) {
  const std::string_view s = text;
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2);
  const int minute = Digits(s, 14, 2);
  const int second = Digits(s, 17, 2);
  if (year < 0 || !CharAt(s, 4, '-') || month < 0 || !CharAt(s, 7, '-') || day < 0 || !CharAt(s, 10, 'T') ||
      hour < 0 || !CharAt(s, 13, ':') || minute < 0 || !CharAt(s, 16, ':') || second < 0) {
    return RFC3339ParseFailure(text, "want YYYY-MM-DDThh:mm:ss");
  }
  size_t pos = 19;
  int64_t fraction = 0;
  if (CharAt(s, pos, '.')) {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100000000 ns, so ".25" adds 200000000 and 50000000. After nine
    // digits scale is 0, and further digits are consumed without adding anything.
    int64_t scale = 100'000'000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) {
      return RFC3339ParseFailure(text, "no digits after the decimal point");
    }
  }
  int offsetMinutes = 0;
  if (CharAt(s, pos, 'Z')) {
    ++pos;
  } else if (CharAt(s, pos, '+') || CharAt(s, pos, '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    const int offsetHours = Digits(s, pos + 1, 2);
    const int offsetMins = Digits(s, pos + 4, 2);
    if (offsetHours < 0 || !CharAt(s, pos + 3, ':') || offsetMins < 0) {
      return RFC3339ParseFailure(text, "want an offset of Z or ±hh:mm");
    }
    if (offsetHours > 23 || offsetMins > 59) {
      return RFC3339ParseFailure(text, "offset out of range");
    }
    // The sign covers hours and minutes alike: "-05:30" is -330. The offset is later subtracted,
    // so 14:30 at +02:00 becomes 12:30 UTC.
    offsetMinutes = sign * (offsetHours * 60 + offsetMins);
    pos += 6;
  } else {
    return RFC3339ParseFailure(text, "want an offset of Z or ±hh:mm");
  }
  if (pos != s.size()) {
    return RFC3339ParseFailure(text, "extra text after the offset");
  }
  if (month < 1 || month > 12) {
    return RFC3339ParseFailure(text, "month out of range");
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Depends on month and year: 2023-02-29 fails here, 2024-02-29 passes.
  if (!ymd.ok()) {
    return RFC3339ParseFailure(text, "day out of range");
  }
  if (hour > 23) {
    return RFC3339ParseFailure(text, "hour out of range");
  }
  if (minute > 59) {
    return RFC3339ParseFailure(text, "minute out of range");
  }
  if (second > 59) {
    return RFC3339ParseFailure(text, "second out of range");
  }
  // Whole seconds since the epoch fit easily in int64; the nanosecond count does not for
  // every four-digit year.
  const int64_t wholeSeconds = static_cast<int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 +
                               hour * 3600 + minute * 60 + second - int64_t{offsetMinutes} * 60;
  // The fraction counts forward even before the epoch: 23:59:59.999999999 on 1969-12-31 is
  // -1000000000 + 999999999 = -1. The 128-bit sum is compared with the int64 limits before it is
  // narrowed.
  const __int128 count = static_cast<__int128>(wholeSeconds) * 1'000'000'000 + fraction;
  if (count > std::numeric_limits<int64_t>::max() || count < std::numeric_limits<int64_t>::min()) {
    return RFC3339ParseFailure(text, "outside the range of nanosecond time");
  }
  return TimeNs(nanoseconds(static_cast<int64_t>(count)));
}

}  // namespace nerova::stdx::gofmt
