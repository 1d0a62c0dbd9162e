/*
 * Checks the reserved networks of a spec with one predicate for format and one for repeats, each
 * independent of the other and passing an absent list.
 */
#include "api/ipreservation.h"

#include "api/ippool.h"
#include "lib/std/json/json.h"

#include <set>
#include <string_view>

namespace nerova::api::internal {

bool ReservedCIDRsHaveFormat(const IPReservationSpec& s) {
  if (!s.reservedCIDRs) {
    return true;
  }
  for (const std::string& cidr : *s.reservedCIDRs) {
    if (!ParsePoolNet(cidr)) {
      return false;
    }
  }
  return true;
}

bool ReservedCIDRsDistinct(const IPReservationSpec& s) {
  if (!s.reservedCIDRs) {
    return true;
  }
  std::set<std::string_view> seen;
  for (const std::string& cidr : *s.reservedCIDRs) {
    if (!seen.insert(cidr).second) {
      return false;
    }
  }
  return true;
}

}  // namespace nerova::api::internal

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPReservationSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPReservation);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPReservationList);
