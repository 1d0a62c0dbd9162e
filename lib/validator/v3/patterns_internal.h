#pragma once
// lib/validator/v3/patterns_internal.h: the patterns of resource validation, compiled once.
// Included only by lib/validator/v3/*.cc and the folder's tests.
//
// Each pattern is RE2 syntax: $ matches only at the very end, \d \w \s are ASCII, . is any
// character but a newline. Those written with ^ and $ are matched with PartialMatch; the others
// are noted as matched whole (FullMatch) or anywhere.

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace nerova::validator::v3::internal {

/// The building block of the name patterns, and the text quoted in name messages.
inline constexpr std::string_view kLabelPattern = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
/// The health-name pattern as quoted in its message.
inline constexpr std::string_view kHealthNamePattern = "^[a-zA-Z0-9_ -]+$";

struct Patterns {
  Patterns();

  /// kLabelPattern; matched whole it is the single-label pattern (tier names).
  RE2 label;
  /// Labels joined by dots: tag rule name, metadata names.
  RE2 dottedName;
  /// One label with an optional second one after a dot, or knp or qelt, ".default." and a
  /// dotted name: network policy names.
  RE2 namespacedPolicyName;
  /// One label, or two joined by a dot: global policy names.
  RE2 globalPolicyName;
  /// Matched whole: containerID.
  RE2 containerID;
  RE2 metricsHost;
  RE2 interfaceName;
  RE2 wildcardInterface;
  RE2 prefixLengthV4;
  RE2 prefixLengthV6;
  RE2 interfaceFilter;
  RE2 protocolName;
  RE2 addressType;
  RE2 community;
  RE2 largeCommunity;
  /// Unanchored: every match is one number of a community.
  RE2 number;
  /// Its three dots match any character.
  RE2 ipv4WithPort;
  RE2 ipv6WithPort;
  RE2 keyValue;
  RE2 healthName;
  RE2 sourceAddress;
  /// "global() cannot be combined with other selectors".
  std::string globalSelectorReason;
};

/// The patterns, compiled on first use; a pattern that does not compile is a Panic.
const Patterns& GetPatterns();

}  // namespace nerova::validator::v3::internal
