/*
 * Turns route-table range texts and comma-separated key=value texts into typed parameter values.
 * The range parsers capture digit runs with RE2, convert them with ReadDecimal and check the
 * limits before they build an IndexRange. The list parsers pass their text to ParseKeyValueList,
 * which splits it at commas and runs a hand-written scan on each entry; ParseKeyDurationList calls
 * it first and then converts the values. A failure rejects the whole text, so a caller gets no
 * partial result.
 */
#include "tovak/config/list_params.h"

#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "platform/log/log.h"
#include "tovak/config/list_params_internal.h"

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::config {
namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;
using internal::ReadDecimal;
using internal::Split;

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Vertical tab is left out, as it is from \s in RE2 and Go.
bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Both views point into the scanned entry, so they must be copied before that text goes away.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// The first match of \s*(\w+)=(.*) in entry, where \s is ASCII white space, \w an ASCII
// letter, digit or '_' and "." any character but a line feed. A match at a position exists
// exactly when, after the white space there, a run of word bytes ends at an '=': the two
// classes share no byte, so no shorter run or space run can match where the longest fails.
std::optional<KeyValue> FirstKeyValue(std::string_view entry) {
  // Each start is tried because an early run may end at another byte. In "x.y=1" the run "x" stops
  // at the dot, the dot itself starts no key, and the third start finds key "y" with value "1". "b
  // = 2" has no match, since a space parts the word from the '='.
  for (size_t start = 0; start < entry.size(); ++start) {
    size_t i = start;
    while (i < entry.size() && IsSpaceByte(entry[i])) {
      ++i;
    }
    const size_t keyStart = i;
    while (i < entry.size() && IsWordByte(entry[i])) {
      ++i;
    }
    if (i == keyStart || i >= entry.size() || entry[i] != '=') {
      continue;
    }
    std::string_view value = entry.substr(i + 1);
    // Without a line feed, find gives npos and the whole value stays. A later '=' belongs to the
    // value: "a=b=c" gives "b=c". "k=" gives an empty value, which is accepted.
    value = value.substr(0, value.find('\n'));
    return KeyValue{entry.substr(keyStart, i - keyStart), value};
  }
  return std::nullopt;
}

const RE2& RouteTableRangePattern() {
  static const Regexp re = stdx::regexp::MustCompile("^(\\d+)-(\\d+)$");
  return *re;
}

const RE2& RouteTableRangesPattern() {
  static const Regexp re = stdx::regexp::MustCompile("(\\d+)-(\\d+)");
  return *re;
}

}  // namespace

Result<ParamValue> RouteTableRangeParam::Parse(std::string_view raw) const {
  std::string minText;
  std::string maxText;
  if (RE2::FullMatch(re2::StringPiece(raw.data(), raw.size()), RouteTableRangePattern(), &minText, &maxText)) {
    auto min = ReadDecimal(minText);
    auto max = ReadDecimal(maxText);
    // The two results are tested before they are read, and a number that cannot be read gets the
    // same message as a bad range. "5-5" and "1-250" pass; "0-5", "7-3" and "1-251" fail.
    if (min && max && *min >= 1 && *max >= *min && *max <= 250) {
      return ParamValue(idalloc::IndexRange{.min = *min, .max = *max});
    }
  }
  return ParseFailed(raw, "must be a range of route table indices within 1-250");
}

std::string RouteTableRangeParam::SchemaDescription() const {
  return "Range of route table indices `n-m`, where `n` and `m` are integers in [0,250].";
}

Result<ParamValue> RouteTableRangesParam::Parse(std::string_view raw) const {
  constexpr int64_t kMaxIndex = 4294967295;
  constexpr int64_t kMaxTables = 65535;
  re2::StringPiece rest(raw.data(), raw.size());
  std::string minText;
  std::string maxText;
  std::vector<idalloc::IndexRange> ranges;
  int64_t tables = 0;
  // Each match moves rest past itself, and the text between matches is skipped unread, so the
  // separator can be anything: "1-5, 10-20" gives two ranges.
  while (RE2::FindAndConsume(&rest, RouteTableRangesPattern(), &minText, &maxText)) {
    auto min = ReadDecimal(minText);
    if (!min || *min < 1) {
      return ParseFailed(raw, "min value is not a valid number");
    }
    auto max = ReadDecimal(maxText);
    if (!max) {
      return ParseFailed(raw, "max value is not a valid number");
    }
    if (*max < *min) {
      return ParseFailed(raw, "min value is greater than max value");
    }
    if (*max > kMaxIndex) {
      return ParseFailed(raw, "max value is too high");
    }
    // The limit on max above keeps each term below 2^32, and the total is checked every round, so
    // the sum cannot overflow int64_t. "1-65535" just fits; one more table fails. Overlaps count
    // twice: "1-5,3-7" counts as 10.
    tables += *max - *min + 1;
    if (tables > kMaxTables) {
      return ParseFailed(raw, "targets too many tables");
    }
    // True when the range overlaps 253-255: 250-260 does, 1-252 does not. The range is still
    // stored whole.
    if (*min <= 255 && *max >= 253) {
      log::Info("Tovak route-table range includes reserved Linux tables, values 253-255 will be ignored.");
    }
    ranges.push_back(idalloc::IndexRange{.min = *min, .max = *max});
  }
  if (ranges.empty()) {
    return ParseFailed(raw, "must be a list of route-table ranges");
  }
  return ParamValue(std::move(ranges));
}

std::string RouteTableRangesParam::SchemaDescription() const {
  return gofmt::Sprintf(
      "Comma or space-delimited list of route table ranges of the form `n-m` where `n` and `m` are integers in "
      "[0,%d]. The sum of the sizes of all ranges may not exceed %d.",
      4294967295LL, 65535);
}

Result<ParamValue> KeyValueListParam::Parse(std::string_view raw) const {
  // The reader's error goes back as it is, without the parameter name that ParseFailed adds.
  NEROVA_TRY(auto values, ParseKeyValueList(raw));
  return ParamValue(std::move(values));
}

std::string KeyValueListParam::SchemaDescription() const { return "Comma-delimited list of key=value pairs"; }

Result<ParamValue> KeyDurationListParam::Parse(std::string_view raw) const {
  NEROVA_TRY(auto durations, ParseKeyDurationList(raw));
  return ParamValue(std::move(durations));
}

std::string KeyDurationListParam::SchemaDescription() const {
  return "Comma-delimited list of `<key>=<duration>` pairs, where each duration is a sequence of decimal numbers "
         "with optional fraction and unit suffix, such as `1s`, `1m` or `1h3m2s`";
}

Result<std::map<std::string, std::string>> ParseKeyValueList(std::string_view text) {
  std::map<std::string, std::string> values;
  // Blank text means an empty map. Without this test " \t" would reach the scan as an entry with
  // no key and be refused.
  if (gofmt::TrimSpace(text).empty()) {
    return values;
  }
  std::vector<std::string> invalid;
  for (std::string_view entry : Split(text, ",")) {
    if (entry.empty()) {
      continue;
    }
    const std::optional<KeyValue> pair = FirstKeyValue(entry);
    if (!pair) {
      invalid.emplace_back(entry);
      continue;
    }
    // A repeated key keeps its last value, so "a=1s,a=2s" gives "2s". The duration reader
    // therefore never sees the earlier one, even if it is no duration.
    values[std::string(pair->key)] = std::string(pair->value);
  }
  if (!invalid.empty()) {
    return gofmt::Errorf("invalid items %v", invalid);
  }
  return values;
}

Result<std::map<std::string, Duration>> ParseKeyDurationList(std::string_view text) {
  NEROVA_TRY(const auto values, ParseKeyValueList(text));
  std::map<std::string, Duration> durations;
  for (const auto& [key, value] : values) {
    // The scan keeps white space after the '=', so "x= 5m " arrives as " 5m " and must be trimmed.
    // The map is walked in key order, so with several bad durations the error is that of the
    // smallest key, not of the first in the text.
    NEROVA_TRY(durations[key], gofmt::ParseDuration(gofmt::TrimSpace(value)));
  }
  return durations;
}

}  // namespace nerova::tovak::config
