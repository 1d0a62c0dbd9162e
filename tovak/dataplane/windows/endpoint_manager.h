#pragma once
// tovak/dataplane/windows/endpoint_manager.h: the node's workload endpoints programmed as HNS
// ACL lists, and the poll of the host's own addresses.
//
//   EndpointManager                the third manager of the driver: finds each workload's HNS
//                                  endpoint, computes its ordered rule list from its tiers,
//                                  policies and profiles, and applies it when it changed
//   ExtractUnicastIPv4Addrs        the host's IPv4 addresses (loopback left out) as "a.b.c.d/32"
//   LoopPollingForInterfaceAddrs   the poll task: every 10 s, a changed list onto a queue
//
//   EndpointManager mgr(hnsAPI, policySets, host, env, clock);   // KUBE_NETWORK read here
//   mgr.OnUpdate(workloadEndpointUpdate);                  // recorded only
//   NEROVA_CHECK(mgr.CompleteDeferredWork());             // HNS listed, rules applied
//
// An endpoint's rule list: "allow-host-to-endpoint" first (the host's addresses may reach it),
// then per direction its tiers flattened and renumbered with the host rule last. Staged
// policies never count: a tier whose policies of a direction are all staged has none there.
// The list last applied is kept with the HNS endpoint ID it went to, and an equal list is not
// sent again to that ID. Every set ID an endpoint's list was built from is indexed, so a change
// of any of them (any tier, either direction, the profiles) marks exactly the endpoints that use
// it. A numbering past 65535 is treated as a failed lookup: the endpoint keeps its earlier rules
// and stays pending. Each pass starts at another endpoint, so one that HNS keeps refusing cannot
// hold up the others for good.
//
// Everything but the poll task runs on the driver's one task; no locks. An invalid KUBE_NETWORK
// and a failed address listing (here or in the poll) are fatal.

#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "lib/std/regexp/regexp.h"
#include "platform/hns/api.h"
#include "platform/os/env.h"
#include "tovak/dataplane/windows/hns/api.h"
#include "tovak/dataplane/windows/managers.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/proto/messages.h"

#include <google/protobuf/message.h>

#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::dataplane::windows {

/// A list of host addresses, each "a.b.c.d/32", sorted.
using HostAddrs = std::vector<std::string>;

/// The network-name pattern when KUBE_NETWORK is empty.
inline constexpr std::string_view kDefaultNetworkName = "(?i)nerova.*";
/// The host's rule ID, and its priority.
inline constexpr std::string_view kHostToEndpointRuleId = "allow-host-to-endpoint";
inline constexpr uint16_t kHostToEndpointPriority = 900;
/// The highest priority a flattened list is numbered up to.
inline constexpr uint16_t kPriorityLimit = 65000;

/// A workload endpoint's identity.
struct WorkloadEndpointID {
  std::string orchestratorId;
  std::string workloadId;
  std::string endpointId;

  static WorkloadEndpointID From(const pb::WorkloadEndpointID& id) {
    return {id.orchestrator_id(), id.workload_id(), id.endpoint_id()};
  }
  std::string String() const { return orchestratorId + "/" + workloadId + "/" + endpointId; }
  auto operator<=>(const WorkloadEndpointID&) const = default;
};

class EndpointManager final : public Manager {
 public:
  /// Reads KUBE_NETWORK from env and the host's addresses from host (both fatal when they
  /// fail). hns, sets, host and clock must outlive the manager.
  EndpointManager(hns::API& hns, policysets::PolicySetsDataplane& sets, platform::hns::HostInterfaces& host,
                  const platform::os::Env& env, stdx::clock::Clock& clock);

  // Manager
  Result<void> CompleteDeferredWork() override;
  void OnUpdate(const google::protobuf::Message& message) override;

  /// Keeps the newest list until the next pass looks at it.
  void OnHostAddrsUpdate(HostAddrs addrs) { pendingHostAddrs_ = std::move(addrs); }
  /// Queues a changed IP set for the next pass.
  void OnIPSetsUpdate(std::string_view ipSetId) { pendingIPSetUpdate_.insert(std::string(ipSetId)); }
  /// Rebuilds the address -> HNS endpoint cache; without force only when older than 600 s.
  Result<void> RefreshHnsEndpointCache(bool force);

  /// The host addresses in use.
  const HostAddrs& HostAddresses() const { return hostAddrs_; }
  /// The network-name pattern's text.
  const std::string& NetworkPattern() const { return stdx::regexp::Source(hnsNetworkRegexp_); }

 private:
  struct Applied {
    std::string hnsEndpointId;
    std::vector<policysets::AclRule> rules;
  };
  struct Computed {
    std::vector<policysets::AclRule> rules;
    std::set<std::string> setIds;  // every policy set the list was built from
  };
  using EndpointPtr = std::shared_ptr<const pb::WorkloadEndpoint>;

  void ProcessIpSetUpdate(std::string_view ipSetId);
  void ProcessPolicyProfileUpdate(const std::string& policySetId);
  void RefreshPendingWlEpUpdates(const std::vector<std::string>& policySetIds);
  Result<std::string> GetHnsEndpointId(const std::string& ip);
  Result<Computed> ComputeRules(const pb::WorkloadEndpoint& ep);
  // One direction's tiers flattened and renumbered, host rule last; the set IDs it read are
  // added to setIds.
  Result<std::vector<policysets::AclRule>> DirectionRules(const pb::WorkloadEndpoint& ep, bool inbound,
                                                          bool defaultTierHasPolicies, std::set<std::string>& setIds);
  std::optional<policysets::AclRule> NodeToEndpointRule();
  Result<void> ApplyRules(const WorkloadEndpointID& id, const std::string& endpointId,
                          const std::vector<policysets::AclRule>& rules);
  void Activate(const WorkloadEndpointID& id, EndpointPtr ep, std::set<std::string> setIds);
  void Forget(const WorkloadEndpointID& id);
  // Processes one pending entry; true when its lookup failed and it stays pending.
  Result<bool> ProcessPending(const WorkloadEndpointID& id, const std::optional<EndpointPtr>& update);

  stdx::regexp::Regexp hnsNetworkRegexp_;
  policysets::PolicySetsDataplane& policysetsDataplane_;
  std::map<WorkloadEndpointID, std::optional<EndpointPtr>> pendingWlEpUpdates_;
  std::map<WorkloadEndpointID, EndpointPtr> activeWlEndpoints_;
  std::map<WorkloadEndpointID, Applied> activeWlACLPolicies_;
  // Set ID -> the active endpoints whose lists use it, and the reverse.
  std::map<std::string, std::set<WorkloadEndpointID>, std::less<>> endpointsBySetId_;
  std::map<WorkloadEndpointID, std::set<std::string>> setIdsByEndpoint_;
  std::map<std::string, std::string, std::less<>> addressToEndpointId_;
  std::optional<stdx::clock::MonoTime> lastCacheUpdate_;
  hns::API& hns_;
  stdx::clock::Clock& clock_;
  std::set<std::string> pendingIPSetUpdate_;
  std::optional<HostAddrs> pendingHostAddrs_;
  HostAddrs hostAddrs_;
  size_t passes_ = 0;  // where the next pass starts among the pending endpoints
};

/// The IPv4, non-loopback addresses (IPv4-mapped ones included) as "a.b.c.d/32", in the order
/// given; entries that are not addresses are skipped.
HostAddrs ExtractUnicastIPv4Addrs(const std::vector<platform::hns::IfAddr>& addrs);

/// Every 10 s by clock: lists the host's addresses (a failure is fatal) and, when the sorted
/// list is non-empty and differs from the last one sent, sends it on updates (waiting for room).
/// Ends when stop is requested.
void LoopPollingForInterfaceAddrs(platform::hns::HostInterfaces& host, Channel<HostAddrs> updates,
                                  stdx::clock::Clock& clock, std::stop_token stop);

}  // namespace nerova::tovak::dataplane::windows
