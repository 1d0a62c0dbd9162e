#pragma once
// tovak/config/scalar_params.h: the parameter types whose value is a single item.
//
//   BoolParam, BoolPtrParam     "true", "1", "yes", "y", "t" / "false", "0", "no", "n", "f"
//   IntParam, Int32Param        integers with an automatic base (0x10, 010, 1_000), IntParam
//                               within one or more MinMax ranges
//   FloatParam                  a floating-point number
//   SecondsParam, MillisParam   a floating-point number of seconds (within bounds) or of
//                               milliseconds, as a duration
//   RegexpParam                 a text that a fixed pattern matches
//   RegexpPatternParam          a regular expression, or none for "" with "nil-on-empty"
//   FileParam                   a path, optionally one that must exist, or an executable
//                               found beside this program or on PATH
//   Ipv4Param, Ipv6Param        an address of that family
//   MarkBitmaskParam            a 32-bit mask with at least two bits set
//   OneofListParam              one of a list of words, in any letter case
//   RegionParam                 an OpenStack region: a DNS label of at most 46 bytes
//   DSCPParam                   a DSCP number (0 to 63) or class name
//
//   IntParam port;
//   port.ranges = {{0, 65535}};
//   port.Parse("0x1F");   // 31
//   port.Parse("65536");  // ... value "65536": value must be at most 65535
//
// No type trims blanks, except DSCPParam, which keeps a class name with blanks around it.

#include "lib/winutils/winutils.h"
#include "platform/os/host_files.h"
#include "tovak/config/param.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::config {

inline constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

/// Yields bool.
class BoolParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields a present std::optional<bool>.
class BoolPtrParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// An inclusive range of integers.
struct MinMax {
  int64_t min = kMinInt64;
  int64_t max = kMaxInt64;

  friend bool operator==(const MinMax&, const MinMax&) = default;
};

/// Yields int64_t, accepted when it lies in any of the ranges.
class IntParam final : public ParamBase {
 public:
  std::vector<MinMax> ranges{MinMax{}};

  Result<ParamValue> Parse(std::string_view raw) const override;
  /// "Integer" for the whole 64-bit range, else "Integer: [0,65535]" with "-2^63" and
  /// "2^63-1" standing for the 64-bit limits.
  std::string SchemaDescription() const override;
};

/// Yields int32_t.
class Int32Param final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields double.
class FloatParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields a Duration of that many seconds, truncated to whole nanoseconds; the bounds apply
/// to the seconds truncated to a whole number. Not-a-number fails; infinities and durations
/// past the 64-bit range of nanoseconds give the nearest limit.
class SecondsParam final : public ParamBase {
 public:
  int64_t min = kMinInt64;
  int64_t max = kMaxInt64;

  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields a Duration of that many milliseconds, as SecondsParam without bounds.
class MillisParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields the text unchanged when regexp matches it, else fails with msg.
class RegexpParam final : public ParamBase {
 public:
  Regexp regexp;
  std::string msg;

  Result<ParamValue> Parse(std::string_view raw) const override;
  /// "String" for the shared "string" pattern, else "String matching regex `<pattern>`".
  std::string SchemaDescription() const override;
};

/// Yields a compiled Regexp; with the flag "nil-on-empty" the empty text gives the absent
/// (null) pattern.
class RegexpPatternParam final : public ParamBase {
 public:
  std::vector<std::string> flags;

  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields a path (std::string), mapped into a HostProcess container's view of the host. With
/// executable, a program of that name in this program's folder wins (any existing entry there
/// does, as on Windows where nothing has execute bits), then the one on PATH.
class FileParam final : public ParamBase {
 public:
  bool mustExist = false;
  bool executable = false;
  /// Where files are looked for; its environment also decides the container mapping. Must
  /// outlive the parameter.
  const platform::os::HostFiles* files = &platform::os::SystemFiles();

  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields an IPv4 address (an IPv4-mapped IPv6 text included), held in 16 bytes.
class Ipv4Param final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields an IPv6 address that is not IPv4-mapped.
class Ipv6Param final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields uint32_t with at least two bits set.
class MarkBitmaskParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields the option as written in the tag, for a text equal to it in any letter case.
class OneofListParam final : public ParamBase {
 public:
  /// Each option lower-cased (as Go's strings.ToLower) mapped to its tag spelling.
  std::map<std::string, std::string> lowerCaseOptionsToCanonical;

  Result<ParamValue> Parse(std::string_view raw) const override;
  /// "One of: " and the options in back quotes, sorted, joined by ", ".
  std::string SchemaDescription() const override;
};

/// Yields the text when it is a DNS label of at most 46 bytes; its errors are not wrapped.
class RegionParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields a DSCP: the number for the digits of 0 to 63, else the text (a class name in the
/// table's spelling) checked by DSCP validation, whose error is returned unwrapped.
class DSCPParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

}  // namespace nerova::tovak::config
