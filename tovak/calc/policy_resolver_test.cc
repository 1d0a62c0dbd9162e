#include "tovak/calc/policy_resolver.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/net/ip.h"
#include "lib/std/errors/panic.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/calc/mini_graph.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/recorders.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/results.h"

#include <absl/strings/str_split.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace log = platform::log;
using backend::api::SyncStatus;
using tests::calc::Deletion;
using tests::calc::EndpointState;
using tests::calc::MiniGraph;
using tests::calc::Put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

model::PolicyKey Pol(std::string name) {
  return model::PolicyKey{.name = std::move(name), .namespaceName = "", .kind = "GlobalNetworkPolicy"};
}

model::Policy Policy(std::string selector, double order, std::string tier = "default", std::string action = "allow") {
  model::Policy p;
  p.tier = std::move(tier);
  p.order = order;
  p.selector = std::move(selector);
  p.inboundRules = std::vector<model::Rule>{model::Rule{.action = std::move(action)}};
  return p;
}

model::TierKey TierKey(std::string name) { return model::TierKey{.name = std::move(name)}; }
model::Tier Tier(double order) { return model::Tier{.order = order, .defaultAction = "Deny"}; }

model::WorkloadEndpointKey Wep(std::string name, std::string host = "node-a") {
  return model::WorkloadEndpointKey{
      .hostname = std::move(host), .orchestratorID = "k8s", .workloadID = "ns/" + std::move(name), .endpointID = "eth0"};
}

model::HostEndpointKey Hep(std::string name) {
  return model::HostEndpointKey{.hostname = "node-a", .endpointID = std::move(name)};
}

model::WorkloadEndpoint Endpoint(const Labels& labels) {
  model::WorkloadEndpoint e;
  e.state = "active";
  e.name = "cali0";
  e.labels = stdx::uniquelabels::Make(labels);
  return e;
}

model::HostEndpoint HostEndpoint(const Labels& labels) {
  model::HostEndpoint e;
  e.name = "eth0";
  e.labels = stdx::uniquelabels::Make(labels);
  return e;
}

Strings Tiers(const MiniGraph& g, const EndpointKey& key) { return g.sequencer.Endpoint(key).tiers; }

// Before the first in-sync status flushes send nothing; the first flush after it sends every
// local endpoint once, with only the valid tiers holding a policy that selects it, tiers and
// policies in order (the first and third of a tier's three without the second); a policy of a
// tier without its resource is listed once the tier arrives.
TEST(PolicyResolver, FirstFlushAfterInSyncSendsEachEndpointOnceInOrder) {
  MiniGraph g;
  g.Send({Put(TierKey("t1"), Tier(1)), Put(TierKey("default"), Tier(100)), Put(Pol("a"), Policy("all()", 5, "t1")),
          Put(Pol("b"), Policy("app == 'web'", 1, "t1")), Put(Pol("f"), Policy("app == 'db'", 3, "t1")),
          Put(Pol("c"), Policy("app == 'web'", 10)),
          Put(Pol("d"), Policy("app == 'none'", 1)), Put(Pol("e"), Policy("app == 'db'", 1, "later")),
          Put(Wep("w1"), Endpoint({{"app", "web"}})), Put(Wep("w2"), Endpoint({{"app", "db"}})),
          Put(Wep("remote", "node-b"), Endpoint({{"app", "web"}})), Put(Hep("h1"), HostEndpoint({{"app", "web"}}))});
  g.Flush();
  EXPECT_THAT(g.sequencer.Flushes(), ElementsAre(IsEmpty()));
  g.Status(SyncStatus::kInSync);
  g.Flush();
  ASSERT_EQ(g.sequencer.Flushes().size(), 2u);
  EXPECT_THAT(g.sequencer.Flushes()[1], UnorderedElementsAre("ns/w1/eth0", "ns/w2/eth0", "hep:node-a/h1"));
  EXPECT_THAT(Tiers(g, Wep("w1")), ElementsAre("t1: b a", "default: c"));
  EXPECT_THAT(Tiers(g, Wep("w2")), ElementsAre("t1: f a"));
  EXPECT_THAT(Tiers(g, Hep("h1")), ElementsAre("t1: b a", "default: c"));
  EXPECT_TRUE(g.sequencer.Endpoint(Wep("w2")).present);
  EXPECT_FALSE(g.sequencer.Endpoints().contains(EndpointKey(Wep("remote", "node-b"))));

  g.Send(Put(TierKey("later"), Tier(50)));
  g.Flush();
  EXPECT_THAT(g.sequencer.Flushes().back(), UnorderedElementsAre("ns/w1/eth0", "ns/w2/eth0", "hep:node-a/h1"));
  EXPECT_THAT(Tiers(g, Wep("w2")), ElementsAre("t1: f a", "later: e"));
  g.Flush();
  EXPECT_THAT(g.sequencer.Flushes().back(), IsEmpty());
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

// What each change re-sends at the next flush: a tier update every endpoint some policy
// selects and no other; an order change the policy's endpoints; a rules-only change none; a
// deleted endpoint gets one update without endpoint or tiers; a new endpoint that no policy
// selects is sent with no tiers.
TEST(PolicyResolver, ChangesReSendOnlyTheEndpointsTheyAffect) {
  MiniGraph g;
  g.Send({Put(TierKey("default"), Tier(100)), Put(Pol("web"), Policy("app == 'web'", 10)),
          Put(Pol("db"), Policy("app == 'db'", 20)), Put(Wep("w1"), Endpoint({{"app", "web"}})),
          Put(Wep("w2"), Endpoint({{"app", "db"}})), Put(Wep("idle"), Endpoint({{"app", "none"}}))});
  g.Status(SyncStatus::kInSync);
  g.Flush();
  EXPECT_THAT(Tiers(g, Wep("idle")), IsEmpty());
  EXPECT_TRUE(g.sequencer.Endpoint(Wep("idle")).present);

  struct Row {
    std::string what;
    backend::api::Update update;
    Strings resent;
  };
  const Row rows[] = {
      {"tier order", Put(TierKey("default"), Tier(5)), {"ns/w1/eth0", "ns/w2/eth0"}},
      {"policy order", Put(Pol("web"), Policy("app == 'web'", 30)), {"ns/w1/eth0"}},
      {"rules only", Put(Pol("web"), Policy("app == 'web'", 30, "default", "deny")), {}},
      {"unmatched policy", Put(Pol("db2"), Policy("app == 'nothing'", 1)), {}},
      {"endpoint deleted", Deletion(Wep("w2")), {"ns/w2/eth0"}},
      {"endpoint added", Put(Wep("w3"), Endpoint({{"app", "other"}})), {"ns/w3/eth0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g.Send(row.update);
    g.Flush();
    EXPECT_THAT(g.sequencer.Flushes().back(), UnorderedElementsAreArray(row.resent));
  }
  const EndpointState gone = g.sequencer.Endpoint(Wep("w2"));
  EXPECT_FALSE(gone.present);
  EXPECT_THAT(gone.tiers, IsEmpty());
  EXPECT_THAT(Tiers(g, Wep("w3")), IsEmpty());
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

// A policy that gains its first match and loses it before a flush never enters the sorter
// with the metadata of that moment: after an order change and a new match it is ordered by
// its current order, and no "Failed to find tier" warning appears on the way.
TEST(PolicyResolver, PolicyUnmatchedBeforeFlushIsOrderedByItsCurrentMetadata) {
  tests::LogCapture logs;
  MiniGraph g;
  g.Send({Put(TierKey("default"), Tier(100)), Put(Pol("p"), Policy("app == 'x'", 10)),
          Put(Pol("q"), Policy("has(app)", 20)), Put(Wep("w"), Endpoint({{"app", "y"}}))});
  g.Status(SyncStatus::kInSync);
  g.Flush();
  EXPECT_THAT(Tiers(g, Wep("w")), ElementsAre("default: q"));

  g.Send(Put(Wep("w"), Endpoint({{"app", "x"}})));  // p matches
  g.Send(Put(Wep("w"), Endpoint({{"app", "y"}})));  // and stops
  EXPECT_EQ(g.resolver->NumPendingPolicies(), 0u);
  g.Flush();
  EXPECT_FALSE(g.resolver->Sorter().HasPolicy(Pol("p")));
  g.Send(Put(Pol("p"), Policy("app == 'x'", 30)));
  g.Send(Put(Wep("w"), Endpoint({{"app", "x"}})));
  g.Flush();
  EXPECT_THAT(Tiers(g, Wep("w")), ElementsAre("default: q p"));
  for (const auto& line : logs.LinesAt(log::Level::kWarning)) {
    EXPECT_EQ(line.message.find("Failed to find tier"), std::string::npos) << line.message;
  }
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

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
                            const std::vector<EndpointComputedDataPtr>& data, const std::optional<EndpointBGPPeer>& peer,
                            const std::vector<TierInfo>& tiers) override {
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
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "PolicyResolver missing policy metadata for " +
                                                    Pol("late").String() + " during flush"));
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

// The two gauges scrape with their names and help texts and promtool reads them without a
// remark; they count the local endpoints and the policies that select one.
TEST(PolicyResolver, GaugesScrapeAndCount) {
  MiniGraph g;
  g.Send({Put(Pol("web"), Policy("app == 'web'", 10)), Put(Pol("none"), Policy("app == 'x'", 10)),
          Put(Wep("w1"), Endpoint({{"app", "web"}})), Put(Wep("w2"), Endpoint({{"app", "web"}})),
          Put(Wep("r", "node-b"), Endpoint({{"app", "web"}}))});
  const std::string scrape = g.registry.Scrape();
  EXPECT_THAT(scrape, ::testing::HasSubstr("# HELP tovak_active_local_endpoints Number of active endpoints on this "
                                           "host.\n# TYPE tovak_active_local_endpoints gauge\n"
                                           "tovak_active_local_endpoints 2\n"));
  EXPECT_THAT(scrape, ::testing::HasSubstr("# HELP tovak_active_local_policies Number of active policies on this "
                                           "host.\n# TYPE tovak_active_local_policies gauge\n"
                                           "tovak_active_local_policies 1\n"));
  prometheus::Registry taken;
  ASSERT_TRUE(RegisterPolicyResolverMetrics(taken));
  EXPECT_FALSE(RegisterPolicyResolverMetrics(taken));

  const bool havePromtool = tests::RunProcess({"promtool", "--version"}).value_or(tests::ProcessResult{}).exitCode == 0;
  NEROVA_REQUIRE(havePromtool, "promtool", "prometheus");
  auto check = tests::RunProcess({"promtool", "check", "metrics"}, {.stdinText = scrape});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->exitCode, 0) << check->out << check->err << "\n" << scrape;
}

// On the Kubernetes fixture, each local pod's tiers name exactly the policies whose podSelector
// kubectl says selects it, in enforcement order (ascending order, then "<name>/<namespace>/
// <kind>" byte by byte); pods of the other node get nothing.
TEST(PolicyResolver, FixtureTiersFollowKubernetesSelection) {
  NEROVA_REQUIRE_KUBECTL();
  const tests::calc::K8sFixture& f = tests::calc::K8sFixture::Get();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto oracle, tests::calc::KubectlOracle::Start(f));
  // pod -> (order, sort text, policy text) of each policy selecting it
  std::map<std::string, std::vector<std::tuple<double, std::string, std::string>>> want;
  for (const tests::calc::Json& policy : f.networkPolicies) {
    const model::PolicyKey key = tests::calc::K8sFixture::PolicyKeyOf(policy);
    const model::Policy& v1 = f.V1Policy(policy);
    NEROVA_ASSERT_OK_AND_ASSIGN(std::set<std::string> pods, oracle->SelectedPods(policy));
    for (const std::string& pod : pods) {
      want[pod].emplace_back(v1.order.value_or(1e300), key.name + "/" + key.namespaceName + "/" + key.kind,
                             tests::calc::PolicyText(key));
    }
  }
  MiniGraph g({.hostname = f.localNode});
  g.Send(f.v1Updates);
  g.Status(SyncStatus::kInSync);
  g.Flush();
  size_t listed = 0;
  for (const tests::calc::Json& pod : f.pods) {
    const std::string name = tests::calc::K8sFixture::NameOf(pod);
    SCOPED_TRACE(name);
    const EndpointKey key = f.PodEndpoint(pod);
    if (!f.IsLocal(pod)) {
      EXPECT_FALSE(g.sequencer.Endpoints().contains(key));
      continue;
    }
    const EndpointState state = g.sequencer.Endpoint(key);
    ASSERT_TRUE(state.present);
    auto& selecting = want[name];
    std::sort(selecting.begin(), selecting.end());
    std::string expected = "default:";
    for (const auto& [order, text, pol] : selecting) {
      expected += " " + pol;
    }
    if (selecting.empty()) {
      EXPECT_THAT(state.tiers, IsEmpty());
    } else {
      EXPECT_THAT(state.tiers, ElementsAre(expected));
    }
    listed += selecting.size();
  }
  EXPECT_GT(listed, 6u) << "the fixture exercises the policies";
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

// Seeded random sequences of tier, policy (selector, order, tier), endpoint (local and remote,
// host and workload, labels, Istio enrolment, deletion), BGP peer and node label changes, with
// flushes in between and in-sync arriving part way: after a final flush, every local
// endpoint's last update equals what a fresh graph fed the final state sends, as do the IP
// sets' contents (addresses shared by endpoints) and the active rules; each flush sends each
// endpoint at most once, and exactly as many as were marked; and each endpoint's tiers, built
// from its own policies, equal a walk of every policy of every sorted tier. Live migrations stay
// out: a role keeps the UID it was first sent with, so that UID depends on the history.
TEST(PolicyResolver, IncrementalEqualsRecomputed) {
  const Strings selectors = {"app == 'web'", "has(tier)", "all()", "app == 'db' || tier == 'a'", "!has(app)",
                             "app == 'nothing'"};
  const Strings tiers = {"default", "t1", "t2"};
  const Strings hosts = {"node-a", "node-a", "node-b"};
  const Strings apps = {"web", "db", "cache"};
  size_t members = 0;
  size_t enrolled = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // The final state, by key: the last update sent.
    std::map<std::string, backend::api::Update> finalState;
    std::vector<std::string> order;
    auto remember = [&](const backend::api::Update& u) {
      const std::string k = u.key.String();
      if (!finalState.contains(k)) {
        order.push_back(k);
      }
      finalState.insert_or_assign(k, u);
    };
    MiniGraph g({.istioAmbientMode = true});
    bool inSync = false;
    for (int step = 0; step < 400; ++step) {
      backend::api::Update u;
      switch (pick(9)) {
        case 0:
          u = pick(4) == 0 ? Deletion(TierKey(tiers[pick(3)])) : Put(TierKey(tiers[pick(3)]), Tier(pick(3)));
          break;
        case 1:
        case 2: {
          const std::string name = "p" + std::to_string(pick(8));
          model::Policy p = Policy(selectors[pick(selectors.size())], static_cast<double>(pick(4)), tiers[pick(3)],
                                   pick(2) ? "allow" : "deny");
          p.inboundRules->front().srcSelector = selectors[pick(selectors.size())];
          u = pick(5) == 0 ? Deletion(Pol(name)) : Put(Pol(name), p);
          break;
        }
        case 3:
        case 4:
        case 5: {
          const std::string name = "w" + std::to_string(pick(6));
          const std::string host = hosts[pick(3)];
          Labels labels{{"app", apps[pick(3)]}};
          if (pick(2)) {
            labels["tier"] = "a";
          }
          labels["nerova.dev/orchestrator"] = pick(4) == 0 ? "cni" : "k8s";
          if (const size_t mode = pick(3); mode != 0) {
            labels["istio.io/dataplane-mode"] = mode == 1 ? "ambient" : "none";
          }
          model::WorkloadEndpoint e = Endpoint(labels);
          e.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR("10.0." + std::to_string(pick(3)) + ".1/32")};
          u = pick(5) == 0 ? Deletion(Wep(name, host)) : Put(Wep(name, host), e);
          break;
        }
        case 6: {
          const std::string name = "h" + std::to_string(pick(2));
          u = pick(4) == 0 ? Deletion(Hep(name)) : Put(Hep(name), HostEndpoint({{"app", apps[pick(3)]}}));
          break;
        }
        case 7: {
          const std::string name = "peer" + std::to_string(pick(3));
          const model::ResourceKey key{.name = name, .namespaceName = "", .kind = "BGPPeer"};
          api::BGPPeer peer;
          peer.metadata.name = name;
          peer.spec.localWorkloadSelector = selectors[pick(selectors.size())];
          peer.spec.nodeSelector = pick(2) ? "" : "zone == 'z1'";
          u = pick(4) == 0 ? Deletion(key) : Put(key, peer);
          break;
        }
        case 8: {
          const model::ResourceKey key{.name = "node-a", .namespaceName = "", .kind = "Node"};
          apis::internalapi::Node node;
          node.metadata.name = "node-a";
          if (pick(2)) {
            node.metadata.labels = stdx::sortedmap::StringMap{{"zone", "z1"}};
          }
          u = Put(key, node);
          break;
        }
      }
      remember(u);
      g.Send(u);
      if (step == 150) {
        g.Status(SyncStatus::kInSync);
        inSync = true;
      }
      if (pick(10) == 0) {
        const size_t marked = inSync ? g.resolver->NumDirtyEndpoints() : 0;
        g.Flush();
        EXPECT_EQ(g.sequencer.Flushes().back().size(), marked);
        if (inSync) {
          EXPECT_OK(g.resolver->CheckTierOrder());
        }
      }
    }
    g.Flush();
    MiniGraph fresh({.istioAmbientMode = true});
    for (const std::string& k : order) {
      if (finalState.at(k).value) {
        fresh.Send(finalState.at(k));
      }
    }
    fresh.Status(SyncStatus::kInSync);
    fresh.Flush();
    for (const auto& [key, state] : g.sequencer.Endpoints()) {
      SCOPED_TRACE(key.String());
      enrolled += state.message.is_istio_ambient() ? 1 : 0;
      EXPECT_EQ(state, fresh.sequencer.Endpoint(key)) << state.String() << "\nvs\n"
                                                      << fresh.sequencer.Endpoint(key).String();
    }
    for (const auto& [key, state] : fresh.sequencer.Endpoints()) {
      EXPECT_TRUE(g.sequencer.Endpoints().contains(key)) << key.String();
    }
    EXPECT_EQ(g.sequencer.IPSets(), fresh.sequencer.IPSets());
    for (const auto& [id, set] : g.sequencer.IPSets()) {
      members += set.size();
    }
    EXPECT_EQ(g.sequencer.ActivePolicies(), fresh.sequencer.ActivePolicies());
    EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
  }
  EXPECT_GT(members, 0u) << "the sequences fill IP sets";
  EXPECT_GT(enrolled, 0u) << "the sequences enrol endpoints";
}

}  // namespace
}  // namespace nerova::tovak::calc
