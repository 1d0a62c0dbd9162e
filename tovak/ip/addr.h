#pragma once
// tovak/ip/addr.h: the policy agent's IP address and network values.
//
//   V4Addr, V6Addr    one address of each family: 4 or 16 bytes held inline
//   V4CIDR, V6CIDR    one network of each family: an address and an 8-bit prefix length
//   Addr, CIDR        either family; the family is the alternative held, never a flag
//   FromString, CIDRFromString, ParseCIDROrIP ...   constructors from text, bytes and
//                     the lib/net values
//
//   CIDR pool = MustParseCIDROrIP("10.0.0.0/16");
//   std::optional<Addr> ip = FromString("10.0.3.4");
//   bool inside = ip && pool.Contains(*ip);           // true
//   absl::flat_hash_set<CIDR> routes{pool};           // values are hashable keys
//
// Every value is compared, ordered and hashed by content; an IPv4 value never equals an
// IPv6 one. Networks are kept in canonical form (every address bit after the prefix is
// zero) by every constructor here, except CIDRFromIPNet given a non-canonical mask.
// IPv4 addresses, IPv4-mapped IPv6 text and bytes included, always become V4 values.
//
// The bit-string form (AsBinary) is the version in four base-2 digits ("0100" or "0110")
// followed by the address bits, most significant first; a network's form is cut after its
// prefix, so it is a prefix of the form of every address and network inside it.

#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/errors/errors.h"

#include <absl/hash/hash.h>

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nerova::tovak::ip {

using Uint128 = unsigned __int128;

class V4CIDR;
class V6CIDR;
class CIDR;

namespace internal {
/// Raises the Panic for a prefix length longer than the family's address.
[[noreturn]] void PanicBadPrefix(unsigned version, unsigned prefix);
struct CIDRBuilder;
}  // namespace internal

/// An IPv4 address, 4 bytes in network byte order. The zero value is 0.0.0.0.
class V4Addr {
 public:
  static constexpr uint8_t kVersion = 4;
  static constexpr unsigned kBits = 32;

  constexpr V4Addr() = default;
  constexpr explicit V4Addr(const std::array<uint8_t, 4>& bytes) : bytes_(bytes) {}
  /// The address whose 32-bit value (most significant byte first) is value.
  static constexpr V4Addr FromUint32(uint32_t value) {
    return V4Addr({static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                   static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
  }

  const std::array<uint8_t, 4>& Bytes() const { return bytes_; }
  /// The address as an unsigned 32-bit number, most significant byte first.
  constexpr uint32_t AsUint32() const {
    return (uint32_t{bytes_[0]} << 24) | (uint32_t{bytes_[1]} << 16) | (uint32_t{bytes_[2]} << 8) |
           uint32_t{bytes_[3]};
  }

  /// The address plus n modulo 2^32 (255.255.255.255 + 1 is 0.0.0.0; negative n counts down).
  V4Addr Add(int64_t n) const { return FromUint32(AsUint32() + static_cast<uint32_t>(static_cast<uint64_t>(n))); }
  /// "0100" and the 32 address bits.
  std::string AsBinary() const;
  /// The single-address network, /32.
  V4CIDR AsCIDR() const;
  /// The 4 address bytes as a lib/net IP.
  net::IP AsNerovaNetIP() const { return net::IP::FromArray(bytes_); }
  /// The 4 address bytes as a lib/net IP (the same value as AsNerovaNetIP).
  net::IP AsNetIP() const { return AsNerovaNetIP(); }
  /// Bit n counting from 1 at the most significant bit; 0 for n = 0 and n > 32.
  int NthBit(unsigned n) const {
    if (n == 0 || n > kBits) {
      return 0;
    }
    return static_cast<int>((AsUint32() >> (kBits - n)) & 1u);
  }
  /// Dotted decimal.
  std::string String() const;
  uint8_t Version() const { return kVersion; }

  // Compared as numbers: the trie compares on every step, and a byte-array comparison
  // becomes a memcmp call.
  friend bool operator==(const V4Addr& a, const V4Addr& b) { return a.AsUint32() == b.AsUint32(); }
  friend auto operator<=>(const V4Addr& a, const V4Addr& b) { return a.AsUint32() <=> b.AsUint32(); }
  template <typename H>
  friend H AbslHashValue(H h, const V4Addr& a) {
    return H::combine(std::move(h), a.AsUint32());
  }

 private:
  std::array<uint8_t, 4> bytes_{};
};

/// An IPv6 address, 16 bytes in network byte order. The zero value is ::.
class V6Addr {
 public:
  static constexpr uint8_t kVersion = 6;
  static constexpr unsigned kBits = 128;

  constexpr V6Addr() = default;
  constexpr explicit V6Addr(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  /// The address whose halves (bytes 0 to 7 and 8 to 15, most significant first) are given.
  static V6Addr FromUint64Pair(uint64_t high, uint64_t low) {
    V6Addr a;
    StoreBigEndian64(a.bytes_.data(), high);
    StoreBigEndian64(a.bytes_.data() + 8, low);
    return a;
  }
  /// The address whose 128-bit value is value.
  static V6Addr FromUint128(Uint128 value) {
    return FromUint64Pair(static_cast<uint64_t>(value >> 64), static_cast<uint64_t>(value));
  }

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  /// The high half (bytes 0 to 7) and the low half (bytes 8 to 15), most significant first.
  std::pair<uint64_t, uint64_t> AsUint64Pair() const {
    return {LoadBigEndian64(bytes_.data()), LoadBigEndian64(bytes_.data() + 8)};
  }
  /// The address as an unsigned 128-bit number.
  Uint128 AsUint128() const {
    auto [high, low] = AsUint64Pair();
    return (Uint128{high} << 64) | low;
  }

  /// The address plus n as a 128-bit number; a sum outside the address space wraps
  /// modulo 2^128.
  V6Addr Add(int64_t n) const { return FromUint128(AsUint128() + static_cast<Uint128>(static_cast<__int128>(n))); }
  /// "0110" and the 128 address bits.
  std::string AsBinary() const;
  /// The single-address network, /128.
  V6CIDR AsCIDR() const;
  /// The 16 address bytes as a lib/net IP.
  net::IP AsNerovaNetIP() const { return net::IP::FromArray(bytes_); }
  /// The 16 address bytes as a lib/net IP (the same value as AsNerovaNetIP).
  net::IP AsNetIP() const { return AsNerovaNetIP(); }
  /// Bit n counting from 1 at the most significant bit; 0 for n = 0 and n > 128.
  int NthBit(unsigned n) const {
    if (n == 0 || n > kBits) {
      return 0;
    }
    return (bytes_[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1;
  }
  /// The IPv6 text form of lib/net (an IPv4-mapped value prints in dotted IPv4 form).
  std::string String() const;
  uint8_t Version() const { return kVersion; }

  friend bool operator==(const V6Addr& a, const V6Addr& b) { return a.AsUint64Pair() == b.AsUint64Pair(); }
  friend auto operator<=>(const V6Addr& a, const V6Addr& b) { return a.AsUint64Pair() <=> b.AsUint64Pair(); }
  template <typename H>
  friend H AbslHashValue(H h, const V6Addr& a) {
    auto [high, low] = a.AsUint64Pair();
    return H::combine(std::move(h), high, low);
  }

 private:
  static uint64_t LoadBigEndian64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) {
      v = __builtin_bswap64(v);
    }
    return v;
  }
  static void StoreBigEndian64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      v = __builtin_bswap64(v);
    }
    std::memcpy(p, &v, sizeof v);
  }

  std::array<uint8_t, 16> bytes_{};
};

/// An IPv4 network: an address and a prefix length 0 to 32. The zero value is 0.0.0.0/0.
class V4CIDR {
 public:
  using AddrType = V4Addr;

  constexpr V4CIDR() = default;
  /// The network of addr's first prefix bits (the later bits are cleared); a prefix above 32
  /// is a Panic.
  V4CIDR(const V4Addr& addr, uint8_t prefix) : prefix_(prefix) {
    if (prefix > V4Addr::kBits) {
      internal::PanicBadPrefix(V4Addr::kVersion, prefix);
    }
    uint32_t mask = prefix == 0 ? 0u : ~uint32_t{0} << (V4Addr::kBits - prefix);
    addr_ = V4Addr::FromUint32(addr.AsUint32() & mask);
  }

  /// The network's first address.
  const V4Addr& Addr() const { return addr_; }
  uint8_t Prefix() const { return prefix_; }
  bool IsSingleAddress() const { return prefix_ == V4Addr::kBits; }
  uint8_t Version() const { return V4Addr::kVersion; }
  /// Whether a lies in the network: the leading equal bits of a and the network's address
  /// number at least the prefix (the bits after the prefix are never looked at).
  bool ContainsV4(const V4Addr& a) const {
    uint32_t diff = a.AsUint32() ^ addr_.AsUint32();
    unsigned equalBits = diff == 0 ? 32u : static_cast<unsigned>(__builtin_clz(diff));
    return equalBits >= prefix_;
  }
  /// "0100" and the first prefix address bits.
  std::string AsBinary() const;
  /// "a.b.c.d/prefix".
  std::string String() const;
  /// The 4 address bytes and a 4-byte mask of prefix leading ones.
  net::IPNet ToIPNet() const;

  friend bool operator==(const V4CIDR&, const V4CIDR&) = default;
  friend auto operator<=>(const V4CIDR&, const V4CIDR&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const V4CIDR& c) {
    return H::combine(std::move(h), c.addr_, c.prefix_);
  }

 private:
  friend struct internal::CIDRBuilder;
  struct Unmasked {};
  V4CIDR(Unmasked, const V4Addr& addr, uint8_t prefix) : addr_(addr), prefix_(prefix) {}

  V4Addr addr_;
  uint8_t prefix_ = 0;
};

/// An IPv6 network: an address and a prefix length 0 to 128. The zero value is ::/0.
class V6CIDR {
 public:
  using AddrType = V6Addr;

  constexpr V6CIDR() = default;
  /// The network of addr's first prefix bits (the later bits are cleared); a prefix above
  /// 128 is a Panic.
  V6CIDR(const V6Addr& addr, uint8_t prefix) : prefix_(prefix) {
    if (prefix > V6Addr::kBits) {
      internal::PanicBadPrefix(V6Addr::kVersion, prefix);
    }
    Uint128 mask = prefix == 0 ? Uint128{0} : ~Uint128{0} << (V6Addr::kBits - prefix);
    addr_ = V6Addr::FromUint128(addr.AsUint128() & mask);
  }

  /// The network's first address.
  const V6Addr& Addr() const { return addr_; }
  uint8_t Prefix() const { return prefix_; }
  bool IsSingleAddress() const { return prefix_ == V6Addr::kBits; }
  uint8_t Version() const { return V6Addr::kVersion; }
  /// Whether a lies in the network, the test of ContainsV4 over 128 bits.
  bool ContainsV6(const V6Addr& a) const {
    auto [aHigh, aLow] = a.AsUint64Pair();
    auto [nHigh, nLow] = addr_.AsUint64Pair();
    unsigned equalBits;
    if (aHigh != nHigh) {
      equalBits = static_cast<unsigned>(__builtin_clzll(aHigh ^ nHigh));
    } else if (aLow != nLow) {
      equalBits = 64u + static_cast<unsigned>(__builtin_clzll(aLow ^ nLow));
    } else {
      equalBits = 128u;
    }
    return equalBits >= prefix_;
  }
  /// "0110" and the first prefix address bits.
  std::string AsBinary() const;
  /// The IPv6 text form, "/" and the prefix.
  std::string String() const;
  /// The 16 address bytes and a 16-byte mask of prefix leading ones.
  net::IPNet ToIPNet() const;

  friend bool operator==(const V6CIDR&, const V6CIDR&) = default;
  friend auto operator<=>(const V6CIDR&, const V6CIDR&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const V6CIDR& c) {
    return H::combine(std::move(h), c.addr_, c.prefix_);
  }

 private:
  friend struct internal::CIDRBuilder;
  struct Unmasked {};
  V6CIDR(Unmasked, const V6Addr& addr, uint8_t prefix) : addr_(addr), prefix_(prefix) {}

  V6Addr addr_;
  uint8_t prefix_ = 0;
};

/// One address of either family. The default value is the V4Addr 0.0.0.0.
class Addr {
 public:
  using Variant = std::variant<V4Addr, V6Addr>;

  Addr() = default;
  Addr(const V4Addr& a) : value_(a) {}  // NOLINT: every family value is an Addr
  Addr(const V6Addr& a) : value_(a) {}  // NOLINT

  const Variant& Value() const { return value_; }
  /// The IPv4 address, or null for an IPv6 one.
  const V4Addr* V4() const { return std::get_if<V4Addr>(&value_); }
  /// The IPv6 address, or null for an IPv4 one.
  const V6Addr* V6() const { return std::get_if<V6Addr>(&value_); }

  /// The address plus n (see V4Addr::Add and V6Addr::Add).
  Addr Add(int64_t n) const {
    return std::visit([n](const auto& a) { return Addr(a.Add(n)); }, value_);
  }
  std::string AsBinary() const {
    return std::visit([](const auto& a) { return a.AsBinary(); }, value_);
  }
  /// The single-address network (/32 or /128).
  CIDR AsCIDR() const;
  net::IP AsNerovaNetIP() const {
    return std::visit([](const auto& a) { return a.AsNerovaNetIP(); }, value_);
  }
  net::IP AsNetIP() const { return AsNerovaNetIP(); }
  int NthBit(unsigned n) const {
    return std::visit([n](const auto& a) { return a.NthBit(n); }, value_);
  }
  std::string String() const {
    return std::visit([](const auto& a) { return a.String(); }, value_);
  }
  uint8_t Version() const { return V4() ? V4Addr::kVersion : V6Addr::kVersion; }

  friend bool operator==(const Addr&, const Addr&) = default;
  friend auto operator<=>(const Addr&, const Addr&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const Addr& a) {
    return H::combine(std::move(h), a.value_);
  }

 private:
  Variant value_;
};

/// One network of either family. The default value is the V4CIDR 0.0.0.0/0.
class CIDR {
 public:
  using Variant = std::variant<V4CIDR, V6CIDR>;

  CIDR() = default;
  CIDR(const V4CIDR& c) : value_(c) {}  // NOLINT: every family value is a CIDR
  CIDR(const V6CIDR& c) : value_(c) {}  // NOLINT

  const Variant& Value() const { return value_; }
  /// The IPv4 network, or null for an IPv6 one.
  const V4CIDR* V4() const { return std::get_if<V4CIDR>(&value_); }
  /// The IPv6 network, or null for an IPv4 one.
  const V6CIDR* V6() const { return std::get_if<V6CIDR>(&value_); }

  /// The network's first address.
  ip::Addr Addr() const {
    return std::visit([](const auto& c) { return ip::Addr(c.Addr()); }, value_);
  }
  std::string AsBinary() const {
    return std::visit([](const auto& c) { return c.AsBinary(); }, value_);
  }
  /// Whether a lies in the network; false when a is of the other family.
  bool Contains(const ip::Addr& a) const {
    if (const V4CIDR* c4 = V4()) {
      const V4Addr* a4 = a.V4();
      return a4 != nullptr && c4->ContainsV4(*a4);
    }
    const V6Addr* a6 = a.V6();
    return a6 != nullptr && V6()->ContainsV6(*a6);
  }
  bool IsSingleAddress() const {
    return std::visit([](const auto& c) { return c.IsSingleAddress(); }, value_);
  }
  uint8_t Prefix() const {
    return std::visit([](const auto& c) { return c.Prefix(); }, value_);
  }
  std::string String() const {
    return std::visit([](const auto& c) { return c.String(); }, value_);
  }
  net::IPNet ToIPNet() const {
    return std::visit([](const auto& c) { return c.ToIPNet(); }, value_);
  }
  uint8_t Version() const { return V4() ? V4Addr::kVersion : V6Addr::kVersion; }

  friend bool operator==(const CIDR&, const CIDR&) = default;
  friend auto operator<=>(const CIDR&, const CIDR&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const CIDR& c) {
    return H::combine(std::move(h), c.value_);
  }

 private:
  Variant value_;
};

namespace internal {
/// Builds networks from an address taken as it is, without clearing the bits after the
/// prefix: for addresses already masked, and for the masked address of a non-canonical mask.
struct CIDRBuilder {
  static V4CIDR V4(const V4Addr& addr, uint8_t prefix) { return V4CIDR(V4CIDR::Unmasked{}, addr, prefix); }
  static V6CIDR V6(const V6Addr& addr, uint8_t prefix) { return V6CIDR(V6CIDR::Unmasked{}, addr, prefix); }
};
}  // namespace internal

inline V4CIDR V4Addr::AsCIDR() const { return V4CIDR(*this, kBits); }
inline V6CIDR V6Addr::AsCIDR() const { return V6CIDR(*this, kBits); }
inline CIDR Addr::AsCIDR() const {
  return std::visit([](const auto& a) { return CIDR(a.AsCIDR()); }, value_);
}

// Constructors and conversions.

/// The address in text (lib/net's address rules, no zone): a V4Addr for IPv4 and
/// IPv4-mapped text, else a V6Addr; nothing when the text is not an address.
std::optional<Addr> FromString(std::string_view text);
/// FromString of the text before the first "/" (the prefix length is not read).
std::optional<Addr> FromIPOrCIDRString(std::string_view text);
/// 4 bytes, or 16 bytes with a 4-byte view, give a V4Addr; other 16 bytes a V6Addr; any other
/// length nothing.
std::optional<Addr> FromNetIP(std::span<const uint8_t> bytes);
inline std::optional<Addr> FromNetIP(const net::IP& ip) { return FromNetIP(ip.Bytes()); }

/// "address/prefix" read as lib/net's ParseCIDR reads it, made a CIDR by CIDRFromIPNet; the
/// CIDR parse error ("invalid CIDR address: <text>") otherwise.
Result<CIDR> CIDRFromString(std::string_view text);
/// The network's address AND its mask (lib/net's IP::Mask), a V4CIDR when that address is
/// IPv4 and a V6CIDR otherwise, with the mask's prefix length (0 for a non-canonical mask;
/// the address bits are then kept as masked). An IPv4-mapped network with a 16-byte mask
/// becomes the IPv4 network with the prefix reduced by 96. Nothing when the address and
/// mask cannot be combined (an empty address, lengths that fit neither way).
std::optional<CIDR> CIDRFromIPNet(const net::IPNet& net);
/// Nothing for an absent network, else CIDRFromIPNet.
std::optional<CIDR> CIDRFromIPNet(const std::optional<net::IPNet>& net);
/// The single-address network of the address bytes; bytes that are neither 4 nor 16 long
/// are a programming error, logged at panic level (which raises Panic).
CIDR CIDRFromNetIP(std::span<const uint8_t> bytes);
inline CIDR CIDRFromNetIP(const net::IP& ip) { return CIDRFromNetIP(ip.Bytes()); }
/// The masked prefix as a CIDR of its family; the zero or an invalid prefix is a programming
/// error, logged at panic level (which raises Panic).
CIDR CIDRFromPrefix(const net::Prefix& prefix);
/// CIDRFromIPNet of each network, in order; an error naming the first network that cannot
/// be made a CIDR.
Result<std::vector<CIDR>> CIDRsFromNerovaNets(std::span<const net::IPNet> nets);
/// Text without "/": its single-address network, or the error "failed to parse IP address".
/// Text with "/": CIDRFromString.
Result<CIDR> ParseCIDROrIP(std::string_view text);
/// ParseCIDROrIP for text known to parse; a failure logs "Failed to parse CIDR" at panic level
/// with the fields error and cidr (the text), which raises Panic.
CIDR MustParseCIDROrIP(std::string_view text);
/// The address in 16-byte form (IPv4 as IPv4-mapped) and true; all zero bytes and false when
/// the text is not an address.
std::pair<std::array<uint8_t, 16>, bool> ParseIPAs16Byte(std::string_view text);

}  // namespace nerova::tovak::ip

template <> struct std::hash<nerova::tovak::ip::V4Addr> : absl::Hash<nerova::tovak::ip::V4Addr> {};
template <> struct std::hash<nerova::tovak::ip::V6Addr> : absl::Hash<nerova::tovak::ip::V6Addr> {};
template <> struct std::hash<nerova::tovak::ip::V4CIDR> : absl::Hash<nerova::tovak::ip::V4CIDR> {};
template <> struct std::hash<nerova::tovak::ip::V6CIDR> : absl::Hash<nerova::tovak::ip::V6CIDR> {};
template <> struct std::hash<nerova::tovak::ip::Addr> : absl::Hash<nerova::tovak::ip::Addr> {};
template <> struct std::hash<nerova::tovak::ip::CIDR> : absl::Hash<nerova::tovak::ip::CIDR> {};
