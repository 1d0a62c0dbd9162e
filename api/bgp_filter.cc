/*
 * Decides whether a community value is well formed and whether each kind of filter operation
 * carries a usable value, and defines the JSON codecs of the filter records that are not
 * templates. The header's check tables call these functions for one rule or one operation at a
 * time. An absent member passes its own check; that exactly one operation is set is a separate
 * check in the header.
 */
#include "api/bgp_filter.h"
#include "lib/std/json/json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nerova::api {
namespace {

// The longest valid value just fits: three numbers of 10 digits and two colons make 32.
constexpr size_t kMaxCommunityValueLength = 32;

// A decimal number without a leading zero (0 itself allowed) that is at most max.
bool IsCanonicalNumberUpTo(std::string_view text, uint64_t max) {
  // Ten digits are enough for 4294967295 and keep the sum below 10^10, so the uint64_t can't
  // overflow before it is compared with max.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) {
    return false;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= max;
}

}  // namespace

bool IsBGPCommunityValue(std::string_view text) {
  if (text.size() > kMaxCommunityValueLength) {
    return false;
  }
  std::string_view parts[3];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(':', start);
    // Must come before the store below: with "1:2:3:4" the fourth pass would write past the end of
    // parts.
    if (count == 3) {
      return false;
    }
    // After a trailing colon start equals the text's size, which substr allows; the part is then
    // empty and fails as a number.
    parts[count++] = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  // The count of parts sets the limit, so "65536:1" is refused while "65536:1:1" is accepted.
  if (count == 2) {
    return IsCanonicalNumberUpTo(parts[0], 65535) && IsCanonicalNumberUpTo(parts[1], 65535);
  }
  if (count == 3) {
    return IsCanonicalNumberUpTo(parts[0], UINT32_MAX) && IsCanonicalNumberUpTo(parts[1], UINT32_MAX) &&
           IsCanonicalNumberUpTo(parts[2], UINT32_MAX);
  }
  return false;
}

namespace internal {

bool IsOneCommunityValue(const std::optional<BGPFilterCommunityMatch>& match) {
  if (!match.has_value()) {
    return true;
  }
  return match->values.has_value() && match->values->size() == 1 && IsBGPCommunityValue(match->values->front());
}

bool AddCommunityIsValid(const BGPFilterOperation& op) {
  return !op.addCommunity.has_value() ||
         (op.addCommunity->value.has_value() && IsBGPCommunityValue(*op.addCommunity->value));
}

bool PrependASPathIsValid(const BGPFilterOperation& op) {
  if (!op.prependASPath.has_value()) {
    return true;
  }
  // A null prefix and an empty list both fail, although the JSON form keeps them apart.
  const auto& prefix = op.prependASPath->prefix;
  return prefix.has_value() && !prefix->empty() && prefix->size() <= 10;
}

bool SetPriorityIsValid(const BGPFilterOperation& op) {
  if (!op.setPriority.has_value()) {
    return true;
  }
  const auto& value = op.setPriority->value;
  // The test for a value comes first because dereferencing an empty optional is undefined.
  return value.has_value() && *value >= 1 && *value <= 2147483646;
}

}  // namespace internal
}  // namespace nerova::api

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPFilterCommunityMatch);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPFilterAddCommunity);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPFilterPrependASPath);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPFilterSetPriority);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPFilterOperation);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPFilterSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPFilter);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPFilterList);
