#pragma once
// lib/net/validate.h: checks of address, network and hardware-address texts, shared by the
// resource validator and the readers of node annotations.
//
//   ValidateCIDRv4, ValidateCIDRv6            an address or CIDR of one family, host bits allowed
//   ValidateIPv4Network, ValidateIPv6Network  an address or CIDR of one family without host bits
//   ValidateMAC                               a hardware address in colon, hyphen or dot form
//   ParseNetwork, IsStrictlyMasked            the parsing and the host-bit test behind them
//
//   ValidateIPv4Network("10.0.0.0/24");   // ok
//   ValidateIPv4Network("10.0.0.1/24");   // "Invalid IPv4 network 10.0.0.1/24"
//   ValidateCIDRv4("10.0.0.1/24");        // ok
//   ValidateCIDRv6("bad");                // "invalid CIDR address: bad"
//
// A bare address counts as its own /32 or /128. An IPv4-mapped IPv6 address counts as IPv4.
// Texts in error messages are cut to their first 128 bytes. Pure functions, safe from any
// thread.

#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"

#include <string_view>

namespace nerova::net {

/// ParseCIDROrIP, refusing IPv6 text of an IPv4-mapped network with a prefix below 96 (read into
/// an IPNet, such a network writes back as a /0 one).
Result<ParsedCIDR> ParseNetwork(std::string_view text);

/// Whether the network address equals the address (no host bits; a bare address passes).
bool IsStrictlyMasked(const ParsedCIDR& parsed);

/// An IPv4 address or a network without host bits; else "Invalid IPv4 network <text>", or the
/// parse error when the text is no address or CIDR.
Result<void> ValidateIPv4Network(std::string_view text);
/// The same for IPv6 ("Invalid IPv6 network <text>").
Result<void> ValidateIPv6Network(std::string_view text);
/// An IPv4 address or CIDR, host bits allowed; else "Invalid IPv4 CIDR: <text>" or the parse
/// error.
Result<void> ValidateCIDRv4(std::string_view text);
/// The same for IPv6 ("Invalid IPv6 CIDR: <text>").
Result<void> ValidateCIDRv6(std::string_view text);
/// A link-layer address of 6, 8 or 20 octets; else the parser's error.
Result<void> ValidateMAC(std::string_view text);

}  // namespace nerova::net
