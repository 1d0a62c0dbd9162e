// lib/net/prefix.cc: the compact address and prefix values and their conversions.

#include "lib/net/prefix.h"

#include "lib/net/v4_in_v6_internal.h"

#include <algorithm>

namespace nerova::net {
namespace {

using internal::kV4InV6Prefix;

}  // namespace

// Holds an address as a family tag plus 16 inline bytes, and converts prefixes to and from IP and
// IPNet. The family fixes the bit length, which in turn decides how many bytes Bytes() exposes and
// which prefix lengths are valid. PrefixFromIPNet goes through AddrFromIP, which turns IPv4-mapped
// input into IPv4, and then masks; IPNetFromPrefix masks before it builds the address and mask.
// Input that does not fit gives a zero value rather than an error.
Addr Addr::V4(const std::array<uint8_t, 4>& bytes) {
  Addr addr;
  addr.family_ = Family::kIPv4;
  std::copy(bytes.begin(), bytes.end(), addr.bytes_.begin());
  return addr;
}

Addr Addr::V6(const std::array<uint8_t, 16>& bytes) {
  Addr addr;
  addr.family_ = Family::kIPv6;
  addr.bytes_ = bytes;
  return addr;
}

int Addr::BitLen() const {
  switch (family_) {
    case Family::kNone:
      return 0;
    case Family::kIPv4:
      return 32;
    case Family::kIPv6:
      return 128;
  }
  return 0;
}

std::span<const uint8_t> Addr::Bytes() const { return {bytes_.data(), static_cast<size_t>(BitLen() / 8)}; }

IP Addr::ToIP() const { return IP::FromBytes(Bytes()); }

std::string Addr::String() const {
  if (family_ == Family::kNone) {
    return "invalid IP";
  }
  if (family_ == Family::kIPv6 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin())) {
    // IP's text form would print the 4-byte view; the IPv6 family keeps its prefix.
    return "::ffff:" + IP::FromBytes(std::span(bytes_.data() + 12, 4)).String();
  }
  return ToIP().String();
}

bool Prefix::IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }

bool Prefix::IsMasked() const { return IsValid() && Masked() == *this; }

Prefix Prefix::Masked() const {
  if (!IsValid()) {
    return Prefix();
  }
  std::array<uint8_t, 16> bytes{};
  const auto source = addr_.Bytes();
  for (size_t i = 0; i < source.size(); ++i) {
    // keep is how many leading bits of byte i survive. With 20 bits, bytes 0 and 1 keep 8, byte 2
    // keeps 4 (0xff00 >> 4 is 0x0ff0, low byte 0xf0), and byte 3 clamps from -4 to 0, which clears
    // it.
    const int keep = std::clamp(bits_ - static_cast<int>(8 * i), 0, 8);
    bytes[i] = static_cast<uint8_t>(source[i] & (0xff00 >> keep));
  }
  if (addr_.Is4()) {
    return Prefix(Addr::V4({bytes[0], bytes[1], bytes[2], bytes[3]}), bits_);
  }
  return Prefix(Addr::V6(bytes), bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) {
    return "invalid Prefix";
  }
  return addr_.String() + "/" + std::to_string(bits_);
}

Prefix PrefixFromIPNet(const IPNet& net) {
  const Addr addr = AddrFromIP(net.ip);
  if (!addr.IsValid()) {
    return Prefix();
  }
  const int ones = net.mask.PrefixSize().first;
  // A mapped address has 32 bits by now, so a 16-byte mask with 112 ones no longer fits it.
  if (ones > addr.BitLen()) {
    return Prefix();
  }
  return Prefix(addr, ones).Masked();
}

IPNet IPNetFromPrefix(const Prefix& prefix) {
  if (!prefix.IsValid()) {
    return IPNet();
  }
  const Prefix masked = prefix.Masked();
  const Addr& addr = masked.GetAddr();
  // Masking a valid prefix leaves its length unchanged, so Bits() is within 0 to BitLen() when the
  // CIDRMask result is dereferenced.
  return IPNet(addr.ToIP(), *IPMask::CIDRMask(masked.Bits(), addr.BitLen()));
}

Addr AddrFromIP(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) {
    return Addr::V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (bytes.size() != 16) {
    return Addr();
  }
  if (std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin())) {
    return Addr::V4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  std::array<uint8_t, 16> copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return Addr::V6(copy);
}

}  // namespace nerova::net
