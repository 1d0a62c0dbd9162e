#pragma once
// lib/net/ip.h: IP addresses, masks and networks as small inline values.
//
//   IP         an address: empty, 4 bytes (IPv4) or 16 bytes (IPv6, or IPv4 in IPv4-mapped
//              form); other lengths up to 16 bytes can be built from bytes and print as "?hex"
//   IPMask     a mask of up to 16 bytes (4 for IPv4, 16 for IPv6)
//   IPNet      an address and a mask; the address need not be the network's first address
//   ParseIP / MustParseIP, ParseCIDR / ParseCIDROrIP / MustParseCIDR   the text forms
//   IPToBigInt / BigIntToIP / IncrementIP                              address arithmetic
//   ParseError / AddrError     the parse and address errors, with their fixed texts
//
//   auto parsed = ParseCIDR("10.0.0.5/24");   // ip 10.0.0.5, net 10.0.0.0/24
//   if (!parsed) return std::move(parsed).error();
//   IP fifth = parsed->net.NthIP(5);          // 10.0.0.5
//
// Every parser here returns IPv4 addresses in their 4-byte form, IPv4-mapped text included,
// and every operation treats an IPv4-mapped 16-byte address as IPv4.
//
// JSON: IP, IPNet (and MAC, mac.h) are always JSON strings. An IP is written as its text
// ("" when empty); an IPNet as String(). Reading takes a string or null (null reads as "").

#include "lib/net/big_int.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nerova::stdx::gofmt {
class Printer;
}  // namespace nerova::stdx::gofmt

namespace nerova::net {

inline constexpr size_t kIPv4Len = 4;
inline constexpr size_t kIPv6Len = 16;

class IPNet;

/// A network mask: a byte string of up to 16 bytes (empty: no mask).
class IPMask {
 public:
  constexpr IPMask() = default;
  /// The mask of the given bytes; more than 16 bytes is a Panic.
  static IPMask FromBytes(std::span<const uint8_t> bytes);
  static IPMask FromBytes(std::initializer_list<uint8_t> bytes) { return FromBytes(std::span(bytes.begin(), bytes.size())); }
  /// ones leading one bits out of bits (32 or 128); nothing for other shapes (Go's CIDRMask).
  static std::optional<IPMask> CIDRMask(int ones, int bits);

  std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }
  size_t Size() const { return size_; }
  bool IsEmpty() const { return size_ == 0; }
  /// The prefix length and the bit count (8 per byte); {0, 0} for a non-canonical mask
  /// (ones not followed only by zeros).
  std::pair<int, int> PrefixSize() const;
  /// Lower-case hexadecimal, two digits a byte; "<nil>" for the empty mask.
  std::string String() const;

  friend bool operator==(const IPMask& a, const IPMask& b) = default;

 private:
  std::array<uint8_t, kIPv6Len> bytes_{};  // bytes past size_ stay zero
  uint8_t size_ = 0;
};

/// An IP address held inline (no allocation). Copies are independent.
class IP {
 public:
  /// The empty address (no address).
  constexpr IP() = default;
  /// The address of the given bytes, as given (no 4-byte reduction); more than 16 bytes is
  /// a Panic.
  static IP FromBytes(std::span<const uint8_t> bytes);
  static IP FromBytes(std::initializer_list<uint8_t> bytes) { return FromBytes(std::span(bytes.begin(), bytes.size())); }
  /// The 4-byte IPv4 address a.b.c.d.
  static constexpr IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IP ip;
    ip.bytes_ = {a, b, c, d};
    ip.size_ = kIPv4Len;
    return ip;
  }
  static IP FromArray(const std::array<uint8_t, kIPv4Len>& bytes) { return FromBytes(bytes); }
  static IP FromArray(const std::array<uint8_t, kIPv6Len>& bytes) { return FromBytes(bytes); }

  std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }
  size_t Size() const { return size_; }
  bool IsEmpty() const { return size_ == 0; }

  /// The 4-byte view: the address itself when it has 4 bytes, the last four bytes of an
  /// IPv4-mapped 16-byte address; otherwise the empty address.
  IP To4() const;
  /// The 16-byte form: an IPv4 address in IPv4-mapped form, a 16-byte address unchanged;
  /// otherwise the empty address.
  IP To16() const;
  /// 4 when the address has a 4-byte view, 6 for any other 16-byte address, else 0.
  int Version() const;

  /// The text form: dotted decimal for an address with a 4-byte view, RFC 5952 for other
  /// 16-byte addresses, "<nil>" when empty, "?" and the bytes in hexadecimal otherwise.
  std::string String() const;
  /// The host network: the 4-byte view with a /32 mask when there is one, else the address
  /// unchanged (empty included) with a 16-byte /128 mask.
  IPNet Network() const;

  /// Address equality: an IPv4 address equals the same address in IPv4-mapped form.
  /// (operator== compares the bytes exactly.)
  bool Equal(const IP& other) const;
  /// The address masked with mask (Go's IP.Mask): a 16-byte mask whose first 12 bytes are
  /// 0xff applies to a 4-byte address, a 4-byte mask to an IPv4-mapped address (giving 4
  /// bytes); the empty address when the lengths do not fit.
  IP Mask(const IPMask& mask) const;
  /// The classful mask of an IPv4 address (/8, /16 or /24); the empty mask for IPv6.
  IPMask DefaultMask() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsLinkLocalMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsGlobalUnicast() const;

  friend bool operator==(const IP& a, const IP& b) = default;

 private:
  std::array<uint8_t, kIPv6Len> bytes_{};  // bytes past size_ stay zero
  uint8_t size_ = 0;
};

/// An address and a mask. Plain value: copying is the deep copy.
class IPNet {
 public:
  IPNet() = default;
  IPNet(const IP& address, const IPMask& networkMask) : ip(address), mask(networkMask) {}

  /// Version of the address.
  int Version() const { return ip.Version(); }
  /// The masked network with a fresh mask: String() read back by ParseCIDR; nothing when
  /// that text does not parse (empty value, non-canonical mask, inconsistent lengths).
  std::optional<IPNet> Network() const;
  /// The address (4-byte form when it has one; a 16-byte mask is then cut to its last 4
  /// bytes), "/" and the prefix length, or the mask in hexadecimal when it is not canonical;
  /// "<nil>" when the address or mask length is unusable.
  std::string String() const;
  /// Whether address lies in this network (both taken in their 4-byte view when they have
  /// one). A network without a 4- or 16-byte address contains nothing.
  bool Contains(const IP& address) const;
  /// True when this network contains other's address and other's prefix is at least as long
  /// (a non-canonical mask counts as prefix length 0).
  bool Covers(const IPNet& other) const;
  /// True when either network contains the other's address.
  bool IsNetOverlap(const IPNet& other) const;
  /// The n-th address counting from the stored address (IncrementIP by n).
  IP NthIP(int64_t n) const;
  /// 2^(mask bits - prefix length); 1 for a non-canonical or empty mask.
  BigInt NumAddrs() const;

  friend bool operator==(const IPNet& a, const IPNet& b) = default;

  IP ip;
  IPMask mask;
};

/// The parse error of an address or network text: "invalid <type>: <text>".
class ParseError : public stdx::errors::ErrorInfo {
 public:
  ParseError(std::string type, std::string text) : type_(std::move(type)), text_(std::move(text)) {}
  /// "invalid <type>: <text>", a long text cut (stdx::gofmt::Excerpt).
  std::string Message() const override;
  /// "IP address" or "CIDR address".
  const std::string& Type() const { return type_; }
  /// The whole text that did not parse.
  const std::string& Text() const { return text_; }

 private:
  std::string type_;
  std::string text_;
};

/// An error about one address: "address <addr>: <err>", or just <err> when addr is empty.
class AddrError : public stdx::errors::ErrorInfo {
 public:
  AddrError(std::string err, std::string addr) : err_(std::move(err)), addr_(std::move(addr)) {}
  /// "address <addr>: <err>" (a long address cut), or err alone without an address.
  std::string Message() const override;
  const std::string& Err() const { return err_; }
  const std::string& Addr() const { return addr_; }

 private:
  std::string err_;
  std::string addr_;
};

/// The address in text (4-byte form for IPv4, IPv4-mapped text included); nothing when the
/// text is not an address (a zone suffix included).
std::optional<IP> ParseIP(std::string_view text);
/// For constant text or text produced by String(): as the JSON reader reads it (the empty
/// text gives the empty address); anything else is a Panic.
IP MustParseIP(std::string_view text);

/// The two results of a CIDR parse: the address as written and the masked network.
struct ParsedCIDR {
  IP ip;
  IPNet net;
};
/// "address/prefix": the address as written (4-byte form when it has one) and the masked
/// network, with a 4-byte mask for IPv4 text and a 16-byte mask for IPv6 text (IPv4-mapped
/// included). A ParseError ("invalid CIDR address: <text>") otherwise.
Result<ParsedCIDR> ParseCIDR(std::string_view text);
/// ParseCIDR, or else a bare address (the empty text reads as the empty address) with its
/// host network (IP::Network). When neither, ParseCIDR's error.
Result<ParsedCIDR> ParseCIDROrIP(std::string_view text);
/// For constant text only: the address as written with the network's mask; a parse failure
/// is a Panic.
IPNet MustParseCIDR(std::string_view text);

/// The 32-bit value of an address with a 4-byte view, the 128-bit value of any other
/// 16-byte address, 0 for any other length.
BigInt IPToBigInt(const IP& ip);
/// value as a 16-byte (ipv6) or 4-byte address, big-endian. A value outside 0 .. 2^128 - 1
/// (IPv6) or 0 .. 2^32 - 1 (IPv4) gives the empty address, which no network contains.
IP BigIntToIP(const BigInt& value, bool ipv6);
/// BigIntToIP(IPToBigInt(ip) + increment), IPv6 when ip has no 4-byte view (so an
/// IPv4-mapped address gives a 4-byte result).
IP IncrementIP(const IP& ip, const BigInt& increment);

// JSON hooks (lib/std/json).
/// The text form as a JSON string, "" for the empty address; an AddrError ("address <hex>:
/// invalid IP address") for a length other than 0, 4 or 16.
void JsonEncode(stdx::json::Writer& w, const IP& ip);
/// A string or null; "" reads as the empty address, other text must be an address (its
/// ParseError otherwise).
Result<void> JsonDecode(const stdx::json::Value& node, IP& ip);
/// String() as a JSON string.
void JsonEncode(stdx::json::Writer& w, const IPNet& net);
/// A string or null read with ParseCIDROrIP; on failure ParseCIDR's error, the value unchanged.
Result<void> JsonDecode(const stdx::json::Value& node, IPNet& net);

// Go-style formatting hooks (lib/std/gofmt): %v and %s print String().
void FormatGo(stdx::gofmt::Printer& p, const IP& ip);
void FormatGo(stdx::gofmt::Printer& p, const IPMask& mask);
void FormatGo(stdx::gofmt::Printer& p, const IPNet& net);

}  // namespace nerova::net
