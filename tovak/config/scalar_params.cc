/*
 * Turns the raw text of a single-valued parameter into its typed value and describes in words
 * which texts are accepted. A Parse method reads the text with a helper or library reader, applies
 * the limits set on the object, and returns either a ParamValue or an error; most errors go
 * through ParseFailed with the original text, while the region and DSCP types return theirs
 * directly. Parsing does not change the objects. FileParam differs in that its answer also depends
 * on the file system and environment reached through files.
 */
#include "tovak/config/scalar_params.h"

#include "api/numorstring/dscp.h"
#include "lib/std/gofmt/case.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/k8s/validation/validation.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

namespace nerova::tovak::config {
namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;
using api::numorstring::DSCP;

// Both boolean types show this text. Nothing ties it to the words in ReadBool, so a word added
// there has to be added here too.
constexpr std::string_view kBoolDescription =
    "Boolean: `true`, `1`, `yes`, `y`, `t` accepted as True; `false`, `0`, `no`, `n`, `f` accepted (case "
    "insensitively) as False.";

// The boolean of a text in any letter case, or nothing.
std::optional<bool> ReadBool(std::string_view raw) {
  // Whole words are compared, so the empty text, "on" or a word with a blank beside it gives
  // nothing.
  const std::string lower = gofmt::ToLower(raw);
  for (std::string_view yes : {"1", "t", "y", "true", "yes"}) {
    if (lower == yes) {
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "n", "false", "no"}) {
    if (lower == no) {
      return false;
    }
  }
  return std::nullopt;
}

std::string BoundText(int64_t bound) {
  if (bound == kMinInt64) {
    return "-2^63";
  }
  if (bound == kMaxInt64) {
    return "2^63-1";
  }
  return std::to_string(bound);
}

// No ranges and the single default range both mean no limit. For {0,0} and {10,20} the text is
// "Integer: [0,0], [10,20]"; a one-number range is still written as a pair here, unlike in
// IntParam's error message.
std::string IntegerDescription(const std::vector<MinMax>& ranges) {
  if (ranges.empty() || (ranges.size() == 1 && ranges[0] == MinMax{})) {
    return "Integer";
  }
  std::vector<std::string> parts;
  for (const MinMax& r : ranges) {
    parts.push_back("[" + BoundText(r.min) + "," + BoundText(r.max) + "]");
  }
  return "Integer: " + absl::StrJoin(parts, ", ");
}

// x nanoseconds truncated toward zero, the infinities and values past the 64-bit range
// giving the nearest limit. x is never NaN here.
Duration SaturatingNanoseconds(double x) {
  // 2^63 is exact as a double, while 2^63-1 would round up to it. Testing with >= therefore sends
  // every number too large for int64_t to the limit, and the cast below sees only numbers it can
  // hold; casting others is undefined behaviour.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (x >= kLimit) {
    return Duration(kMaxInt64);
  }
  if (x <= -kLimit) {
    return Duration(kMinInt64);
  }
  return Duration(static_cast<int64_t>(x));
}

// A finite or infinite number (never NaN) read as Go's ParseFloat reads it.
std::optional<double> ReadNumber(std::string_view raw) {
  auto f = gofmt::ParseFloat(raw);
  // NaN compares false with everything, so it would pass both limit tests in SaturatingNanoseconds
  // and reach the cast.
  if (!f || std::isnan(*f)) {
    return std::nullopt;
  }
  return *f;
}

}  // namespace

Result<ParamValue> BoolParam::Parse(std::string_view raw) const {
  const std::optional<bool> b = ReadBool(raw);
  if (!b) {
    return ParseFailed(raw, "invalid boolean");
  }
  return ParamValue(*b);
}

std::string BoolParam::SchemaDescription() const { return std::string(kBoolDescription); }

Result<ParamValue> BoolPtrParam::Parse(std::string_view raw) const {
  const std::optional<bool> b = ReadBool(raw);
  if (!b) {
    return ParseFailed(raw, "invalid boolean");
  }
  return ParamValue(std::optional<bool>(*b));
}

std::string BoolPtrParam::SchemaDescription() const { return std::string(kBoolDescription); }

Result<ParamValue> IntParam::Parse(std::string_view raw) const {
  // Base 0 takes the base from the prefix, and a number past 64 bits fails here, before any range
  // is looked at.
  auto n = gofmt::ParseInt(raw, 0, 64);
  if (!n) {
    return ParseFailed(raw, "invalid int");
  }
  const int64_t value = *n;
  // With one range the error can name the bound that was missed; with several it lists them all,
  // and with none every 64-bit number passes.
  if (ranges.size() == 1) {
    if (value < ranges[0].min) {
      return ParseFailed(raw, gofmt::Sprintf("value must be at least %v", ranges[0].min));
    }
    if (value > ranges[0].max) {
      return ParseFailed(raw, gofmt::Sprintf("value must be at most %v", ranges[0].max));
    }
  } else if (!ranges.empty()) {
    const bool inAny =
        std::any_of(ranges.begin(), ranges.end(), [&](const MinMax& r) { return value >= r.min && value <= r.max; });
    if (!inAny) {
      std::string message = "value must be one of";
      for (const MinMax& r : ranges) {
        // For the ranges {0,0} and {10,20} the message ends in "one of 0 10-20".
        message += r.min == r.max ? " " + std::to_string(r.min) : gofmt::Sprintf(" %v-%v", r.min, r.max);
      }
      return ParseFailed(raw, message);
    }
  }
  return ParamValue(value);
}

std::string IntParam::SchemaDescription() const { return IntegerDescription(ranges); }

Result<ParamValue> Int32Param::Parse(std::string_view raw) const {
  // The reader is held to 32 bits, so 2147483648 fails here and the cast below loses nothing.
  auto n = gofmt::ParseInt(raw, 0, 32);
  if (!n) {
    return ParseFailed(raw, "invalid 32-bit int");
  }
  return ParamValue(static_cast<int32_t>(*n));
}

std::string Int32Param::SchemaDescription() const {
  return IntegerDescription({MinMax{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}});
}

Result<ParamValue> FloatParam::Parse(std::string_view raw) const {
  // Calls the reader directly and not ReadNumber, so NaN is not refused here.
  auto f = gofmt::ParseFloat(raw);
  if (!f) {
    return ParseFailed(raw, "invalid float");
  }
  return ParamValue(*f);
}

std::string FloatParam::SchemaDescription() const { return "Floating point number"; }

Result<ParamValue> SecondsParam::Parse(std::string_view raw) const {
  const std::optional<double> seconds = ReadNumber(raw);
  if (!seconds) {
    return ParseFailed(raw, "invalid float");
  }
  // The duration keeps the fraction that the bounds ignore: with max 10, "10.9" has the whole part
  // 10 and passes as 10.9 seconds, while "11" fails.
  const Duration d = SaturatingNanoseconds(*seconds * 1e9);
  // Compared as doubles, so that no conversion of a huge or infinite number is needed.
  const double whole = std::trunc(*seconds);
  if (whole < static_cast<double>(min)) {
    return ParseFailed(raw, gofmt::Sprintf("value must be at least %v", min));
  }
  if (whole > static_cast<double>(max)) {
    return ParseFailed(raw, gofmt::Sprintf("value must be at most %v", max));
  }
  return ParamValue(d);
}

std::string SecondsParam::SchemaDescription() const {
  std::string description = "Seconds (floating point)";
  if (min != kMinInt64 || max != kMaxInt64) {
    description += gofmt::Sprintf(" between %v and %v", min, max);
  }
  return description;
}

Result<ParamValue> MillisParam::Parse(std::string_view raw) const {
  const std::optional<double> millis = ReadNumber(raw);
  if (!millis) {
    return ParseFailed(raw, "invalid float");
  }
  // A millisecond is 1e6 nanoseconds, so "1.5" gives 1500000, and "0.0000001", a tenth of a
  // nanosecond, gives 0.
  return ParamValue(SaturatingNanoseconds(*millis * 1e6));
}

std::string MillisParam::SchemaDescription() const { return "Milliseconds (floating point)"; }

Result<ParamValue> RegexpParam::Parse(std::string_view raw) const {
  if (regexp == nullptr || !stdx::regexp::Matches(regexp, raw)) {
    return ParseFailed(raw, msg);
  }
  return ParamValue(std::string(raw));
}

std::string RegexpParam::SchemaDescription() const {
  const std::string source = regexp == nullptr ? std::string() : stdx::regexp::Source(regexp);
  if (source == "^.*$") {
    return "String";
  }
  return "String matching regex `" + source + "`";
}

Result<ParamValue> RegexpPatternParam::Parse(std::string_view raw) const {
  // Asked before compiling: without the flag the empty text goes to Compile like any other.
  if (raw.empty() && std::find(flags.begin(), flags.end(), "nil-on-empty") != flags.end()) {
    return ParamValue(Regexp());
  }
  auto re = stdx::regexp::Compile(raw);
  if (!re) {
    return ParseFailed(raw, "invalid regexp");
  }
  return ParamValue(*std::move(re));
}

std::string RegexpPatternParam::SchemaDescription() const { return "Regular expression"; }

Result<ParamValue> FileParam::Parse(std::string_view raw) const {
  const std::string path = winutils::GetHostPath(raw, winutils::Host{.env = &files->Environment()});
  if (executable) {
    const log::Entry named = log::WithField("name", path);
    std::optional<std::string> result;
    // A failure here is only logged; result stays unset and the search goes on to PATH.
    auto myDir = files->ExecutableDir();
    if (!myDir) {
      named.WithField("error", myDir.error()).Warn("Failed to get my dir");
    } else {
      const log::Entry inMyDir = named.WithField("myDir", *myDir);
      inMyDir.Info("Looking for executable in my directory");
      // Joined the Windows way: on Windows a program's folder is where its plugins are.
      std::string candidate = *myDir + "\\" + path;
      // Any entry found in this folder ends the search. 0111 covers the execute bits of owner,
      // group and others, and one of them is enough for a file to be returned at once.
      auto status = files->Stat(candidate);
      if (!status) {
        inMyDir.Info("No executable in my directory");
      } else if (!status->isDir && (status->permissions & 0111) != 0) {
        return ParamValue(std::move(candidate));
      } else {
        // Windows files carry no execute bits, so any entry there is taken.
        result = std::move(candidate);
      }
    }
    if (!result) {
      named.Info("Looking for executable on path");
      auto found = files->LookPath(path);
      if (!found) {
        named.WithField("error", found.error()).Warn("Path lookup failed");
        // An empty path stands for not found, and the test below turns it into an error only with
        // mustExist; otherwise the empty path is the value.
        result = std::string();
      } else {
        result = *std::move(found);
      }
    }
    if (result->empty() && mustExist) {
      log::Error("Executable missing");
      return ParseFailed(raw, "missing file");
    }
    log::WithField("path", *result).Info("Executable path");
    return ParamValue(*std::move(result));
  }
  // An empty path skips the check even with mustExist and is returned as it is. For other paths a
  // successful Stat is enough, so a directory passes as well.
  if (mustExist && !path.empty()) {
    log::WithField("path", path).Info("Looking for required file");
    auto status = files->Stat(path);
    if (!status) {
      log::Errorf("Failed to access %v: %v", path, status.error());
      return ParseFailed(raw, "failed to access file");
    }
  }
  return ParamValue(path);
}

std::string FileParam::SchemaDescription() const {
  const std::string mustExistText = mustExist ? ", which must exist" : "";
  if (executable) {
    return "Path to executable" + mustExistText +
           ". If not an absolute path, the directory containing this binary and the system path will be searched.";
  }
  return "Path to file" + mustExistText;
}

Result<ParamValue> Ipv4Param::Parse(std::string_view raw) const {
  const std::optional<net::IP> ip = net::ParseIP(raw);
  if (!ip) {
    return ParseFailed(raw, "invalid IP");
  }
  if (ip->To4().IsEmpty()) {
    return ParseFailed(raw, "not an IPv4 address");
  }
  return ParamValue(ip->To16());
}

std::string Ipv4Param::SchemaDescription() const { return "IPv4 address"; }

Result<ParamValue> Ipv6Param::Parse(std::string_view raw) const {
  const std::optional<net::IP> ip = net::ParseIP(raw);
  if (!ip) {
    return ParseFailed(raw, "invalid IP");
  }
  if (!ip->To4().IsEmpty()) {
    return ParseFailed(raw, "not an IPv6 address");
  }
  return ParamValue(ip->To16());
}

std::string Ipv6Param::SchemaDescription() const { return "IPv6 address"; }

Result<ParamValue> MarkBitmaskParam::Parse(std::string_view raw) const {
  auto mask = gofmt::ParseUint(raw, 0, 32);
  if (!mask) {
    log::Warnf("Failed to parse %#v as an int: %v", raw, mask.error());
    return ParseFailed(raw, "invalid mark: should be 32-bit int");
  }
  // Counts set bits wherever they stand: 0x3 and 0x80000001 pass, 0x8 and 0 fail.
  if (std::popcount(*mask) < 2) {
    return ParseFailed(raw, gofmt::Sprintf("invalid mark: needs to have %v bits set", 2));
  }
  return ParamValue(static_cast<uint32_t>(*mask));
}

std::string MarkBitmaskParam::SchemaDescription() const {
  return gofmt::Sprintf("32-bit bitmask (hex or deccimal allowed) with at least %d bits set, example: `0xffff0000`", 2);
}

Result<ParamValue> OneofListParam::Parse(std::string_view raw) const {
  // The map's keys have to be lowered by the same function, or an option could be missed. With the
  // key "info" for "INFO", the text "Info" gives "INFO".
  auto option = lowerCaseOptionsToCanonical.find(gofmt::ToLower(raw));
  if (option == lowerCaseOptionsToCanonical.end()) {
    return ParseFailed(raw, "unknown option");
  }
  return ParamValue(option->second);
}

std::string OneofListParam::SchemaDescription() const {
  std::vector<std::string> quoted;
  for (const auto& [lower, canonical] : lowerCaseOptionsToCanonical) {
    quoted.push_back("`" + canonical + "`");
  }
  // The map is ordered by its lower-cased keys, so the spellings shown need a sort of their own:
  // the options a and B come out as `B`, `a`.
  std::sort(quoted.begin(), quoted.end());
  return "One of: " + absl::StrJoin(quoted, ", ");
}

Result<ParamValue> RegionParam::Parse(std::string_view raw) const {
  constexpr size_t kMaxRegionLength = 46;
  log::WithField("raw", raw).Info("Region");
  // Counts bytes and comes before the label test, whose own limit of 63 is wider.
  if (raw.size() > kMaxRegionLength) {
    return gofmt::Errorf("the value of OpenstackRegion must be %v chars or fewer", kMaxRegionLength);
  }
  const std::vector<std::string> problems = platform::k8s::validation::IsDNS1123Label(raw);
  if (!problems.empty()) {
    std::string message = "The value of OpenstackRegion must be a valid DNS label";
    for (const std::string& problem : problems) {
      message += "; " + problem;
    }
    return Error::New(message);
  }
  return ParamValue(std::string(raw));
}

std::string RegionParam::SchemaDescription() const { return "OpenStack region name (must be a valid DNS label)"; }

Result<ParamValue> DSCPParam::Parse(std::string_view raw) const {
  log::WithField("DSCPParam raw", raw).Info("DSCPParam");
  // Keeps signs, blanks and prefixes from the number reader. "46" becomes a number; "64" is over
  // 63 and "300" does not fit 8 bits, so both go on to the name path, where Validate decides.
  const bool digitsOnly =
      !raw.empty() && std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digitsOnly) {
    if (auto n = gofmt::ParseUint(raw, 10, 8); n && *n <= 63) {
      return ParamValue(DSCP::FromNumber(static_cast<uint8_t>(*n)));
    }
  }
  // A known class name is replaced by the table's spelling; other text goes in unchanged for
  // Validate to judge.
  const DSCP value = DSCP::FromName(std::string(api::numorstring::DSCPClassName(raw).value_or(raw)));
  NEROVA_CHECK(value.Validate());
  return ParamValue(value);
}

std::string DSCPParam::SchemaDescription() const {
  return "Numeric value: An integer from 0 to 63, representing the 6-bit DSCP code directly; Named value: A "
         "case-insensitive string corresponding to a standardized DSCP name (e.g., \"CS0\", \"AF11\", \"AF21\", "
         "\"EF\", etc.) as defined in the IANA registry for Differentiated Services Field Codepoints.";
}

}  // namespace nerova::tovak::config
