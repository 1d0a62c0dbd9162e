// tovak/ip/addr.cc: text and bit-string forms of the address and network values, and their
// constructors from text, bytes and lib/net values.

#include "tovak/ip/addr.h"

#include "lib/std/errors/panic.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>

namespace nerova::tovak::ip {

namespace internal {

void PanicBadPrefix(unsigned version, unsigned prefix) {
  throw Panic(fmt::format("prefix length {} out of range for an IPv{} network", prefix, version));
}

}  // namespace internal

namespace {

using internal::CIDRBuilder;

constexpr std::string_view kV4Digits = "0100";
constexpr std::string_view kV6Digits = "0110";

/// The version digits and the first bitCount bits of bytes, most significant first.
std::string BitString(std::string_view versionDigits, std::span<const uint8_t> bytes, unsigned bitCount) {
  std::string out;
  out.reserve(versionDigits.size() + bitCount);
  out.append(versionDigits);
  for (unsigned i = 0; i < bitCount; ++i) {
    out.push_back(((bytes[i / 8] >> (7 - i % 8)) & 1) != 0 ? '1' : '0');
  }
  return out;
}

/// A 16-byte address whose first ten bytes are zero and next two 0xFF (IPv4-mapped).
bool HasV4View(std::span<const uint8_t> bytes) {
  if (bytes.size() != 16) {
    return false;
  }
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

Error CIDRParseError(std::string_view text) {
  return Error::Make<net::ParseError>("CIDR address", std::string(text));
}

}  // namespace

std::string V4Addr::AsBinary() const { return BitString(kV4Digits, bytes_, kBits); }
std::string V6Addr::AsBinary() const { return BitString(kV6Digits, bytes_, kBits); }
std::string V4CIDR::AsBinary() const { return BitString(kV4Digits, addr_.Bytes(), prefix_); }
std::string V6CIDR::AsBinary() const { return BitString(kV6Digits, addr_.Bytes(), prefix_); }

std::string V4Addr::String() const {
  return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
}

std::string V6Addr::String() const { return AsNerovaNetIP().String(); }

std::string V4CIDR::String() const { return fmt::format("{}/{}", addr_.String(), prefix_); }
std::string V6CIDR::String() const { return fmt::format("{}/{}", addr_.String(), prefix_); }

net::IPNet V4CIDR::ToIPNet() const {
  return net::IPNet(addr_.AsNerovaNetIP(), net::IPMask::CIDRMask(prefix_, V4Addr::kBits).value_or(net::IPMask()));
}

net::IPNet V6CIDR::ToIPNet() const {
  return net::IPNet(addr_.AsNerovaNetIP(), net::IPMask::CIDRMask(prefix_, V6Addr::kBits).value_or(net::IPMask()));
}

std::optional<Addr> FromString(std::string_view text) {
  std::optional<net::IP> parsed = net::ParseIP(text);
  if (!parsed) {
    return std::nullopt;
  }
  return FromNetIP(*parsed);
}

std::optional<Addr> FromIPOrCIDRString(std::string_view text) {
  return FromString(text.substr(0, text.find('/')));
}

std::optional<Addr> FromNetIP(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) {
    return V4Addr({bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (HasV4View(bytes)) {
    return V4Addr({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return V6Addr(b);
  }
  return std::nullopt;
}

Result<CIDR> CIDRFromString(std::string_view text) {
  Result<net::ParsedCIDR> parsed = net::ParseCIDR(text);
  if (!parsed) {
    return std::move(parsed).error();
  }
  std::optional<CIDR> cidr = CIDRFromIPNet(parsed->net);
  if (!cidr) {
    return CIDRParseError(text);  // a parsed network always combines; kept for safety
  }
  return *cidr;
}

std::optional<CIDR> CIDRFromIPNet(const net::IPNet& net) {
  net::IP masked = net.ip.Mask(net.mask);
  std::optional<Addr> addr = FromNetIP(masked);
  if (!addr) {
    return std::nullopt;
  }
  // {0, 0} for a non-canonical mask: such a network keeps prefix 0 over its masked address.
  auto [ones, bits] = net.mask.PrefixSize();
  if (const V4Addr* a4 = addr->V4()) {
    // A 16-byte mask over an IPv4(-mapped) address counts the 96 mapped bits as well.
    int prefix = net.mask.Size() == 16 ? (ones >= 96 ? ones - 96 : 0) : ones;
    return CIDR(CIDRBuilder::V4(*a4, static_cast<uint8_t>(prefix)));
  }
  return CIDR(CIDRBuilder::V6(*addr->V6(), static_cast<uint8_t>(ones)));
}

std::optional<CIDR> CIDRFromIPNet(const std::optional<net::IPNet>& net) {
  if (!net) {
    return std::nullopt;
  }
  return CIDRFromIPNet(*net);
}

CIDR CIDRFromNetIP(std::span<const uint8_t> bytes) {
  std::optional<Addr> addr = FromNetIP(bytes);
  if (!addr) {
    // A programming error: callers pass only parsed addresses. Logging at panic level raises.
    platform::log::WithField("bytes", static_cast<int64_t>(bytes.size())).Panic("CIDRFromNetIP: an address has 4 or 16 bytes");
  }
  return addr->AsCIDR();
}

CIDR CIDRFromPrefix(const net::Prefix& prefix) {
  if (!prefix.IsValid()) {
    // A programming error: callers pass only valid prefixes. Logging at panic level raises.
    platform::log::WithField("prefix", prefix).Panic("CIDRFromPrefix: not a valid prefix");
  }
  net::Prefix masked = prefix.Masked();
  std::span<const uint8_t> bytes = masked.GetAddr().Bytes();
  auto bits = static_cast<uint8_t>(masked.Bits());
  if (masked.GetAddr().Is4()) {
    return CIDR(CIDRBuilder::V4(V4Addr({bytes[0], bytes[1], bytes[2], bytes[3]}), bits));
  }
  std::array<uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return CIDR(CIDRBuilder::V6(V6Addr(b), bits));
}

Result<std::vector<CIDR>> CIDRsFromNerovaNets(std::span<const net::IPNet> nets) {
  std::vector<CIDR> out;
  out.reserve(nets.size());
  for (size_t i = 0; i < nets.size(); ++i) {
    std::optional<CIDR> cidr = CIDRFromIPNet(nets[i]);
    if (!cidr) {
      return Error::New(fmt::format("network {} ({}) has no usable address and mask", i, nets[i].String()));
    }
    out.push_back(*cidr);
  }
  return out;
}

Result<CIDR> ParseCIDROrIP(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    return CIDRFromString(text);
  }
  std::optional<Addr> addr = FromString(text);
  if (!addr) {
    return Error::New("failed to parse IP address");
  }
  return addr->AsCIDR();
}

CIDR MustParseCIDROrIP(std::string_view text) {
  Result<CIDR> cidr = ParseCIDROrIP(text);
  if (!cidr) {
    // Logging at panic level raises Panic, so this does not return.
    platform::log::WithError(cidr.error()).WithField("cidr", text).Panic("Failed to parse CIDR");
  }
  return *cidr;
}

std::pair<std::array<uint8_t, 16>, bool> ParseIPAs16Byte(std::string_view text) {
  std::array<uint8_t, 16> out{};
  std::optional<net::IP> parsed = net::ParseIP(text);
  if (!parsed) {
    return {out, false};
  }
  net::IP sixteen = parsed->To16();
  std::span<const uint8_t> bytes = sixteen.Bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {out, true};
}

}  // namespace nerova::tovak::ip
