#include "lib/std/gofmt/gotime.h"

#include <cstdint>

#include <fmt/format.h>

#include "lib/std/gofmt/digits_internal.h"
#include "lib/std/gofmt/excerpt.h"

namespace nerova::stdx::gofmt {
namespace {

using std::chrono::seconds;

Error ParseFailure(std::string_view text, std::string_view reason) {
  return Error::New("parsing time " + QuoteExcerpt(text) + ": " + std::string(reason));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

using internal::Digits;

// The length of a signed hour offset ("+03", "-5") at the start of s, 0 when there is none.
size_t SignedHoursLength(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) {
    return 0;
  }
  size_t end = 1;
  int hours = 0;
  while (end < s.size() && IsDigit(s[end]) && hours <= 24) {
    hours = hours * 10 + (s[end] - '0');
    ++end;
  }
  return end == 1 || hours > 24 ? 0 : end;
}

// Whether s is a whole zone abbreviation of a form Go's parser accepts.
bool IsZoneAbbreviation(std::string_view s) {
  if (s.size() < 3) {
    return false;
  }
  if (s == "ChST" || s == "MeST") {
    return true;
  }
  if (s.starts_with("GMT")) {
    return s.size() == 3 || SignedHoursLength(s.substr(3)) == s.size() - 3;
  }
  if (s[0] == '+' || s[0] == '-') {
    return SignedHoursLength(s) == s.size();
  }
  size_t upper = 0;
  while (upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') {
    ++upper;
  }
  if (upper != s.size()) {
    return false;
  }
  switch (upper) {
    case 3:
      return true;
    case 4:
      return s[3] == 'T' || s == "WITA";
    case 5:
      return s[4] == 'T';
    default:
      return false;
  }
}

}  // namespace

std::string FormatTimeString(TimeNs t) {
  const Zone zone = LocalZone(t);
  // The RFC 3339 form of the civil time gives the date and the time of day.
  const TimeNs civil = t + zone.offset;
  std::string out = FormatRFC3339Nano(civil);
  out.pop_back();  // the "Z"
  out[10] = ' ';
  const int64_t total = zone.offset.count();
  const int64_t minutes = (total < 0 ? -total : total) / 60;
  return out + fmt::format(" {}{:02}{:02} {}", total < 0 ? '-' : '+', minutes / 60, minutes % 60, zone.abbreviation);
}

Result<TimeNs> ParseTimeString(std::string_view text) {
  const std::string_view s = text;
  // Up to the offset the text is an RFC 3339 time with a blank for the "T".
  const size_t offsetStart = s.find(' ', 11);
  if (s.size() < 19 || s[10] != ' ' || offsetStart == std::string_view::npos) {
    return ParseFailure(text, "want 2006-01-02 15:04:05.999999999 -0700 MST");
  }
  const size_t zoneStart = offsetStart + 7;
  const int offsetHours = Digits(s, offsetStart + 2, 2);
  const int offsetMinutes = Digits(s, offsetStart + 4, 2);
  if (zoneStart >= s.size() || s[zoneStart - 1] != ' ' || (s[offsetStart + 1] != '+' && s[offsetStart + 1] != '-') ||
      offsetHours < 0 || offsetMinutes < 0) {
    return ParseFailure(text, "want an offset of ±hhmm and a zone");
  }
  if (!IsZoneAbbreviation(s.substr(zoneStart))) {
    return ParseFailure(text, "unknown time zone " + std::string(s.substr(zoneStart)));
  }
  const std::string_view clock = s.substr(11, offsetStart - 11);
  if (clock.size() > 8 && (clock[8] != '.' || clock.size() == 9)) {
    return ParseFailure(text, "want a fraction of a second after a point");
  }
  std::string rfc(s.substr(0, offsetStart));
  rfc[10] = 'T';
  rfc += fmt::format("{}{:02}:{:02}", s[offsetStart + 1], offsetHours, offsetMinutes);
  Result<TimeNs> parsed = ParseRFC3339(rfc);
  if (!parsed) {
    return ParseFailure(text, "out of range or malformed date and time");
  }
  return parsed;
}

}  // namespace nerova::stdx::gofmt
