#pragma once
// tovak/ip/addr_testing.h: what the address and trie tests share. Test code only.

#include "tovak/ip/addr.h"

#include <string_view>

namespace nerova::tovak::ip::addrtesting {

/// The network of a CIDR text, or of a bare address as its full-length network.
inline CIDR Net(std::string_view text) { return MustParseCIDROrIP(text); }

}  // namespace nerova::tovak::ip::addrtesting
