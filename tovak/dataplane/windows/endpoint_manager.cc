/*
 * Turns policy, profile and workload endpoint messages into ACL rule lists and sends them to HNS
 * endpoints on Windows. OnUpdate only records work in pendingWlEpUpdates_; CompleteDeferredWork
 * finds the HNS endpoint of each pending workload, computes its rules and applies them if they
 * differ from those last applied. An entry leaves the pending map only once it has been dealt
 * with, so a failed one is tried again by the next call. endpointsBySetId_ and setIdsByEndpoint_
 * mirror each other and lead from a changed policy set to its endpoints. Separately, a polling
 * loop sends changed host addresses to a channel.
 */
#include "tovak/dataplane/windows/endpoint_manager.h"

#include "lib/std/chans/select.h"
#include "lib/std/inet/inet.h"
#include "platform/log/log.h"
#include "tovak/dataplane/windows/flatten.h"
#include "tovak/dataplane/windows/message_text_internal.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace nerova::tovak::dataplane::windows {

namespace log = platform::log;
using policysets::AclRule;
using namespace std::chrono_literals;

namespace {

constexpr auto kCacheFreshness = 600s;
constexpr auto kPollInterval = 10s;

using internal::Text;

log::Stringer ListText(const std::vector<std::string>& items) {
  return log::Stringer{"[" + absl::StrJoin(items, " ") + "]"};
}

Error EndpointNotFound() { return Error::New("endpoint could not be found"); }

// The set IDs of one direction's enforced policies of a tier, in order.
std::vector<std::string> EnforcedSetIds(const google::protobuf::RepeatedPtrField<pb::PolicyID>& policies) {
  std::vector<std::string> ids;
  for (const pb::PolicyID& id : policies) {
    // Staged policies are left out, so a tier that has only those counts as empty for the callers.
    if (!IsStagedKind(id.kind())) {
      ids.push_back(PolicyIDToString(kPolicyPrefix, id));
    }
  }
  return ids;
}

// Whether the tier named "default" has an enforced policy for the direction.
bool DefaultTierHasPolicies(const pb::WorkloadEndpoint& ep, bool inbound) {
  for (const pb::TierInfo& tier : ep.tiers()) {
    if (tier.name() == "default" &&
        !EnforcedSetIds(inbound ? tier.ingress_policies() : tier.egress_policies()).empty()) {
      return true;
    }
  }
  return false;
}

}  // namespace

EndpointManager::EndpointManager(hns::API& hns, policysets::PolicySetsDataplane& sets,
                                 platform::hns::HostInterfaces& host, const platform::os::Env& env,
                                 stdx::clock::Clock& clock)
    : policysetsDataplane_(sets), hns_(hns), clock_(clock) {
  // The value is compiled as a regular expression, so one setting can match several network names.
  std::string pattern = env.Get("KUBE_NETWORK");
  if (!pattern.empty()) {
    log::WithField("NetworkName", pattern).Info("Setting hns network name from environment variable");
  } else {
    pattern = std::string(kDefaultNetworkName);
    log::WithField("NetworkName", pattern).Info("No Network Name environment variable was found, using default name");
  }
  auto compiled = stdx::regexp::Compile(pattern);
  if (!compiled) {
    log::WithError(compiled.error())
        .Fatalf("Supplied value (%s) for %s environment variable not a valid regular expression.", pattern,
                "KUBE_NETWORK");
    return;
  }
  hnsNetworkRegexp_ = *compiled;
  auto addrs = host.ListInterfaceAddrs();
  if (!addrs) {
    log::WithError(addrs.error()).Fatal("Failed to load host interface addresses.");
    return;
  }
  hostAddrs_ = ExtractUnicastIPv4Addrs(*addrs);
  // Host address lists are compared element by element later, so they are kept sorted; otherwise a
  // new order alone would look like a change.
  std::sort(hostAddrs_.begin(), hostAddrs_.end());
}

void EndpointManager::OnUpdate(const google::protobuf::Message& message) {
  if (const auto* update = dynamic_cast<const pb::ActivePolicyUpdate*>(&message)) {
    if (IsStagedKind(update->id().kind())) {
      log::WithField("policyID", Text(update->id())).Debug("Skipping ActivePolicyUpdate with staged policy");
      return;
    }
    log::WithField("policyID", Text(update->id())).Info("Processing ActivePolicyUpdate");
    // The ID must be built just as EnforcedSetIds builds it, prefix included, or the look-up in
    // endpointsBySetId_ finds no users.
    ProcessPolicyProfileUpdate(PolicyIDToString(kPolicyPrefix, update->id()));
  } else if (const auto* profile = dynamic_cast<const pb::ActiveProfileUpdate*>(&message)) {
    log::WithField("profileId", Text(profile->id())).Info("Processing ActiveProfileUpdate");
    ProcessPolicyProfileUpdate(std::string(kProfilePrefix) + profile->id().name());
  } else if (const auto* wep = dynamic_cast<const pb::WorkloadEndpointUpdate*>(&message)) {
    log::WithField("workloadEndpointId", Text(wep->id())).Info("Processing WorkloadEndpointUpdate");
    // The latest message for an endpoint wins, so this also replaces a pending removal. The
    // endpoint is copied because the pending entry has to outlive the message.
    pendingWlEpUpdates_[WorkloadEndpointID::From(wep->id())] = std::make_shared<pb::WorkloadEndpoint>(wep->endpoint());
  } else if (const auto* gone = dynamic_cast<const pb::WorkloadEndpointRemove*>(&message)) {
    log::WithField("workloadEndpointId", Text(gone->id())).Info("Processing WorkloadEndpointRemove");
    // An empty value marks a removal. It stays in the map as an entry so that the next pass clears
    // the endpoint's records.
    pendingWlEpUpdates_[WorkloadEndpointID::From(gone->id())] = std::nullopt;
  }
}

void EndpointManager::ProcessIpSetUpdate(std::string_view ipSetId) {
  log::WithField("ipSetId", ipSetId).Debug("Requesting PolicySetsDataplane to process the IP set update");
  // The IDs returned are treated as policy sets, which leads from an IP set to the endpoints whose
  // rules depend on it.
  RefreshPendingWlEpUpdates(policysetsDataplane_.ProcessIpSetUpdate(ipSetId));
}

void EndpointManager::ProcessPolicyProfileUpdate(const std::string& policySetId) {
  log::WithField("policySetId", policySetId).Debug("Refresh pendingWlEpUpdates");
  RefreshPendingWlEpUpdates({policySetId});
}

void EndpointManager::RefreshPendingWlEpUpdates(const std::vector<std::string>& policySetIds) {
  if (policySetIds.empty()) {
    return;
  }
  log::Debug("Checking if any active endpoint policies need to be refreshed");
  for (const std::string& setId : policySetIds) {
    auto users = endpointsBySetId_.find(setId);
    if (users == endpointsBySetId_.end()) {
      continue;
    }
    for (const WorkloadEndpointID& id : users->second) {
      // A pending entry is newer than the active copy. Overwriting it would lose the new endpoint
      // data or bring back an endpoint that is to be removed.
      if (pendingWlEpUpdates_.contains(id)) {
        continue;
      }
      log::WithFields({{"policyName", setId}, {"endpointId", id.String()}})
          .Info("Endpoint is being marked for policy refresh");
      // at() finds the endpoint because Activate records it together with its set IDs, and Forget
      // drops both.
      pendingWlEpUpdates_[id] = activeWlEndpoints_.at(id);
    }
  }
}

Result<void> EndpointManager::CompleteDeferredWork() {
  // Comes before the check for pending work, so endpoints marked by an IP set change are handled
  // in this same call. The member is emptied first, and the loop runs over the old contents.
  for (const std::string& id : std::exchange(pendingIPSetUpdate_, {})) {
    ProcessIpSetUpdate(id);
  }

  if (pendingHostAddrs_) {
    HostAddrs update = *std::exchange(pendingHostAddrs_, std::nullopt);
    log::WithField("update", ListText(update)).Debug("Pending host addrs update");
    std::sort(update.begin(), update.end());
    if (update == hostAddrs_) {
      log::Debug("No change to host addresses");
    } else {
      log::WithField("newAddresses", ListText(update))
          .Info("Host interface addresses changed, updating host to workload rules.");
      hostAddrs_ = std::move(update);
      for (const auto& [id, ep] : activeWlEndpoints_) {
        // The host addresses go into a rule of each endpoint, so all active ones are computed
        // again. try_emplace leaves entries that are already pending as they are.
        pendingWlEpUpdates_.try_emplace(id, ep);
      }
    }
  }

  // Leaves before the forced refresh, so a call with nothing to do sends no request to HNS.
  if (pendingWlEpUpdates_.empty()) {
    return Ok();
  }
  (void)RefreshHnsEndpointCache(true);

  // Each pass starts one endpoint further on, so an endpoint HNS keeps refusing does not come
  // first every time.
  std::vector<WorkloadEndpointID> order;
  // The IDs are copied out because ProcessPending erases entries from the map during the pass.
  order.reserve(pendingWlEpUpdates_.size());
  for (const auto& [id, update] : pendingWlEpUpdates_) {
    order.push_back(id);
  }
  // With A, B and C pending and passes_ at 4, 4 % 3 = 1 gives the order B, C, A. The map is not
  // empty here, so the remainder is defined.
  std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(passes_++ % order.size()), order.end());

  bool lookupFailed = false;
  for (const WorkloadEndpointID& id : order) {
    // A copy, so that it stays valid when ProcessPending erases the map entry it came from.
    const std::optional<EndpointPtr> update = pendingWlEpUpdates_.at(id);
    NEROVA_TRY(const bool failed, ProcessPending(id, update));
    lookupFailed = lookupFailed || failed;
  }
  if (lookupFailed) {
    log::Warning("Failed to look up one or more HNS endpoints; will schedule a retry");
    return EndpointNotFound();
  }
  return Ok();
}

// Deals with one pending entry. False means done and erased. True means the entry stays for a
// retry while the pass goes on, either because no HNS endpoint was found or because the rules
// could not be computed. An error means HNS refused the rules; it ends the pass, and the entries
// not yet reached stay pending.
Result<bool> EndpointManager::ProcessPending(const WorkloadEndpointID& id, const std::optional<EndpointPtr>& update) {
  const log::Entry logCxt = log::WithField("id", id.String());
  if (!update) {
    logCxt.Info("Processing endpoint removal");
    // Drops only this manager's own records; no request goes to HNS for a removal.
    Forget(id);
    pendingWlEpUpdates_.erase(id);
    return false;
  }
  const pb::WorkloadEndpoint& ep = **update;
  std::string endpointId;
  for (const std::string& ip : ep.ipv4_nets()) {
    logCxt.WithField("ip", ip).Debug("Resolving workload ip to hns endpoint Id");
    // The first address that resolves decides the endpoint. Each one that misses costs another HNS
    // listing inside GetHnsEndpointId.
    if (auto found = GetHnsEndpointId(ip)) {
      endpointId = *found;
      break;
    }
  }
  if (endpointId.empty()) {
    logCxt.Warning("Failed to look up HNS endpoint for workload");
    return true;
  }
  logCxt.Info("Processing endpoint add/update");
  // Computed before anything is recorded, so a failure leaves the endpoint's earlier set IDs and
  // rules in place.
  auto computed = ComputeRules(ep);
  if (!computed) {
    // A list HNS cannot be given: the endpoint keeps its earlier rules and is retried.
    logCxt.WithError(computed.error()).Warning("Failed to compute the endpoint's rules; keeping its earlier rules");
    return true;
  }
  // Recorded before HNS is asked, so policy changes find the endpoint even if HNS refuses the
  // rules. Only setIds is moved from; the rules are still needed below.
  Activate(id, *update, std::move(computed->setIds));
  auto applied = activeWlACLPolicies_.find(id);
  // The HNS endpoint ID is compared as well as the rules: a workload that moved to a new HNS
  // endpoint needs its rules sent even when they are the same.
  if (applied != activeWlACLPolicies_.end() && applied->second.hnsEndpointId == endpointId &&
      applied->second.rules == computed->rules) {
    log::WithFields({{"id", id.String()}, {"endpointId", endpointId}}).Debug("No new rules applied to the endpoint");
  } else {
    if (auto err = ApplyRules(id, endpointId, computed->rules); !err) {
      logCxt.WithError(err.error()).Error("Failed to apply rules update");
      return err.error();
    }
    // Stored only after HNS has accepted the rules; stored earlier, a refused list would look
    // applied and the retry would skip it.
    activeWlACLPolicies_[id] = Applied{endpointId, std::move(computed->rules)};
  }
  pendingWlEpUpdates_.erase(id);
  return false;
}

// Records the endpoint and moves its links from the old set IDs to the new ones. Going from {p1,
// p2} to {p2, p3} takes the endpoint off p1, leaves p2 alone and adds it to p3. A set without
// users loses its entry, so endpointsBySetId_ holds only sets in use.
void EndpointManager::Activate(const WorkloadEndpointID& id, EndpointPtr ep, std::set<std::string> setIds) {
  activeWlEndpoints_[id] = std::move(ep);
  std::set<std::string>& recorded = setIdsByEndpoint_[id];
  for (const std::string& old : recorded) {
    if (!setIds.contains(old)) {
      // Used without a check: each recorded set ID has an entry that contains this endpoint, which
      // holds as long as both maps are changed only here and in Forget.
      auto users = endpointsBySetId_.find(old);
      users->second.erase(id);
      if (users->second.empty()) {
        endpointsBySetId_.erase(users);
      }
    }
  }
  for (const std::string& setId : setIds) {
    endpointsBySetId_[setId].insert(id);
  }
  recorded = std::move(setIds);
}

void EndpointManager::Forget(const WorkloadEndpointID& id) {
  // The empty set unlinks the endpoint from all its sets. This must come before the erasures,
  // since Activate reads setIdsByEndpoint_ and also creates entries in both maps, even for an
  // unknown endpoint.
  Activate(id, nullptr, {});
  activeWlEndpoints_.erase(id);
  setIdsByEndpoint_.erase(id);
  activeWlACLPolicies_.erase(id);
}

Result<EndpointManager::Computed> EndpointManager::ComputeRules(const pb::WorkloadEndpoint& ep) {
  Computed out;
  // Decided per direction, so a default tier with only ingress policies still lets egress fall
  // back to the profiles.
  const bool defaultIngress = DefaultTierHasPolicies(ep, true);
  const bool defaultEgress = DefaultTierHasPolicies(ep, false);
  log::Debugf("default tier has ingress policies: %v, egress policies: %v", defaultIngress, defaultEgress);
  // Both directions add to the same setIds, so a change to a set used in either one refreshes the
  // endpoint.
  NEROVA_TRY(std::vector<AclRule> ingress, DirectionRules(ep, true, defaultIngress, out.setIds));
  NEROVA_TRY(std::vector<AclRule> egress, DirectionRules(ep, false, defaultEgress, out.setIds));
  if (std::optional<AclRule> hostRule = NodeToEndpointRule()) {
    log::WithField("hostAddrs", ListText(hostAddrs_)).Debug("Adding node->endpoint allow rule");
    // Placed ahead of all tier rules, ingress and egress, in the finished list.
    out.rules.push_back(std::move(*hostRule));
  }
  out.rules.reserve(out.rules.size() + ingress.size() + egress.size());
  std::move(ingress.begin(), ingress.end(), std::back_inserter(out.rules));
  std::move(egress.begin(), egress.end(), std::back_inserter(out.rules));
  return out;
}

// Builds one direction's rules: a rule list per tier with enforced policies, then one for the
// profiles if they apply, all flattened into a single list. The set IDs used are added to setIds,
// from which Activate makes its links.
Result<std::vector<AclRule>> EndpointManager::DirectionRules(const pb::WorkloadEndpoint& ep, bool inbound,
                                                             bool defaultTierHasPolicies,
                                                             std::set<std::string>& setIds) {
  std::vector<std::vector<AclRule>> tiers;
  for (const pb::TierInfo& tier : ep.tiers()) {
    log::Debugf("windows workload %v, tiers: %v", ep.name(), tier.name());
    const std::vector<std::string> ids = EnforcedSetIds(inbound ? tier.ingress_policies() : tier.egress_policies());
    if (ids.empty()) {
      continue;
    }
    setIds.insert(ids.begin(), ids.end());
    // Only the exact text "Pass" gives false here; any other default action, an empty one
    // included, gives true.
    tiers.push_back(policysetsDataplane_.GetPolicySetRules(ids, inbound, tier.default_action() != "Pass"));
  }
  // Profiles apply when the default tier has no enforced policy for the direction, even if other
  // tiers do. A tier "a" with one ingress policy beside an empty "default" gives two lists: that
  // of "a", then that of the profiles.
  if (tiers.empty() || !defaultTierHasPolicies) {
    const std::vector<std::string> names(ep.profile_ids().begin(), ep.profile_ids().end());
    const std::vector<std::string> profiles = ProfileIDsToStrings(kProfilePrefix, names);
    setIds.insert(profiles.begin(), profiles.end());
    tiers.push_back(policysetsDataplane_.GetPolicySetRules(profiles, inbound, true));
  }
  std::vector<AclRule> rules = FlattenTiers(tiers);
  if (log::DebugOn()) {
    for (const AclRule& rule : rules) {
      log::WithField("rule", rule.String())
          .Debug(inbound ? "ingress rules after flattening" : "egress rules after flattening");
    }
  }
  NEROVA_CHECK(RewritePriorities(rules, kPriorityLimit));
  // Added after the priorities are rewritten, so this rule keeps the priority it was created with.
  rules.push_back(policysetsDataplane_.NewHostRule(inbound));
  return rules;
}

std::optional<AclRule> EndpointManager::NodeToEndpointRule() {
  if (hostAddrs_.empty()) {
    log::Warning("Didn't detect any IPs on the host; host-to-pod traffic may be blocked.");
    return std::nullopt;
  }
  AclRule rule = policysetsDataplane_.NewRule(true, kHostToEndpointPriority);
  rule.action = std::string(platform::hns::acl::kActionAllow);
  rule.remoteAddresses = policysets::SharedText(absl::StrJoin(hostAddrs_, ","));
  rule.id = std::string(kHostToEndpointRuleId);
  return rule;
}

Result<void> EndpointManager::ApplyRules(const WorkloadEndpointID& id, const std::string& endpointId,
                                         const std::vector<AclRule>& rules) {
  const log::Entry logCxt = log::WithFields({{"id", id.String()}, {"endpointId", endpointId}});
  logCxt.Info("Applying endpoint rules");
  if (rules.empty()) {
    logCxt.Info("No policies/profiles were specified, all rules will be removed from this endpoint");
  } else if (log::DebugOn()) {
    for (const AclRule& rule : rules) {
      logCxt.WithField("rule", rule.String()).Debug("Complete set of rules to be applied");
    }
  }
  logCxt.Debug("Sending request to hns to apply the rules");
  std::vector<platform::hns::acl::HnsAclPolicy> policies;
  policies.reserve(rules.size());
  for (const AclRule& rule : rules) {
    policies.push_back(rule.ToHnsAclPolicy());
  }
  if (auto err = hns_.ApplyAclPolicies(endpointId, policies); !err) {
    logCxt.WithError(err.error()).Warning("Failed to apply rules. This operation will be retried.");
    // The cause is logged above and replaced by this general error, which ProcessPending passes
    // on.
    return Error::New("endpoint update failed");
  }
  return Ok();
}

Result<std::string> EndpointManager::GetHnsEndpointId(const std::string& ip) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto hit = addressToEndpointId_.find(ip); hit != addressToEndpointId_.end()) {
      log::WithFields({{"ip", ip}, {"id", hit->second}}).Info("Resolved hns endpoint id");
      return hit->second;
    }
    if (attempt == 0) {
      log::WithField("ip", ip).Debug("Cache miss, requesting a cache refresh");
      (void)RefreshHnsEndpointCache(true);
    }
  }
  log::WithField("ip", ip).Info("Could not resolve hns endpoint id");
  return EndpointNotFound();
}

Result<void> EndpointManager::RefreshHnsEndpointCache(bool force) {
  // force skips the age check. Without it, a cache filled less than 600 seconds ago is kept.
  if (!force && lastCacheUpdate_ && clock_.Monotonic() - *lastCacheUpdate_ < kCacheFreshness) {
    log::Debug("Skipping HNS endpoint cache update; cache is recent.");
    return Ok();
  }
  log::Info("Refreshing the endpoint cache");
  // Listed before the cache is cleared, so a failed request leaves the earlier entries usable.
  auto endpoints = hns_.HNSListEndpointRequest();
  if (!endpoints) {
    log::Infof("Failed to obtain HNS endpoints: %v", endpoints.error());
    return endpoints.error();
  }
  log::Debug("Clearing the endpoint cache");
  // The old entries are set aside and struck off as their addresses turn up again; what remains at
  // the end is logged as removed.
  std::map<std::string, std::string, std::less<>> old = std::exchange(addressToEndpointId_, {});
  for (const platform::hns::HnsEndpoint& ep : *endpoints) {
    if (ep.isRemoteEndpoint) {
      log::WithField("id", ep.id).Debug("Skipping remote endpoint");
      continue;
    }
    if (!stdx::regexp::Matches(hnsNetworkRegexp_, ep.virtualNetworkName)) {
      log::WithFields({{"id", ep.id}, {"ourNet", NetworkPattern()}, {"endpointNet", ep.virtualNetworkName}})
          .Debug("Skipping endpoint on other HNS network");
      continue;
    }
    // Endpoints in any other state stay out of the cache, so a workload address cannot resolve to
    // one without a container.
    if (ep.state != platform::hns::kStateAttached && ep.state != platform::hns::kStateAttachedSharing) {
      log::WithFields({{"id", ep.id}, {"name", ep.name}})
          .Warning("This is a stale endpoint with no container attached");
      log::WithFields({{"id", ep.id},
                       {"name", ep.name},
                       {"state", ep.state},
                       {"sharedcontainers", ListText(ep.sharedContainers.value_or(std::vector<std::string>{}))}})
          .Debug("Stale endpoint debug information");
      continue;
    }
    const std::string address = ep.ipAddress + "/32";
    log::WithFields({{"IPAddress", address}, {"EndpointId", ep.id}}).Debug("Adding HNS Endpoint Id entry to cache");
    // If two endpoints share an address, the one listed later wins.
    addressToEndpointId_[address] = ep.id;
    if (old.erase(address) > 0) {
      log::Debug("Endpoint already cached.");
    } else {
      log::Info("Found new HNS endpoint");
    }
  }
  for (const auto& [address, id] : old) {
    log::WithField("id", address).Info("HNS endpoint removed from cache");
  }
  log::Infof("Cache refresh is complete. %v endpoints were cached", addressToEndpointId_.size());
  // Set only after a complete refresh, so a failed listing does not make the cache look recent.
  lastCacheUpdate_ = clock_.Monotonic();
  return Ok();
}

HostAddrs ExtractUnicastIPv4Addrs(const std::vector<platform::hns::IfAddr>& addrs) {
  HostAddrs out;
  for (const platform::hns::IfAddr& addr : addrs) {
    const std::optional<stdx::inet::Address> parsed = stdx::inet::ParseAddress(addr.address);
    if (!parsed) {
      continue;
    }
    const auto& b = parsed->bytes;
    const bool mapped =
        std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
    if (!mapped || b[12] == 127) {
      continue;
    }
    out.push_back(stdx::inet::AddressText(std::span<const uint8_t>(b.data() + 12, 4)) + "/32");
  }
  return out;
}

void LoopPollingForInterfaceAddrs(platform::hns::HostInterfaces& host, Channel<HostAddrs> updates,
                                  stdx::clock::Clock& clock, std::stop_token stop) {
  auto ticker = clock.NewTicker(kPollInterval);
  if (!ticker) {
    log::WithError(ticker.error()).Panic("Failed to start the host address poll");
    return;
  }
  // Starts empty, so the first list that is not empty is sent even if the addresses have not
  // changed since the process started.
  HostAddrs lastSent;
  while (!stop.stop_requested()) {
    bool stopped = false;
    // The wait comes before the listing, so the first poll happens one interval after the start.
    stdx::chans::Select().Recv((*ticker)->C()).Stopped(stop, [&] { stopped = true; }).Wait();
    if (stopped) {
      return;
    }
    auto addrs = host.ListInterfaceAddrs();
    if (!addrs) {
      log::WithError(addrs.error()).Fatal("Failed to get host interface addresses");
      return;
    }
    HostAddrs update = ExtractUnicastIPv4Addrs(*addrs);
    std::sort(update.begin(), update.end());
    // An empty list is not sent, so a moment without addresses does not clear what the receiver
    // has.
    if (update.empty() || update == lastSent) {
      continue;
    }
    log::WithField("update", ListText(update)).Debug("Interface addresses updated.");
    // May wait long for a receiver, so a stop request has to be able to interrupt it. update is
    // copied into the send because it is moved into lastSent afterwards.
    stdx::chans::Select().Send(updates, update).Stopped(stop, [&] { stopped = true; }).Wait();
    if (stopped) {
      return;
    }
    lastSent = std::move(update);
  }
}

}  // namespace nerova::tovak::dataplane::windows
