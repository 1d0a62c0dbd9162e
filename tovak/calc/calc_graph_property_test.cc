// A seeded build-up and tear-down of a small cluster through the whole graph: after every
// message the dataplane model is consistent with itself, at quiescence it equals the model (and
// the cluster counts) a fresh graph builds from the final snapshot, and once everything is
// deleted nothing is left: not in the model, not in the lookup caches after the grace period,
// not in the cluster counts and gauges.
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/log_capture.h"

#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/net/prefix.h"
#include "lib/prometheus/registry.h"
#include "tovak/calc/calc_graph.h"
#include "tovak/calc/calc_graph_testing.h"
#include "tovak/calc/l3_route_resolver_testing.h"
#include "tovak/calc/lookups_cache.h"
#include "tovak/calc/stats_collector.h"

#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"

#include <prometheus/gauge.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace graphtesting;  // NOLINT: the fixtures of this test
using backend::api::SyncStatus;
using tests::calc::DataplaneModel;
using tests::calc::GraphHarness;
using ::testing::IsEmpty;

const std::vector<std::string> kSelectors = {"all()", "app == 'web'", "role == 'db'", "role in {'db', 'cache'}",
                                             "has(app)", "app == 'web' && !has(role)"};
const std::vector<std::string> kValues = {"web", "db", "cache"};
const std::vector<std::string> kHosts = {"node-a", "node-b", "node-c"};
const std::vector<std::string> kPortNames = {"http", "metrics"};
const std::vector<std::string> kGlobalConfigKeys = {"LogSeverityScreen", "RouteRefreshInterval"};

// The cluster as the datastore holds it: key text -> update.
class Cluster {
 public:
  explicit Cluster(uint32_t seed) : rng_(seed) {}

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& Of(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }

  // A random change: a put of one item (new or changed) or a deletion.
  Update Change() {
    if (!items_.empty() && Pick(5) == 0) {
      auto it = items_.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(Pick(items_.size())));
      // The ready flag flaps through its value; a datastore without one is not ready.
      if (it->second.key.Get<model::ReadyFlagKey>() == nullptr) {
        Update u = tests::calc::Deletion(it->second.key);
        items_.erase(it);
        return u;
      }
    }
    return Store(Make());
  }

  Update Ready() { return Store(Put(model::ReadyFlagKey{}, true)); }

  // Every item, as updates of type (a resync repeats what was sent; a fresh graph gets it new).
  std::vector<Update> Snapshot(backend::api::UpdateType type) const {
    std::vector<Update> all;
    for (const auto& [text, u] : items_) {
      all.push_back(u);
      all.back().updateType = type;
    }
    return all;
  }
  // Every item's deletion, in random order; the cluster is empty afterwards.
  std::vector<Update> DeleteAll() {
    std::vector<Update> all;
    for (const auto& [text, u] : items_) {
      all.push_back(tests::calc::Deletion(u.key));
    }
    std::shuffle(all.begin(), all.end(), rng_);
    items_.clear();
    return all;
  }

 private:
  Update Make() {
    switch (Pick(12)) {
      case 0: {
        model::Policy p = PolicyFrom(Of(kSelectors), Of(kSelectors));
        p.tier = Pick(2) == 0 ? "default" : "t1";
        p.order = static_cast<double>(Pick(10));
        switch (Pick(4)) {
          case 0:
            p.outboundRules = std::vector<model::Rule>{model::Rule{.action = "deny", .dstSelector = Of(kSelectors)}};
            break;
          case 1:
            // Peers selected by a named port of theirs.
            p.outboundRules = std::vector<model::Rule>{
                model::Rule{.action = "allow",
                            .protocol = api::numorstring::Protocol::FromName("tcp"),
                            .dstSelector = Of(kSelectors),
                            .dstPorts = std::vector{api::numorstring::Port{.portName = Of(kPortNames)}}}};
            break;
          case 2:
            p.outboundRules = std::vector<model::Rule>{model::Rule{
                .action = "allow", .dstService = "svc" + std::to_string(Pick(2)), .dstServiceNamespace = "ns"}};
            break;
          default: break;
        }
        return Put(Pol("p" + std::to_string(Pick(6))), p);
      }
      case 1: {
        const bool local = Pick(2) == 0;
        const std::string host = local ? "node-a" : kHosts[1 + Pick(2)];
        const size_t n = Pick(6);
        model::WorkloadEndpoint e = Endpoint({{Pick(2) == 0 ? "app" : "role", Of(kValues)}},
                                             "10." + std::to_string(local ? 0 : 1) + "." + std::to_string(n) + "." +
                                                 std::to_string(1 + Pick(3)) + "/32");
        if (Pick(2) == 0) {
          e.profileIDs = std::vector<std::string>{"kns.ns" + std::to_string(Pick(2))};
        }
        if (Pick(2) == 0) {
          e.ports = std::vector<model::EndpointPort>{model::EndpointPort{
              .name = Of(kPortNames), .protocol = api::numorstring::Protocol::FromName("tcp"),
              .port = static_cast<uint16_t>(8080 + Pick(2))}};
        }
        return Put(Wep("w" + std::to_string(n), host), e);
      }
      case 2: {
        model::ProfileRules rules;
        rules.inboundRules = std::vector<model::Rule>{model::Rule{.action = "allow", .srcSelector = Of(kSelectors)}};
        return Put(model::ProfileRulesKey{.profileKey = {.name = "kns.ns" + std::to_string(Pick(2))}}, rules);
      }
      case 3:
        return Put(model::TierKey{.name = Pick(2) == 0 ? "default" : "t1"},
                   model::Tier{.order = static_cast<double>(Pick(3)), .defaultAction = "Deny"});
      case 4: {
        model::NetworkSet set;
        set.nets = std::vector<net::IPNet>{net::MustParseCIDR(Pick(2) == 0 ? "10.2.0.0/16" : "10.2.3.0/24")};
        set.labels = stdx::uniquelabels::Make(Labels{{"role", Of(kValues)}});
        return Put(model::NetworkSetKey{.name = "set" + std::to_string(Pick(3))}, set);
      }
      case 5: {
        apis::internalapi::Node node;
        node.metadata.name = Of(kHosts);
        node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = "192.168.0." + std::to_string(1 + Pick(5)) + "/24"};
        return Put(model::ResourceKey{.name = node.metadata.name, .kind = std::string(apis::internalapi::kKindNode)},
                   node);
      }
      case 6: {
        // A block of one node, some of its addresses borrowed by another.
        const std::string owner = Of(kHosts);
        std::vector<std::pair<int, std::string>> allocations;
        for (int ordinal : {1, 2, 3}) {
          if (Pick(2) == 0) {
            allocations.emplace_back(ordinal, Pick(3) == 0 ? Of(kHosts) : owner);
          }
        }
        const std::string cidr = "10." + std::to_string(Pick(2)) + "." + std::to_string(Pick(3)) + ".0/26";
        return routetesting::BlockPut(cidr, owner, allocations);
      }
      case 7: {
        platform::k8s::core::Service svc;
        svc.spec.clusterIPs = {"10.96.0." + std::to_string(1 + Pick(3))};
        svc.spec.ports = {{.name = "http", .protocol = "TCP", .port = static_cast<int32_t>(80 + Pick(2))}};
        return Put(model::ResourceKey{.name = "svc" + std::to_string(Pick(2)), .namespaceName = "ns",
                                      .kind = std::string(model::kKindKubernetesService)},
                   svc);
      }
      case 8: {
        const std::string service = "svc" + std::to_string(Pick(2));
        platform::k8s::discovery::EndpointSlice slice;
        slice.metadata.name = service + "-" + std::to_string(Pick(2));
        slice.metadata.namespaceName = "ns";
        slice.metadata.labels[std::string(platform::k8s::discovery::kLabelServiceName)] = service;
        slice.addressType = "IPv4";
        slice.endpoints = std::vector<platform::k8s::discovery::Endpoint>{
            {.addresses = std::vector<std::string>{"10.0." + std::to_string(Pick(6)) + ".1"}}};
        slice.ports = std::vector<platform::k8s::discovery::EndpointPort>{
            {.name = "http", .protocol = "TCP", .port = 8080}};
        return Put(model::ResourceKey{.name = slice.metadata.name, .namespaceName = "ns",
                                      .kind = std::string(model::kKindKubernetesEndpointSlice)},
                   slice);
      }
      case 9:
        return Put(model::GlobalConfigKey{.name = Of(kGlobalConfigKeys)}, std::to_string(Pick(3)));
      case 10:
        return Put(model::HostConfigKey{.hostname = Of(kHosts), .name = "IPv4VXLANTunnelAddr"},
                   "10.0." + std::to_string(Pick(6)) + ".0");
      case 11:
        return Put(model::ReadyFlagKey{}, Pick(4) != 0);
      default: {
        const std::string cidr = Pick(2) == 0 ? "10.0.0.0/16" : "10.1.0.0/16";
        const net::IPNet net = net::MustParseCIDR(cidr);
        return Put(model::IPPoolKey{.cidr = net::PrefixFromIPNet(net)},
                   model::IPPool{.cidr = net, .vxlanMode = Pick(2) == 0 ? "always" : "", .ipam = true});
      }
    }
  }

  // Keeps u as its key's item: new for a key the datastore lacks, else an update.
  Update Store(Update u) {
    auto [it, added] = items_.insert_or_assign(u.key.String(), u);
    u.updateType = added ? backend::api::UpdateType::kNew : backend::api::UpdateType::kUpdated;
    it->second.updateType = u.updateType;
    return u;
  }

  std::mt19937 rng_;
  std::map<std::string, Update> items_;
};

// The model checks after every message that every IP set a policy or profile uses, and every
// policy and profile an endpoint uses, is in it, and that nothing is removed that was never sent
// or is still in use.
void ExpectConsistent(const DataplaneModel& m) { EXPECT_THAT(m.Faults(), IsEmpty()); }

// The value of the unlabelled metric name in a scrape; -1 when absent.
double MetricIn(const std::string& scrape, const std::string& name) {
  const size_t at = scrape.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(scrape.substr(at + name.size() + 2));
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t to = std::min(text.find('\n', from), text.size());
    lines.push_back(text.substr(from, to - from));
    from = to + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every lookup cache holds what it held when new: no endpoint (marked or not), removal, node,
// network set, service or rule beyond the two a new policy cache starts with.
void ExpectCachesEmpty(LookupsCache& caches) {
  EndpointLookupsCache& endpoints = caches.EndpointCache();
  EXPECT_THAT(endpoints.GetEndpointKeys(), IsEmpty());
  EXPECT_EQ(endpoints.PendingRemovals(), 0u);
  EXPECT_EQ(endpoints.NodeCounts(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_EQ(endpoints.DumpEndpoints(), "-------");
  EXPECT_EQ(caches.NetworkSetCache().DumpNetworksets(), "-------");
  EXPECT_EQ(SortedLines(caches.PolicyCache().Dump()), SortedLines(PolicyLookupsCache().Dump()));
  EXPECT_EQ(caches.PolicyCache().PoliciesGaugeValue(), 0);
  for (int n = 0; n < 2; ++n) {
    const model::ResourceKey key{.name = "svc" + std::to_string(n), .namespaceName = "ns",
                                 .kind = std::string(model::kKindKubernetesService)};
    EXPECT_FALSE(caches.GetServiceSpecFromResourceKey(key).second) << key.String();
  }
  for (int host = 1; host <= 3; ++host) {
    for (int port : {80, 81}) {
      EXPECT_FALSE(caches.GetServiceFromPreDNATDest(*IPStringToArray("10.96.0." + std::to_string(host)), port, 6).second);
    }
  }
}

// This host's configuration with VXLAN on, so that blocks, pools and nodes make routes and
// tunnel endpoints.
config::Config VXLANConfig() {
  config::Config conf = BaseConfig();
  conf.Encapsulation.VXLANEnabled = true;
  return conf;
}

const std::vector<std::string> kCountGauges = {
    "tovak_cluster_num_hosts",    "tovak_cluster_num_workload_endpoints",   "tovak_cluster_num_host_endpoints",
    "tovak_cluster_num_tiers",    "tovak_cluster_num_policies",             "tovak_cluster_num_profiles",
    "tovak_collector_lookupcache_endpoints", "tovak_collector_lookupcache_networksets",
    "tovak_collector_lookupcache_services"};

TEST(CalcGraphProperty, RandomBuildUpMatchesAFreshGraphAndTearsDownToNothing) {
  tests::LogCapture logs;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const double selectorsBefore = ActiveLocalSelectorsGauge().Value();
    Cluster cluster(seed);
    GraphHarness h({.config = VXLANConfig(), .outputs = 2, .lookupsCache = true});
    h.Status(SyncStatus::kWaitForReady);
    h.Status(SyncStatus::kResync);
    for (int step = 0; step < 150; ++step) {
      std::vector<Update> batch;
      const size_t n = 1 + cluster.Pick(3);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(cluster.Change());
      }
      h.Send(batch);
      if (step == 20) {
        h.Status(SyncStatus::kInSync);
      }
      if (step > 20 && cluster.Pick(15) == 0) {
        // A resync: every item again, between the two statuses.
        h.Status(SyncStatus::kResync);
        h.Send(cluster.Snapshot(backend::api::UpdateType::kUpdated));
        h.Status(SyncStatus::kInSync);
      }
      if (cluster.Pick(3) == 0) {
        h.Settle();
        ExpectConsistent(h.Model(0));
      } else if (cluster.Pick(2) == 0) {
        h.Tick();  // a flush, or none, part-way through the changes
      }
    }
    h.Send({cluster.Ready()});
    h.Settle();
    ExpectConsistent(h.Model(0));
    EXPECT_EQ(h.Model(1).Texts(), h.Model(0).Texts());

    // The fresh graph's sets stay counted in the process's gauge for as long as it runs.
    const double beforeFresh = ActiveLocalSelectorsGauge().Value();
    GraphHarness fresh({.config = VXLANConfig(), .outputs = 1});
    fresh.Send(cluster.Snapshot(backend::api::UpdateType::kNew));
    fresh.Status(SyncStatus::kInSync);
    fresh.Settle();
    EXPECT_EQ(h.Model(0).AllItems(), fresh.Model(0).AllItems())
        << "graph:\n" << h.Model(0).Dump() << "fresh:\n" << fresh.Model(0).Dump();
    EXPECT_EQ(h.Model(0).IPSets(), fresh.Model(0).IPSets());
    const double freshSets = ActiveLocalSelectorsGauge().Value() - beforeFresh;
    EXPECT_EQ(freshSets, static_cast<double>(fresh.Model(0).IPSets().size()));
    EXPECT_EQ(h.LastStats(), fresh.LastStats()) << h.LastStats().String() << " != " << fresh.LastStats().String();
    for (const std::string& name : kCountGauges) {
      if (name.starts_with("tovak_cluster_")) {
        EXPECT_EQ(MetricIn(h.Scrape(), name), MetricIn(fresh.Scrape(), name)) << name;
      }
    }

    h.Send(cluster.DeleteAll());
    h.Settle();
    EXPECT_THAT(h.Model(0).AllItems(), IsEmpty()) << h.Model(0).Dump();
    EXPECT_THAT(h.Model(0).IPSets(), IsEmpty());
    EXPECT_THAT(h.Model(0).Faults(), IsEmpty());
    EXPECT_EQ(ActiveLocalSelectorsGauge().Value(), selectorsBefore + freshSets);
    const std::string process = prometheus::ProcessRegistry().Scrape();
    EXPECT_EQ(MetricIn(process, "tovak_active_local_endpoints"), 0);
    EXPECT_EQ(MetricIn(process, "tovak_active_local_policies"), 0);

    // Deleted endpoints stay in the endpoint cache, marked, until the grace period ends.
    EXPECT_THAT(h.Caches()->GetAllEndpointData(), IsEmpty());
    h.Advance(std::chrono::seconds(10));
    ExpectCachesEmpty(*h.Caches());
    EXPECT_EQ(h.LastStats(), StatsUpdate{}) << h.LastStats().String();
    EXPECT_GT(h.StatsReports(), 0u);
    const std::string scrape = h.Scrape();
    for (const std::string& name : kCountGauges) {
      EXPECT_EQ(MetricIn(scrape, name), 0) << name;
    }
  }
  EXPECT_THAT(logs.LinesAt(platform::log::Level::kPanic), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::calc
