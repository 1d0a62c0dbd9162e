/*
 * Packs an address, a network or an address-port pair into one fixed-size value, and unpacks it
 * into addresses, networks and text. The Make functions start from a zeroed member, let SetAddr
 * write the address, kind and version, then fill in what the kind still needs. MakeIPPortProto
 * hands portless input to MakeCIDROrIPOnly, which hands single addresses to MakeSingleIP, so the
 * same content ends in the same representation. Readers must check the kind before using port_,
 * whose meaning depends on it.
 */
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include "platform/log/log.h"

#include <absl/strings/ascii.h>
#include <fmt/format.h>

namespace nerova::tovak::labelindex::ipsetmember {

namespace log = platform::log;

std::string_view String(Protocol protocol) {
  switch (protocol) {
    case Protocol::kNone:
      return "none";
    case Protocol::kTCP:
      return "tcp";
    case Protocol::kUDP:
      return "udp";
    case Protocol::kSCTP:
      return "sctp";
    case Protocol::kAny:
      return "any";
  }
  return "unknown";
}

bool MatchesModelProtocol(Protocol protocol, const api::numorstring::Protocol& model) {
  if (model.type == api::numorstring::NumOrStringType::kNum) {
    // Without this branch the comparison below would pair number 0 with kNone, whose value is also
    // 0, and not with kAny, which is 255.
    if (model.numVal == 0) {
      return protocol == Protocol::kAny;
    }
    return model.numVal == static_cast<uint8_t>(protocol);
  }
  const std::string name = absl::AsciiStrToLower(model.strVal);
  switch (protocol) {
    case Protocol::kTCP:
      return name == "tcp";
    case Protocol::kUDP:
      return name == "udp";
    case Protocol::kSCTP:
      return name == "sctp";
    case Protocol::kAny:
      return true;
    // Only name models get this far; against a number model kNone just returns false above.
    case Protocol::kNone:
      break;
  }
  log::WithField("protocol", static_cast<int>(protocol)).Panic("Unknown protocol");
  return false;
}

Protocol ProtocolFrom(const api::numorstring::Protocol& model) {
  // Only kUDP and kSCTP are asked about, so the panic path is out of reach here. Number 1 or the
  // name "icmp" fails both tests and ends as kTCP.
  if (MatchesModelProtocol(Protocol::kUDP, model)) {
    return Protocol::kUDP;
  }
  if (MatchesModelProtocol(Protocol::kSCTP, model)) {
    return Protocol::kSCTP;
  }
  return Protocol::kTCP;
}

void IPSetMember::SetAddr(Kind kind, const ip::Addr& addr) {
  if (const ip::V4Addr* v4 = addr.V4()) {
    // Writes four bytes and leaves the other twelve alone, so the member must be freshly zeroed:
    // equality and the hash read all sixteen.
    std::memcpy(addr_.data(), v4->Bytes().data(), 4);
    form_ = static_cast<uint8_t>(static_cast<uint8_t>(kind) << 1);
  } else {
    addr_ = addr.V6()->Bytes();
    // For example, kIPPortProto (2) with IPv6 gives 5; GetKind shifts that back to 2 and Version
    // sees the low bit.
    form_ = static_cast<uint8_t>((static_cast<uint8_t>(kind) << 1) | 1);
  }
}

ip::Addr IPSetMember::Addr() const {
  if (Version() == 6) {
    return ip::V6Addr(addr_);
  }
  return ip::V4Addr({addr_[0], addr_[1], addr_[2], addr_[3]});
}

ip::CIDR IPSetMember::CIDR() const {
  const ip::Addr a = Addr();
  // port_ is a prefix length only in a network. Without this return, port 443 would be read as
  // one.
  if (GetKind() != Kind::kCIDR) {
    return a.AsCIDR();
  }
  if (const ip::V4Addr* v4 = a.V4()) {
    return ip::internal::CIDRBuilder::V4(*v4, static_cast<uint8_t>(port_));
  }
  return ip::internal::CIDRBuilder::V6(*a.V6(), static_cast<uint8_t>(port_));
}

std::optional<CIDROrIPOnlyIPSetMember> IPSetMember::AsCIDROrIPOnly() const {
  if (!IsCIDROrIPOnly()) {
    return std::nullopt;
  }
  return CIDROrIPOnlyIPSetMember(*this);
}

std::string IPSetMember::ToProtobufFormat() const {
  if (GetKind() != Kind::kIPPortProto) {
    return CIDR().String();
  }
  // A value outside the enumerators, such as 7, matches no case and also reaches the panic.
  switch (proto_) {
    case Protocol::kTCP:
    case Protocol::kUDP:
    case Protocol::kSCTP:
      return fmt::format("{},{}:{}", Addr().String(), ipsetmember::String(proto_), port_);
    case Protocol::kNone:
    case Protocol::kAny:
      break;
  }
  log::WithField("member", log::Stringer{String()}).Panic("protocol can't be ProtocolNone in a ipPortProtoIPSetMember");
  return {};
}

std::string IPSetMember::String() const {
  const char* family = Version() == 6 ? "v6" : "v4";
  switch (GetKind()) {
    case Kind::kIPAddr:
      return fmt::format("{}IPAddrMember({})", family, CIDR().String());
    case Kind::kCIDR:
      return fmt::format("{}CIDRMember({})", family, CIDR().String());
    case Kind::kIPPortProto:
      return fmt::format("{}IPPortProtoMember({},{},{})", family, Addr().String(), port_,
                         ipsetmember::String(proto_));
  }
  return {};
}

CIDROrIPOnlyIPSetMember MakeSingleIP(const ip::Addr& addr) {
  IPSetMember m;
  m.SetAddr(IPSetMember::Kind::kIPAddr, addr);
  return CIDROrIPOnlyIPSetMember(m);
}

CIDROrIPOnlyIPSetMember MakeCIDROrIPOnly(const ip::CIDR& cidr) {
  if (cidr.IsSingleAddress()) {
    return MakeSingleIP(cidr.Addr());
  }
  IPSetMember m;
  m.SetAddr(IPSetMember::Kind::kCIDR, cidr.Addr());
  m.port_ = cidr.Prefix();
  return CIDROrIPOnlyIPSetMember(m);
}

IPSetMember MakeIPPortProto(const ip::Addr& addr, uint16_t port, Protocol protocol) {
  // Both must be unset: port 0 with kTCP stays an address-port member. The returned subclass adds
  // no fields, so converting it to IPSetMember loses nothing.
  if (port == 0 && protocol == Protocol::kNone) {
    return MakeCIDROrIPOnly(addr.AsCIDR());
  }
  IPSetMember m;
  m.SetAddr(IPSetMember::Kind::kIPPortProto, addr);
  m.port_ = port;
  m.proto_ = protocol;
  return m;
}

}  // namespace nerova::tovak::labelindex::ipsetmember
