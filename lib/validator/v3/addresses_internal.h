#pragma once
// lib/validator/v3/addresses_internal.h: the address parsing the tag rules share. Included only
// by lib/validator/v3/*.cc and the folder's tests.

#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"

#include <string_view>

namespace nerova::validator::v3::internal {

/// ParseCIDROrIP, refusing IPv6 text of an IPv4-mapped network with a prefix below 96 (read into
/// an IPNet, such a network writes back as a /0 one).
Result<net::ParsedCIDR> ParseNetwork(std::string_view text);

/// Whether the network address equals the address (no host bits; a bare address passes).
bool IsStrictlyMasked(const net::ParsedCIDR& parsed);

}  // namespace nerova::validator::v3::internal
