// lib/net/ip.cc: text forms, masks, containment and arithmetic of IP addresses and networks.

#include "lib/net/ip.h"

#include "lib/net/v4_in_v6_internal.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/inet/inet.h"
#include "lib/std/json/reader.h"

#include <algorithm>

namespace nerova::net {
namespace {

using internal::kV4InV6Prefix;

// Writes two lower-case digits per byte, high half first, so 0x0a becomes "0a" and the text length
// is fixed by the byte count.
std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// The address as parsed, in the length of its text: 4 bytes for dotted text, 16 for IPv6.
IP AddressAsWritten(const stdx::inet::Address& parsed) {
  const std::span<const uint8_t> bytes(parsed.bytes);
  return IP::FromBytes(parsed.writtenAsIPv4 ? bytes.subspan(12) : bytes);
}

std::optional<IP> ParseAddressAsWritten(std::string_view text) {
  const std::optional<stdx::inet::Address> parsed = stdx::inet::ParseAddress(text);
  if (!parsed) {
    return std::nullopt;
  }
  return AddressAsWritten(*parsed);
}

// The reduced address: its 4-byte view when it has one.
IP Reduced(const IP& ip) {
  IP four = ip.To4();
  return four.IsEmpty() ? ip : four;
}

// The prefix length of a canonical mask (ones then only zeros), or -1.
int SimplePrefixLength(std::span<const uint8_t> mask) {
  int ones = 0;
  size_t i = 0;
  while (i < mask.size() && mask[i] == 0xff) {
    ones += 8;
    ++i;
  }
  if (i == mask.size()) {
    return ones;
  }
  uint8_t partial = mask[i];
  while (partial & 0x80) {
    ++ones;
    partial = static_cast<uint8_t>(partial << 1);
  }
  // A bit left after the leading ones means a one follows a zero: 0xa0 shifts once to 0x40, which
  // is not canonical.
  if (partial != 0) {
    return -1;
  }
  for (++i; i < mask.size(); ++i) {
    if (mask[i] != 0) {
      return -1;
    }
  }
  return ones;
}

// The network address and mask as containment and the text form use them: the address in
// its 4-byte view when it has one, a 16-byte mask cut to 4 bytes for such an address.
// False when the two do not fit together.
bool NetworkAndMask(const IPNet& net, IP& address, IPMask& mask) {
  address = Reduced(net.ip);
  if (address.Size() != kIPv4Len && address.Size() != kIPv6Len) {
    return false;
  }
  mask = net.mask;
  if (mask.Size() == kIPv4Len) {
    // A 4-byte mask fits only an address with a 4-byte view; a plain IPv6 address is refused.
    return address.Size() == kIPv4Len;
  }
  if (mask.Size() == kIPv6Len) {
    if (address.Size() == kIPv4Len) {
      // The address lost its first 12 bytes, so the mask must lose them too: a 16-byte mask of 120
      // ones becomes a 4-byte one of 24.
      mask = IPMask::FromBytes(net.mask.Bytes().subspan(12));
    }
    return true;
  }
  return false;
}

// A mask that is not canonical counts as length 0, the same as a real /0.
int PrefixLengthOrZero(const IPMask& mask) { return mask.PrefixSize().first; }

Error CIDRParseError(std::string_view text) { return Error::Make<ParseError>("CIDR address", std::string(text)); }

// A JSON string's text, or "" for null; the reader's type error for anything else.
Result<std::string> JsonText(const stdx::json::Value& node) {
  std::string text;
  if (node.IsNull()) {
    return text;
  }
  NEROVA_CHECK(stdx::json::DecodeValue(node, text));
  return text;
}

}  // namespace

std::string ParseError::Message() const { return "invalid " + type_ + ": " + stdx::gofmt::Excerpt(text_); }

std::string AddrError::Message() const {
  return addr_.empty() ? err_ : "address " + stdx::gofmt::Excerpt(addr_) + ": " + err_;
}

IPMask IPMask::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() > kIPv6Len) {
    throw Panic("net.IPMask: " + std::to_string(bytes.size()) + " bytes do not fit in a mask");
  }
  IPMask mask;
  std::copy(bytes.begin(), bytes.end(), mask.bytes_.begin());
  mask.size_ = static_cast<uint8_t>(bytes.size());
  return mask;
}

// Only 32 and 128 bits are accepted. The callers here that dereference the result at once pass a
// matching pair.
std::optional<IPMask> IPMask::CIDRMask(int ones, int bits) {
  if ((bits != 32 && bits != 128) || ones < 0 || ones > bits) {
    return std::nullopt;
  }
  IPMask mask;
  mask.size_ = static_cast<uint8_t>(bits / 8);
  for (int i = 0; i < mask.size_; ++i) {
    // Each byte takes its share of the ones, held to 0..8. For 20 ones the shares are 8, 8, 4 and
    // 0; shifting 0xff00 right by 4 leaves 0xf0 in the low byte, giving 255.255.240.0.
    const int bitsHere = std::clamp(ones - 8 * i, 0, 8);
    mask.bytes_[i] = static_cast<uint8_t>(0xff00 >> bitsHere);
  }
  return mask;
}

// The second number tells a real /0 from a mask with no prefix: an IPv4 /0 gives {0, 32}, a
// non-canonical mask {0, 0}.
std::pair<int, int> IPMask::PrefixSize() const {
  const int ones = SimplePrefixLength(Bytes());
  if (ones < 0) {
    return {0, 0};
  }
  return {ones, static_cast<int>(size_) * 8};
}

std::string IPMask::String() const {
  if (size_ == 0) {
    return "<nil>";
  }
  return HexString(Bytes());
}

// Lengths other than 4 and 16 are kept, not rejected; String and JsonEncode deal with them later.
// Only more than 16 bytes panics.
IP IP::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() > kIPv6Len) {
    throw Panic("net.IP: " + std::to_string(bytes.size()) + " bytes do not fit in an address");
  }
  IP ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.size_ = static_cast<uint8_t>(bytes.size());
  return ip;
}

IP IP::To4() const {
  if (size_ == kIPv4Len) {
    return *this;
  }
  if (size_ == kIPv6Len && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin())) {
    return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  return IP();
}

IP IP::To16() const {
  if (size_ == kIPv6Len) {
    return *this;
  }
  if (size_ == kIPv4Len) {
    IP out;
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.bytes_.begin());
    std::copy(bytes_.begin(), bytes_.begin() + 4, out.bytes_.begin() + 12);
    out.size_ = kIPv6Len;
    return out;
  }
  return IP();
}

// Goes by the 4-byte view, so a mapped address in 16 bytes still reports 4. Empty and odd-length
// addresses report 0.
int IP::Version() const {
  if (!To4().IsEmpty()) {
    return 4;
  }
  return size_ == kIPv6Len ? 6 : 0;
}

std::string IP::String() const {
  if (size_ == 0) {
    return "<nil>";
  }
  if (size_ != kIPv4Len && size_ != kIPv6Len) {
    return "?" + HexString(Bytes());
  }
  return stdx::inet::AddressText(Bytes());
}

// Gives the single-address network: /32 when there is a 4-byte view, otherwise a 128-bit mask,
// even for an empty address.
IPNet IP::Network() const {
  const IP four = To4();
  if (!four.IsEmpty()) {
    return IPNet(four, *IPMask::CIDRMask(32, 32));
  }
  return IPNet(*this, *IPMask::CIDRMask(128, 128));
}

bool IP::Equal(const IP& other) const {
  if (size_ == other.size_) {
    return *this == other;
  }
  const IP a = To4();
  const IP b = other.To4();
  return !a.IsEmpty() && a == b;
}

// Mask and address are first brought to one length, and the result has that length. A mapped
// address under a 4-byte mask therefore comes back in 4 bytes, while under a 16-byte mask it keeps
// 16. Lengths that cannot be matched give an empty address.
IP IP::Mask(const IPMask& mask) const {
  std::span<const uint8_t> m = mask.Bytes();
  std::span<const uint8_t> address = Bytes();
  if (m.size() == kIPv6Len && address.size() == kIPv4Len &&
      std::all_of(m.begin(), m.begin() + 12, [](uint8_t b) { return b == 0xff; })) {
    m = m.subspan(12);
  }
  if (m.size() == kIPv4Len && address.size() == kIPv6Len &&
      std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), address.begin())) {
    address = address.subspan(12);
  }
  if (m.size() != address.size()) {
    return IP();
  }
  std::array<uint8_t, kIPv6Len> out{};
  for (size_t i = 0; i < address.size(); ++i) {
    out[i] = address[i] & m[i];
  }
  return FromBytes(std::span(out.data(), address.size()));
}

// Follows the historic address classes by first byte: below 128 gives /8, below 192 gives /16,
// anything higher /24. Addresses without a 4-byte view get an empty mask.
IPMask IP::DefaultMask() const {
  const IP four = To4();
  if (four.IsEmpty()) {
    return IPMask();
  }
  if (four.bytes_[0] < 0x80) {
    return *IPMask::CIDRMask(8, 32);
  }
  if (four.bytes_[0] < 0xc0) {
    return *IPMask::CIDRMask(16, 32);
  }
  return *IPMask::CIDRMask(24, 32);
}

bool IP::IsUnspecified() const {
  // Both zeros are needed: :: is not an IPv4-mapped address, so it never equals 0.0.0.0.
  return Equal(V4(0, 0, 0, 0)) || Equal(IP::FromArray(std::array<uint8_t, 16>{}));
}

bool IP::IsLoopback() const {
  const IP four = To4();
  if (!four.IsEmpty()) {
    return four.bytes_[0] == 127;
  }
  return Equal(IP::FromArray(std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

bool IP::IsPrivate() const {
  const IP four = To4();
  if (!four.IsEmpty()) {
    const uint8_t* b = four.bytes_.data();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit accepts both fc and fd as first byte, which is fc00::/7.
  return size_ == kIPv6Len && (bytes_[0] & 0xfe) == 0xfc;
}

bool IP::IsMulticast() const {
  const IP four = To4();
  if (!four.IsEmpty()) {
    return (four.bytes_[0] & 0xf0) == 0xe0;
  }
  return size_ == kIPv6Len && bytes_[0] == 0xff;
}

// The low half of the second byte is the multicast scope; the flag bits above it are ignored, so
// ff01:: and ff11:: both match. IPv4 has no such scope and gives false.
bool IP::IsInterfaceLocalMulticast() const {
  return size_ == kIPv6Len && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x01;
}

bool IP::IsLinkLocalMulticast() const {
  const IP four = To4();
  if (!four.IsEmpty()) {
    return four.bytes_[0] == 224 && four.bytes_[1] == 0 && four.bytes_[2] == 0;
  }
  return size_ == kIPv6Len && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

bool IP::IsLinkLocalUnicast() const {
  const IP four = To4();
  if (!four.IsEmpty()) {
    return four.bytes_[0] == 169 && four.bytes_[1] == 254;
  }
  // Ten bits are fixed in fe80::/10, so the second byte may run from 0x80 to 0xbf.
  return size_ == kIPv6Len && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IP::IsGlobalUnicast() const {
  return (size_ == kIPv4Len || size_ == kIPv6Len) && !Equal(V4(255, 255, 255, 255)) && !IsUnspecified() &&
         !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::optional<IPNet> IPNet::Network() const {
  auto parsed = ParseCIDR(String());
  if (!parsed) {
    return std::nullopt;
  }
  return parsed->net;
}

std::string IPNet::String() const {
  IP address;
  IPMask m;
  if (!NetworkAndMask(*this, address, m)) {
    return "<nil>";
  }
  const int ones = SimplePrefixLength(m.Bytes());
  if (ones < 0) {
    // A mask without a prefix length is printed in hex after the slash.
    return address.String() + "/" + m.String();
  }
  return address.String() + "/" + std::to_string(ones);
}

bool IPNet::Contains(const IP& address) const {
  IP network;
  IPMask m;
  if (!NetworkAndMask(*this, network, m)) {
    return false;
  }
  const IP tested = Reduced(address);
  if (tested.Size() != network.Size()) {
    return false;
  }
  const auto nb = network.Bytes();
  const auto tb = tested.Bytes();
  const auto mb = m.Bytes();
  for (size_t i = 0; i < nb.size(); ++i) {
    // Both sides are masked because the stored address may carry host bits, as the networks from
    // MustParseCIDR do.
    if ((nb[i] & mb[i]) != (tb[i] & mb[i])) {
      return false;
    }
  }
  return true;
}

bool IPNet::Covers(const IPNet& other) const {
  return Contains(other.ip) && PrefixLengthOrZero(other.mask) >= PrefixLengthOrZero(mask);
}

// Two prefix networks are either nested or disjoint, so on overlap at least one contains the
// other's address.
bool IPNet::IsNetOverlap(const IPNet& other) const { return other.Contains(ip) || Contains(other.ip); }

IP IPNet::NthIP(int64_t n) const { return IncrementIP(ip, BigInt(n)); }

BigInt IPNet::NumAddrs() const {
  const auto [ones, bits] = mask.PrefixSize();
  // A /24 over 32 bits gives 2^8 = 256, and ::/0 gives 2^128, the largest exponent Pow2 takes.
  return BigInt::Pow2(static_cast<unsigned>(bits - ones));
}

std::optional<IP> ParseIP(std::string_view text) {
  auto parsed = ParseAddressAsWritten(text);
  if (!parsed) {
    return std::nullopt;
  }
  return Reduced(*parsed);
}

IP MustParseIP(std::string_view text) {
  // Empty text is accepted as the empty address; other unreadable text panics.
  if (text.empty()) {
    return IP();
  }
  auto parsed = ParseIP(text);
  if (!parsed) {
    throw Panic(ParseError("IP address", std::string(text)).Message());
  }
  return *parsed;
}

Result<ParsedCIDR> ParseCIDR(std::string_view text) {
  const std::optional<stdx::inet::Prefix> parsed = stdx::inet::ParsePrefix(text, stdx::inet::LeadingZeros::kAllowed);
  if (!parsed) {
    return CIDRParseError(text);
  }
  const IP address = AddressAsWritten(parsed->address);
  const int bits = static_cast<int>(address.Size()) * 8;
  const IPMask mask = *IPMask::CIDRMask(parsed->length, bits);
  return ParsedCIDR{Reduced(address), IPNet(address.Mask(mask), mask)};
}

Result<ParsedCIDR> ParseCIDROrIP(std::string_view text) {
  auto cidr = ParseCIDR(text);
  if (cidr) {
    return cidr;
  }
  // Empty text becomes the empty address with a 128-bit mask, so it is not an error here although
  // ParseCIDR refuses it.
  std::optional<IP> address = text.empty() ? std::optional<IP>(IP()) : ParseIP(text);
  if (!address) {
    // When both readings fail, the caller gets the CIDR error, even for text without a slash.
    return std::move(cidr).error();
  }
  return ParsedCIDR{*address, address->Network()};
}

IPNet MustParseCIDR(std::string_view text) {
  auto parsed = ParseCIDR(text);
  if (!parsed) {
    throw Panic(parsed.error().Message());
  }
  // Combines the full address with the mask, so host bits survive, unlike in the net that
  // ParseCIDR returns.
  return IPNet(parsed->ip, parsed->net.mask);
}

BigInt IPToBigInt(const IP& ip) {
  const IP address = Reduced(ip);
  if (address.Size() != kIPv4Len && address.Size() != kIPv6Len) {
    return BigInt();
  }
  Uint128 value = 0;
  for (uint8_t b : address.Bytes()) {
    value = (value << 8) | b;
  }
  return BigInt::FromUint128(value);
}

IP BigIntToIP(const BigInt& value, bool ipv6) {
  const std::optional<Uint128> magnitude = value.ToUint128();
  // A negative value, or one too large for the requested family, gives an empty address instead of
  // wrapping.
  if (!magnitude || (!ipv6 && *magnitude > 0xffffffffu)) {
    return IP();
  }
  const size_t size = ipv6 ? kIPv6Len : kIPv4Len;
  std::array<uint8_t, kIPv6Len> bytes{};
  Uint128 rest = *magnitude;
  // Fills from the last byte backwards, lowest eight bits first. The test reads i before
  // decrementing it, so the unsigned index stops cleanly at 0.
  for (size_t i = size; i-- > 0;) {
    bytes[i] = static_cast<uint8_t>(rest);
    rest >>= 8;
  }
  return IP::FromBytes(std::span(bytes.data(), size));
}

IP IncrementIP(const IP& ip, const BigInt& increment) {
  return BigIntToIP(IPToBigInt(ip) + increment, ip.To4().IsEmpty());
}

void JsonEncode(stdx::json::Writer& w, const IP& ip) {
  if (ip.IsEmpty()) {
    w.String("");
    return;
  }
  // Other lengths have no address text that could be read back, so encoding fails with the bytes
  // in hex.
  if (ip.Size() != kIPv4Len && ip.Size() != kIPv6Len) {
    w.Fail(Error::Make<AddrError>("invalid IP address", HexString(ip.Bytes())));
    return;
  }
  w.String(ip.String());
}

Result<void> JsonDecode(const stdx::json::Value& node, IP& ip) {
  NEROVA_TRY(const std::string text, JsonText(node));
  if (text.empty()) {
    ip = IP();
    return Ok();
  }
  const std::optional<IP> parsed = ParseIP(text);
  if (!parsed) {
    return Error::Make<ParseError>("IP address", text);
  }
  // Assigned only after parsing succeeded, so a failed decode leaves the caller's value as it was.
  ip = *parsed;
  return Ok();
}

void JsonEncode(stdx::json::Writer& w, const IPNet& net) { w.String(net.String()); }

Result<void> JsonDecode(const stdx::json::Value& node, IPNet& net) {
  NEROVA_TRY(const std::string text, JsonText(node));
  NEROVA_TRY(const ParsedCIDR parsed, ParseCIDROrIP(text));
  net = IPNet(parsed.ip, parsed.net.mask);
  return Ok();
}

void FormatGo(stdx::gofmt::Printer& p, const IP& ip) { p.String(ip.String()); }
void FormatGo(stdx::gofmt::Printer& p, const IPMask& mask) { p.String(mask.String()); }
void FormatGo(stdx::gofmt::Printer& p, const IPNet& net) { p.String(net.String()); }

}  // namespace nerova::net
