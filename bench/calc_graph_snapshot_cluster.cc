// The whole-graph benchmark's nodes, profiles and network sets, apart from
// calc_graph_snapshot.cc to keep each file's compile small.

#include "bench/calc_graph_snapshot.h"

#include "api/profile.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/calc/graph.h"

#include <map>

namespace nerova::bench::calcgraph {

namespace model = backend::model;
using backend::api::Update;
using tests::calc::Put;

// Appends two updates per node, the node resource and its tunnel address, tied together by the
// node's name.
void AppendNodes(std::vector<Update>& all, size_t nodes) {
  for (size_t n = 0; n < nodes; ++n) {
    apis::internalapi::Node node;
    // Endpoints and blocks refer to nodes by these names, so "node-0" must not appear anywhere.
    node.metadata.name = n == 0 ? "node-a" : "node-" + std::to_string(n);
    node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = "192.168." + std::to_string(n / 250) + "." +
                                                                  std::to_string(n % 250 + 1) + "/16"};
    all.push_back(Put(model::ResourceKey{.name = node.metadata.name, .kind = std::string(apis::internalapi::kKindNode)},
                      node));
    all.push_back(Put(model::HostConfigKey{.hostname = node.metadata.name, .name = "IPv4VXLANTunnelAddr"},
                      "172.16." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)));
  }
}

// Appends four updates per namespace: a profile resource and a rules entry for each of two names.
// Namespace 3 yields kns.ns3 and ksa.ns3.sa, the two IDs Wl puts on an endpoint of that namespace.
void AppendProfiles(std::vector<Update>& all, size_t namespaces) {
  for (size_t ns = 0; ns < namespaces; ++ns) {
    for (const std::string& name : {"kns.ns" + std::to_string(ns), "ksa.ns" + std::to_string(ns) + ".sa"}) {
      api::Profile p;
      p.metadata.name = name;
      // Both profiles of a namespace apply the same label and value.
      p.spec.labelsToApply = std::map<std::string, std::string>{{"pcns.ns", "ns" + std::to_string(ns)}};
      all.push_back(Put(model::ResourceKey{.name = name, .kind = "Profile"}, p));
      model::ProfileRules rules;
      rules.inboundRules = std::vector<model::Rule>{model::Rule{.action = "allow"}};
      // The rules travel under a key of their own, so the name must equal the resource's for the
      // two to belong together.
      all.push_back(Put(model::ProfileRulesKey{.profileKey = {.name = name}}, rules));
    }
  }
}

void AppendNetworkSets(std::vector<Update>& all, size_t netsets, size_t sets) {
  for (size_t i = 0; i < netsets; ++i) {
    model::NetworkSet set;
    // The index is the second octet, so netsets may not exceed 256. The networks don't overlap
    // each other or the 10.x workload addresses.
    set.nets = std::vector<net::IPNet>{net::MustParseCIDR("20." + std::to_string(i) + ".0.0/16")};
    // Shares App with the endpoints, so a selector on app3 matches netset3 as well as workloads.
    // With fewer network sets than selector sets, the higher apps get none.
    set.labels = stdx::uniquelabels::Make(std::map<std::string, std::string>{{"app", App(i % sets)}});
    all.push_back(Put(model::NetworkSetKey{.name = "netset" + std::to_string(i)}, set));
  }
}

}  // namespace nerova::bench::calcgraph
