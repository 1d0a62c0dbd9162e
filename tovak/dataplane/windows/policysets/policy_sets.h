#pragma once
// tovak/dataplane/windows/policysets/policy_sets.h: active policies and profiles turned into
// HNS ACL rules, kept per policy set ID, converted again when an IP set they use changes, and
// gathered tier by tier for the endpoint manager.
//
//   PolicySetsDataplane   what the managers use of the policy sets
//   PolicySets            the implementation; NewPolicySets builds it
//   ErrUnsupportedFeature, ErrNoop, ErrMissingIPSet   why one rule converted to nothing
//
//   auto sets = NewPolicySets(hnsAPI, {&ipv4Sets}, staticRulesReader);
//   sets->AddOrReplacePolicySet("policy-NetworkPolicy/ns/web", policy);
//   std::vector<AclRule> tier = sets->GetPolicySetRules({"policy-NetworkPolicy/ns/web"}, true, true);
//   // the inbound static rules, the policy's inbound rules at 1000, 1001, ..., then "Block"
//
// Rules HNS cannot express (another IP version, negations, ICMP type or code, named-port IP
// sets, the "log" action) are left out one by one with an info and a warning line; the rest
// of the policy applies. A rule naming an IP set that is missing or empty converts to nothing
// until the set is converted again. Everything runs on the dataplane's one task; no locks.

#include "lib/std/errors/errors.h"
#include "platform/hns/types.h"
#include "tovak/dataplane/windows/hns/api.h"
#include "tovak/dataplane/windows/ipsets/ipsets.h"
#include "tovak/dataplane/windows/policysets/acl_rule.h"
#include "tovak/dataplane/windows/policysets/static_rules.h"
#include "tovak/proto/messages.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::dataplane::windows::policysets {

/// The policy sets as the managers use them.
class PolicySetsDataplane {
 public:
  virtual ~PolicySetsDataplane() = default;
  /// Converts a Policy or Profile message and stores it under setID, replacing any set of that
  /// ID. Another message is logged at error level ("BUG: Unknown type of policy") and stored
  /// not.
  virtual void AddOrReplacePolicySet(std::string_view setID, const google::protobuf::Message& policy) = 0;
  /// One tier list of one direction: the static rules of the direction, the rules of each set
  /// in order with their priorities from 1000 (one up at each change of action), and the end
  /// rule one above: "Block" with endOfTierDrop, the pass marker without. A set not stored ends
  /// the list at once with a "Block" end rule, whatever endOfTierDrop says.
  virtual std::vector<AclRule> GetPolicySetRules(std::span<const std::string> setIDs, bool inbound,
                                                 bool endOfTierDrop) = 0;
  /// The host rule that allows everything of a direction: priority 100 unless HNS reported
  /// that host rules need none, then 0.
  virtual AclRule NewHostRule(bool inbound) = 0;
  /// A "Block" switch rule of a direction for any protocol, at priority.
  virtual AclRule NewRule(bool inbound, uint16_t priority) = 0;
  /// Converts again every set that uses the IP set; their IDs, in no fixed order.
  virtual std::vector<std::string> ProcessIpSetUpdate(std::string_view ipSetID) = 0;
  /// Forgets the set; an unknown ID changes nothing.
  virtual void RemovePolicySet(std::string_view setID) = 0;
};

/// The three reasons a rule converts to nothing: "rule contained unsupported feature", "rule is
/// a no-op", "rule referenced a missing IP set". Compare with stdx::errors::Is.
const Error& ErrUnsupportedFeature();
const Error& ErrNoop();
const Error& ErrMissingIPSet();

/// Every converted rule's priority until a tier is gathered.
inline constexpr uint16_t kRulePriority = 1000;
/// At most this many entries in each address and port list of one converted rule.
inline constexpr size_t kMaxListEntries = 4000;
/// Host rules' priority for an HNS that needs one.
inline constexpr uint16_t kHostRulePriority = 100;

class PolicySets final : public PolicySetsDataplane {
 public:
  /// Reads HNS's features once (a failure is warned of and counts as no feature) and the
  /// static rules (a fault there ends the process). The caches are asked in order; they must
  /// outlive the object.
  PolicySets(hns::HNSAPI& hns, std::vector<const ipsets::IPSetCache*> ipSets, StaticRulesReader& reader);

  // PolicySetsDataplane
  void AddOrReplacePolicySet(std::string_view setID, const google::protobuf::Message& policy) override;
  std::vector<AclRule> GetPolicySetRules(std::span<const std::string> setIDs, bool inbound,
                                         bool endOfTierDrop) override;
  AclRule NewHostRule(bool inbound) override;
  AclRule NewRule(bool inbound, uint16_t priority) override;
  std::vector<std::string> ProcessIpSetUpdate(std::string_view ipSetID) override;
  void RemovePolicySet(std::string_view setID) override;

  /// The rules one Rule message converts to as set setID holds it, or why it gives none.
  Result<std::vector<AclRule>> ProtoRuleToHnsRules(std::string_view setID, const pb::Rule& rule, bool inbound) const;

  const std::vector<AclRule>& StaticRules() const { return staticACLRules_; }
  const platform::hns::SupportedFeatures& SupportedFeatures() const { return supportedFeatures_; }

 private:
  enum class PolicySetType { kPolicy, kProfile };
  struct PolicySet {
    std::string setId;
    PolicySetType type = PolicySetType::kPolicy;
    std::shared_ptr<const google::protobuf::Message> policy;
    std::vector<AclRule> members;
    absl::flat_hash_set<std::string> ipSetIds;
  };

  void Store(std::string_view setID, std::shared_ptr<const google::protobuf::Message> policy);
  std::vector<AclRule> ProtoRulesToHnsRules(std::string_view setID,
                                            const google::protobuf::RepeatedPtrField<pb::Rule>& rules,
                                            bool inbound) const;
  Result<std::vector<std::string>> GetIPSetAddresses(const google::protobuf::RepeatedPtrField<std::string>& ids) const;
  Result<std::vector<std::string>> SourceAddresses(const pb::Rule& rule, const std::vector<std::string>& srcNets) const;
  Result<std::vector<std::string>> DestinationAddresses(const pb::Rule& rule,
                                                        const std::vector<std::string>& dstNets) const;
  Result<std::vector<AclRule>> DestinationIPPortRules(std::string_view setID, const pb::Rule& rule, bool inbound,
                                                      const AclRule& templ) const;
  std::string RuleID(std::string_view setID, const pb::Rule& rule, size_t counter) const;

  std::vector<const ipsets::IPSetCache*> ipSets_;
  platform::hns::SupportedFeatures supportedFeatures_;
  absl::flat_hash_map<std::string, PolicySet> policySetIdToPolicySet_;
  std::vector<AclRule> staticACLRules_;
};

std::unique_ptr<PolicySets> NewPolicySets(hns::HNSAPI& hns, std::vector<const ipsets::IPSetCache*> ipSets,
                                          StaticRulesReader& reader);

/// The protocol number of a name, compared in lower case: tcp 6, udp 17, icmp 1, sctp 132,
/// icmpv6 58, udplite 136; 256 (any) for every other name.
uint16_t ProtocolNameToNumber(std::string_view name);

}  // namespace nerova::tovak::dataplane::windows::policysets
