// lib/apis/v1/records.cc: the operations of the legacy v1 records.

#include "lib/apis/v1/endpoints.h"
#include "lib/apis/v1/ippool.h"
#include "lib/apis/v1/policy.h"

namespace nerova::apis::v1 {
namespace {

std::optional<NetList> Joined(const std::optional<NetList>& list, const std::optional<net::IPNet>& single) {
  // Returning the list untouched keeps absent and present-but-empty apart.
  if (!single) {
    return list;
  }
  if (!list || list->empty()) {
    return NetList{*single};
  }
  // Works on a copy because the argument is the rule's own member. With list {b, c} and single a,
  // the result is {b, c, a}.
  NetList joined = *list;
  joined.push_back(*single);
  return joined;
}

}  // namespace

std::string IPPool::String() const { return "IPPool(CIDR=" + metadata.cidr.String() + ")"; }

// An unset address prints as "<nil>", so a default pair gives "<nil><><nil>".
std::string IPNAT::String() const { return internalIP.String() + "<>" + externalIP.String(); }

std::optional<NetList> EntityRule::GetNets() const { return Joined(nets, net); }

std::optional<NetList> EntityRule::GetNotNets() const { return Joined(notNets, notNet); }

}  // namespace nerova::apis::v1
