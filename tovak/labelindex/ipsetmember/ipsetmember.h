#pragma once
// tovak/labelindex/ipsetmember/ipsetmember.h: the members of the IP sets the calculation graph
// computes, and the member texts the dataplane protocol carries for them.
//
//   Protocol                  an IP protocol number: none (0), tcp (6), udp (17), sctp (132),
//                             any (255); the protocol of a named-port IP set
//   IPSetMember               one member: an address, a network, or an address with a port
//                             and a protocol, each in an IPv4 and an IPv6 form
//   CIDROrIPOnlyIPSetMember   a member that is an address or a network only
//   MakeSingleIP, MakeCIDROrIPOnly, MakeIPPortProto   the constructors, one form per content
//   MatchesModelProtocol, ProtocolFrom                 protocols of the resource model
//
//   IPSetMember m = MakeCIDROrIPOnly(ip::MustParseCIDROrIP("10.0.0.5/32"));
//   m.ToProtobufFormat();                                  // "10.0.0.5/32" (an address member)
//   MakeIPPortProto(*ip::FromString("fd00::1"), 53, Protocol::kUDP).ToProtobufFormat();
//                                                          // "fd00::1,udp:53"
//   absl::flat_hash_set<IPSetMember> members{m};           // members are hashable keys
//
// Members are 20-byte plain values that own no memory: compared, ordered and hashed by kind,
// IP version and fields, so an IPv4 member never equals an IPv6 one and an address member
// never equals a network member. A network holding one address is always the address member.
// Everything here is a pure function of its arguments and may be called from any thread.

#include "api/numorstring/protocol.h"
#include "tovak/ip/addr.h"

#include <absl/hash/hash.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::tovak::labelindex::ipsetmember {

/// An IP protocol number. Values other than the five named ones may be held; they print as
/// "unknown".
enum class Protocol : uint8_t {
  /// No protocol: a plain selector IP set, not a named-port one.
  kNone = 0,
  kTCP = 6,
  kUDP = 17,
  kSCTP = 132,
  /// Any protocol: a named-port IP set that does not restrict the protocol.
  kAny = 255,
};

/// "none", "tcp", "udp", "sctp", "any", or "unknown" for any other number.
std::string_view String(Protocol protocol);

/// Whether a port declared with the model protocol serves protocol. A number form: its
/// number 0 serves only kAny, another number exactly that protocol. A name form (compared
/// lower-cased): kTCP "tcp", kUDP "udp", kSCTP "sctp", kAny every name; any other protocol is
/// an internal fault, logged at panic level "Unknown protocol" (which throws Panic).
bool MatchesModelProtocol(Protocol protocol, const api::numorstring::Protocol& model);

/// kUDP for UDP (any case) or 17, kSCTP for SCTP (any case) or 132, kTCP for everything else.
Protocol ProtocolFrom(const api::numorstring::Protocol& model);

class CIDROrIPOnlyIPSetMember;

/// One member of an IP set.
class IPSetMember {
 public:
  enum class Kind : uint8_t {
    kIPAddr,       // a single address
    kCIDR,         // a network of more than one address
    kIPPortProto,  // an address with a port and a protocol
  };

  /// The IPv4 address member 0.0.0.0.
  IPSetMember() = default;

  Kind GetKind() const { return static_cast<Kind>(form_ >> 1); }
  /// 4 or 6.
  uint8_t Version() const { return (form_ & 1) != 0 ? 6 : 4; }
  /// Whether the member is an address or a network only (kIPAddr or kCIDR).
  bool IsCIDROrIPOnly() const { return GetKind() != Kind::kIPPortProto; }
  /// The member as an address-or-network member, or nothing for an address-port member.
  std::optional<CIDROrIPOnlyIPSetMember> AsCIDROrIPOnly() const;

  /// The network of a kCIDR member; the full-length network of the address otherwise.
  ip::CIDR CIDR() const;
  /// The address of a kIPAddr or kIPPortProto member; the network's first address otherwise.
  ip::Addr Addr() const;
  /// The port of a kIPPortProto member; 0 otherwise.
  uint16_t PortNumber() const { return GetKind() == Kind::kIPPortProto ? port_ : 0; }
  /// The protocol of a kIPPortProto member; kNone otherwise.
  ipsetmember::Protocol Protocol() const { return proto_; }

  /// The member text of the dataplane protocol: "10.0.0.1/32" and "fd00::1/128" for
  /// addresses, "10.0.0.0/24" for networks, "10.0.0.1,tcp:8080" and "fd00::1,udp:53" for
  /// address-port members. An address-port member whose protocol is not TCP, UDP or SCTP is
  /// an internal fault, logged at panic level (which throws Panic).
  std::string ToProtobufFormat() const;
  /// A form for logs, naming the kind and version: "v4IPAddrMember(10.0.0.1/32)",
  /// "v6CIDRMember(fd00::/64)", "v4IPPortProtoMember(10.0.0.1,8080,tcp)".
  std::string String() const;

  friend bool operator==(const IPSetMember&, const IPSetMember&) = default;
  friend auto operator<=>(const IPSetMember&, const IPSetMember&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const IPSetMember& m) {
    uint64_t high, low;
    std::memcpy(&high, m.addr_.data(), sizeof high);
    std::memcpy(&low, m.addr_.data() + 8, sizeof low);
    return H::combine(std::move(h), high, low, m.port_, m.form_, m.proto_);
  }

 private:
  friend class CIDROrIPOnlyIPSetMember;
  friend CIDROrIPOnlyIPSetMember MakeSingleIP(const ip::Addr& addr);
  friend CIDROrIPOnlyIPSetMember MakeCIDROrIPOnly(const ip::CIDR& cidr);
  friend IPSetMember MakeIPPortProto(const ip::Addr& addr, uint16_t port, ipsetmember::Protocol protocol);

  // Sets the address bytes and the version from addr.
  void SetAddr(Kind kind, const ip::Addr& addr);

  // The address bytes (an IPv4 address in the first four, the rest zero); the prefix length of
  // a network or the port of an address-port member; the kind times two plus 1 for IPv6; the
  // protocol of an address-port member. Unused fields stay zero, so that the defaulted
  // comparisons are by content.
  std::array<uint8_t, 16> addr_{};
  uint16_t port_ = 0;
  uint8_t form_ = 0;
  ipsetmember::Protocol proto_ = Protocol::kNone;
};

/// A member that is an address or a network only: what network overlap suppression works on.
class CIDROrIPOnlyIPSetMember : public IPSetMember {
 private:
  friend class IPSetMember;
  friend CIDROrIPOnlyIPSetMember MakeSingleIP(const ip::Addr& addr);
  friend CIDROrIPOnlyIPSetMember MakeCIDROrIPOnly(const ip::CIDR& cidr);
  explicit CIDROrIPOnlyIPSetMember(const IPSetMember& m) : IPSetMember(m) {}
};

static_assert(sizeof(IPSetMember) == 20);

/// The address member of addr.
CIDROrIPOnlyIPSetMember MakeSingleIP(const ip::Addr& addr);
/// The address member of a single-address network's address; otherwise the network member
/// holding cidr unchanged.
CIDROrIPOnlyIPSetMember MakeCIDROrIPOnly(const ip::CIDR& cidr);
/// The address member of addr when port is 0 and protocol kNone; otherwise the address-port
/// member with port and protocol as given (callers pass TCP, UDP or SCTP).
IPSetMember MakeIPPortProto(const ip::Addr& addr, uint16_t port, Protocol protocol);

}  // namespace nerova::tovak::labelindex::ipsetmember

template <> struct std::hash<nerova::tovak::labelindex::ipsetmember::IPSetMember>
    : absl::Hash<nerova::tovak::labelindex::ipsetmember::IPSetMember> {};
