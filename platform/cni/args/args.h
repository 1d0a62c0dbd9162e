#pragma once
// platform/cni/args/args.h: the CNI_ARGS text, "K=V" pairs separated by ";", read into a
// record whose fields name the keys.
//
//   struct PodArgs {
//     bool ignoreUnknown = false;
//     std::optional<args::IP> ip;
//     std::string podName;
//     static constexpr auto CniArgsFields() {
//       return stdx::fields::Fields("PodArgs", args::Field("IgnoreUnknown", &PodArgs::ignoreUnknown),
//                                   args::Field("IP", &PodArgs::ip),
//                                   args::Field("K8S_POD_NAME", &PodArgs::podName));
//     }
//   };
//   PodArgs pod;
//   NEROVA_CHECK(args::LoadArgs(cniArgsText, pod));
//
// Keys match exactly (letter case included). A key the record does not name fails the load
// with "ARGS: unknown args [...]", unless the text holds "IgnoreUnknown" with a true value
// anywhere (its last occurrence counts). A member is a std::string (any text), a bool
// ("1", "0", "true" or "false" in any letter case) or a std::optional<IP> (an empty value
// leaves it empty). A later pair for the same key wins.

#include "lib/std/errors/errors.h"
#include "lib/std/fields/descriptor.h"
#include "platform/os/env.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nerova::platform::cni::args {

/// The key every record understands: a true value makes unknown keys pass.
inline constexpr std::string_view kIgnoreUnknownKey = "IgnoreUnknown";

/// An IP address as Go's net.ParseIP reads it: dotted IPv4 (no leading zeros) or IPv6 (an
/// IPv4 tail allowed, no zone).
class IP {
 public:
  /// The address text, or nothing when it is not one.
  static std::optional<IP> Parse(std::string_view text);

  /// The canonical text: dotted for IPv4 (IPv4-mapped IPv6 included), RFC 5952 for IPv6.
  std::string String() const;
  /// True for an IPv4 address, also in its IPv4-mapped IPv6 form.
  bool IsV4() const;
  /// The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }

  bool operator==(const IP&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

/// One key of a record and the member that takes its value.
template <class Record, class Member>
struct FieldEntry {
  std::string_view key;
  Member Record::*member;
};

/// The entry for key, filled into member (std::string, bool or std::optional<IP>).
template <class Record, class Member>
constexpr FieldEntry<Record, Member> Field(std::string_view key, Member Record::*member) {
  static_assert(std::is_same_v<Member, std::string> || std::is_same_v<Member, bool> ||
                    std::is_same_v<Member, std::optional<IP>>,
                "a CNI_ARGS member is std::string, bool or std::optional<IP>");
  return {key, member};
}

namespace internal {

/// One item of the text between ";"s: a pair when it holds exactly one "=".
struct Pair {
  std::string_view text;
  std::string_view key;
  std::string_view value;
  bool valid = false;
};

/// The items of text in order.
std::vector<Pair> SplitPairs(std::string_view text);
/// Whether the last valid IgnoreUnknown pair holds a true value.
bool IgnoresUnknown(const std::vector<Pair>& pairs);
/// "ARGS: invalid pair %q".
Error InvalidPair(const Pair& pair);
/// Sets member from pair's value; "ARGS: error parsing value of pair %q: ..." when it
/// cannot hold it.
Result<void> SetValue(const Pair& pair, std::string& member);
Result<void> SetValue(const Pair& pair, bool& member);
Result<void> SetValue(const Pair& pair, std::optional<IP>& member);
/// "ARGS: unknown args [...]" naming the pairs.
Error UnknownArgs(const std::vector<std::string_view>& pairs);

}  // namespace internal

/// Reads text into record. The record is changed only when the whole text loads. Errors, for
/// the first pair in order that has one: "ARGS: invalid pair %q", "ARGS: error parsing value
/// of pair %q: ..."; then, after every pair, "ARGS: unknown args %q" listing the unknown ones.
template <class Record>
Result<void> LoadArgs(std::string_view text, Record& record) {
  if (text.empty()) {
    return Ok();
  }
  const std::vector<internal::Pair> pairs = internal::SplitPairs(text);
  const bool ignoreUnknown = internal::IgnoresUnknown(pairs);
  constexpr auto fields = Record::CniArgsFields();
  Record loaded = record;
  std::vector<std::string_view> unknown;
  for (const internal::Pair& pair : pairs) {
    if (!pair.valid) {
      return internal::InvalidPair(pair);
    }
    bool known = false;
    Result<void> set = Ok();
    auto visit = [&](const auto& entry) {
      if (!known && entry.key == pair.key) {
        known = true;
        set = internal::SetValue(pair, loaded.*(entry.member));
      }
    };
    [&]<size_t... I>(std::index_sequence<I...>) {
      (visit(fields.template Entry<I>()), ...);
    }(std::make_index_sequence<decltype(fields)::kSize>());
    if (!set) {
      return std::move(set).error();
    }
    if (!known && pair.key != kIgnoreUnknownKey && !ignoreUnknown) {
      unknown.push_back(pair.text);
    }
    if (!known && pair.key == kIgnoreUnknownKey) {
      bool ignored = false;  // the record keeps no member for it, but the value must be valid
      NEROVA_CHECK(internal::SetValue(pair, ignored));
    }
  }
  if (!unknown.empty()) {
    return internal::UnknownArgs(unknown);
  }
  record = std::move(loaded);
  return Ok();
}

/// Puts "IgnoreUnknown=1" in front of env's CNI_ARGS: it becomes exactly "IgnoreUnknown=1"
/// when empty or unset, else "IgnoreUnknown=1;" followed by its old value. The error is that
/// of changing env.
Result<void> AddIgnoreUnknownArgs(os::Env& env);

}  // namespace nerova::platform::cni::args
