/*
 * Turns policy and profile rules into parsed rules that refer to IP sets by ID, and tracks which
 * sets are in use. RuleToParsedRule works on one rule without any state: it replaces selectors,
 * named ports and services with IP set IDs and returns the sets beside the rule. UpdateRules runs
 * it over all rules of a policy or profile, compares the resulting IDs with those the same key
 * held before, and reports a set when it gains its first user or loses its last. The rules
 * callback is called after that, once the IP set callbacks for the update are done. Two multimaps,
 * from key to set ID and back, serve as the reference count and must change together.
 */
#include "tovak/calc/rule_scanner.h"

#include "lib/backend/model/values.h"
#include "lib/hash/hash.h"
#include "lib/std/gofmt/quote.h"
#include "platform/log/log.h"
#include "tovak/proto/messages.h"

#include <fmt/format.h>

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using labelindex::ipsetmember::Protocol;

namespace {

using log::DebugOn;

// Empty text gives null, which the callers take as "no selector", not as one that matches
// everything. Selectors are expected to be validated before they get here, so a parse error panics
// instead of dropping the rule.
selector::SelectorConstPtr ParseSelector(const std::string& text) {
  if (text.empty()) {
    return nullptr;
  }
  auto sel = selector::Parse(text);
  if (!sel) {
    log::WithError(sel.error())
        .WithField("selector", text)
        .Panic("Failed to parse selector that should have been validated already.");
  }
  return *sel;
}

// At most one positive and one negated selector per side: a negated selector beside a positive
// one is folded into it ("A && !B").
struct SideSelectors {
  selector::SelectorConstPtr positive;
  selector::SelectorConstPtr negated;
};

// The positive and negated results are never both set. For "app == 'x'" with the negated text
// "role == 'y'", the side gets the one selector app == 'x' && !(role == 'y') and no negated set. A
// negated selector alone stays as it is and later becomes a "not" set.
SideSelectors ExtractSelectors(const std::string& positiveText, const std::string& negatedText) {
  SideSelectors side{ParseSelector(positiveText), ParseSelector(negatedText)};
  if (side.positive && side.negated) {
    side.positive = side.positive->And(*side.negated->Inverted());
    side.negated = nullptr;
  }
  return side;
}

// The numeric entries of a port list (numbers and ranges) and the names of the named ones.
struct SplitPorts {
  std::vector<api::numorstring::Port> numeric;
  std::vector<std::string> named;
};

// An absent list gives the same result as an empty one. A port counts as named as soon as it has a
// name, whatever its numbers.
SplitPorts SplitPortList(const stdx::boxed::Optional<std::vector<api::numorstring::Port>>& ports) {
  SplitPorts split;
  if (!ports) {
    return split;
  }
  for (const api::numorstring::Port& p : *ports) {
    if (p.portName.empty()) {
      split.numeric.push_back(p);
    } else {
      split.named.push_back(p.portName);
    }
  }
  return split;
}

// One named-port set per name, over sel or "all()" when the side has no positive selector;
// their IDs go to ids.
void NamedPortsToIPSets(const std::vector<std::string>& names, const selector::SelectorConstPtr& sel,
                        Protocol protocol, std::vector<IPSetData>& sets, std::vector<std::string>& ids) {
  // A name listed twice puts the same ID into ids twice; UpdateRules later keeps one set per ID.
  for (const std::string& name : names) {
    IPSetData set = IPSetData::ForNamedPort(sel ? sel : selector::MatchAll(), protocol, name);
    // The ID has to be read before the set is moved away.
    ids.push_back(set.UniqueID());
    sets.push_back(std::move(set));
  }
}

// The selector must not be null, since ForSelector dereferences it; callers test for that first.
void AddSelectorSet(const selector::SelectorConstPtr& sel, std::vector<IPSetData>& sets,
                    std::vector<std::string>& ids) {
  IPSetData set = IPSetData::ForSelector(sel);
  ids.push_back(set.UniqueID());
  sets.push_back(std::move(set));
}

}  // namespace

IPSetData IPSetData::ForSelector(selector::SelectorConstPtr selector) {
  IPSetData d;
  // The ID is taken before the selector is moved from. It depends on the selector alone, so rules
  // with equal selectors share one set.
  d.uniqueID_ = selector->UniqueID();
  d.selector_ = std::move(selector);
  return d;
}

// Protocol and port name enter the hash with the selector's ID, so one selector used with two port
// names gives two sets.
IPSetData IPSetData::ForNamedPort(selector::SelectorConstPtr selector, Protocol protocol, std::string namedPort) {
  IPSetData d;
  d.uniqueID_ = hash::MakeUniqueID(
      "n", fmt::format("{},{},{}", selector->UniqueID(), labelindex::ipsetmember::String(protocol), namedPort));
  d.selector_ = std::move(selector);
  d.namedPortProtocol_ = protocol;
  d.namedPort_ = std::move(namedPort);
  return d;
}

// The flag chooses the prefix of the ID, which keeps the two forms of one service apart: a rule
// matching it as a source and another matching it as a destination use different sets.
IPSetData IPSetData::ForService(std::string service, bool includePorts) {
  IPSetData d;
  d.uniqueID_ = hash::MakeUniqueID(includePorts ? "svc" : "svcnoport", service);
  d.service_ = std::move(service);
  d.serviceIncludePorts_ = includePorts;
  return d;
}

// Decides whether the members are addresses with ports or plain networks. A service used as a
// destination carries its ports and gives IP_AND_PORT; the same service used as a source is built
// without them and gives NET.
pb::IPSetUpdate::IPSetType IPSetData::DataplaneProtocolType() const {
  if (namedPortProtocol_ != Protocol::kNone || (!service_.empty() && serviceIncludePorts_)) {
    return pb::IPSetUpdate::IP_AND_PORT;
  }
  return pb::IPSetUpdate::NET;
}

// Text for the debug log; parts that are not set are left out. A service set with ports reads
// IPSetData{service:"prod/web", serviceIncludePorts=true, uniqueID:"..."}.
std::string IPSetData::String() const {
  std::string out = "IPSetData{";
  if (selector_) {
    out += "selector:" + stdx::gofmt::Quote(selector_->String()) + ", ";
  }
  if (!namedPort_.empty()) {
    out += fmt::format("namedPort:{}({}), ", namedPort_, labelindex::ipsetmember::String(namedPortProtocol_));
  }
  if (!service_.empty()) {
    out += "service:" + stdx::gofmt::Quote(service_) + ", ";
  }
  if (serviceIncludePorts_) {
    out += "serviceIncludePorts=true, ";
  }
  out += "uniqueID:" + stdx::gofmt::Quote(uniqueID_) + "}";
  return out;
}

// First builds the IP sets and puts their IDs into the matching fields of the rule, then copies
// the remaining fields. The sets may contain duplicates, for example when source and destination
// have the same selector.
ScannedRule RuleToParsedRule(const model::Rule& rule) {
  const SideSelectors src = ExtractSelectors(rule.srcSelector, rule.notSrcSelector);
  const SideSelectors dst = ExtractSelectors(rule.dstSelector, rule.notDstSelector);
  const SplitPorts srcPorts = SplitPortList(rule.srcPorts);
  const SplitPorts dstPorts = SplitPortList(rule.dstPorts);
  const SplitPorts notSrcPorts = SplitPortList(rule.notSrcPorts);
  const SplitPorts notDstPorts = SplitPortList(rule.notDstPorts);
  // Named ports are resolved for the rule's protocol; a rule without one uses kAny.
  const Protocol namedPortProtocol =
      rule.protocol ? labelindex::ipsetmember::ProtocolFrom(*rule.protocol) : Protocol::kAny;

  ScannedRule out;
  ParsedRule& p = out.rule;
  std::vector<IPSetData>& sets = out.ipSets;
  NamedPortsToIPSets(srcPorts.named, src.positive, namedPortProtocol, sets, p.srcNamedPortIPSetIDs);
  NamedPortsToIPSets(dstPorts.named, dst.positive, namedPortProtocol, sets, p.dstNamedPortIPSetIDs);
  // Negated named ports are looked up over the side's positive selector as well. The negation lies
  // in the field that receives the ID, not in the content of the set.
  NamedPortsToIPSets(notSrcPorts.named, src.positive, namedPortProtocol, sets, p.notSrcNamedPortIPSetIDs);
  NamedPortsToIPSets(notDstPorts.named, dst.positive, namedPortProtocol, sets, p.notDstNamedPortIPSetIDs);

  // With only named ports on a side, the named-port sets already carry its selector.
  if (src.positive && (!srcPorts.numeric.empty() || srcPorts.named.empty())) {
    // With ports 80 and "http" the selector set is needed for port 80, so it is added beside the
    // named-port set. With "http" alone it is skipped, and with no ports at all it is added.
    AddSelectorSet(src.positive, sets, p.srcIPSetIDs);
  }
  if (!rule.srcService.empty()) {
    // A source service restricts addresses only, so its set has no ports and its ID joins the
    // selector's in srcIPSetIDs.
    IPSetData set = IPSetData::ForService(rule.srcServiceNamespace + "/" + rule.srcService, false);
    p.srcIPSetIDs.push_back(set.UniqueID());
    sets.push_back(std::move(set));
  }
  if (dst.positive && (!dstPorts.numeric.empty() || dstPorts.named.empty())) {
    AddSelectorSet(dst.positive, sets, p.dstIPSetIDs);
  }
  if (!rule.dstService.empty()) {
    // A destination service matches address and port together, which is why its ID goes to a field
    // of its own rather than to dstIPSetIDs.
    IPSetData set = IPSetData::ForService(rule.dstServiceNamespace + "/" + rule.dstService, true);
    p.dstIPPortSetIDs.push_back(set.UniqueID());
    sets.push_back(std::move(set));
  }
  // Non-null only when the side has no positive selector, because ExtractSelectors has otherwise
  // folded it in.
  if (src.negated) {
    AddSelectorSet(src.negated, sets, p.notSrcIPSetIDs);
  }
  if (dst.negated) {
    AddSelectorSet(dst.negated, sets, p.notDstIPSetIDs);
  }

  p.action = rule.action;
  p.ipVersion = rule.ipVersion;
  p.protocol = rule.protocol;
  p.srcNets = rule.AllSrcNets();
  // Only numbers and ranges are passed on here and in the three other port lists; the names are
  // already represented by their IP sets.
  p.srcPorts = srcPorts.numeric;
  p.dstNets = rule.AllDstNets();
  p.dstPorts = dstPorts.numeric;
  p.icmpType = rule.icmpType;
  p.icmpCode = rule.icmpCode;
  p.notProtocol = rule.notProtocol;
  p.notSrcNets = rule.AllNotSrcNets();
  p.notSrcPorts = notSrcPorts.numeric;
  p.notDstNets = rule.AllNotDstNets();
  p.notDstPorts = notDstPorts.numeric;
  p.notICMPType = rule.notICMPType;
  p.notICMPCode = rule.notICMPCode;
  p.originalSrcSelector = rule.originalSrcSelector;
  p.originalSrcNamespaceSelector = rule.originalSrcNamespaceSelector;
  p.originalDstSelector = rule.originalDstSelector;
  p.originalDstNamespaceSelector = rule.originalDstNamespaceSelector;
  p.originalNotSrcSelector = rule.originalNotSrcSelector;
  p.originalNotDstSelector = rule.originalNotDstSelector;
  // An absent list of names and an empty one become the same thing in the parsed rule.
  p.originalSrcServiceAccountNames = rule.originalSrcServiceAccountNames.value_or(std::vector<std::string>{});
  p.originalSrcServiceAccountSelector = rule.originalSrcServiceAccountSelector;
  p.originalDstServiceAccountNames = rule.originalDstServiceAccountNames.value_or(std::vector<std::string>{});
  p.originalDstServiceAccountSelector = rule.originalDstServiceAccountSelector;
  p.originalSrcService = rule.srcService;
  p.originalSrcServiceNamespace = rule.srcServiceNamespace;
  p.originalDstService = rule.dstService;
  p.originalDstServiceNamespace = rule.dstServiceNamespace;
  p.httpMatch = rule.httpMatch;
  p.metadata = rule.metadata;
  return out;
}

void RuleScanner::SetIPSetCallbacks(IPSetCallback onIPSetActive, IPSetCallback onIPSetInactive) {
  onIPSetActive_ = std::move(onIPSetActive);
  onIPSetInactive_ = std::move(onIPSetInactive);
}

// Also handles a change to a policy that is already active: UpdateRules works out the difference
// from the key's previous sets, so no inactive call is needed in between.
void RuleScanner::OnPolicyActive(const model::PolicyKey& key, const model::Policy& policy) {
  ParsedRules base{
      .namespaceName = policy.namespaceName,
      .untracked = policy.doNotTrack,
      .preDNAT = policy.preDNAT,
      .tier = policy.tier,
      .originalSelector = selector::Normalise(policy.selector),
      .performanceHints = policy.performanceHints.value_or(std::vector<std::string>{}),
  };
  // The policy-wide fields travel through UpdateRules in base and come back with the rules filled
  // in.
  ParsedRules parsed = UpdateRules(key, policy.inboundRules ? &*policy.inboundRules : nullptr,
                                   policy.outboundRules ? &*policy.outboundRules : nullptr, std::move(base));
  if (rulesUpdateCallbacks_ != nullptr) {
    rulesUpdateCallbacks_->OnPolicyActive(key, parsed);
  }
}

void RuleScanner::OnPolicyInactive(const model::PolicyKey& key) {
  // Scanning no rules marks each set the key still holds as removed, so this releases its
  // references through the same path as an update.
  UpdateRules(key, nullptr, nullptr, {});
  if (rulesUpdateCallbacks_ != nullptr) {
    rulesUpdateCallbacks_->OnPolicyInactive(key);
  }
}

void RuleScanner::OnProfileActive(const model::ProfileRulesKey& key, const model::ProfileRules& rules) {
  // Profiles have no tier, selector or other policy-wide fields, so the base is left at its
  // defaults.
  ParsedRules parsed = UpdateRules(key, rules.inboundRules ? &*rules.inboundRules : nullptr,
                                   rules.outboundRules ? &*rules.outboundRules : nullptr, {});
  if (rulesUpdateCallbacks_ != nullptr) {
    rulesUpdateCallbacks_->OnProfileActive(key, parsed);
  }
}

void RuleScanner::OnProfileInactive(const model::ProfileRulesKey& key) {
  UpdateRules(key, nullptr, nullptr, {});
  if (rulesUpdateCallbacks_ != nullptr) {
    rulesUpdateCallbacks_->OnProfileInactive(key);
  }
}

// Replaces the rules of one key. If it held sets A and B and the new rules need B and C, C is
// added, B is left alone and A is released; callbacks follow only where C had no user before or A
// has none left.
ParsedRules RuleScanner::UpdateRules(const RulesID& id, const std::vector<model::Rule>* inbound,
                                     const std::vector<model::Rule>* outbound, ParsedRules base) {
  // Static, so that the references below have an object to bind to when a list is absent.
  static const std::vector<model::Rule> kNoRules;
  const std::vector<model::Rule>& in = inbound != nullptr ? *inbound : kNoRules;
  const std::vector<model::Rule>& out = outbound != nullptr ? *outbound : kNoRules;
  if (DebugOn()) {
    log::Debugf("Scanning rules (%v in, %v out) for key %v", in.size(), out.size(), id.String());
  }

  // Keyed by ID, so a set that several rules of this key use counts as one reference.
  absl::flat_hash_map<std::string, IPSetData> uidToIPSet;
  ParsedRules parsed = std::move(base);
  parsed.inboundRules.reserve(in.size());
  parsed.outboundRules.reserve(out.size());
  for (const auto& [rules, into] : {std::pair{&in, &parsed.inboundRules}, std::pair{&out, &parsed.outboundRules}}) {
    for (const model::Rule& rule : *rules) {
      ScannedRule scanned = RuleToParsedRule(rule);
      for (IPSetData& set : scanned.ipSets) {
        // Copied out first, because the set is moved into the map in the next statement.
        std::string uid = set.UniqueID();
        uidToIPSet.insert_or_assign(std::move(uid), std::move(set));
      }
      into->push_back(std::move(scanned.rule));
    }
  }

  // The IDs are collected first and discarded further down, so the multimap is not changed while
  // it is being walked.
  std::vector<std::string> removed;
  rulesIDToUIDs_.Iter(id, [&](const std::string& uid) {
    if (!uidToIPSet.contains(uid)) {
      removed.push_back(uid);
    }
  });

  for (const auto& [uid, set] : uidToIPSet) {
    if (DebugOn()) {
      log::Debugf("Checking if UID %v is new.", uid);
    }
    if (rulesIDToUIDs_.Contains(id, uid)) {
      continue;
    }
    if (DebugOn()) {
      log::Debugf("UID %v is new", uid);
    }
    rulesIDToUIDs_.Put(id, uid);
    // This has to be tested before the Put into uidsToRulesIDs_ below; afterwards the ID would
    // always have a user and the set would never be announced.
    if (!uidsToRulesIDs_.ContainsKey(uid)) {
      auto [it, inserted] = ipSetsByUID_.insert_or_assign(uid, set);
      if (DebugOn()) {
        log::Debugf("IP set became active: %v -> %v", uid, it->second.String());
      }
      // During this call the set is already in ipSetsByUID_, but the new user is not yet counted,
      // so NumUsersOf would still return 0.
      onIPSetActive_(it->second);
    }
    uidsToRulesIDs_.Put(uid, id);
  }

  for (const std::string& uid : removed) {
    if (DebugOn()) {
      log::Debugf("Removed UID: %v", uid);
    }
    rulesIDToUIDs_.Discard(id, uid);
    uidsToRulesIDs_.Discard(uid, id);
    // Another policy or profile still uses the set, so it stays active.
    if (uidsToRulesIDs_.ContainsKey(uid)) {
      continue;
    }
    auto it = ipSetsByUID_.find(uid);
    if (it == ipSetsByUID_.end()) {
      continue;
    }
    // Moved out before the erase, so that the callback receives a live object while the scanner no
    // longer lists the set.
    IPSetData set = std::move(it->second);
    ipSetsByUID_.erase(it);
    if (DebugOn()) {
      log::Debugf("IP set became inactive: %v -> %v", uid, set.String());
    }
    onIPSetInactive_(set);
  }
  return parsed;
}

std::vector<std::string> RuleScanner::IPSetIDsOf(const RulesID& key) const {
  std::vector<std::string> ids;
  rulesIDToUIDs_.Iter(key, [&](const std::string& uid) { ids.push_back(uid); });
  return ids;
}

// Counts policies and profiles, not rules: two rules of one policy that use the same set count
// once.
size_t RuleScanner::NumUsersOf(const std::string& uid) const {
  size_t n = 0;
  uidsToRulesIDs_.Iter(uid, [&](const RulesID&) { ++n; });
  return n;
}

// Sets that are still active at this point get no inactive callback.
RuleScanner::~RuleScanner() = default;

}  // namespace nerova::tovak::calc
