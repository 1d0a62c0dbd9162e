#pragma once
// platform/hns/acl/evaluator.h: the verdict the simulated HNS gives a packet at an endpoint,
// from the endpoint's ACL policies.
//
//   Ipv4Address   a parsed IPv4 address
//   Packet        what is known of one packet at the endpoint
//   Verdict       allow or block, and the rule (or default) that decided
//   AclSet        an endpoint's ACL list, checked and ordered once, evaluated per packet
//
//   NEROVA_TRY(AclSet acls, AclSet::New(policies));
//   Verdict v = acls.Evaluate(Packet{.direction = Direction::kIn, .protocol = kProtocolTcp,
//                                    .localAddress = local, .remoteAddress = remote,
//                                    .localPort = 80, .remotePort = 40000});
//   if (!v.Allowed()) { ... v.Describe() ... }
//
// How the simulation decides, and what it assumes where real HNS is not documented:
//   - Order: rules by ascending `Priority`; at equal priority "Block" rules before "Allow"
//     rules; otherwise in list order. The first rule that matches decides. A rule without a
//     priority (0, left out of the document) is taken after every rule that has one: how real
//     HNS places such rules is not known. The dataplane leaves the priority out only on its
//     host rules, all alike, so this choice never changes a verdict on what it sends.
//   - Matching: `Direction` must equal the packet's; `Protocol` 256 matches any protocol (0,
//     a protocol left out, is read the same way, an assumption); an empty address or port text
//     matches anything; otherwise the packet's address must lie in one of the listed addresses
//     or CIDRs, and its port must equal a listed port or lie in a listed range (inclusive).
//     Ports are compared as the packet gives them whatever the protocol; a packet of a
//     protocol without ports carries 0.
//   - Rule types: which traffic real HNS checks against "Host" rules, and how it orders them
//     against "Switch" rules, is not known. The simulation keeps the two apart: a packet names
//     the layer that sees it (Layer), and meets only the rules of that layer, matched exactly
//     as above. An empty `RuleType` counts as "Switch". Were the two one list, a host rule that
//     allows everything at priority 100 (what older HNS versions are sent) would allow all
//     traffic ahead of every policy rule, and the dataplane's "Switch" rule that allows the
//     host's own addresses in would serve no purpose.
//   - Default: once the endpoint holds any ACL policy (of either layer or direction), a packet
//     that no rule matches is blocked; an endpoint without ACL policies allows everything.
//     Whether real HNS defaults per direction or per layer is not known.
//   - IPv4 packets: policy rules carry IPv4 addresses alone, but a static rule of the operator
//     may name IPv6 addresses or CIDRs, which the dataplane passes on unchanged. Such an entry
//     must be valid IPv6 text and matches no packet, since the packets evaluated here are
//     IPv4; a list of IPv6 entries alone therefore never matches, unlike an empty list.
//   - Values are checked exactly as written ("Allow", not "allow"); the members this system
//     never sets (`Protocols`, `InternalPort`, `LocalPort`, `RemotePort`, `ServiceName`) are
//     refused when set, since the simulation cannot honour them.

#include "lib/std/errors/errors.h"
#include "platform/hns/acl/acl_policy.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::platform::hns::acl {

/// An IPv4 address; value holds its four bytes, first byte most significant.
struct Ipv4Address {
  uint32_t value = 0;

  /// A dotted-decimal address ("10.0.0.1"): four decimal bytes, no leading zeros, nothing else.
  static Result<Ipv4Address> Parse(std::string_view text);
  /// The dotted-decimal text.
  std::string String() const;

  auto operator<=>(const Ipv4Address&) const = default;
};

/// The direction of a packet as the endpoint sees it.
enum class Direction : uint8_t {
  /// Entering the endpoint; matched by rules with `Direction` "In".
  kIn,
  /// Leaving the endpoint; matched by rules with `Direction` "Out".
  kOut,
};

/// The rule layer that sees a packet.
enum class Layer : uint8_t {
  /// The endpoint's switch port; matched by rules with `RuleType` "Switch" (or none).
  kSwitch,
  /// The host side; matched by rules with `RuleType` "Host".
  kHost,
};

/// One packet at an endpoint. Local is the endpoint's side, remote the peer's.
struct Packet {
  Direction direction = Direction::kIn;
  uint8_t protocol = 0;  // IP protocol number (6 TCP, 17 UDP, 1 ICMP, ...)
  Ipv4Address localAddress;
  Ipv4Address remoteAddress;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  Layer layer = Layer::kSwitch;
};

/// What HNS does with a packet.
enum class Decision : uint8_t {
  kAllow,
  kBlock,
};

/// What decided a verdict.
enum class Reason : uint8_t {
  /// A rule matched; the verdict names it.
  kRule,
  /// No rule matched and the endpoint holds ACL policies: blocked.
  kDefaultDeny,
  /// The endpoint holds no ACL policy: allowed.
  kNoAcl,
};

/// The outcome of AclSet::Evaluate.
struct Verdict {
  Decision decision = Decision::kBlock;
  Reason reason = Reason::kDefaultDeny;
  /// The deciding rule's position in the list given to AclSet::New; absent unless reason is
  /// kRule.
  std::optional<size_t> ruleIndex{};
  /// The deciding rule's `Id`; empty when it has none or no rule decided.
  std::string ruleId{};

  bool Allowed() const { return decision == Decision::kAllow; }
  /// A short explanation for test messages: `Block by rule 2 (Id "r-2")`, "Block by default
  /// (no rule matched)", "Allow (no ACL policy)".
  std::string Describe() const;

  bool operator==(const Verdict&) const = default;
};

/// The ACL policies of one endpoint, checked and put in evaluation order. A plain value: copies
/// are independent; Evaluate is const and may run on several threads at once.
class AclSet {
 public:
  /// An endpoint without ACL policies.
  AclSet() = default;

  /// The set for policies, in the order the endpoint holds them. Fails, naming the policy's
  /// position, its `Id` and the member, on a `Type` other than "ACL", an `Action` other than
  /// "Allow" or "Block", a `Direction` other than "In" or "Out", a `RuleType` other than
  /// "Switch", "Host" or empty, a `Protocol` above 256, an address or CIDR that is not IPv4
  /// or IPv6 text, a port or range that is not "N" or "N-M" with N <= M <= 65535, an empty entry in a
  /// list, or an unused member that is set.
  static Result<AclSet> New(std::span<const HnsAclPolicy> policies);
  /// The same for JSON documents, each decoded with DecodeAclPolicy.
  static Result<AclSet> FromDocuments(std::span<const std::string> documents);

  /// The verdict for packet.
  Verdict Evaluate(const Packet& packet) const;

  /// The number of policies.
  size_t Size() const { return rules_.size(); }
  bool Empty() const { return rules_.empty(); }

 private:
  // An inclusive range [first, last] of addresses or ports; an empty list matches anything.
  using AddressRange = std::pair<uint32_t, uint32_t>;
  using PortRange = std::pair<uint16_t, uint16_t>;

  // The IPv4 addresses an address text covers: any for an empty text; IPv6 entries add none.
  struct AddressList {
    bool any = true;
    std::vector<AddressRange> ranges;

    bool Contains(Ipv4Address address) const;
  };

  struct Rule {
    size_t index = 0;
    std::string id;
    Decision decision = Decision::kBlock;
    Direction direction = Direction::kIn;
    Layer layer = Layer::kSwitch;
    std::optional<uint8_t> protocol;  // absent: any
    uint32_t rank = 0;                // priority; rules without one rank after 65535
    AddressList localAddresses;
    AddressList remoteAddresses;
    std::vector<PortRange> localPorts;
    std::vector<PortRange> remotePorts;

    bool Matches(const Packet& packet) const;
  };

  static Result<Rule> Compile(const HnsAclPolicy& policy, size_t index);

  std::vector<Rule> rules_;  // in evaluation order
};

}  // namespace nerova::platform::hns::acl
