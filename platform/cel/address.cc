// platform/cel/address.cc: addresses and networks as the rule functions read them.

#include "lib/std/inet/inet.h"
#include "platform/cel/cel_internal.h"

namespace nerova::platform::cel::internal {
namespace {

namespace inet = stdx::inet;

// IPv6 text of an IPv4 address ("::ffff:10.0.0.1") stands for neither family cleanly, so the
// rules refuse it.
bool Mapped(const inet::Address& address) {
  if (address.writtenAsIPv4) {
    return false;
  }
  for (int i = 0; i < 10; ++i) {
    if (address.bytes[i] != 0) {
      return false;
    }
  }
  return address.bytes[10] == 0xff && address.bytes[11] == 0xff;
}

// An IPv4 address sits in the last four of the 16 bytes, so its prefix bits count from byte 12.
int Offset(const Address& address) { return address.v4 ? 12 : 0; }

}  // namespace

std::optional<Address> ParseIP(std::string_view text) {
  const std::optional<inet::Address> parsed = inet::ParseAddress(text);
  if (!parsed || Mapped(*parsed)) {
    return std::nullopt;
  }
  return Address{.bytes = parsed->bytes, .v4 = parsed->writtenAsIPv4};
}

std::optional<std::pair<Address, int>> ParseCIDR(std::string_view text) {
  const std::optional<inet::Prefix> parsed = inet::ParsePrefix(text, inet::LeadingZeros::kRefused);
  if (!parsed || Mapped(parsed->address)) {
    return std::nullopt;
  }
  return std::pair{Address{.bytes = parsed->address.bytes, .v4 = parsed->address.writtenAsIPv4}, parsed->length};
}

Address Masked(const Address& address, int bits) {
  Address out = address;
  for (int i = Offset(address) * 8 + bits; i < 128; ++i) {
    out.bytes[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  }
  return out;
}

bool Contains(const Address& network, int bits, const Address& address) {
  return network.v4 == address.v4 && Masked(network, bits) == Masked(address, bits);
}

}  // namespace nerova::platform::cel::internal
