/*
 * Walks a node's addresses in their given order and returns the first that passes three tests in
 * turn: type, parsing, IP version.
 */
#include "lib/resources/node_address.h"

#include "platform/log/log.h"

namespace nerova::resources {

std::optional<NodeAddressMatch> FindNodeAddress(const apis::internalapi::Node& node, std::string_view addressType,
                                                int ipVersion) {
  if (!node.spec.addresses) {
    return std::nullopt;
  }
  for (const apis::internalapi::NodeAddress& address : *node.spec.addresses) {
    // The type is tested before parsing, so a malformed entry of another type causes no warning.
    if (address.type != addressType) {
      continue;
    }
    auto parsed = net::ParseCIDROrIP(address.address);
    if (!parsed) {
      platform::log::WithError(parsed.error())
          .WithField("IP address", address.address)
          .Warn("Failed to parse IP address");
      // A bad entry does not end the search; a later one may still match.
      continue;
    }
    if (parsed->ip.Version() == ipVersion) {
      platform::log::WithFields({{"ip", parsed->ip.String()}, {"cidr", parsed->net.String()}})
          .Debug("Parsed IP address");
      return NodeAddressMatch{.ip = parsed->ip, .cidr = parsed->net};
    }
  }
  return std::nullopt;
}

}  // namespace nerova::resources
