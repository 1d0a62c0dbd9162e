#pragma once
// tovak/ipsets/ipsets.h: the dataplane's vocabulary of IP sets: set types, address families,
// set metadata, and the canonical values of members.
//
//   IPSetType          the member type of a set: "hash:ip", "hash:ip,port", "hash:net",
//                      "hash:net,net", "bitmap:port"
//   IPFamily           "inet" (IPv4) or "inet6" (IPv6)
//   IPSetMetadata      one set as the IP-set cache is given it
//   CanonicalMember    a member's value: an address, a network, an address-protocol-port
//                      triple (V4IPPort, V6IPPort), a port, or a pair of networks
//   CanonicaliseMember the value of a member text: every text of one member gives equal values
//   IsMemberIPV6       whether a member text is of the IPv6 family
//
//   CanonicalMember a = CanonicaliseMember(kIPSetTypeHashIP, "::ffff:10.0.0.1");
//   a == CanonicaliseMember(kIPSetTypeHashIP, "10.0.0.1");                    // true
//   CanonicaliseMember(kIPSetTypeHashIPPort, "fd00::1,TCP:80").String();   // "fd00::1,tcp:80"
//
// These are not the members the calculation graph computes (tovak/labelindex/ipsetmember):
// those are the values of the stream, these the values a receiver keeps to apply added and
// removed texts by value. Member texts come only from the system's own IP-set messages: a
// text that does not fit its set type is an internal fault, logged at panic level (which
// throws Panic); nothing here indexes past the end of a text. Everything here may be called
// from any thread.

#include "tovak/ip/addr.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"
#include "tovak/proto/messages.h"

#include <absl/hash/hash.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace nerova::tovak::ipsets {

/// The member type of an IP set, as a text.
class IPSetType {
 public:
  IPSetType() = default;
  IPSetType(std::string_view text) : text_(text) {}  // NOLINT: a text names a type

  const std::string& String() const { return text_; }
  /// True for the five member types.
  bool IsValid() const;
  /// Whether member is an IPv6 member: for "hash:ip" and "hash:net" whether it holds ":", for
  /// "hash:ip,port" whether its address part does, for "bitmap:port" whether it begins "v6,",
  /// for "hash:net,net" whether its first network does (a text that is not two networks, or
  /// whose networks differ in family, is an internal fault). Another set type is an internal
  /// fault; both log at panic level (which throws Panic).
  bool IsMemberIPV6(std::string_view member) const;

  friend bool operator==(const IPSetType&, const IPSetType&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view kIPSetTypeHashIP = "hash:ip";
inline constexpr std::string_view kIPSetTypeHashIPPort = "hash:ip,port";
inline constexpr std::string_view kIPSetTypeHashNet = "hash:net";
inline constexpr std::string_view kIPSetTypeHashNetNet = "hash:net,net";
inline constexpr std::string_view kIPSetTypeBitmapPort = "bitmap:port";

/// An address family, as a text.
class IPFamily {
 public:
  IPFamily() = default;
  IPFamily(std::string_view text) : text_(text) {}  // NOLINT: a text names a family

  const std::string& String() const { return text_; }
  /// True for "inet" and "inet6".
  bool IsValid() const { return Version() != 0; }
  /// 4 for "inet", 6 for "inet6", 0 otherwise.
  int Version() const;

  friend bool operator==(const IPFamily&, const IPFamily&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view kIPFamilyV4 = "inet";
inline constexpr std::string_view kIPFamilyV6 = "inet6";

/// One IP set as the IP-set cache is given it.
struct IPSetMetadata {
  std::string setID{};
  IPSetType type{};
  /// The set type of the dataplane message.
  pb::IPSetUpdate::IPSetType updateType = pb::IPSetUpdate::IP;
  /// The most members the set may hold (the Windows driver gives the largest int64_t).
  int64_t maxSize = 0;
  /// The bounds of the set's value range; 0 when it has none.
  int rangeMin = 0;
  int rangeMax = 0;

  friend bool operator==(const IPSetMetadata&, const IPSetMetadata&) = default;
};

/// An IPv4 address with a protocol and a port: "10.0.0.1,tcp:80".
struct V4IPPort {
  ip::V4Addr ip{};
  uint16_t port = 0;
  labelindex::ipsetmember::Protocol protocol = labelindex::ipsetmember::Protocol::kNone;

  friend bool operator==(const V4IPPort&, const V4IPPort&) = default;
  template <class H>
  friend H AbslHashValue(H h, const V4IPPort& m) {
    return H::combine(std::move(h), m.ip, m.port, m.protocol);
  }
};

/// An IPv6 address with a protocol and a port: "fd00::1,udp:53".
struct V6IPPort {
  ip::V6Addr ip{};
  uint16_t port = 0;
  labelindex::ipsetmember::Protocol protocol = labelindex::ipsetmember::Protocol::kNone;

  friend bool operator==(const V6IPPort&, const V6IPPort&) = default;
  template <class H>
  friend H AbslHashValue(H h, const V6IPPort& m) {
    return H::combine(std::move(h), m.ip, m.port, m.protocol);
  }
};

/// A port of a "bitmap:port" set.
struct Port {
  uint16_t value = 0;

  friend bool operator==(const Port&, const Port&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Port& p) {
    return H::combine(std::move(h), p.value);
  }
};

/// A pair of networks of a "hash:net,net" set.
struct NetNet {
  ip::CIDR cidr1{};
  ip::CIDR cidr2{};

  friend bool operator==(const NetNet&, const NetNet&) = default;
  template <class H>
  friend H AbslHashValue(H h, const NetNet& n) {
    return H::combine(std::move(h), n.cidr1, n.cidr2);
  }
};

/// The value of one member, compared and hashed by kind and content.
class CanonicalMember {
 public:
  using Variant = std::variant<ip::Addr, ip::CIDR, V4IPPort, V6IPPort, Port, NetNet>;

  CanonicalMember() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T>
  CanonicalMember(T value) : value_(std::move(value)) {}  // NOLINT: every member value is one

  const Variant& Value() const { return value_; }
  /// The address text; the network's address text, "/" and the prefix length; the address, ","
  /// the protocol name, ":" and the port; the port; the two networks joined by ",".
  std::string String() const;

  friend bool operator==(const CanonicalMember&, const CanonicalMember&) = default;
  template <class H>
  friend H AbslHashValue(H h, const CanonicalMember& m) {
    return std::visit([&h, &m](const auto& v) { return H::combine(std::move(h), m.value_.index(), v); }, m.value_);
  }

 private:
  Variant value_;
};

/// The value of member in a set of type setType (see the file comment for misfit texts):
/// "hash:ip" the address before any "/" (an IPv4-mapped address is IPv4); "hash:net" the
/// masked network, or a single address's full-length one; "hash:ip,port" the address, the
/// protocol named in any case (tcp, udp, sctp) and the port; "bitmap:port" the port after an
/// optional "v4," or "v6,"; "hash:net,net" the two networks.
CanonicalMember CanonicaliseMember(const IPSetType& setType, std::string_view member);

}  // namespace nerova::tovak::ipsets

template <> struct std::hash<nerova::tovak::ipsets::CanonicalMember>
    : absl::Hash<nerova::tovak::ipsets::CanonicalMember> {};
