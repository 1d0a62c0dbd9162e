// The endpoint lookup cache's records (an endpoint's common data, and the local endpoints' data
// with the rule IDs of their tiers' policies) and the flow collector's look-ups in it.

#include "tovak/calc/lookups/endpoint_lookups_cache.h"

#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "platform/log/log.h"
#include "tovak/calc/policy_sorter.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using rules::RuleAction;
using rules::RuleDir;

namespace {

std::string AddrBytesText(const IPBytes& addr) {
  return fmt::format("[{}]", fmt::join(addr.begin(), addr.end(), " "));
}

}  // namespace

bool EndpointRecord::IsHostEndpoint() const {
  return std::holds_alternative<model::HostEndpointKey>(common_.endpointKey);
}

// Collects the addresses IPv4 first, then IPv6, each in list order and without removing
// duplicates. An absent list adds nothing, and an entry that IPToArray cannot convert is skipped.
// A value that is neither kind of endpoint yields a record with only its keys set, and a host
// endpoint leaves generateName empty.
CommonEndpointData CalculateCommonEndpointData(const EndpointKey& key, const model::Value& endpoint) {
  CommonEndpointData data{.endpointKey = key, .key = ToKey(key)};
  auto addAll = [&data](const auto& list, auto addressOf) {
    if (!list) return;
    for (const auto& entry : *list) {
      if (auto addr = IPToArray(addressOf(entry))) data.ips.push_back(*addr);
    }
  };
  if (const auto* wep = endpoint.Get<model::WorkloadEndpoint>()) {
    data.labels = wep->labels;
    const auto netIP = [](const net::IPNet& n) { return n.ip; };
    addAll(wep->ipv4Nets, netIP);
    addAll(wep->ipv6Nets, netIP);
    data.generateName = wep->generateName.str();
  } else if (const auto* hep = endpoint.Get<model::HostEndpoint>()) {
    data.labels = hep->labels;
    const auto ip = [](const net::IP& a) { return a; };
    addAll(hep->expectedIPv4Addrs, ip);
    addAll(hep->expectedIPv6Addrs, ip);
  }
  return data;
}

// Numbers the trace positions separately for ingress and egress, walking tiers and policies in the
// given order. A staged policy uses up a position; any other shares its number with whatever
// follows it, be that the next policy or the tier's end, which uses up one itself. Enforced a,
// staged s, enforced b thus get 0, 0 and 1, the tier ends at 1, and the next tier starts at 2. A
// tier without policies in a direction takes no position there.
std::shared_ptr<const LocalEndpointData> CreateLocalEndpointData(const EndpointKey& key, const model::Value& endpoint,
                                                                 const std::vector<TierInfo>& tiers) {
  MatchData ingress;
  MatchData egress;
  int ingressPos = 0;
  int egressPos = 0;
  for (const auto& tier : tiers) {
    if (tier.OrderedPolicies().empty()) {
      continue;
    }
    TierData ingressTier;
    TierData egressTier;
    bool hasIngress = false;
    bool hasEgress = false;
    // The comparison is exact: any other spelling, such as "pass", gives deny.
    const RuleAction action = tier.DefaultAction() == "Pass" ? RuleAction::kPass : RuleAction::kDeny;
    for (const auto& pol : tier.OrderedPolicies()) {
      auto enter = [&](RuleDir dir, MatchData& match, TierData& tierData, int& pos, bool& has) {
        has = true;
        RuleID id = NewRuleID(pol.key.kind, tier.Name(), pol.key.name, pol.key.namespaceName, -1, dir, action);
        // Only the policy part of the rule ID is the key. This has to come before the move of id
        // below.
        match.PolicyMatches[static_cast<const PolicyID&>(id)] = pos;
        if (IsStagedPolicyKind(pol.key.kind)) {
          ++pos;
        } else {
          // Each enforced policy overwrites the one before, so the last in the tier's order stands
          // for the default action. A tier with only staged policies leaves the ID unset.
          tierData.TierDefaultActionRuleID = std::move(id);
        }
      };
      if (pol.GovernsIngress()) enter(RuleDir::kIngress, ingress, ingressTier, ingressPos, hasIngress);
      if (pol.GovernsEgress()) enter(RuleDir::kEgress, egress, egressTier, egressPos, hasEgress);
    }
    if (hasIngress) {
      ingressTier.EndOfTierMatchIndex = ingressPos++;
      ingress.TierData[tier.Name()] = std::move(ingressTier);
    }
    if (hasEgress) {
      egressTier.EndOfTierMatchIndex = egressPos++;
      egress.TierData[tier.Name()] = std::move(egressTier);
    }
  }
  // Profiles come right after the last tier's end, or at 0 when no policy applies in that
  // direction.
  ingress.ProfileMatchIndex = ingressPos;
  egress.ProfileMatchIndex = egressPos;
  return std::make_shared<const LocalEndpointData>(CalculateCommonEndpointData(key, endpoint), std::move(ingress),
                                                   std::move(egress));
}

// When several endpoints share an address, the last in its list wins. back() needs a non-empty
// list, so an address must leave the map along with its last endpoint. Endpoints marked for
// deletion are still found while they remain listed.
std::pair<EndpointDataPtr, bool> EndpointLookupsCache::GetEndpoint(const IPBytes& addr) const {
  std::shared_lock guard(epMutex_);
  auto it = ipToEndpoints_.find(addr);
  if (it == ipToEndpoints_.end()) return {nullptr, false};
  return {it->second.back(), true};
}

// Includes endpoints marked for deletion, unlike GetAllEndpointData.
std::vector<model::Key> EndpointLookupsCache::GetEndpointKeys() const {
  std::shared_lock guard(epMutex_);
  std::vector<model::Key> keys;
  keys.reserve(localEndpointData_.size() + remoteEndpointData_.size());
  for (const auto* map : {&localEndpointData_, &remoteEndpointData_}) {
    for (const auto& [_, record] : *map) keys.push_back(record->Key());
  }
  return keys;
}

std::vector<EndpointDataPtr> EndpointLookupsCache::GetAllEndpointData() const {
  std::shared_lock guard(epMutex_);
  std::vector<EndpointDataPtr> out;
  for (const auto* map : {&localEndpointData_, &remoteEndpointData_}) {
    for (const auto& [key, record] : *map) {
      if (!markedForDeletion_.contains(key)) out.push_back(record);
    }
  }
  return out;
}

// Answers for the key, not for the record passed in, so a record that has since been replaced gets
// the current state. Presence in the map is the mark: clearing it means erasing the entry, not
// storing false.
bool EndpointLookupsCache::IsEndpointDeleted(const EndpointData& data) const {
  auto key = EndpointKeyOf(data.Key());
  if (!key) return false;
  std::shared_lock guard(epMutex_);
  return markedForDeletion_.contains(*key);
}

// Sets the mark alone: the record and its addresses stay in place, and no removal is queued.
void EndpointLookupsCache::MarkEndpointForDeletion(const EndpointData& data) {
  auto key = EndpointKeyOf(data.Key());
  if (!key) return;
  std::unique_lock guard(epMutex_);
  markedForDeletion_[*key] = true;
}

std::pair<std::string, bool> EndpointLookupsCache::GetNode(const IPBytes& addr) {
  std::unique_lock guard(epMutex_);
  auto it = nodeIPToNames_.find(addr);
  // An address claimed by several nodes is ambiguous and is reported as unknown rather than as one
  // of them.
  if (it != nodeIPToNames_.end() && it->second.size() == 1) {
    log::Debugf("IP %v corresponds to node %s", AddrBytesText(addr), it->second.front());
    return {it->second.front(), true};
  }
  log::Debugf("IP %v does not correspond to a known node IP", AddrBytesText(addr));
  return {"", false};
}

size_t EndpointLookupsCache::PendingRemovals() const {
  std::shared_lock guard(epMutex_);
  return removals_.size();
}

// The second count is of distinct addresses, so one shared by two nodes counts once.
std::pair<size_t, size_t> EndpointLookupsCache::NodeCounts() const {
  std::shared_lock guard(epMutex_);
  return {nodes_.size(), nodeIPToNames_.size()};
}

}  // namespace nerova::tovak::calc
