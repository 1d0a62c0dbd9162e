#include "bench/calc_graph_snapshot.h"

#include "api/profile.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/net/prefix.h"
#include "platform/k8s/core/service.h"
#include "tovak/calc/calc_graph_testing.h"
#include "tovak/calc/l3_route_resolver_testing.h"

#include <map>

namespace nerova::bench::calcgraph {

using namespace tovak::calc::graphtesting;  // NOLINT: the fixtures
namespace model = backend::model;
namespace routetesting = tovak::calc::routetesting;
using backend::api::Update;

std::string App(size_t i) { return "app" + std::to_string(i); }

model::WorkloadEndpoint Wl(size_t i, size_t ns, const std::string& app) {
  model::WorkloadEndpoint e = Endpoint({{"app", app}, {"tier", i % 2 == 0 ? "front" : "back"}},
                                       "10." + std::to_string(i / 65536 % 256 + 100) + "." +
                                           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32");
  e.profileIDs = std::vector<std::string>{"kns.ns" + std::to_string(ns), "ksa.ns" + std::to_string(ns) + ".sa"};
  return e;
}

std::vector<Update> Snapshot(int k, size_t& localIndex) {
  std::vector<Update> all;
  const size_t nodes = 100 * k, weps = 5000 * k, local = 100 * k, namespaces = 500 * k, policies = 300 * k,
               sets = 200 * k, netsets = 50 * k, pools = 10 * k, blocks = 1600 * k, services = 500 * k;
  for (size_t i = 0; i < 3; ++i) {
    all.push_back(Put(model::TierKey{.name = i == 2 ? "default" : "tier" + std::to_string(i)},
                      model::Tier{.order = static_cast<double>(i), .defaultAction = "Deny"}));
  }
  for (size_t n = 0; n < nodes; ++n) {
    apis::internalapi::Node node;
    node.metadata.name = n == 0 ? "node-a" : "node-" + std::to_string(n);
    node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = "192.168." + std::to_string(n / 250) + "." +
                                                                  std::to_string(n % 250 + 1) + "/16"};
    all.push_back(Put(model::ResourceKey{.name = node.metadata.name, .kind = std::string(apis::internalapi::kKindNode)},
                      node));
    all.push_back(Put(model::HostConfigKey{.hostname = node.metadata.name, .name = "IPv4VXLANTunnelAddr"},
                      "172.16." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)));
  }
  for (size_t ns = 0; ns < namespaces; ++ns) {
    for (const std::string& name : {"kns.ns" + std::to_string(ns), "ksa.ns" + std::to_string(ns) + ".sa"}) {
      api::Profile p;
      p.metadata.name = name;
      p.spec.labelsToApply = std::map<std::string, std::string>{{"pcns.ns", "ns" + std::to_string(ns)}};
      all.push_back(Put(model::ResourceKey{.name = name, .kind = "Profile"}, p));
      model::ProfileRules rules;
      rules.inboundRules = std::vector<model::Rule>{model::Rule{.action = "allow"}};
      all.push_back(Put(model::ProfileRulesKey{.profileKey = {.name = name}}, rules));
    }
  }
  for (size_t i = 0; i < policies; ++i) {
    model::Policy p = PolicyFrom("app == '" + App(i % sets) + "'", "app == '" + App((i * 7 + 1) % sets) + "'");
    p.tier = i % 3 == 2 ? "default" : "tier" + std::to_string(i % 3);
    p.order = static_cast<double>(i);
    all.push_back(Put(Pol("pol" + std::to_string(i)), p));
  }
  for (size_t i = 0; i < netsets; ++i) {
    model::NetworkSet set;
    set.nets = std::vector<net::IPNet>{net::MustParseCIDR("20." + std::to_string(i) + ".0.0/16")};
    set.labels = stdx::uniquelabels::Make(Labels{{"app", App(i % sets)}});
    all.push_back(Put(model::NetworkSetKey{.name = "netset" + std::to_string(i)}, set));
  }
  for (size_t i = 0; i < pools; ++i) {
    const net::IPNet net = net::MustParseCIDR("10." + std::to_string(100 + i) + ".0.0/16");
    all.push_back(Put(model::IPPoolKey{.cidr = net::PrefixFromIPNet(net)},
                      model::IPPool{.cidr = net, .vxlanMode = "always", .ipam = true}));
  }
  for (size_t b = 0; b < blocks; ++b) {
    const size_t owner = b % nodes;
    const std::string cidr = "10." + std::to_string(100 + b / 1024 % pools) + "." + std::to_string(b % 1024 / 4) + "." +
                             std::to_string(b % 4 * 64) + "/26";
    // Two addresses borrowed by the next node.
    all.push_back(routetesting::BlockPut(cidr, owner == 0 ? "node-a" : "node-" + std::to_string(owner),
                                         {{1, ""}, {2, "node-" + std::to_string((owner + 1) % nodes + 1)}}));
  }
  for (size_t i = 0; i < services; ++i) {
    platform::k8s::core::Service svc;
    svc.metadata.name = "svc" + std::to_string(i);
    svc.metadata.namespaceName = "ns" + std::to_string(i % namespaces);
    svc.spec.clusterIP = "10.96." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    all.push_back(Put(model::ResourceKey{.name = svc.metadata.name, .namespaceName = svc.metadata.namespaceName,
                                         .kind = "KubernetesService"},
                      svc));
  }
  for (size_t i = 0; i < weps; ++i) {
    const bool isLocal = i < local;
    const std::string host = isLocal ? "node-a" : "node-" + std::to_string(1 + i % (nodes - 1));
    all.push_back(Put(Wep("w" + std::to_string(i), host), Wl(i, i % namespaces, App(i % sets))));
  }
  localIndex = 0;
  return all;
}

tovak::config::Config GraphConfig() { return BaseConfig(); }

Update LocalEndpointPut(size_t i, const std::string& app) {
  return Put(Wep("w" + std::to_string(i), "node-a"), Wl(i, i % 500, app));
}

model::Policy ChangedPolicy(int round) {
  model::Policy p = PolicyFrom("app == '" + App(0) + "'", "app == '" + App(static_cast<size_t>(round) + 3) + "'");
  p.tier = "tier0";
  p.order = 0;
  return p;
}

Update PolicyPut(const std::string& name, const model::Policy& policy) { return Put(Pol(name), policy); }

}  // namespace nerova::bench::calcgraph
