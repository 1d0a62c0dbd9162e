#include "api/ipreservation.h"

#include "api/ippool.h"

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
