/*
 * Converts Policy and Profile messages into HNS ACL rules, keeps them by set ID, and joins them
 * into one list per tier and direction. Conversion happens when a set is stored: a new policy and
 * a changed IP set both end in `Store`, which keeps the message beside its rules so that it can be
 * converted again. Gathering reads the stored rules, copies them and gives the copies their final
 * priorities. The HNS features and the static rules are read once, at construction, and shared by
 * the later calls.
 */
#include "tovak/dataplane/windows/policysets/policy_sets.h"

#include "lib/std/ascii/ascii.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>

namespace nerova::tovak::dataplane::windows::policysets {

namespace log = platform::log;
namespace acl = platform::hns::acl;

// The error object is allocated once and never freed, so the returned reference stays valid even
// while other statics are destroyed at exit. The two functions below follow the same pattern.
const Error& ErrUnsupportedFeature() {
  static const Error* const err = new Error(Error::New("rule contained unsupported feature"));
  return *err;
}
const Error& ErrNoop() {
  static const Error* const err = new Error(Error::New("rule is a no-op"));
  return *err;
}
const Error& ErrMissingIPSet() {
  static const Error* const err = new Error(Error::New("rule referenced a missing IP set"));
  return *err;
}

namespace {

// A failed read is not fatal: the empty result has every flag off, so the code that asks for a
// flag takes its fallback path.
platform::hns::SupportedFeatures ReadFeatures(hns::HNSAPI& hns) {
  auto features = hns.GetHNSSupportedFeatures();
  if (!features) {
    log::WithField("error", features.error())
        .Warning("Failed to read the features HNS supports; assuming none");
    return {};
  }
  return *features;
}

std::string_view DirectionOf(bool inbound) { return inbound ? acl::kDirectionIn : acl::kDirectionOut; }

// The IDs come from the message and not from the converted rules. A rule that converted to nothing
// because its IP set was empty therefore still ties the policy set to that IP set, and
// `ProcessIpSetUpdate` finds it once the set fills. A template, because Policy and Profile are
// separate message types that merely offer the same accessors.
template <class M>
void CollectIPSetIds(const M& message, absl::flat_hash_set<std::string>& into) {
  for (const auto* rules : {&message.inbound_rules(), &message.outbound_rules()}) {
    for (const pb::Rule& rule : *rules) {
      for (const auto* ids : {&rule.src_ip_set_ids(), &rule.dst_ip_set_ids(), &rule.dst_ip_port_set_ids()}) {
        into.insert(ids->begin(), ids->end());
      }
    }
  }
}

}  // namespace

// `hns` and `reader` are used during construction only; the object keeps no reference to them,
// unlike the caches.
PolicySets::PolicySets(hns::HNSAPI& hns, std::vector<const ipsets::IPSetCache*> ipSets, StaticRulesReader& reader)
    : ipSets_(std::move(ipSets)), supportedFeatures_(ReadFeatures(hns)), staticACLRules_(ReadStaticRules(reader)) {}

std::unique_ptr<PolicySets> NewPolicySets(hns::HNSAPI& hns, std::vector<const ipsets::IPSetCache*> ipSets,
                                          StaticRulesReader& reader) {
  return std::make_unique<PolicySets>(hns, std::move(ipSets), reader);
}

// `New()` makes an empty message of the same dynamic type, which the casts in `Store` depend on.
// The copy belongs to the stored set, so the caller may change or free its own message afterwards.
void PolicySets::AddOrReplacePolicySet(std::string_view setID, const google::protobuf::Message& policy) {
  std::shared_ptr<google::protobuf::Message> copy(policy.New());
  copy->CopyFrom(policy);
  Store(setID, std::move(copy));
}

// Builds the complete new set first and puts it into the map as the last step, so an old set under
// the same ID is replaced in one go.
void PolicySets::Store(std::string_view setID, std::shared_ptr<const google::protobuf::Message> policy) {
  log::WithField("setID", std::string(setID)).Info("Processing add/replace of Policy set");
  PolicySet set{.setId = std::string(setID), .type = PolicySetType::kPolicy, .policy = policy, .members = {},
                .ipSetIds = {}};
  auto convert = [&](const auto& message) {
    log::Debug("Converting policy to HNS rules.");
    // Inbound and outbound rules share one vector. Each direction keeps its message order, and
    // gathering tells them apart by the rule's `direction`.
    set.members = ProtoRulesToHnsRules(setID, message.inbound_rules(), true);
    std::vector<AclRule> outbound = ProtoRulesToHnsRules(setID, message.outbound_rules(), false);
    set.members.insert(set.members.end(), std::make_move_iterator(outbound.begin()),
                       std::make_move_iterator(outbound.end()));
    // Checked once up front so that no rule is turned into text when debug logging is off.
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      for (const AclRule& rule : set.members) {
        log::WithField("rule", log::Stringer{rule.String()}).Debug("ConvertPolicyToRules final rule output");
      }
    }
    CollectIPSetIds(message, set.ipSetIds);
  };
  if (const auto* profile = dynamic_cast<const pb::Profile*>(policy.get())) {
    log::Debug("Policy set represents a Profile");
    set.type = PolicySetType::kProfile;
    convert(*profile);
  } else if (const auto* pol = dynamic_cast<const pb::Policy*>(policy.get())) {
    log::Debug("Policy set represents a Policy");
    convert(*pol);
  } else {
    log::WithField("PolicySet", log::Stringer{policy->GetTypeName()}).Error("BUG: Unknown type of policy");
    // Leaves before the map is touched: a set stored earlier under this ID stays as it was.
    return;
  }
  policySetIdToPolicySet_.insert_or_assign(std::string(setID), std::move(set));
}

void PolicySets::RemovePolicySet(std::string_view setID) {
  log::WithField("setId", std::string(setID)).Info("Processing removal of Policy set");
  if (auto it = policySetIdToPolicySet_.find(stdx::ascii::ToAbsl(setID)); it != policySetIdToPolicySet_.end()) {
    policySetIdToPolicySet_.erase(it);
  }
}

std::vector<AclRule> PolicySets::GetPolicySetRules(std::span<const std::string> setIDs, bool inbound,
                                                   bool endOfTierDrop) {
  const std::string_view direction = DirectionOf(inbound);
  std::vector<AclRule> rules;
  // Static rules keep the priority they were read with and do not count as a change of action for
  // the rules that follow.
  for (const AclRule& rule : staticACLRules_) {
    if (rule.direction == direction) {
      rules.push_back(rule);
    }
  }
  // Priorities stay within 16 bits: a tier with more than 64,000 changes of action saturates
  // here, and the renumbering of the endpoint's whole list replaces them anyway.
  uint32_t priority = kRulePriority;
  // Lives outside the loop over the sets, so a change of action is also counted across a set
  // boundary. Neighbouring rules with the same action share a priority because their order among
  // themselves cannot alter the verdict. Null until the first rule, which therefore stays at 1000.
  const std::string* previousAction = nullptr;
  bool blockAtEnd = endOfTierDrop;
  for (const std::string& setID : setIDs) {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithFields({{"setId", setID}, {"isInbound", inbound}}).Debug("Gathering per-direction rules for policy set");
    }
    auto it = policySetIdToPolicySet_.find(stdx::ascii::ToAbsl(setID));
    if (it == policySetIdToPolicySet_.end()) {
      // The deny the line promises, also in a tier whose default action passes: traffic must
      // not fail open past a set that is not (yet) there.
      log::WithField("setId", setID).Error("Unable to find Policy set, replacing with a deny rule");
      blockAtEnd = true;
      // Sets gathered before the missing one keep their rules. Later ones are left out, as the
      // deny for all traffic comes ahead of them.
      break;
    }
    for (const AclRule& member : it->second.members) {
      if (member.direction != direction) {
        continue;
      }
      if (previousAction != nullptr && *previousAction != member.action) {
        priority = std::min<uint32_t>(priority + 1, 65535);
        if (log::IsLevelEnabled(log::Level::kDebug)) {
          log::Debugf("Switching from %v to %v, incremented priority to %v", *previousAction, member.action, priority);
        }
      }
      // The stored member keeps its own priority, so the same set can be gathered again at another
      // place in another tier.
      AclRule copy = member;
      copy.priority = static_cast<uint16_t>(priority);
      rules.push_back(std::move(copy));
      // Points at the stored rule, not at `copy`, which has been moved from and ends with this
      // iteration. The map is not changed during the loop, so the pointer holds.
      previousAction = &member.action;
    }
  }
  // With no rule gathered the end rule still gets 1001, since `priority` starts at 1000.
  rules.push_back(AclRule{.type = std::string(acl::kAclType),
                          .protocol = kProtocolAny,
                          .action = std::string(blockAtEnd ? acl::kActionBlock : kActionPass),
                          .direction = std::string(direction),
                          .ruleType = std::string(acl::kRuleTypeSwitch),
                          .priority = static_cast<uint16_t>(std::min<uint32_t>(priority + 1, 65535))});
  return rules;
}

AclRule PolicySets::NewHostRule(bool inbound) {
  AclRule rule{.type = std::string(acl::kAclType),
               .protocol = kProtocolAny,
               .action = std::string(acl::kActionAllow),
               .direction = std::string(DirectionOf(inbound)),
               .ruleType = std::string(acl::kRuleTypeHost)};
  // A failed feature read also leaves this flag off, so host rules then carry the explicit
  // priority.
  if (!supportedFeatures_.acl.aclNoHostRulePriority) {
    log::Debug("This HNS version requires host rule priority to be specified. Adding priority=100 to Host rules.");
    rule.priority = kHostRulePriority;
  }
  return rule;
}

AclRule PolicySets::NewRule(bool inbound, uint16_t priority) {
  return AclRule{.type = std::string(acl::kAclType),
                 .protocol = kProtocolAny,
                 .action = std::string(acl::kActionBlock),
                 .direction = std::string(DirectionOf(inbound)),
                 .ruleType = std::string(acl::kRuleTypeSwitch),
                 .priority = priority};
}

std::vector<std::string> PolicySets::ProcessIpSetUpdate(std::string_view ipSetID) {
  log::WithField("IPSetId", std::string(ipSetID)).Info("IP set has changed, looking for associated policies");
  std::vector<std::string> ids;
  // The IDs are collected first and converted in a second pass, because `Store` writes to the map
  // that this loop iterates.
  for (const auto& [id, set] : policySetIdToPolicySet_) {
    if (set.ipSetIds.contains(stdx::ascii::ToAbsl(ipSetID))) {
      ids.push_back(id);
    }
  }
  if (ids.empty()) {
    return ids;
  }
  log::WithFields({{"IPSetId", std::string(ipSetID)}, {"Policies", log::Stringer{fmt::format("{}", fmt::join(ids, " "))}}})
      .Info("Associated policies need to be refreshed");
  for (const std::string& id : ids) {
    auto it = policySetIdToPolicySet_.find(id);
    if (it == policySetIdToPolicySet_.end()) {
      log::WithFields({{"IPSetId", std::string(ipSetID)}, {"Policy", id}})
          .Error("Unable to find Policy set, this set will be skipped");
      continue;
    }
    // This extra reference keeps the message alive while `Store` replaces the entry that owned it.
    // `id` likewise comes from the local vector and not from the map.
    std::shared_ptr<const google::protobuf::Message> policy = it->second.policy;
    Store(id, std::move(policy));
  }
  return ids;
}

}  // namespace nerova::tovak::dataplane::windows::policysets
