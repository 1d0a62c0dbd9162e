#pragma once
// lib/net/prefix.h: the compact address and prefix values that datastore keys hold.
//
//   Addr     an address with a family: none (the zero value), IPv4 or IPv6
//   Prefix   an Addr and a prefix length; valid when the address has a family and the
//            length fits it; the zero Prefix stands for no prefix
//   PrefixFromIPNet / IPNetFromPrefix / AddrFromIP   conversions to and from IP and IPNet
//
//   Prefix pool = PrefixFromIPNet(MustParseCIDR("10.0.0.5/24"));   // 10.0.0.0/24
//   IPNet back = IPNetFromPrefix(pool);

#include "lib/net/ip.h"

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace nerova::net {

/// An address with its family, held inline; IPv4 uses the first four bytes.
class Addr {
 public:
  enum class Family : uint8_t { kNone, kIPv4, kIPv6 };

  /// The zero address (no family).
  constexpr Addr() = default;
  static Addr V4(const std::array<uint8_t, 4>& bytes);
  static Addr V6(const std::array<uint8_t, 16>& bytes);

  Family GetFamily() const { return family_; }
  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kIPv4; }
  bool Is6() const { return family_ == Family::kIPv6; }
  /// 32, 128, or 0 for the zero address.
  int BitLen() const;
  /// The address bytes: 4 (IPv4), 16 (IPv6) or none.
  std::span<const uint8_t> Bytes() const;
  /// The address as an IP of 4 or 16 bytes (empty for the zero address).
  IP ToIP() const;
  /// Dotted decimal, RFC 5952 text ("::ffff:a.b.c.d" for an IPv4-mapped IPv6 address), or
  /// "invalid IP" for the zero address.
  std::string String() const;

  friend bool operator==(const Addr& a, const Addr& b) = default;
  friend auto operator<=>(const Addr& a, const Addr& b) = default;
  template <class H>
  friend H AbslHashValue(H h, const Addr& a) {
    return H::combine(std::move(h), a.family_, a.bytes_);
  }

 private:
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> bytes_{};  // unused bytes stay zero
};

/// An address and a prefix length.
class Prefix {
 public:
  /// The zero prefix (no prefix).
  constexpr Prefix() = default;
  /// Any address and length; check IsValid.
  Prefix(const Addr& address, int bits) : addr_(address), bits_(bits) {}

  const Addr& GetAddr() const { return addr_; }
  int Bits() const { return bits_; }
  /// The address has a family and 0 <= Bits() <= its bit length.
  bool IsValid() const;
  /// Every address bit after the prefix length is zero.
  bool IsMasked() const;
  /// The prefix with the address bits after the prefix length cleared; the zero prefix when
  /// not valid.
  Prefix Masked() const;
  /// "addr/bits", or "invalid Prefix" when not valid.
  std::string String() const;

  friend bool operator==(const Prefix& a, const Prefix& b) = default;
  friend auto operator<=>(const Prefix& a, const Prefix& b) = default;
  template <class H>
  friend H AbslHashValue(H h, const Prefix& p) {
    return H::combine(std::move(h), p.addr_, p.bits_);
  }

 private:
  Addr addr_;
  int bits_ = 0;
};

/// The masked prefix of net: the zero prefix when its address is neither 4 nor 16 bytes or
/// its prefix length (0 for a non-canonical mask) exceeds the family's bit count; an
/// IPv4-mapped address becomes IPv4.
Prefix PrefixFromIPNet(const IPNet& net);
/// The masked prefix as an IPNet of 4 or 16 bytes with a mask of the same length; an IPNet
/// with no address and no mask for an invalid or zero prefix.
IPNet IPNetFromPrefix(const Prefix& prefix);
/// 4 or 16 address bytes as an Addr (an IPv4-mapped address becomes IPv4); any other length
/// gives the zero address.
Addr AddrFromIP(std::span<const uint8_t> bytes);
inline Addr AddrFromIP(const IP& ip) { return AddrFromIP(ip.Bytes()); }

}  // namespace nerova::net
