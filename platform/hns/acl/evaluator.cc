// platform/hns/acl/evaluator.cc: checking, ordering and evaluating an endpoint's ACL policies.
#include "platform/hns/acl/evaluator.h"

#include "lib/std/inet/inet.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

namespace nerova::platform::hns::acl {

namespace {

// Equals 65536, one above the largest priority. A rank must be held in more than 16 bits, since
// cut down to 16 this value would become 0 and sort first.
constexpr uint32_t kNoPriorityRank = 0x10000;  // after every 16-bit priority

// The value of text when it is 1 to maxDigits decimal digits; nothing else (no sign, no
// blanks).
std::optional<uint32_t> ParseDecimal(std::string_view text, size_t maxDigits) {
  // The digit limit also rules out overflow for the callers here: five digits give at most 99999.
  // Leading zeros pass, so "0080" reads as 80.
  if (text.empty() || text.size() > maxDigits) {
    return std::nullopt;
  }
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "80x" would yield 80 without
  // the check that the whole text was consumed.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Splits a list text at ","; every piece is handed to parse, which returns an error text for a
// bad piece. An empty list text is the empty list.
template <class T, class Parse>
Result<std::vector<T>> ParseList(std::string_view text, std::string_view member, Parse parse) {
  std::vector<T> out;
  if (text.empty()) {
    return out;
  }
  size_t start = 0;
  // For "80,443" the first pass takes "80" and moves start to 3; the second finds no comma, takes
  // "443" and returns.
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Catches ",80", "80,,443" and also "80,": after a trailing comma start equals the text's
    // size, where substr is still valid and gives an empty piece.
    if (piece.empty()) {
      return Error::New(fmt::format("{} {:?} has an empty entry", member, text));
    }
    auto parsed = parse(piece);
    if (!parsed) {
      return Error::New(fmt::format("{} {:?}: {}", member, text, parsed.error().Message()));
    }
    out.push_back(*parsed);
    if (comma == std::string_view::npos) {
      return out;
    }
    start = comma + 1;
  }
}

// The prefix length of a CIDR, 0 to maxLength, without leading zeros.
Result<uint32_t> ParsePrefixLength(std::string_view text, int maxLength) {
  const std::optional<int> length =
      stdx::inet::ParsePrefixLength(text, maxLength, stdx::inet::LeadingZeros::kRefused);
  if (!length) {
    return Error::New(fmt::format("{:?} is not a prefix length of 0 to {}", text, maxLength));
  }
  return static_cast<uint32_t>(*length);
}

// An address or a CIDR as the inclusive range of IPv4 addresses it covers; none for a valid
// IPv6 address or CIDR.
Result<std::optional<std::pair<uint32_t, uint32_t>>> ParseAddressEntry(std::string_view entry) {
  const size_t slash = entry.find('/');
  const std::string_view addressText = entry.substr(0, slash);
  const std::string_view lengthText = slash == std::string_view::npos ? std::string_view() : entry.substr(slash + 1);
  // A colon decides the address family before anything is parsed. IPv6 entries are still
  // validated, so a malformed one fails the policy instead of vanishing.
  if (addressText.find(':') != std::string_view::npos) {
    if (!stdx::inet::ParseAddress(addressText)) {
      return Error::New(fmt::format("{:?} is not an IPv6 address", addressText));
    }
    if (slash != std::string_view::npos) {
      NEROVA_CHECK(ParsePrefixLength(lengthText, 128));
    }
    // A success without a range, distinct from an error: the entry is valid but covers no IPv4
    // address.
    return std::nullopt;
  }
  NEROVA_TRY(const Ipv4Address address, Ipv4Address::Parse(addressText));
  if (slash == std::string_view::npos) {
    return std::pair{address.value, address.value};
  }
  NEROVA_TRY(const uint32_t length, ParsePrefixLength(lengthText, 32));
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 16 gives
  // 0xffff0000.
  const uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
  return std::pair{address.value & mask, (address.value & mask) | ~mask};
}

// A port "N" or an inclusive range "N-M".
Result<std::pair<uint16_t, uint16_t>> ParsePortEntry(std::string_view entry) {
  const size_t dash = entry.find('-');
  const std::string_view firstText = entry.substr(0, dash);
  // A single port becomes a range that starts and ends at itself. With "80-" the second text is
  // empty, and with "1-2-3" it is "2-3"; ParseDecimal refuses both.
  const std::string_view lastText = dash == std::string_view::npos ? firstText : entry.substr(dash + 1);
  const std::optional<uint32_t> first = ParseDecimal(firstText, 5);
  const std::optional<uint32_t> last = ParseDecimal(lastText, 5);
  // Five digits still allow 65536 to 99999, so the upper bound is checked here; the casts to 16
  // bits below depend on it.
  if (!first || !last || *first > 0xffff || *last > 0xffff) {
    return Error::New(fmt::format("{:?} is not a port or a range of ports from 0 to 65535", entry));
  }
  if (*last < *first) {
    return Error::New(fmt::format("range {:?} ends below its start", entry));
  }
  return std::pair{static_cast<uint16_t>(*first), static_cast<uint16_t>(*last)};
}

// Whether value lies in one of ranges; an empty list (an empty text) holds every value.
bool InRanges(const std::vector<std::pair<uint16_t, uint16_t>>& ranges, uint16_t value) {
  // Empty can stand for any port because ParsePortEntry yields a range for every entry it accepts,
  // so only an empty text leads to an empty list.
  if (ranges.empty()) {
    return true;
  }
  return std::any_of(ranges.begin(), ranges.end(),
                     [value](const std::pair<uint16_t, uint16_t>& r) { return r.first <= value && value <= r.second; });
}

// Policy position and Id, for error texts.
std::string Name(const HnsAclPolicy& policy, size_t index) {
  if (policy.id.empty()) {
    return fmt::format("ACL policy {}", index);
  }
  return fmt::format("ACL policy {} (Id {:?})", index, policy.id);
}

}  // namespace

Result<Ipv4Address> Ipv4Address::Parse(std::string_view text) {
  // ParseAddress also accepts IPv6, and without this test the last four bytes of such an address
  // would be taken for an IPv4 address.
  if (text.find(':') != std::string_view::npos) {
    return Error::New(fmt::format("{:?} is an IPv6 address; the simulated HNS evaluates IPv4 only", text));
  }
  const std::optional<stdx::inet::Address> address = stdx::inet::ParseAddress(text);
  if (!address) {
    return Error::New(fmt::format("{:?} is not an IPv4 address", text));
  }
  const auto& b = address->bytes;
  return Ipv4Address{(uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15]};
}

std::string Ipv4Address::String() const {
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

std::string Verdict::Describe() const {
  const std::string_view action = decision == Decision::kAllow ? kActionAllow : kActionBlock;
  switch (reason) {
    case Reason::kRule:
      if (ruleId.empty()) {
        // Evaluate sets ruleIndex whenever the reason is kRule; the 0 is only a fallback for a
        // verdict built elsewhere without one.
        return fmt::format("{} by rule {}", action, ruleIndex.value_or(0));
      }
      return fmt::format("{} by rule {} (Id {:?})", action, ruleIndex.value_or(0), ruleId);
    case Reason::kDefaultDeny:
      return fmt::format("{} by default (no rule matched)", action);
    case Reason::kNoAcl:
      return fmt::format("{} (no ACL policy)", action);
  }
  return std::string(action);
}

// Turns one policy into a rule ready for matching and stops at the first problem. Texts are parsed
// once here, so Evaluate compares only numbers and enums and cannot fail.
Result<AclSet::Rule> AclSet::Compile(const HnsAclPolicy& policy, size_t index) {
  const auto fail = [&](std::string what) { return Error::New(fmt::format("{}: {}", Name(policy, index), what)); };
  Rule rule;
  // New sorts the rules afterwards, so the position in the caller's list is stored for verdicts to
  // report.
  rule.index = index;
  rule.id = policy.id;
  if (policy.type != kAclType) {
    return fail(fmt::format("Type {:?} is not \"ACL\"", policy.type));
  }
  if (policy.action == kActionAllow) {
    rule.decision = Decision::kAllow;
  } else if (policy.action == kActionBlock) {
    rule.decision = Decision::kBlock;
  } else {
    return fail(fmt::format("Action {:?} is not \"Allow\" or \"Block\"", policy.action));
  }
  if (policy.direction == kDirectionIn) {
    rule.direction = Direction::kIn;
  } else if (policy.direction == kDirectionOut) {
    rule.direction = Direction::kOut;
  } else {
    return fail(fmt::format("Direction {:?} is not \"In\" or \"Out\"", policy.direction));
  }
  // A missing RuleType counts as "Switch".
  if (policy.ruleType.empty() || policy.ruleType == kRuleTypeSwitch) {
    rule.layer = Layer::kSwitch;
  } else if (policy.ruleType == kRuleTypeHost) {
    rule.layer = Layer::kHost;
  } else {
    return fail(fmt::format("RuleType {:?} is not \"Switch\" or \"Host\"", policy.ruleType));
  }
  // Also guards the cast below: once 256 is set aside, the largest remaining value is 255, which
  // fits in uint8_t.
  if (policy.protocol > kProtocolAny) {
    return fail(fmt::format("Protocol {} is neither an IP protocol number nor 256 (any)", policy.protocol));
  }
  // Both 0 and 256 leave rule.protocol unset, which Matches reads as any protocol.
  if (policy.protocol != 0 && policy.protocol != kProtocolAny) {
    rule.protocol = static_cast<uint8_t>(policy.protocol);
  }
  rule.rank = policy.priority == 0 ? kNoPriorityRank : policy.priority;

  const auto addresses = [&](std::string_view text, std::string_view member, AddressList& out) -> Result<void> {
    auto parsed = ParseList<std::optional<AddressRange>>(text, member, ParseAddressEntry);
    if (!parsed) {
      return fail(std::move(parsed).error().Message());
    }
    // Taken from the text, not from the ranges being empty. A list holding only "fe80::1" yields
    // no ranges and must match no IPv4 packet; treating it as any would make the rule match all of
    // them.
    out.any = text.empty();
    for (const std::optional<AddressRange>& range : *parsed) {
      if (range) {
        out.ranges.push_back(*range);
      }
    }
    return Ok();
  };
  const auto ports = [&](std::string_view text, std::string_view member, std::vector<PortRange>& out) -> Result<void> {
    auto parsed = ParseList<PortRange>(text, member, ParsePortEntry);
    if (!parsed) {
      return fail(std::move(parsed).error().Message());
    }
    out = std::move(parsed).value();
    return Ok();
  };
  NEROVA_CHECK(addresses(policy.localAddresses, "LocalAddresses", rule.localAddresses));
  NEROVA_CHECK(addresses(policy.remoteAddresses, "RemoteAddresses", rule.remoteAddresses));
  NEROVA_CHECK(ports(policy.localPorts, "LocalPorts", rule.localPorts));
  NEROVA_CHECK(ports(policy.remotePorts, "RemotePorts", rule.remotePorts));

  // Members the evaluator does not apply are refused, since ignoring a condition could give
  // verdicts that the record does not describe.
  if (!policy.protocols.empty()) {
    return fail("Protocols is set; the simulated HNS does not evaluate it");
  }
  if (policy.internalPort != 0) {
    return fail("InternalPort is set; the simulated HNS does not evaluate it");
  }
  if (policy.localPort != 0) {
    return fail("LocalPort is set; the simulated HNS does not evaluate it");
  }
  if (policy.remotePort != 0) {
    return fail("RemotePort is set; the simulated HNS does not evaluate it");
  }
  if (!policy.serviceName.empty()) {
    return fail("ServiceName is set; the simulated HNS does not evaluate it");
  }
  return rule;
}

Result<AclSet> AclSet::New(std::span<const HnsAclPolicy> policies) {
  AclSet set;
  set.rules_.reserve(policies.size());
  // One bad policy fails the whole set; no partial set is returned.
  for (size_t i = 0; i < policies.size(); ++i) {
    NEROVA_TRY(Rule rule, Compile(policies[i], i));
    set.rules_.push_back(std::move(rule));
  }
  // Stable: rules equal in rank and action keep their list order.
  std::stable_sort(set.rules_.begin(), set.rules_.end(), [](const Rule& a, const Rule& b) {
    // A lower rank comes first, so priority 100 is tried before 1000, and rules without a priority
    // come last.
    if (a.rank != b.rank) {
      return a.rank < b.rank;
    }
    // At equal rank Block goes before Allow. Two rules with the same action compare false both
    // ways, as stable_sort requires of equal elements.
    return a.decision == Decision::kBlock && b.decision == Decision::kAllow;
  });
  return set;
}

Result<AclSet> AclSet::FromDocuments(std::span<const std::string> documents) {
  std::vector<HnsAclPolicy> policies;
  policies.reserve(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    auto policy = DecodeAclPolicy(documents[i]);
    if (!policy) {
      // The decoder does not know which document it was given, so the position is added here. It
      // is the same index that Compile reports, because policies keeps the order of documents.
      return Error::Wrap(std::move(policy).error(), fmt::format("ACL policy {}", i));
    }
    policies.push_back(std::move(policy).value());
  }
  return New(policies);
}

bool AclSet::AddressList::Contains(Ipv4Address address) const {
  return any || std::any_of(ranges.begin(), ranges.end(), [address](const AddressRange& r) {
           return r.first <= address.value && address.value <= r.second;
         });
}

bool AclSet::Rule::Matches(const Packet& packet) const {
  // Every condition of a rule must hold. Rules of the other direction or layer are passed over, so
  // they can neither allow nor block this packet.
  if (packet.direction != direction || packet.layer != layer) {
    return false;
  }
  if (protocol && *protocol != packet.protocol) {
    return false;
  }
  // Ports are compared whatever the protocol is, so for a packet without ports the values in its
  // port fields still count against a rule that lists ports.
  return localAddresses.Contains(packet.localAddress) && remoteAddresses.Contains(packet.remoteAddress) &&
         InRanges(localPorts, packet.localPort) && InRanges(remotePorts, packet.remotePort);
}

Verdict AclSet::Evaluate(const Packet& packet) const {
  // No rules at all means allow, whereas a set with rules blocks what none of them matches. Adding
  // a single "Out" rule therefore also blocks all "In" traffic until a rule allows it.
  if (rules_.empty()) {
    return Verdict{Decision::kAllow, Reason::kNoAcl, std::nullopt, {}};
  }
  // The first match decides, which is correct only because New left the rules sorted by rank with
  // Block ahead of Allow.
  for (const Rule& rule : rules_) {
    if (rule.Matches(packet)) {
      return Verdict{rule.decision, Reason::kRule, rule.index, rule.id};
    }
  }
  return Verdict{Decision::kBlock, Reason::kDefaultDeny, std::nullopt, {}};
}

}  // namespace nerova::platform::hns::acl
