#include "confd/pkg/cache/route_generator.h"

#include "confd/pkg/cache/apiserver_testing.h"
#include "confd/pkg/cache/client_testing.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

namespace nerova::confd::cache {
namespace {

using testing::Ep;
using testing::Eventually;
using testing::kEndpointSlices;
using testing::kServices;
using testing::Slice;
using testing::Svc;
using tests::k8s_apiserver::Kubectl;
using Routes = std::map<std::string, std::set<std::string>>;

constexpr char kRouteNode[] = "node-a";

// A cache with service ranges and the BGP configuration's aggregation setting, a route
// generator over the test API server, and a barrier that waits until both informers have
// handled everything written before it.
class Harness {
 public:
  explicit Harness(bool aggregate = false) {
    api_.Start();
    api::BGPConfigurationSpec spec;
    spec.serviceClusterIPs = std::vector<api::ServiceClusterIPBlock>{{.cidr = "10.100.0.0/16"}};
    spec.serviceExternalIPs =
        std::vector<api::ServiceExternalIPBlock>{{.cidr = "192.0.2.0/24"}, {.cidr = "203.0.113.5/32"}};
    spec.serviceLoadBalancerIPs =
        std::vector<api::ServiceLoadBalancerIPBlock>{{.cidr = "198.51.100.0/24"}, {.cidr = "198.51.100.7/32"}};
    spec.serviceLoadBalancerAggregation = aggregate ? "Enabled" : "Disabled";
    client_.ProcessUpdates({testing::BGPConfig("default", spec)}, false);
    client_.OnSyncChange(kSourceSyncer, true);
    client_.OnSyncChange(kSourceLocalBGPPeerWatcher, true);
    generator_ = std::make_unique<RouteGenerator>(client_, api_.clients, kRouteNode);
  }

  /// Starts the generator and waits until it reports its source ready (reads wait until then).
  void Start() {
    generator_->Start();
    ASSERT_TRUE(client_.GetValues({"/nerova/staticroutes"}));
  }

  void Seed(const Svc& s) { ASSERT_TRUE(testing::Seed(api_.server, s)); }
  void Seed(const Slice& s) { ASSERT_TRUE(testing::Seed(api_.server, s)); }
  void RemoveService(const std::string& name) { api_.server.Remove(kServices, "default", name); }
  void RemoveSlice(const std::string& name) { api_.server.Remove(kEndpointSlices, "default", name); }

  /// Waits until both informers have handled every event of what was written before: a slice
  /// change that withdraws the barrier service's route, then a service and a slice change that
  /// advertise it at a new address.
  void Barrier() {
    ++barrier_;
    const std::string ip = "10.97.0." + std::to_string(barrier_ % 250 + 1);
    Slice slice{.name = "barrier", .service = "barrier", .endpoints = {{.node = kRouteNode, .ready = false}}};
    Seed(slice);
    ASSERT_TRUE(Eventually([&] { return !generator_->RoutesByService().contains("default/barrier"); }));
    Seed(Svc{.name = "barrier", .clusterIP = ip, .clusterIPs = {ip}, .policy = "Local"});
    slice.endpoints[0].ready = true;
    Seed(slice);
    ASSERT_TRUE(Eventually([&] {
      auto routes = generator_->RoutesByService();
      return routes.contains("default/barrier") && routes["default/barrier"] == std::set<std::string>{ip + "/32"};
    }));
  }

  /// The generator's routes by service, the barrier's left out.
  Routes ServiceRoutes() {
    Routes routes = generator_->RoutesByService();
    routes.erase("default/barrier");
    return routes;
  }

  /// The per-service static routes in the cache (the configured ranges and the barrier's left out).
  std::set<std::string> CacheRoutes() {
    std::set<std::string> out;
    auto values = client_.GetValues({"/nerova/staticroutes"});
    EXPECT_TRUE(values);
    for (const auto& [key, value] : *values) {
      if (value != "10.100.0.0/16" && value != "192.0.2.0/24" && value != "203.0.113.5/32" &&
          value != "198.51.100.0/24" && value != "198.51.100.7/32" && !value.starts_with("10.97.0.")) {
        out.insert(value);
      }
    }
    return out;
  }

  testing::HttpApiServer api_;
  platform::os::FakeEnv env_;
  Client client_{ClientOptions{.nodeName = kRouteNode, .env = &env_}};
  std::unique_ptr<RouteGenerator> generator_;

 private:
  int barrier_ = 0;
};

// Which services are advertised, and with which routes, as the initial lists give them.
TEST(RouteGeneratorTest, WhatAServiceAdvertises) {
  struct Case {
    const char* name;
    Svc svc;
    std::vector<Slice> slices;
    std::set<std::string> routes;
    bool aggregate = false;
    bool excluded = false;
  };
  const std::vector<Ep> elsewhere = {{.node = "node-b", .ready = true}};
  const std::vector<Ep> here = {{.node = kRouteNode, .ready = true}};
  const Svc dual{.clusterIPs = {"10.96.0.10", "fd00:96::10"}, .families = {"IPv4", "IPv6"}};
  const Svc local{.policy = "Local"};
  const std::vector<Case> cases = {
      {"external name", {.type = "ExternalName"}, {{.endpoints = elsewhere}}, {}},
      {"headless", {.clusterIP = "None", .clusterIPs = {"None"}}, {{.endpoints = elsewhere}}, {}},
      {"cluster IPs of both families, outside the cluster range", dual, {{.endpoints = elsewhere}},
       {"10.96.0.10/32", "fd00:96::10/128"}},
      {"aggregation skips a non-local policy", dual, {{.endpoints = elsewhere}}, {}, true},
      {"aggregation, cluster policy, external IP in a single-address block",
       {.externalIPs = {"203.0.113.5"}, .policy = "Cluster"}, {{.endpoints = {{.node = "node-b", .ready = false}}}},
       {"10.96.0.10/32", "203.0.113.5/32"}, true},
      {"aggregation, cluster policy, load balancer in a single-address block",
       {.type = "LoadBalancer", .policy = "Cluster", .ingress = {"198.51.100.7"}}, {{.endpoints = {}}},
       {"10.96.0.10/32", "198.51.100.7/32"}, true},
      {"aggregation, cluster policy, external IP in a wider block", {.externalIPs = {"192.0.2.9"}, .policy = "Cluster"},
       {{.endpoints = elsewhere}}, {}, true},
      {"local policy, endpoint elsewhere", local, {{.endpoints = elsewhere}}, {}},
      {"local policy, ready here", local, {{.endpoints = here}}, {"10.96.0.10/32"}},
      {"local policy, not ready here", local, {{.endpoints = {{.node = kRouteNode, .ready = false}}}}, {}},
      {"local policy, readiness unknown here", local, {{.endpoints = {{.node = kRouteNode}}}}, {"10.96.0.10/32"}},
      {"local policy, here in a slice of another family", local, {{.family = "IPv6", .endpoints = here}}, {}},
      {"local policy, here in the second slice", local,
       {{.name = "web-1", .endpoints = elsewhere}, {.name = "web-2", .endpoints = here}}, {"10.96.0.10/32"}},
      {"external IPs outside the allowed blocks are left out", {.externalIPs = {"192.0.2.9", "10.9.9.9"}},
       {{.endpoints = elsewhere}}, {"10.96.0.10/32", "192.0.2.9/32"}},
      {"an address listed twice is one route", {.externalIPs = {"192.0.2.9", "192.0.2.9"}},
       {{.endpoints = elsewhere}}, {"10.96.0.10/32", "192.0.2.9/32"}},
      {"load-balancer ingress outside the allowed blocks is left out", {.type = "LoadBalancer", .ingress = {"198.51.100.9", "10.8.8.8"}},
       {{.endpoints = elsewhere}}, {"10.96.0.10/32", "198.51.100.9/32"}},
      {"node excluded from load balancers", dual, {{.endpoints = elsewhere}}, {}, false, true},
  };
  for (const Case& c : cases) {
    nerova::tests::LogCapture logs;
    Harness h(c.aggregate);
    if (c.excluded) {
      h.client_.NodeLabels().SetLabels(kRouteNode, Labels(std::map<std::string, std::string>{{kExcludeFromLoadBalancersLabel, "true"}}));
    }
    h.Seed(c.svc);
    for (const Slice& s : c.slices) {
      h.Seed(s);
    }
    h.Start();  // the initial lists are handled once the generator is in sync
    const Routes expected = c.routes.empty() ? Routes{} : Routes{{"default/web", c.routes}};
    EXPECT_EQ(h.ServiceRoutes(), expected) << c.name;
    std::set<std::string> cached = c.routes;
    cached.erase("203.0.113.5/32");  // also a configured range, which CacheRoutes leaves out
    cached.erase("198.51.100.7/32");
    EXPECT_EQ(h.CacheRoutes(), cached) << c.name;
    for (const auto& [route, count] : h.generator_->RouteRefCounts()) {
      EXPECT_EQ(count, 1) << c.name << " " << route;
    }
    if (c.svc.externalIPs.size() > 1 && c.svc.externalIPs[1] == "10.9.9.9") {
      EXPECT_GE(logs.Count(platform::log::Level::kInfo, "Cannot advertise External IP - not in allow list", "ip=\"10.9.9.9\""), 1u);
    }
  }
}

// Routes follow changes: a service without slices is left alone until it has one; deleting a
// slice re-evaluates its service with the slices left; a service event finding no slice
// evaluates a service that has routes; deleting the service withdraws them.
TEST(RouteGeneratorTest, RoutesFollowServiceAndSliceChanges) {
  NEROVA_REQUIRE_KUBECTL();
  Harness h(/*aggregate=*/true);
  Kubectl kubectl(h.api_.url);
  h.Start();
  const Svc web{.policy = "Local"};
  NEROVA_ASSERT_OK_AND_ASSIGN(auto run, testing::Create(kubectl, web));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  h.Barrier();
  EXPECT_EQ(h.ServiceRoutes(), Routes{});

  NEROVA_ASSERT_OK_AND_ASSIGN(run, testing::Create(kubectl, Slice{.name = "web-here", .endpoints = {{.node = kRouteNode, .ready = true}}}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  h.Seed(Slice{.name = "web-elsewhere", .endpoints = {{.node = "node-b", .ready = true}}});
  h.Barrier();
  EXPECT_EQ(h.ServiceRoutes(), (Routes{{"default/web", {"10.96.0.10/32"}}}));
  EXPECT_EQ(h.CacheRoutes(), std::set<std::string>{"10.96.0.10/32"});

  // The slice with this node's endpoint goes: the one left has none here.
  NEROVA_ASSERT_OK_AND_ASSIGN(run, kubectl.Run({"delete", "endpointslice", "web-here", "-n", "default"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  h.Barrier();
  EXPECT_EQ(h.ServiceRoutes(), Routes{});
  EXPECT_EQ(h.CacheRoutes(), std::set<std::string>{});

  // A cluster-policy service with an address in a single-address block qualifies without any
  // slice; once it stops qualifying, its service event withdraws the routes.
  const Svc single{.externalIPs = {"203.0.113.5"}, .policy = "Cluster"};
  h.Seed(Slice{.name = "web-here", .endpoints = {{.node = kRouteNode, .ready = true}}});
  h.Seed(single);
  h.Barrier();
  EXPECT_EQ(h.ServiceRoutes(), (Routes{{"default/web", {"10.96.0.10/32", "203.0.113.5/32"}}}));
  h.RemoveSlice("web-here");
  h.RemoveSlice("web-elsewhere");
  h.Barrier();
  EXPECT_EQ(h.ServiceRoutes(), (Routes{{"default/web", {"10.96.0.10/32", "203.0.113.5/32"}}}));
  Svc headless = single;
  headless.clusterIP = "None";
  headless.clusterIPs = {"None"};
  h.Seed(headless);
  h.Barrier();
  EXPECT_EQ(h.ServiceRoutes(), Routes{});

  h.Seed(single);
  h.Seed(Slice{.name = "web-here", .endpoints = {{.node = kRouteNode, .ready = true}}});
  h.Barrier();
  ASSERT_EQ(h.ServiceRoutes().size(), 1u);
  NEROVA_ASSERT_OK_AND_ASSIGN(run, kubectl.Run({"delete", "service", "web", "-n", "default"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  h.Barrier();
  EXPECT_EQ(h.ServiceRoutes(), Routes{});
  EXPECT_EQ(h.CacheRoutes(), std::set<std::string>{});
}

// Two services with one external address share one static route: added with the first,
// removed with the last.
TEST(RouteGeneratorTest, SharedAddressIsOneRouteUntilTheLastServiceGoes) {
  Harness h;
  h.Start();
  for (const char* name : {"a", "b"}) {
    h.Seed(Svc{.name = name, .clusterIP = "10.96.0.1" + std::string(name == std::string("a") ? "1" : "2"),
               .clusterIPs = {"10.96.0.1" + std::string(name == std::string("a") ? "1" : "2")},
               .externalIPs = {"192.0.2.9"}});
    h.Seed(Slice{.name = name, .service = name, .endpoints = {{.node = "node-b", .ready = true}}});
  }
  h.Barrier();
  EXPECT_EQ(h.generator_->RouteRefCounts().at("192.0.2.9/32"), 2);
  EXPECT_EQ(h.CacheRoutes(), (std::set<std::string>{"10.96.0.11/32", "10.96.0.12/32", "192.0.2.9/32"}));
  // A template watching the route that goes wakes for it, one watching the kept route does not.
  ASSERT_TRUE(h.client_.SetPrefixes({"/nerova/staticroutes/10.96.0.11-32", "/nerova/staticroutes/192.0.2.9-32"}).ok());
  const uint64_t rev = h.client_.GetCurrentRevision();
  h.RemoveService("a");
  h.Barrier();
  EXPECT_EQ(h.CacheRoutes(), (std::set<std::string>{"10.96.0.12/32", "192.0.2.9/32"}));
  store::StopQueue stop;
  EXPECT_EQ(h.client_.WatchPrefix("t", {"/nerova/staticroutes/192.0.2.9-32", "/nerova/staticroutes/10.96.0.11-32"}, rev, stop)
                .value_or(""),
            "/nerova/staticroutes/10.96.0.11-32");
  h.RemoveService("b");
  h.Barrier();
  EXPECT_EQ(h.CacheRoutes(), std::set<std::string>{});
  EXPECT_TRUE(h.generator_->RouteRefCounts().size() == 1);  // the barrier's
}

// Requests made while one waits collapse into it; each taken request re-evaluates every service.
TEST(RouteGeneratorTest, ResyncRequestsCollapse) {
  nerova::tests::LogCapture logs;
  Harness h;
  for (int i = 0; i < 3; ++i) {
    h.generator_->TriggerResync();  // before Start: nothing takes them
  }
  EXPECT_EQ(logs.Count(platform::log::Level::kDebug, "Triggered route generator to resync known routes"), 1u);
  EXPECT_EQ(logs.Count(platform::log::Level::kDebug, "Route generator already has pending resync trigger"), 2u);

  // A newly allowed block reaches a service's routes at the next resync.
  h.Seed(Svc{.externalIPs = {"172.16.0.5"}});
  h.Seed(Slice{.endpoints = {{.node = "node-b", .ready = true}}});
  h.Start();
  h.Barrier();
  EXPECT_EQ(h.ServiceRoutes(), (Routes{{"default/web", {"10.96.0.10/32"}}}));
  h.client_.OnExternalIPsUpdate({"172.16.0.0/24"});
  h.generator_->TriggerResync();
  EXPECT_TRUE(Eventually([&] { return h.ServiceRoutes() == Routes{{"default/web", {"10.96.0.10/32", "172.16.0.5/32"}}}; }));
}

// A dropped watch and an expired one each lead to a relist; what another writer deleted
// meanwhile arrives as a deletion, and no route is left stale or missing.
TEST(RouteGeneratorTest, RelistsLeaveNoStaleRoutes) {
  Harness h;
  for (const char* name : {"a", "b", "c"}) {
    const std::string ip = std::string("10.96.1.") + std::to_string(name[0] - 'a' + 1);
    h.Seed(Svc{.name = name, .clusterIP = ip, .clusterIPs = {ip}});
    h.Seed(Slice{.name = name, .service = name, .endpoints = {{.node = "node-b", .ready = true}}});
  }
  h.Start();
  h.Barrier();
  ASSERT_EQ(h.ServiceRoutes().size(), 3u);

  h.api_.server.BeforeNext({.verb = "list", .resource = "services"}, [&] { h.RemoveService("a"); });
  h.api_.server.CloseWatches(kServices);
  h.Barrier();
  EXPECT_FALSE(h.ServiceRoutes().contains("default/a"));

  h.api_.server.BeforeNext({.verb = "list", .resource = "endpointslices"}, [&] { h.RemoveSlice("b"); });
  h.api_.server.Compact();
  h.api_.server.InjectWatchError(kEndpointSlices, {.code = 410, .reason = "Expired", .message = "too old resource version"});
  h.Barrier();
  EXPECT_EQ(h.ServiceRoutes(), (Routes{{"default/c", {"10.96.1.3/32"}}}));
  EXPECT_EQ(h.CacheRoutes(), std::set<std::string>{"10.96.1.3/32"});
}

// A seeded random run of service and slice changes ends with exactly the routes the final
// objects call for.
TEST(RouteGeneratorTest, RandomChangesEndWithTheRoutesOfTheFinalObjects) {
  Harness h;
  h.Start();
  std::mt19937 random(20261228);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 300; ++step) {
    const int s = pick(6);
    const std::string name = "s" + std::to_string(s);
    const std::string ip = "10.96.2." + std::to_string(s + 1);
    switch (pick(4)) {
      case 0:
        h.Seed(Svc{.name = name, .type = pick(5) == 0 ? "ExternalName" : "ClusterIP", .clusterIP = ip, .clusterIPs = {ip},
                   .policy = pick(2) == 0 ? "Local" : ""});
        break;
      case 1:
        h.RemoveService(name);
        break;
      case 2: {
        Slice slice{.name = name + "-" + std::to_string(pick(2)), .service = name};
        for (int e = pick(3); e > 0; --e) {
          slice.endpoints.push_back({.node = pick(2) == 0 ? kRouteNode : "node-b",
                                     .ready = pick(3) == 0 ? std::nullopt : std::optional<bool>(pick(2) == 0)});
        }
        h.Seed(slice);
        break;
      }
      default:
        h.RemoveSlice(name + "-" + std::to_string(pick(2)));
    }
  }
  h.Barrier();

  const Routes expected = testing::RoutesOfStoredObjects(h.api_.server, kRouteNode, {"barrier"});
  EXPECT_EQ(h.ServiceRoutes(), expected);
  std::set<std::string> flat;
  for (const auto& [key, routes] : expected) {
    flat.insert(routes.begin(), routes.end());
  }
  EXPECT_EQ(h.CacheRoutes(), flat);
}

}  // namespace
}  // namespace nerova::confd::cache

namespace nerova::confd::cache {
namespace {

// The generator's node is NEROVA_K8S_NODE_REF when set, else the cache's node name: a local
// service with its one endpoint on the Kubernetes node "k8s-node" is advertised only with it.
TEST(RouteGeneratorFactoryTest, NodeRefNamesTheKubernetesNode) {
  for (const char* nodeRef : {"", "k8s-node"}) {
    testing::HttpApiServer api;
    api.Start();
    ASSERT_TRUE(testing::Seed(api.server, Svc{.policy = "Local"}));
    ASSERT_TRUE(testing::Seed(api.server, Slice{.endpoints = {{.node = "k8s-node", .ready = true}}}));
    platform::os::FakeEnv env;
    ASSERT_TRUE(env.Set("NEROVA_K8S_NODE_REF", nodeRef).ok());
    Client client(ClientOptions{.nodeName = kRouteNode, .env = &env});
    client.OnClusterIPsUpdate({"10.100.0.0/16"});
    client.OnSyncChange(kSourceSyncer, true);
    client.OnSyncChange(kSourceLocalBGPPeerWatcher, true);
    auto made = RouteGenerators(api.clients, env)(client);
    ASSERT_TRUE(made);
    (*made)->Start();
    auto values = client.GetValues({"/nerova/staticroutes/10.96.0.10-32"});  // once the generator is in sync
    ASSERT_TRUE(values);
    EXPECT_EQ(values->size(), std::string_view(nodeRef).empty() ? 0u : 1u) << nodeRef;
  }
}

}  // namespace
}  // namespace nerova::confd::cache
