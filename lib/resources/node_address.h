#pragma once
// lib/resources/node_address.h: picking one of a node's addresses.
//
//   auto internal = FindNodeAddress(node, "InternalIP", 4);
//   if (!internal) internal = FindNodeAddress(node, "ExternalIP", 4);
//   if (internal) Use(internal->ip, internal->cidr);   // 10.1.2.3 in 10.1.0.0/16

#include "lib/apis/internalapi/node.h"
#include "lib/net/ip.h"

#include <optional>
#include <string_view>

namespace nerova::resources {

/// One node address: the address and the network it was given with (its own single-address
/// network when it was given as a plain address).
struct NodeAddressMatch {
  net::IP ip;
  net::IPNet cidr;
};

/// The first of node's spec addresses whose type is addressType (compared exactly) and whose
/// address is of IP version 4 or 6 as ipVersion says (an IPv4-mapped address counts as
/// version 4); nothing when none is. Entries that parse neither as a CIDR nor as an address
/// are logged at warning level ("Failed to parse IP address") and passed over. Never fails.
std::optional<NodeAddressMatch> FindNodeAddress(const apis::internalapi::Node& node, std::string_view addressType,
                                                int ipVersion);

}  // namespace nerova::resources
