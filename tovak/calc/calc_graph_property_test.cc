// A seeded build-up and tear-down of a small cluster through the whole graph: after every
// settled step the dataplane model is consistent with itself, at quiescence it equals the model
// a fresh graph builds from the final snapshot, and once everything is deleted nothing is left.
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
#include "tovak/proto/messages.h"

#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"

#include <google/protobuf/text_format.h>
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
    Update u = Make();
    items_.insert_or_assign(u.key.String(), u);
    return u;
  }

  Update Ready() {
    Update u = Put(model::ReadyFlagKey{}, true);
    items_.insert_or_assign(u.key.String(), u);
    return u;
  }

  std::vector<Update> Snapshot() const {
    std::vector<Update> all;
    for (const auto& [text, u] : items_) {
      all.push_back(u);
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

  std::mt19937 rng_;
  std::map<std::string, Update> items_;
};

template <class M>
M Parse(const std::string& text) {
  M message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Every IP set a policy or profile in the model uses is in the model, and every policy and
// profile an endpoint in the model uses is too.
void ExpectConsistent(const DataplaneModel& m) {
  EXPECT_THAT(m.Faults(), IsEmpty());
  auto sets = [&](const google::protobuf::RepeatedPtrField<pb::Rule>& rules, const std::string& owner) {
    for (const pb::Rule& r : rules) {
      for (const auto* ids : {&r.src_ip_set_ids(), &r.dst_ip_set_ids(), &r.not_src_ip_set_ids(), &r.not_dst_ip_set_ids(),
                              &r.dst_ip_port_set_ids(), &r.src_named_port_ip_set_ids(), &r.dst_named_port_ip_set_ids(),
                              &r.not_src_named_port_ip_set_ids(), &r.not_dst_named_port_ip_set_ids()}) {
        for (const std::string& id : *ids) {
          EXPECT_TRUE(m.IPSets().contains(id)) << owner << " uses missing set " << id;
        }
      }
    }
  };
  for (const auto& [id, text] : m.Items("ActivePolicy")) {
    const auto update = Parse<pb::ActivePolicyUpdate>(text);
    sets(update.policy().inbound_rules(), id);
    sets(update.policy().outbound_rules(), id);
  }
  for (const auto& [id, text] : m.Items("ActiveProfile")) {
    const auto update = Parse<pb::ActiveProfileUpdate>(text);
    sets(update.profile().inbound_rules(), id);
  }
  const auto policies = m.Items("ActivePolicy");
  const auto profiles = m.Items("ActiveProfile");
  for (const auto& [id, text] : m.Items("WorkloadEndpoint")) {
    const auto update = Parse<pb::WorkloadEndpointUpdate>(text);
    for (const pb::TierInfo& tier : update.endpoint().tiers()) {
      for (const auto* list : {&tier.ingress_policies(), &tier.egress_policies()}) {
        for (const pb::PolicyID& p : *list) {
          EXPECT_TRUE(policies.contains(p.ShortDebugString())) << id << " uses missing policy " << p.ShortDebugString();
        }
      }
    }
    for (const std::string& profile : update.endpoint().profile_ids()) {
      EXPECT_TRUE(profiles.contains("name: \"" + profile + "\"")) << id << " uses missing profile " << profile;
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

double ProcessGauge(const std::string& name) {
  const std::string scrape = prometheus::ProcessRegistry().Scrape();
  const size_t at = scrape.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(scrape.substr(at + name.size() + 2));
}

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
        h.Send(cluster.Snapshot());
        h.Status(SyncStatus::kInSync);
      }
      if (cluster.Pick(3) == 0) {
        h.Settle();
        ExpectConsistent(h.Model(0));
      }
    }
    h.Send({cluster.Ready()});
    h.Settle();
    ExpectConsistent(h.Model(0));
    EXPECT_EQ(h.Model(1).Texts(), h.Model(0).Texts());

    // The fresh graph's sets stay counted in the process's gauge for as long as it runs.
    const double beforeFresh = ActiveLocalSelectorsGauge().Value();
    GraphHarness fresh({.config = VXLANConfig(), .outputs = 1});
    fresh.Send(cluster.Snapshot());
    fresh.Status(SyncStatus::kInSync);
    fresh.Settle();
    EXPECT_EQ(h.Model(0).AllItems(), fresh.Model(0).AllItems())
        << "graph:\n" << h.Model(0).Dump() << "fresh:\n" << fresh.Model(0).Dump();
    EXPECT_EQ(h.Model(0).IPSets(), fresh.Model(0).IPSets());
    const double freshSets = ActiveLocalSelectorsGauge().Value() - beforeFresh;
    EXPECT_EQ(freshSets, static_cast<double>(fresh.Model(0).IPSets().size()));

    h.Send(cluster.DeleteAll());
    h.Settle();
    EXPECT_THAT(h.Model(0).AllItems(), IsEmpty()) << h.Model(0).Dump();
    EXPECT_THAT(h.Model(0).IPSets(), IsEmpty());
    EXPECT_THAT(h.Model(0).Faults(), IsEmpty());
    EXPECT_EQ(ActiveLocalSelectorsGauge().Value(), selectorsBefore + freshSets);
    EXPECT_EQ(ProcessGauge("tovak_active_local_endpoints"), 0);
    EXPECT_EQ(ProcessGauge("tovak_active_local_policies"), 0);
  }
  EXPECT_THAT(logs.LinesAt(platform::log::Level::kPanic), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::calc
