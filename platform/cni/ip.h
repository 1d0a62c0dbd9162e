#pragma once
// platform/cni/ip.h: the address texts of CNI results and arguments, read and written as
// Go's net package reads and writes them (net.ParseIP, net.ParseCIDR, IP.String).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::platform::cni {

/// An address in its 16-byte form (IPv4 as ::ffff:a.b.c.d).
struct Address {
  std::array<uint8_t, 16> bytes{};

  /// True for an IPv4 address (written in its IPv4 form).
  bool IsV4() const;
  /// The canonical text: dotted quad for IPv4, RFC 5952 style for IPv6.
  std::string String() const;
};

/// An address: dotted IPv4 (no leading zeros) or IPv6 (an IPv4 tail allowed); no zone.
std::optional<Address> ParseAddress(std::string_view text);

/// An address with a prefix length, the host bits kept.
struct Cidr {
  Address address;
  int prefix = 0;

  /// "address/prefix", the prefix counted on the IPv4 mask for IPv4 addresses.
  std::string String() const;
};

/// "address/prefix"; the prefix counts bits of the address's own notation (32 or 128).
std::optional<Cidr> ParseCidr(std::string_view text);

}  // namespace nerova::platform::cni
