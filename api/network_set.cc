/*
 * Decides whether the entries of a nets list are addresses or CIDRs, leaving the parsing to the
 * inet library, and defines the JSON codecs of the network set records.
 */
#include "api/network_set.h"

#include "lib/std/inet/inet.h"
#include "lib/std/json/json.h"

#include <cstddef>

namespace nerova::api::internal {

bool IsIPOrCIDRText(std::string_view text) {
  namespace inet = stdx::inet;
  // A slash selects the prefix parser; text without one must parse as a bare address.
  if (text.find('/') == std::string_view::npos) {
    return inet::ParseAddress(text).has_value();
  }
  return inet::ParsePrefix(text, inet::LeadingZeros::kRefused).has_value();
}

bool AllIPOrCIDR(const std::optional<std::vector<std::string>>& nets) {
  // An absent list passes, as does an empty one, whose loop never runs.
  if (!nets) {
    return true;
  }
  for (const std::string& net : *nets) {
    if (!IsIPOrCIDRText(net)) {
      return false;
    }
  }
  return true;
}

}  // namespace nerova::api::internal

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::NetworkSetSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::GlobalNetworkSetSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NetworkSet);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NetworkSetList);
NEROVA_JSON_CODEC_DEFINE(nerova::api::GlobalNetworkSet);
NEROVA_JSON_CODEC_DEFINE(nerova::api::GlobalNetworkSetList);
