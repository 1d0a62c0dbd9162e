#pragma once
// tovak/calc/rule_scanner.h: the rules of active policies and profiles, with each selector,
// named port and service they match on replaced by the ID of an IP set.
//
//   IPSetData              one IP set a rule needs: a selector, a named port of the endpoints a
//                          selector matches, or a Kubernetes service; its ID and dataplane type
//   ParsedRule             one rule with its IP sets resolved to IDs
//   ParsedRules            the parsed rules of one policy or profile, with the policy's flags
//   RulesUpdateCallbacks   receives the parsed rules (the event sequencer)
//   RuleScanner            the ActiveRulesCalculator's rule scanner: counts which policies and
//                          profiles use which IP set, announcing each set on its first user
//                          and retiring it after its last
//
//   calc::RuleScanner scanner;
//   scanner.SetIPSetCallbacks([&](const IPSetData& s) { sequencer.OnIPSetAdded(s.UniqueID(), ...); },
//                             [&](const IPSetData& s) { sequencer.OnIPSetRemoved(s.UniqueID()); });
//   scanner.SetRulesUpdateCallbacks(&sequencer);
//   arc.SetRuleScanner(&scanner);
//
// For every report the IP sets are brought up to date first, additions before removals, and
// the parsed rules are passed on after: a set is announced before the first parsed rules that
// use it and retired before the policy or profile that last used it is reported inactive.
// Sets are counted per user, not per rule, and the scanner keeps no copy of the rules. Rules
// are assumed validated: a selector that does not parse is an internal fault (panic level).
// No locks: the scanner runs on the calculation graph's one task and calls every callback
// synchronously.

#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/selector/selector.h"
#include "tovak/calc/pipeline/active_rules_callbacks.h"
#include "tovak/calc/pipeline/rules_callbacks.h"
#include "tovak/calc/pipeline/variant_key.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"
#include "tovak/multidict/multidict.h"
#include "tovak/proto/messages_fwd.h"

#include <absl/container/flat_hash_map.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc {

/// One IP set that a rule needs. Its ID is computed once, when it is made.
class IPSetData {
 public:
  /// The set of the addresses of the endpoints selector matches; its ID is the selector's.
  static IPSetData ForSelector(selector::SelectorConstPtr selector);
  /// The set of (address, port) of the named port of the endpoints selector matches, for
  /// protocol (TCP, UDP, SCTP, or any protocol); its ID is "n:" and a hash.
  static IPSetData ForNamedPort(selector::SelectorConstPtr selector, labelindex::ipsetmember::Protocol protocol,
                                std::string namedPort);
  /// The set of a Kubernetes service ("<namespace>/<name>"), its members with the service's
  /// ports when includePorts; its ID is "svc:" or "svcnoport:" and a hash.
  static IPSetData ForService(std::string service, bool includePorts);

  /// The endpoints whose addresses form the set; null for a service set.
  const selector::SelectorConstPtr& Selector() const { return selector_; }
  /// The named port's protocol; kNone for a set that is not a named-port one.
  labelindex::ipsetmember::Protocol NamedPortProtocol() const { return namedPortProtocol_; }
  /// The port name of a named-port set; empty otherwise.
  const std::string& NamedPort() const { return namedPort_; }
  /// "<namespace>/<name>" of a service set; empty otherwise.
  const std::string& Service() const { return service_; }
  bool ServiceIncludePorts() const { return serviceIncludePorts_; }

  /// The IP set's ID.
  const std::string& UniqueID() const { return uniqueID_; }
  /// IP_AND_PORT for a named-port set and a service set with ports, NET otherwise.
  pb::IPSetUpdate_IPSetType DataplaneProtocolType() const;
  /// "IPSetData{" and the parts present, joined by ", ": selector:"<canonical text>",
  /// namedPort:<name>(<protocol>), service:"<service>", serviceIncludePorts=true, and always
  /// uniqueID:"<ID>"; then "}".
  std::string String() const;

  /// Equal IDs mean equal sets.
  friend bool operator==(const IPSetData& a, const IPSetData& b) { return a.uniqueID_ == b.uniqueID_; }

 private:
  IPSetData() = default;

  selector::SelectorConstPtr selector_;
  labelindex::ipsetmember::Protocol namedPortProtocol_ = labelindex::ipsetmember::Protocol::kNone;
  std::string namedPort_;
  std::string service_;
  bool serviceIncludePorts_ = false;
  std::string uniqueID_;
};

/// One rule with its selectors, named ports and services resolved to IP set IDs. The tag
/// criteria of the stored rule are not carried.
struct ParsedRule {
  std::string action{};
  std::optional<int> ipVersion{};
  std::optional<api::numorstring::Protocol> protocol{};

  /// The rule's srcNets, then its srcNet.
  backend::model::NetList srcNets{};
  /// The source ports that are numbers or ranges, in order.
  std::vector<api::numorstring::Port> srcPorts{};
  /// One set per named source port, in order.
  std::vector<std::string> srcNamedPortIPSetIDs{};
  backend::model::NetList dstNets{};
  std::vector<api::numorstring::Port> dstPorts{};
  std::vector<std::string> dstNamedPortIPSetIDs{};
  std::optional<int> icmpType{};
  std::optional<int> icmpCode{};
  /// The source selector's set when kept (the rule has numeric source ports or no named
  /// ones), then the source service's set.
  std::vector<std::string> srcIPSetIDs{};
  /// The destination selector's set when kept.
  std::vector<std::string> dstIPSetIDs{};
  /// The destination service's set.
  std::vector<std::string> dstIPPortSetIDs{};

  std::optional<api::numorstring::Protocol> notProtocol{};
  backend::model::NetList notSrcNets{};
  std::vector<api::numorstring::Port> notSrcPorts{};
  std::vector<std::string> notSrcNamedPortIPSetIDs{};
  backend::model::NetList notDstNets{};
  std::vector<api::numorstring::Port> notDstPorts{};
  std::vector<std::string> notDstNamedPortIPSetIDs{};
  std::optional<int> notICMPType{};
  std::optional<int> notICMPCode{};
  /// The negated source selector's set, when it was not folded into the source selector.
  std::vector<std::string> notSrcIPSetIDs{};
  std::vector<std::string> notDstIPSetIDs{};

  std::string originalSrcSelector{};
  std::string originalSrcNamespaceSelector{};
  std::string originalDstSelector{};
  std::string originalDstNamespaceSelector{};
  std::string originalNotSrcSelector{};
  std::string originalNotDstSelector{};
  std::vector<std::string> originalSrcServiceAccountNames{};
  std::string originalSrcServiceAccountSelector{};
  std::vector<std::string> originalDstServiceAccountNames{};
  std::string originalDstServiceAccountSelector{};
  std::string originalSrcService{};
  std::string originalSrcServiceNamespace{};
  std::string originalDstService{};
  std::string originalDstServiceNamespace{};

  std::optional<backend::model::HTTPMatch> httpMatch{};
  std::optional<backend::model::RuleMetadata> metadata{};

  friend bool operator==(const ParsedRule&, const ParsedRule&) = default;
};

/// The parsed rules of one policy or profile; the policy-only fields are empty for profiles.
struct ParsedRules {
  /// The policy's namespace; empty for global policies and profiles.
  std::string namespaceName{};
  std::vector<ParsedRule> inboundRules{};
  std::vector<ParsedRule> outboundRules{};
  /// The policy's doNotTrack.
  bool untracked = false;
  bool preDNAT = false;
  std::string tier{};
  /// The policy's selector as selector::Normalise gives it.
  std::string originalSelector{};
  std::vector<std::string> performanceHints{};

  friend bool operator==(const ParsedRules&, const ParsedRules&) = default;
};

/// The rule converted, and the IP sets it uses: source, destination, negated source and
/// negated destination named-port sets; the source selector and source service sets; the
/// destination selector set; the destination service set; the negated source and
/// destination selector sets.
struct ScannedRule {
  ParsedRule rule;
  std::vector<IPSetData> ipSets;
};
ScannedRule RuleToParsedRule(const backend::model::Rule& rule);

/// A policy or a profile: the users of IP sets.
using RulesID = VariantKey<backend::model::PolicyKey, backend::model::ProfileRulesKey>;

class RuleScanner final : public RuleScannerInterface {
 public:
  using IPSetCallback = std::function<void(const IPSetData&)>;

  RuleScanner() = default;
  RuleScanner(const RuleScanner&) = delete;
  RuleScanner& operator=(const RuleScanner&) = delete;
  // Out of line: destroying the sets and the maps is compiled once, in rule_scanner.cc.
  ~RuleScanner() override;

  /// Wiring, before the first report: called when an IP set gains its first user and when it
  /// loses its last (no-ops until set).
  void SetIPSetCallbacks(IPSetCallback onIPSetActive, IPSetCallback onIPSetInactive);
  /// Not owned; must outlive the scanner.
  void SetRulesUpdateCallbacks(RulesUpdateCallbacks* callbacks) { rulesUpdateCallbacks_ = callbacks; }

  // RuleScannerInterface
  void OnPolicyActive(const backend::model::PolicyKey& key, const backend::model::Policy& policy) override;
  void OnPolicyInactive(const backend::model::PolicyKey& key) override;
  void OnProfileActive(const backend::model::ProfileRulesKey& key,
                       const backend::model::ProfileRules& rules) override;
  void OnProfileInactive(const backend::model::ProfileRulesKey& key) override;

  // Read-only views, for the graph's checks and tests.
  /// Every active IP set, as first announced, by ID.
  const absl::flat_hash_map<std::string, IPSetData>& ActiveIPSets() const { return ipSetsByUID_; }
  /// The IDs of the sets key uses.
  std::vector<std::string> IPSetIDsOf(const RulesID& key) const;
  /// The number of policies and profiles that use the set of that ID.
  size_t NumUsersOf(const std::string& uid) const;

 private:
  // The rules' IP sets counted under id (additions first, then removals), and the rules
  // parsed; the other fields are taken from base.
  ParsedRules UpdateRules(const RulesID& id, const std::vector<backend::model::Rule>* inbound,
                          const std::vector<backend::model::Rule>* outbound, ParsedRules base);

  absl::flat_hash_map<std::string, IPSetData> ipSetsByUID_;
  multidict::Multidict<RulesID, std::string> rulesIDToUIDs_;
  multidict::Multidict<std::string, RulesID> uidsToRulesIDs_;
  IPSetCallback onIPSetActive_ = [](const IPSetData&) {};
  IPSetCallback onIPSetInactive_ = [](const IPSetData&) {};
  RulesUpdateCallbacks* rulesUpdateCallbacks_ = nullptr;
};

}  // namespace nerova::tovak::calc
