#include "tovak/calc/policy_resolver.h"

#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/recorders.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/policy_resolver_testing.h"
#include "tovak/calc/policy_updates_testing.h"
#include "tovak/calc/policy_sorter.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace policyresolvertesting;
namespace model = backend::model;
namespace log = platform::log;
using backend::api::SyncStatus;
using tests::calc::Deletion;
using tests::calc::Put;

// Records of the resolver's own interfaces, driven directly.
class Recorder final : public PolicyResolverCallbacks {
 public:
  struct Call {
    std::string key;
    bool hasEndpoint;
    size_t numData;
    std::optional<EndpointBGPPeer> peer;
    size_t numTiers;
  };
  void OnEndpointTierUpdate(const EndpointKey& key, const model::Value& endpoint,
                            const std::vector<EndpointComputedDataPtr>& data,
                            const std::optional<EndpointBGPPeer>& peer, const std::vector<TierInfo>& tiers) override {
    calls.push_back({tests::calc::EndpointText(key), endpoint.HasValue(), data.size(), peer, tiers.size()});
  }
  std::vector<Call> calls;
};

class NoData final : public EndpointComputedData {
 public:
  void ApplyTo(pb::WorkloadEndpoint&) const override {}
};

// Computed data and BGP peers mark the endpoint, unknown or not; clearing a kind never set
// marks nothing; an empty peer name is sent as no peer; a matched policy whose metadata has not
// arrived waits, with a warning at each flush, until it does; both callbacks hear every update
// in registration order.
TEST(PolicyResolver, ComputedDataPeersAndPendingPolicies) {
  tests::LogCapture logs;
  PolicyResolver resolver(PolicyResolverMetrics{});
  Recorder first, second;
  resolver.RegisterCallback(&first);
  resolver.RegisterCallback(&second);
  resolver.OnDatamodelStatus(SyncStatus::kInSync);
  resolver.OnUpdate(Put(Wep("w"), Endpoint({})));
  resolver.Flush();
  first.calls.clear();

  resolver.OnEndpointComputedDataUpdate(Wep("w"), "Istio", nullptr);
  EXPECT_EQ(resolver.NumDirtyEndpoints(), 0u) << "clearing what is not there";
  auto data = std::make_shared<NoData>();
  resolver.OnEndpointComputedDataUpdate(Wep("w"), "Istio", data);
  resolver.OnEndpointComputedDataUpdate(Wep("w"), "LiveMigration", data);
  resolver.OnEndpointBGPPeerDataUpdate(Wep("w"), EndpointBGPPeer{.v3PeerName = ""});
  resolver.Flush();
  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0].numData, 2u);
  EXPECT_EQ(first.calls[0].peer, std::nullopt) << "an empty name is no peer";
  resolver.OnEndpointComputedDataUpdate(Wep("w"), "Istio", nullptr);
  resolver.OnEndpointBGPPeerDataUpdate(Wep("w"), EndpointBGPPeer{.v3PeerName = "peer-a"});
  resolver.Flush();
  ASSERT_EQ(first.calls.size(), 2u);
  EXPECT_EQ(first.calls[1].numData, 1u);
  EXPECT_EQ(first.calls[1].peer, EndpointBGPPeer{.v3PeerName = "peer-a"});

  // Data for an endpoint never seen is stored and sent as an unknown endpoint.
  resolver.OnEndpointComputedDataUpdate(Wep("ghost"), "Istio", data);
  resolver.Flush();
  ASSERT_EQ(first.calls.size(), 3u);
  EXPECT_EQ(first.calls[2].key, "ns/ghost/eth0");
  EXPECT_FALSE(first.calls[2].hasEndpoint);
  EXPECT_EQ(first.calls[2].numData, 0u);

  // A deleted workload endpoint loses its computed data; its peer entry stays.
  resolver.OnUpdate(Deletion(Wep("w")));
  resolver.OnUpdate(Put(Wep("w"), Endpoint({})));
  resolver.Flush();
  ASSERT_EQ(first.calls.size(), 4u);
  EXPECT_EQ(first.calls[3].numData, 0u);
  EXPECT_EQ(first.calls[3].peer, EndpointBGPPeer{.v3PeerName = "peer-a"});

  resolver.OnPolicyMatch(Pol("late"), Wep("w"));
  resolver.OnUpdate(Put(TierKey("default"), Tier(1)));
  resolver.Flush();
  EXPECT_TRUE(logs.Logged(log::Level::kWarning,
                          "PolicyResolver missing policy metadata for " + Pol("late").String() + " during flush"));
  EXPECT_EQ(resolver.NumPendingPolicies(), 1u);
  EXPECT_EQ(first.calls.back().numTiers, 0u);
  resolver.OnUpdate(Put(Pol("late"), Policy("all()", 1)));
  resolver.Flush();
  EXPECT_EQ(resolver.NumPendingPolicies(), 0u);
  EXPECT_EQ(first.calls.back().numTiers, 1u);
  ASSERT_EQ(second.calls.size(), first.calls.size() + 1) << "second also heard the first flush";

  EXPECT_THROW(resolver.OnUpdate(Put(Pol("bad"), model::Tier{})), Panic);
  EXPECT_THROW(resolver.OnUpdate(Put(Wep("bad"), model::Tier{})), Panic);
}

}  // namespace
}  // namespace nerova::tovak::calc
