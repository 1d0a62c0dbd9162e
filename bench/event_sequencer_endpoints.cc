/*
 * Feeds the sequencer the workload's local endpoints, all on one host and all carrying the same
 * policy tiers. The tier list is built once through a policy sorter, which is told of each tier
 * before its policies, and the sorted result is reused for every endpoint update. Its policy keys,
 * pol-0 to pol-11, are among those Feed makes active before it calls FeedEndpoints.
 */
#include "bench/event_sequencer_workload.h"

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "tovak/calc/policy_sorter.h"
#include "tovak/calc/sequencer/event_sequencer.h"

#include <optional>
#include <string>
#include <vector>

namespace nerova::bench::sequencer {

using namespace tovak::calc;  // NOLINT: the sequencer's types
namespace model = backend::model;

namespace {

std::vector<TierInfo> ThreeTiers() {
  PolicySorter sorter;
  std::vector<TierInfo> tiers;
  for (int t = 0; t < 3; ++t) {
    const std::string tier = "tier-" + std::to_string(t);
    backend::api::Update u;
    u.key = model::TierKey{.name = tier};
    u.value = model::Value::Make(model::Tier{.order = t, .defaultAction = "Deny"});
    sorter.OnUpdate(u);
    for (int p = 0; p < 4; ++p) {
      // Numbering runs on across tiers: tier 2 holds pol-8 to pol-11, with orders 0 to 3 inside
      // the tier.
      sorter.UpdatePolicy(
          model::PolicyKey{.name = "pol-" + std::to_string(t * 4 + p), .namespaceName = "ns", .kind = "NetworkPolicy"},
          PolicyMetadata{.order = static_cast<double>(p),
                         .flags = PolicyMetadata::kIngress | PolicyMetadata::kEgress,
                         .tier = tier});
    }
  }
  for (const TierInfo* t : sorter.Sorted()) {
    // Sorted yields pointers and the sorter ends with this function, so the tiers are returned as
    // copies.
    tiers.push_back(*t);
  }
  return tiers;
}

}  // namespace

void FeedEndpoints(EventSequencer& seq, int scale) {
  const std::vector<TierInfo> tiers = ThreeTiers();
  for (int e = 0; e < 2000 * scale; ++e) {
    model::WorkloadEndpoint wep;
    wep.state = "active";
    wep.name = "cali" + std::to_string(e);
    wep.profileIDs = std::vector<std::string>{"kns.ns", "ksa.ns.default"};
    wep.ipv4Nets = std::vector{net::MustParseCIDR("10.200." + std::to_string(e / 250) + "." + std::to_string(e % 250) + "/32")};
    seq.OnEndpointTierUpdate(model::WorkloadEndpointKey{.hostname = "node1",
                                                        .orchestratorID = "k8s",
                                                        .workloadID = "ns/pod-" + std::to_string(e),
                                                        .endpointID = "eth0"},
                             model::Value::Make(std::move(wep)), {}, std::nullopt, tiers);
  }
}

}  // namespace nerova::bench::sequencer
