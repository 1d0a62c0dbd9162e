#pragma once
// lib/net/v4_in_v6_internal.h: the prefix that marks an IPv4 address held in IPv6 form.
// Included only by lib/net/*.cc.

#include <array>
#include <cstdint>

namespace nerova::net::internal {

/// The first twelve bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
inline constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace nerova::net::internal
