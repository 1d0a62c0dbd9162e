// platform/k8s/meta/time.cc: the API time's text form and its reading.

#include "platform/k8s/meta/time.h"

#include "lib/std/clock/clock.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/reader.h"

#include <fmt/format.h>

#include <cstdint>

namespace nerova::platform::k8s::meta {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Reads a fixed number of decimal digits at text[at...]; false when one is not a digit.
bool Digits(std::string_view text, size_t at, size_t count, int& out) {
  // Checked before any indexing, so callers may pass a position beyond the end of the text.
  if (at + count > text.size()) {
    return false;
  }
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  // Written only on success; a failed read leaves the caller's value as it was.
  out = value;
  return true;
}

Error BadTime(std::string_view text, std::string_view why) {
  return Error::New(fmt::format("parsing time {} as RFC 3339: {}", stdx::gofmt::QuoteExcerpt(text), why));
}

}  // namespace

Time Time::Now(const stdx::clock::Clock& clock) { return Time(clock.Now()); }

// Splits the Unix seconds into a day number and a second of the day, then turns the day number
// into a date using years that start on 1 March, which puts the leap day last.
std::string Time::RFC3339() const {
  // Civil date from days since 1970-01-01 in 64-bit arithmetic (eras of 400 years), so that
  // every representable instant has a text, not only those std::chrono::year can hold.
  const int64_t secs = Unix();
  // Division truncates towards zero, so a negative remainder borrows a day: -1 gives day -1 and
  // second 86399, which is 23:59:59.
  const int64_t remainder = secs % 86400;
  const int64_t dayNumber = secs / 86400 - (remainder < 0 ? 1 : 0);
  const int64_t secondOfDay = remainder < 0 ? remainder + 86400 : remainder;
  // Moves day zero to 0000-03-01, the start of an era.
  const int64_t z = dayNumber + 719468;
  // Rounds down for negative days too: z = -1 gives era -1 and day 146096 of that era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 2024-03-01 the day of the era is 8766, and
  // (8766 - 6) / 365 = 24. The last term keeps the era's final day in year 399 instead of 400.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0. Day 306 gives 10, which becomes January, and the next line gives
  // day 1.
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the following calendar year.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  // The sign is written apart so that the padding covers digits only: year -1 becomes "-0001".
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year < 0 ? "-" : "", year < 0 ? -year : year, month,
                     day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
}

// Checks the fixed 19-character part first, then moves a cursor over the fraction and the zone,
// and requires it to end exactly at the end of the text.
Result<Time> ParseTime(std::string_view text) {
  // YYYY-MM-DDThh:mm:ss
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // The length test must come before the single-character reads, which index without a check of
  // their own.
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return BadTime(text, "want the form 2006-01-02T15:04:05Z07:00");
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Tested before the whole date, since month 13 also makes the date invalid and would be reported
  // as a bad day.
  if (month < 1 || month > 12) {
    return BadTime(text, "month out of range");
  }
  // Knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!date.ok()) {
    return BadTime(text, "day out of range");
  }
  if (hour > 23) {
    return BadTime(text, "hour out of range");
  }
  if (minute > 59) {
    return BadTime(text, "minute out of range");
  }
  if (second > 59) {
    return BadTime(text, "second out of range");
  }
  size_t at = 19;
  // An optional fraction of a second, dropped.
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    const size_t digits = at + 1;
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      ++at;
    }
    if (at == digits) {
      return BadTime(text, "no digits after the decimal point");
    }
  }
  seconds offset{0};
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offsetHours = 0;
    int offsetMinutes = 0;
    // The cursor is still on the sign here, so the colon is three characters further on.
    if (!Digits(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !Digits(text, at + 4, 2, offsetMinutes)) {
      return BadTime(text, "want a time zone offset of the form +hh:mm");
    }
    if (offsetHours > 23 || offsetMinutes > 59) {
      return BadTime(text, "time zone offset out of range");
    }
    offset = hours(offsetHours) + minutes(offsetMinutes);
    if (text[at] == '-') {
      offset = -offset;
    }
    at += 6;
  } else {
    return BadTime(text, "want \"Z\" or a time zone offset");
  }
  if (at != text.size()) {
    return BadTime(text, "extra text after the time zone");
  }
  const std::chrono::sys_seconds local =
      std::chrono::sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  // Local time is UTC plus the offset, so the offset is subtracted: 14:30:05+02:00 becomes
  // 12:30:05 UTC.
  return Time(local - offset);
}

void JsonEncode(stdx::json::Writer& w, const Time& t) {
  if (t.IsZero()) {
    w.Null();
    return;
  }
  w.String(t.RFC3339());
}

// Only null gives the zero time; an empty string goes to ParseTime and is refused.
Result<void> JsonDecode(const stdx::json::Value& node, Time& t) {
  if (node.IsNull()) {
    t = Time();
    return Ok();
  }
  std::string text;
  NEROVA_CHECK(stdx::json::DecodeValue(node, text));
  NEROVA_TRY(t, ParseTime(text));
  return Ok();
}

}  // namespace nerova::platform::k8s::meta
