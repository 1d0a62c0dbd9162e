#include "platform/cni/ip.h"

#include "lib/std/inet/inet.h"

#include <algorithm>

namespace nerova::platform::cni {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Go's reader takes extra leading zeros in an IPv6 group ("00001::").
constexpr stdx::inet::GroupDigits kGroupDigits = stdx::inet::GroupDigits::kFitSixteenBits;

}  // namespace

bool Address::IsV4() const { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin()); }

std::string Address::String() const { return stdx::inet::AddressText(bytes); }

std::optional<Address> ParseAddress(std::string_view text) {
  const std::optional<stdx::inet::Address> parsed = stdx::inet::ParseAddress(text, kGroupDigits);
  if (!parsed) {
    return std::nullopt;
  }
  return Address{parsed->bytes};
}

std::string Cidr::String() const { return address.String() + "/" + std::to_string(prefix); }

std::optional<Cidr> ParseCidr(std::string_view text) {
  // Leading zeros are allowed ("/024"), as Go's parser allows them.
  const std::optional<stdx::inet::Prefix> parsed =
      stdx::inet::ParsePrefix(text, stdx::inet::LeadingZeros::kAllowed, kGroupDigits);
  if (!parsed) {
    return std::nullopt;
  }
  const Address address{parsed->address.bytes};
  // An IPv4 address written in IPv6 notation counts only the mask bits over its IPv4 part.
  if (!parsed->address.writtenAsIPv4 && address.IsV4()) {
    return Cidr{address, std::max(0, parsed->length - 96)};
  }
  return Cidr{address, parsed->length};
}

}  // namespace nerova::platform::cni
