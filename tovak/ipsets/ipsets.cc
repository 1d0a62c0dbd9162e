/*
 * Member texts are parsed into values that compare by content, and those values are printed back
 * as text. CanonicaliseMember picks the reading by comparing the set type's text with the known
 * constants, and the family test in IsMemberIPV6 branches the same way. That test looks at colons
 * and prefixes without parsing an address, so it can answer for a text the parser would refuse.
 * Failed checks end in a panic-level log call that throws, and the lines after each check rely on
 * this. No state is kept between calls.
 */
#include "tovak/ipsets/ipsets.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/log/log.h"

#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include <vector>

namespace nerova::tovak::ipsets {

namespace log = platform::log;
using labelindex::ipsetmember::Protocol;

namespace {

// Serves unknown set types and also misfit "bitmap:port" texts, so the logged field is the set
// type, not the member. The explicit throw keeps the [[noreturn]] promise visible in the
// function's own body.
[[noreturn]] void UnknownType(const IPSetType& type) {
  log::WithField("type", type.String()).Panic("Unknown IPSetType");
  throw Panic("Unknown IPSetType");  // not reached: the panic level throws
}

bool HasColon(std::string_view text) { return text.find(':') != std::string_view::npos; }

// The pieces of text between every sep (absl's splitter takes its own view type).
std::vector<std::string_view> Split(std::string_view text, char sep) {
  // The pieces are views into text, so they must not outlive its characters. Empty pieces are
  // kept: "a," gives "a" and "".
  std::vector<std::string_view> parts;
  for (absl::string_view part : absl::StrSplit(absl::string_view(text.data(), text.size()), sep)) {
    parts.emplace_back(part.data(), part.size());
  }
  return parts;
}

// "<address>,<protocol>:<port>", read without building pieces (this runs per member of sets of
// up to some 100,000 members).
CanonicalMember CanonicaliseIPPort(std::string_view member) {
  const size_t comma = member.find(',');
  if (comma == std::string_view::npos || member.find(',', comma + 1) != std::string_view::npos) {
    log::WithField("member", member).Panic("Failed to parse IP,port IP set member");
  }
  const std::optional<ip::Addr> addr = ip::FromString(member.substr(0, comma));
  if (!addr) {
    log::WithField("member", member).Panic("Failed to parse IP part of IP,port member");
  }
  const std::string_view protoPort = member.substr(comma + 1);
  // The search starts after the comma, so an IPv6 address's own colons do not count:
  // "fd00::1,udp:53" leaves "udp:53", with the colon at 3.
  const size_t colon = protoPort.find(':');
  // Without a colon this takes the whole rest, so "tcp" passes the protocol check and fails below
  // for its missing port.
  const std::string_view name = protoPort.substr(0, colon);
  Protocol protocol = Protocol::kNone;
  if (stdx::ascii::EqualsIgnoreCase(name, "tcp")) {
    protocol = Protocol::kTCP;
  } else if (stdx::ascii::EqualsIgnoreCase(name, "udp")) {
    protocol = Protocol::kUDP;
  } else if (stdx::ascii::EqualsIgnoreCase(name, "sctp")) {
    protocol = Protocol::kSCTP;
  } else {
    log::WithField("member", member).Panic("Unknown protocol");
  }
  // Must come before the port is cut out: npos + 1 wraps to 0, which would make the protocol name
  // the port text.
  if (colon == std::string_view::npos) {
    log::WithFields({{"member", member}, {"error", "no port after the protocol"}}).Panic("Bad port");
  }
  // The port is the piece after the first ":", up to any further ":".
  std::string_view portText = protoPort.substr(colon + 1);
  portText = portText.substr(0, portText.find(':'));
  // Parsing at 64 bits lets 65536 and -1 through as numbers, so they get the range message instead
  // of a parse error.
  auto port = stdx::gofmt::ParseInt(portText, 10, 64);
  if (!port) {
    log::WithFields({{"member", member}, {"error", port.error()}}).Panic("Bad port");
  }
  if (*port < 0 || *port > 65535) {
    log::WithField("member", member).Panic("Bad port range (should be between 0 and 65535)");
  }
  const auto p = static_cast<uint16_t>(*port);
  if (const ip::V4Addr* v4 = addr->V4()) {
    return V4IPPort{.ip = *v4, .port = p, .protocol = protocol};
  }
  return V6IPPort{.ip = *addr->V6(), .port = p, .protocol = protocol};
}

// The family prefix is dropped from the value, so "80", "v4,80" and "v6,80" all become Port{80}.
CanonicalMember CanonicalisePort(const IPSetType& type, std::string_view member) {
  if (!member.empty() && member.front() == 'v') {
    // The family prefix: "v4," or "v6,". A shorter text is no member of any set.
    if (member.size() < 3) {
      UnknownType(type);
    }
    member.remove_prefix(3);
  }
  auto port = stdx::gofmt::ParseInt(member, 10, 64);
  if (!port || *port < 0 || *port > 65535) {
    UnknownType(type);
  }
  return Port{static_cast<uint16_t>(*port)};
}

}  // namespace

bool IPSetType::IsValid() const {
  return text_ == kIPSetTypeHashIP || text_ == kIPSetTypeHashIPPort || text_ == kIPSetTypeHashNet ||
         text_ == kIPSetTypeHashNetNet || text_ == kIPSetTypeBitmapPort;
}

bool IPSetType::IsMemberIPV6(std::string_view member) const {
  if (text_ == kIPSetTypeHashIP || text_ == kIPSetTypeHashNet) {
    return HasColon(member);
  }
  if (text_ == kIPSetTypeHashIPPort) {
    return HasColon(member.substr(0, member.find(',')));
  }
  if (text_ == kIPSetTypeHashNetNet) {
    const std::vector<std::string_view> cidrs = Split(member, ',');
    if (cidrs.size() != 2) {
      log::WithField("member", member).Panic("Is not type IPSetTypeHashNetNet");
    }
    const bool v6 = HasColon(cidrs[0]);
    if (HasColon(cidrs[1]) != v6) {
      log::WithField("member", member).Panic("Each cidr has different version");
    }
    return v6;
  }
  if (text_ == kIPSetTypeBitmapPort) {
    // A port without a prefix, such as "80", counts as not IPv6.
    return member.starts_with("v6,");
  }
  log::WithField("type", text_).Panic("Unknown IPSetType");
  return false;
}

int IPFamily::Version() const {
  if (text_ == kIPFamilyV4) {
    return 4;
  }
  if (text_ == kIPFamilyV6) {
    return 6;
  }
  // IsValid relies on 0 standing for every unknown text.
  return 0;
}

std::string CanonicalMember::String() const {
  // The visitor needs an overload for each kind in Variant, so a new kind needs one here too.
  // CanonicaliseMember must read each text back as an equal value under the same set type.
  struct Printer {
    std::string operator()(const ip::Addr& a) const { return a.String(); }
    std::string operator()(const ip::CIDR& c) const { return c.String(); }
    std::string operator()(const V4IPPort& m) const {
      return fmt::format("{},{}:{}", m.ip.String(), labelindex::ipsetmember::String(m.protocol), m.port);
    }
    std::string operator()(const V6IPPort& m) const {
      return fmt::format("{},{}:{}", m.ip.String(), labelindex::ipsetmember::String(m.protocol), m.port);
    }
    std::string operator()(const Port& p) const { return std::to_string(p.value); }
    std::string operator()(const NetNet& n) const { return n.cidr1.String() + "," + n.cidr2.String(); }
  };
  return std::visit(Printer{}, value_);
}

CanonicalMember CanonicaliseMember(const IPSetType& setType, std::string_view member) {
  const std::string& type = setType.String();
  if (type == kIPSetTypeHashIP) {
    const std::optional<ip::Addr> addr = ip::FromIPOrCIDRString(member);
    if (!addr) {
      log::WithField("ip", member).Panic("Failed to parse IP");
    }
    return *addr;
  }
  if (type == kIPSetTypeHashNet) {
    return ip::MustParseCIDROrIP(member);
  }
  if (type == kIPSetTypeBitmapPort) {
    return CanonicalisePort(setType, member);
  }
  if (type == kIPSetTypeHashIPPort) {
    return CanonicaliseIPPort(member);
  }
  if (type == kIPSetTypeHashNetNet) {
    const std::vector<std::string_view> cidrs = Split(member, ',');
    // A member without a second network is no pair: it fails as an empty network text.
    return NetNet{.cidr1 = ip::MustParseCIDROrIP(cidrs[0]),
                  .cidr2 = ip::MustParseCIDROrIP(cidrs.size() > 1 ? cidrs[1] : std::string_view())};
  }
  UnknownType(setType);
}

}  // namespace nerova::tovak::ipsets
