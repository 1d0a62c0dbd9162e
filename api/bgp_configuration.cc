/*
 * Implements the spec checks that are too long for the header's check table, and defines each
 * record's JSON codec. The table calls the severity test with the text of one field and the
 * community test with the whole spec, which hands each value on to the pattern test. These
 * functions keep no state and answer only true or false; the message and reason for a failure stay
 * in the table.
 */
#include "api/bgp_configuration.h"
#include "lib/std/json/json.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace nerova::api {
namespace {

constexpr std::array<std::string_view, 6> kSeverities = {"Trace", "Debug", "Info", "Warning", "Error", "Fatal"};

// Folds only A to Z, so the locale has no effect. The size test comes first because the loop
// indexes b with a's length.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsBGPLogSeverity(std::string_view text) {
  // An unset logSeverityScreen is the empty text, so it has to pass.
  if (text.empty()) {
    return true;
  }
  for (std::string_view severity : kSeverities) {
    if (EqualsIgnoringAsciiCase(text, severity)) {
      return true;
    }
  }
  return false;
}

bool MatchesCommunityPattern(std::string_view text) {
  size_t groups = 0;
  size_t digitsInGroup = 0;
  for (char c : text) {
    if (IsAsciiDigit(c)) {
      ++digitsInGroup;
      continue;
    }
    // A colon may only close a group that has digits: ":1" and "1::2" fail here, while "1:" gets
    // through the loop and fails after it.
    if (c != ':' || digitsInGroup == 0) {
      return false;
    }
    ++groups;
    digitsInGroup = 0;
  }
  if (digitsInGroup == 0) {
    return false;
  }
  // The last group has no colon behind it, so it is counted here: "65000:100" leaves the loop with
  // 1 and ends with 2.
  ++groups;
  return groups == 2 || groups == 3;
}

namespace internal {

bool CommunityValuesMatchPattern(const BGPConfigurationSpec& s) {
  if (!s.communities.has_value()) {
    return true;
  }
  for (const Community& community : *s.communities) {
    if (!MatchesCommunityPattern(community.value)) {
      return false;
    }
  }
  return true;
}

}  // namespace internal
}  // namespace nerova::api

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::ServiceClusterIPBlock);
NEROVA_JSON_CODEC_DEFINE(nerova::api::ServiceExternalIPBlock);
NEROVA_JSON_CODEC_DEFINE(nerova::api::ServiceLoadBalancerIPBlock);
NEROVA_JSON_CODEC_DEFINE(nerova::api::Community);
NEROVA_JSON_CODEC_DEFINE(nerova::api::PrefixAdvertisement);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPPassword);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPConfigurationSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPConfiguration);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPConfigurationList);
