#pragma once
// tovak/iputils/iputils.h: address-list helpers shared by the dataplane's rule conversion and
// its tier flattener.
//
//   IntersectCIDRs   the networks two lists of addresses and CIDRs have in common
//
//   IntersectCIDRs({"10.0.0.0/16"}, {"10.0.1.2", "192.168.0.0/16"});   // {"10.0.1.2/32"}
//
// Pure functions; may be called from any thread.

#include <span>
#include <string_view>
#include <string>
#include <vector>

namespace nerova::tovak::iputils {

/// The intersection of two lists of address or CIDR texts: every entry of either list that
/// lies inside an entry of the other (an entry equal to one of the other list counts once),
/// each written "address/prefix", listed once, sorted as text ("10.0.0.10/32" before
/// "10.0.0.2/32"). Entries of different IP versions never meet. Every text must parse as an
/// address or a CIDR: one that does not is a programming error, logged at panic level (which
/// throws Panic).
std::vector<std::string> IntersectCIDRs(std::span<const std::string> first, std::span<const std::string> second);

}  // namespace nerova::tovak::iputils
