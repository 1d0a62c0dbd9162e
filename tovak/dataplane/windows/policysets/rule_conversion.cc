// The conversion of one Rule message into HNS ACL rules.

#include "lib/std/ascii/ascii.h"
#include "platform/log/log.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/iputils/iputils.h"

#include <fmt/format.h>

#include <charconv>

namespace nerova::tovak::dataplane::windows::policysets {

namespace log = platform::log;
namespace acl = platform::hns::acl;
using Texts = std::vector<std::string>;

// Matching ignores case, so "TCP" and "tcp" both give 6. A name outside the table gives
// kProtocolAny, the same value ProtocolOf returns for a rule that names no protocol.
uint16_t ProtocolNameToNumber(std::string_view name) {
  const std::string lower = stdx::ascii::ToLower(name);
  static constexpr std::pair<std::string_view, uint16_t> kNumbers[] = {
      {"tcp", 6}, {"udp", 17}, {"icmp", 1}, {"sctp", 132}, {"icmpv6", 58}, {"udplite", 136}};
  for (const auto& [known, number] : kNumbers) {
    if (lower == known) {
      return number;
    }
  }
  return kProtocolAny;
}

namespace {

// A range of one port is written as the bare number: 80 to 80 gives "80", while 8000 to 8080 gives
// "8000-8080".
std::string protoPortToHCSPort(const pb::PortRange& range) {
  return range.first() == range.last() ? fmt::format("{}", range.first())
                                       : fmt::format("{}-{}", range.first(), range.last());
}

// The entries of a net list that are not IPv6, or the no-op error when there were entries
// and none is left.
Result<Texts> filterNets(const google::protobuf::RepeatedPtrField<std::string>& nets) {
  Texts kept;
  for (const std::string& net : nets) {
    // An IPv6 address or CIDR has a colon in its text and an IPv4 one never does, so no parsing is
    // needed to tell them apart.
    if (net.find(':') == std::string::npos) {
      kept.push_back(net);
    }
  }
  // An empty result has to keep meaning "the rule named no nets". If a rule naming only IPv6 nets
  // came back as an empty list, it would be read as having no address condition and would match
  // far more than it says.
  if (!nets.empty() && kept.empty()) {
    return ErrNoop();
  }
  return kept;
}

// The list in chunks of at most limit entries, each joined by ","; an empty list is one empty
// chunk.
std::vector<SharedText> Chunks(const Texts& list, size_t limit) {
  // The callers loop over the chunks to build rules, so an empty list must still give one round.
  // The empty text leaves that field of the rule without a condition.
  if (list.empty()) {
    return {SharedText()};
  }
  std::vector<SharedText> chunks;
  // Five entries with a limit of 2 give the index ranges 0-1, 2-3 and 4. The limit must be above
  // zero for a list with entries, or start would never advance.
  for (size_t start = 0; start < list.size(); start += limit) {
    const size_t end = std::min(list.size(), start + limit);
    std::string joined;
    for (size_t i = start; i < end; ++i) {
      if (i != start) {
        joined += ',';
      }
      joined += list[i];
    }
    chunks.emplace_back(std::move(joined));
  }
  return chunks;
}

// appendPortsinList over the ranges, as chunks.
std::vector<SharedText> PortChunks(const google::protobuf::RepeatedPtrField<pb::PortRange>& ranges, size_t limit) {
  Texts texts;
  texts.reserve(ranges.size());
  for (const pb::PortRange& range : ranges) {
    texts.push_back(protoPortToHCSPort(range));
  }
  return Chunks(texts, limit);
}

// True when any negated condition is set. ProtoRuleToHnsRules refuses such rules outright, because
// dropping just the negation would make the rule match more traffic than it names. A new negated
// field in the message has to be added here too.
bool HasNegativeMatch(const pb::Rule& r) {
  return r.has_not_protocol() || r.not_src_net_size() > 0 || r.not_dst_net_size() > 0 || r.not_src_ports_size() > 0 ||
         r.not_dst_ports_size() > 0 || r.not_src_ip_set_ids_size() > 0 || r.not_dst_ip_set_ids_size() > 0 ||
         r.not_src_named_port_ip_set_ids_size() > 0 || r.not_dst_named_port_ip_set_ids_size() > 0 ||
         r.not_icmp_case() != pb::Rule::NOT_ICMP_NOT_SET;
}

// A Protocol message that is present but has neither number nor name set counts as no protocol.
bool HasProtocol(const pb::Rule& r) {
  return r.has_protocol() && r.protocol().number_or_name_case() != pb::Protocol::NUMBER_OR_NAME_NOT_SET;
}

// The number is taken as it stands and a name goes through the table. This gives kProtocolAny both
// for a rule without a protocol and for an unlisted name.
uint16_t ProtocolOf(const pb::Rule& r) {
  if (!HasProtocol(r)) {
    return kProtocolAny;
  }
  if (r.protocol().has_number()) {
    log::WithField("protoNum", static_cast<int64_t>(r.protocol().number())).Debug("Adding Protocol number condition");
    return static_cast<uint16_t>(r.protocol().number());
  }
  log::WithField("protoName", r.protocol().name()).Debug("Adding Protocol Name condition");
  return ProtocolNameToNumber(r.protocol().name());
}

// The four lists of one rule; each combination of their chunks is one HNS rule, the local
// addresses varying slowest and the remote ports fastest.
struct Expansion {
  // Each list starts as one empty chunk, the same form Chunks gives an empty list. A list with no
  // chunks at all would stop the nested loops from producing any rule.
  std::vector<SharedText> localAddresses{SharedText()};
  std::vector<SharedText> localPorts{SharedText()};
  std::vector<SharedText> remoteAddresses{SharedText()};
  std::vector<SharedText> remotePorts{SharedText()};
};

}  // namespace

// The id is empty when the features do not report ACL rule ids. Callers pass the number of rules
// built so far as the counter, so the rules expanded from one message get ids ending in -0, -1, -2
// and stay distinct.
std::string PolicySets::RuleID(std::string_view setID, const pb::Rule& rule, size_t counter) const {
  if (!supportedFeatures_.acl.aclRuleId) {
    return {};
  }
  return fmt::format("{}-{}-{}", setID, rule.rule_id(), counter);
}

// Joins the members of all the named sets in the order of the ids. For each id the caches are
// asked in ipSets_ order and the first one that knows it wins. Members shared by two sets appear
// twice.
Result<Texts> PolicySets::GetIPSetAddresses(const google::protobuf::RepeatedPtrField<std::string>& ids) const {
  Texts addresses;
  for (const std::string& id : ids) {
    bool found = false;
    for (const ipsets::IPSetCache* cache : ipSets_) {
      if (auto members = cache->GetIPSetMembers(id)) {
        addresses.insert(addresses.end(), std::make_move_iterator(members->begin()),
                         std::make_move_iterator(members->end()));
        found = true;
        break;
      }
    }
    // One unknown set fails the whole lookup. Going on with the members found so far would give a
    // rule that covers fewer addresses than it names, or, with no other set, an empty list that
    // reads as no condition.
    if (!found) {
      log::WithField("ipsetId", id).Info("IPSet could not be found");
      return ErrMissingIPSet();
    }
  }
  return addresses;
}

// A rule that fails to convert is logged and left out, and the rest still go through. The output
// keeps the order of the input rules, with the rules expanded from one message next to each other.
std::vector<AclRule> PolicySets::ProtoRulesToHnsRules(std::string_view setID,
                                                      const google::protobuf::RepeatedPtrField<pb::Rule>& rules,
                                                      bool inbound) const {
  std::vector<AclRule> out;
  for (const pb::Rule& rule : rules) {
    auto converted = ProtoRuleToHnsRules(setID, rule, inbound);
    if (converted) {
      out.insert(out.end(), std::make_move_iterator(converted->begin()), std::make_move_iterator(converted->end()));
      continue;
    }
    auto entry = log::WithField("rule", log::Stringer{rule.ShortDebugString()});
    // The kind of error only picks the log level: unsupported rules are warnings, no-ops are debug
    // lines, and the rest, such as a missing IP set, is logged as info.
    if (stdx::errors::Is(converted.error(), ErrUnsupportedFeature())) {
      entry.Warning("Skipped rule because it's not supported on Windows.");
    } else if (stdx::errors::Is(converted.error(), ErrNoop())) {
      entry.Debug("Skipping no-op rule.");
    } else {
      entry.Infof("Rule could not be converted, error: %v", converted.error());
    }
  }
  return out;
}

namespace {

// One side's address list from its nets and IP sets: their intersection when the rule names
// both, else whichever it names. Fails as GetIPSetAddresses does, or with the no-op error
// when nets and members have nothing in common.
template <class Lookup>
Result<Texts> AddressList(const Texts& nets, const google::protobuf::RepeatedPtrField<std::string>& setIDs,
                          Lookup lookup, std::string_view unresolved, std::string_view both, std::string_view none) {
  if (setIDs.empty()) {
    return nets;
  }
  auto members = lookup(setIDs);
  if (!members) {
    log::Warning(unresolved);
    return members;
  }
  // Empty nets here mean the rule gave none for this side, since filterNets has already failed for
  // a list that held only IPv6 entries. The set members then stand alone.
  if (nets.empty()) {
    return members;
  }
  log::Debug(both);
  Texts common = iputils::IntersectCIDRs(nets, *members);
  // Two conditions with no address in common match nothing. Returning the empty list would say the
  // opposite, as Chunks turns it into a field without a condition.
  if (common.empty()) {
    log::Debug(none);
    return ErrNoop();
  }
  return common;
}

}  // namespace

// Expects the nets already passed through filterNets. The IP set ids come from the rule itself and
// are looked up only here, so an unresolved set shows up as an error from this call.
Result<Texts> PolicySets::SourceAddresses(const pb::Rule& rule, const Texts& srcNets) const {
  return AddressList(srcNets, rule.src_ip_set_ids(), [this](const auto& ids) { return GetIPSetAddresses(ids); },
                     "SrcIpSetIds could not be resolved, rule will be skipped",
                     "Both source CIDRs and IPsets in rule, intersecting them",
                     "No overlap between source CIDRs and IPsets, skipping rule");
}

Result<Texts> PolicySets::DestinationAddresses(const pb::Rule& rule, const Texts& dstNets) const {
  return AddressList(dstNets, rule.dst_ip_set_ids(), [this](const auto& ids) { return GetIPSetAddresses(ids); },
                     "DstIpSetIds could not be resolved, rule will be skipped",
                     "Both dest CIDRs and IPsets in rule, intersecting them",
                     "No overlap between dest CIDRs and IPsets, skipping rule");
}

// Refuses what HNS rules cannot express, then fills a template with the action and direction, and
// last multiplies out the address and port chunks. For example, 2 chunks of remote addresses and 3
// of local ports, with one empty chunk for each other list, give 1 x 3 x 2 x 1 = 6 rules that
// differ only in those fields and the id.
Result<std::vector<AclRule>> PolicySets::ProtoRuleToHnsRules(std::string_view setID, const pb::Rule& rule,
                                                             bool inbound) const {
  // ANY passes along with IPV4. The IPv6 entries such a rule may hold are taken out of its nets by
  // filterNets below.
  if (rule.ip_version() != pb::ANY && rule.ip_version() != pb::IPV4) {
    log::Info("Skipping rule because it is for an unsupported IP version.");
    return ErrUnsupportedFeature();
  }
  if (HasNegativeMatch(rule)) {
    log::Info("Skipping rule because it contains negative matches (currently unsupported).");
    return ErrUnsupportedFeature();
  }
  if (rule.icmp_case() != pb::Rule::ICMP_NOT_SET) {
    log::Info("Skipping rule because it contains ICMP type or code (currently unsupported).");
    return ErrUnsupportedFeature();
  }
  if (rule.src_named_port_ip_set_ids_size() > 0 || rule.dst_named_port_ip_set_ids_size() > 0) {
    log::Info("Skipping rule because it contains named port ipsets (currently unsupported).");
    return ErrUnsupportedFeature();
  }
  // Both net lists are filtered before the action is looked at, so a rule with only IPv6 nets on
  // one side ends as a no-op whatever its action says.
  NEROVA_TRY(Texts srcNets, filterNets(rule.src_net()));
  NEROVA_TRY(Texts dstNets, filterNets(rule.dst_net()));

  // Everything the expanded rules share is set here once. The block action is only a starting
  // value, since each accepted action below overwrites it.
  AclRule templ{.type = std::string(acl::kAclType),
                .protocol = kProtocolAny,
                .action = std::string(acl::kActionBlock),
                .direction = std::string(inbound ? acl::kDirectionIn : acl::kDirectionOut),
                .ruleType = std::string(acl::kRuleTypeSwitch),
                .priority = kRulePriority};
  const std::string action = stdx::ascii::ToLower(rule.action());
  // A rule without an action counts as allow. The comparison is on the lowered text, so "Allow"
  // and "DENY" are accepted as well.
  if (action.empty() || action == "allow") {
    templ.action = std::string(acl::kActionAllow);
  } else if (action == "deny") {
    templ.action = std::string(acl::kActionBlock);
  } else if (action == "pass" || action == "next-tier") {
    // Both names map to the same action, which is the only one here that does not come from the
    // acl constants.
    templ.action = std::string(kActionPass);
  } else if (action == "log") {
    log::WithField("action", rule.action()).Info("This rule action is not supported, rule will be skipped");
    return ErrUnsupportedFeature();
  } else {
    log::WithField("action", rule.action()).Panic("Unknown rule action");
  }

  if (rule.dst_ip_port_set_ids_size() > 0) {
    return DestinationIPPortRules(setID, rule, inbound, templ);
  }

  templ.protocol = ProtocolOf(rule);
  NEROVA_TRY(Texts source, SourceAddresses(rule, srcNets));
  NEROVA_TRY(Texts destination, DestinationAddresses(rule, dstNets));
  Expansion lists;
  const std::vector<SharedText> sourceChunks = Chunks(source, kMaxListEntries);
  const std::vector<SharedText> destinationChunks = Chunks(destination, kMaxListEntries);
  const std::vector<SharedText> srcPorts = PortChunks(rule.src_ports(), kMaxListEntries);
  const std::vector<SharedText> dstPorts = PortChunks(rule.dst_ports(), kMaxListEntries);
  // HNS rules speak of local and remote, not source and destination. For inbound traffic the local
  // endpoint is the destination, for outbound it is the source, and the ports must swap sides
  // together with the addresses.
  if (inbound) {
    lists = {.localAddresses = destinationChunks, .localPorts = dstPorts, .remoteAddresses = sourceChunks,
             .remotePorts = srcPorts};
  } else {
    lists = {.localAddresses = sourceChunks, .localPorts = srcPorts, .remoteAddresses = destinationChunks,
             .remotePorts = dstPorts};
  }
  std::vector<AclRule> out;
  for (const SharedText& la : lists.localAddresses) {
    for (const SharedText& lp : lists.localPorts) {
      for (const SharedText& ra : lists.remoteAddresses) {
        for (const SharedText& rp : lists.remotePorts) {
          AclRule r = templ;
          r.localAddresses = la;
          r.localPorts = lp;
          r.remoteAddresses = ra;
          r.remotePorts = rp;
          r.id = RuleID(setID, rule, out.size());
          // The level is checked first so that the rule's text is not built for every combination
          // when debug logging is off.
          if (log::IsLevelEnabled(log::Level::kDebug)) {
            log::WithField("rule", log::Stringer{r.String()}).Debug("Expanded rule for local/remote addr.");
          }
          out.push_back(std::move(r));
        }
      }
    }
  }
  return out;
}

namespace {

// The addresses that share one protocol and port. A group is created together with its first
// address, so addrs is not empty when the grouping is done. The port stays as text because it goes
// into the rule that way.
struct policyMembers {
  uint16_t proto = kProtocolAny;
  std::string port;
  Texts addrs;
};

// Both ends count, so 80-90 takes in 80 and 90. An empty list of ranges gives false, so the caller
// must check first whether the rule has any. Comparing as 64-bit signed values keeps a negative
// bound from wrapping to a large number.
bool InRanges(uint32_t port, const google::protobuf::RepeatedPtrField<pb::PortRange>& ranges) {
  for (const pb::PortRange& r : ranges) {
    if (static_cast<int64_t>(port) >= r.first() && static_cast<int64_t>(port) <= r.last()) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Members "address,protocol:port" grouped by protocol and port, one rule per group. A rule
// with nothing but the sets puts each group on the peer's side of an outbound rule (the local
// side of an inbound one); a rule with other conditions narrows every group by them: the
// protocol must agree, the addresses meet the destination's nets and IP sets, the port the
// destination ports, and the source conditions stand on their side as for any rule.
Result<std::vector<AclRule>> PolicySets::DestinationIPPortRules(std::string_view setID, const pb::Rule& rule,
                                                                bool inbound, const AclRule& templ) const {
  auto members = GetIPSetAddresses(rule.dst_ip_port_set_ids());
  if (!members) {
    log::Warning("DstIpPortSetIds could not be resolved, rule will be skipped");
    return members.error();
  }
  std::vector<policyMembers> groups;
  // Maps the "protocol/port" key to a position in groups. The groups thus stay in the order their
  // first members were met, which makes the order of the rules and their id counters follow the
  // member order and not the hash order.
  absl::flat_hash_map<std::string, size_t> groupIndex;
  for (const std::string& member : *members) {
    const size_t comma = member.find(',');
    const size_t colon = comma == std::string::npos ? std::string::npos : member.find(':', comma);
    if (colon == std::string::npos) {
      log::WithField("member", member).Panic("BUG: IP-port set member is not address,protocol:port");
    }
    const uint16_t proto = ProtocolNameToNumber(std::string_view(member).substr(comma + 1, colon - comma - 1));
    std::string port = member.substr(colon + 1);
    // The key holds the protocol number, so members spelled "TCP" and "tcp" share a group. It is
    // built before the port text is moved into the new group.
    const std::string key = fmt::format("{}/{}", proto, port);
    auto [it, added] = groupIndex.try_emplace(key, groups.size());
    if (added) {
      groups.push_back(policyMembers{.proto = proto, .port = std::move(port), .addrs = {}});
    }
    groups[it->second].addrs.push_back(member.substr(0, comma));
  }

  // Decides between the two ways of building rules. A new condition supported by the main path has
  // to be added here, or a rule carrying only that one would skip the narrowing below.
  const bool narrowed = HasProtocol(rule) || rule.src_net_size() > 0 || rule.dst_net_size() > 0 ||
                        rule.src_ip_set_ids_size() > 0 || rule.dst_ip_set_ids_size() > 0 ||
                        rule.src_ports_size() > 0 || rule.dst_ports_size() > 0;
  std::vector<AclRule> out;
  if (!narrowed) {
    for (policyMembers& group : groups) {
      AclRule r = templ;
      // With the limit equal to the number of addresses there is exactly one chunk, so each group
      // makes exactly one rule. Element 0 exists because a group has at least one address.
      SharedText addresses = Chunks(group.addrs, group.addrs.size())[0];
      SharedText port(group.port);
      (inbound ? r.localAddresses : r.remoteAddresses) = std::move(addresses);
      (inbound ? r.localPorts : r.remotePorts) = std::move(port);
      r.protocol = group.proto;
      r.id = RuleID(setID, rule, out.size());
      out.push_back(std::move(r));
    }
    // Sets without members give an empty list here, not the no-op error that the narrowed path
    // ends with.
    return out;
  }

  NEROVA_TRY(Texts srcNets, filterNets(rule.src_net()));
  NEROVA_TRY(Texts dstNets, filterNets(rule.dst_net()));
  const uint16_t ruleProto = ProtocolOf(rule);
  NEROVA_TRY(Texts source, SourceAddresses(rule, srcNets));
  NEROVA_TRY(Texts destination, DestinationAddresses(rule, dstNets));
  const std::vector<SharedText> sourceChunks = Chunks(source, kMaxListEntries);
  const std::vector<SharedText> srcPorts = PortChunks(rule.src_ports(), kMaxListEntries);
  for (policyMembers& group : groups) {
    uint16_t proto = group.proto;
    // An unspecified protocol on either side gives way to the other. With the rule at tcp (6), a
    // group at udp (17) is dropped, and a group at kProtocolAny becomes 6.
    if (ruleProto != kProtocolAny) {
      if (proto != kProtocolAny && proto != ruleProto) {
        continue;
      }
      proto = ruleProto;
    }
    // The group's port must be a whole plain number within one of the rule's ranges. Text that is
    // empty or has something after the digits drops the group, but only when the rule names
    // destination ports.
    if (rule.dst_ports_size() > 0) {
      uint32_t port = 0;
      auto [end, ec] = std::from_chars(group.port.data(), group.port.data() + group.port.size(), port);
      if (ec != std::errc() || end != group.port.data() + group.port.size() || !InRanges(port, rule.dst_ports())) {
        continue;
      }
    }
    Texts addrs = destination.empty() ? std::move(group.addrs) : iputils::IntersectCIDRs(group.addrs, destination);
    // A group with no address left must be dropped, since an empty address list would become a
    // rule without an address condition.
    if (addrs.empty()) {
      continue;
    }
    const SharedText groupAddresses = Chunks(addrs, addrs.size())[0];
    const SharedText groupPort(group.port);
    // Only the source lists are multiplied out here, as the group itself is one address text and
    // one port. Two surviving groups with 3 source chunks and one port chunk give 6 rules, and the
    // counter runs on across groups so their ids do not repeat.
    for (const SharedText& src : sourceChunks) {
      for (const SharedText& srcPort : srcPorts) {
        AclRule r = templ;
        r.protocol = proto;
        if (inbound) {
          r.localAddresses = groupAddresses;
          r.localPorts = groupPort;
          r.remoteAddresses = src;
          r.remotePorts = srcPort;
        } else {
          r.localAddresses = src;
          r.localPorts = srcPort;
          r.remoteAddresses = groupAddresses;
          r.remotePorts = groupPort;
        }
        r.id = RuleID(setID, rule, out.size());
        out.push_back(std::move(r));
      }
    }
  }
  // When the conditions have ruled out every group, this is reported as a no-op, so
  // ProtoRulesToHnsRules skips the rule with a debug line.
  if (out.empty()) {
    return ErrNoop();
  }
  return out;
}

}  // namespace nerova::tovak::dataplane::windows::policysets
