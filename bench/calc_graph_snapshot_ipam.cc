// The whole-graph benchmark's pools, blocks and services, apart from calc_graph_snapshot.cc to
// keep each file's compile small.

#include "bench/calc_graph_snapshot.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "platform/k8s/core/service.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/l3_route_resolver_testing.h"

namespace nerova::bench::calcgraph {

namespace model = backend::model;
namespace routetesting = tovak::calc::routetesting;
using backend::api::Update;
using tests::calc::Put;

// Pool i covers 10.(100 + i).0.0/16, the range Wl starts its workload addresses in. The second
// octet limits pools to 156.
void AppendPools(std::vector<Update>& all, size_t pools) {
  for (size_t i = 0; i < pools; ++i) {
    const net::IPNet net = net::MustParseCIDR("10." + std::to_string(100 + i) + ".0.0/16");
    // The key and the value must name the same network; the key takes it in its prefix form.
    all.push_back(Put(model::IPPoolKey{.cidr = net::PrefixFromIPNet(net)},
                      model::IPPool{.cidr = net, .vxlanMode = "always", .ipam = true}));
  }
}

// Blocks go to the nodes in turn, so at scale 1 each of the 100 nodes owns 16 of the 1,600.
void AppendBlocks(std::vector<Update>& all, size_t blocks, size_t nodes, size_t pools) {
  for (size_t b = 0; b < blocks; ++b) {
    const size_t owner = b % nodes;
    const std::string cidr = "10." + std::to_string(100 + b / 1024 % pools) + "." + std::to_string(b % 1024 / 4) + "." +
                             std::to_string(b % 4 * 64) + "/26";
    // Two addresses borrowed by the next node.
    all.push_back(routetesting::BlockPut(cidr, owner == 0 ? "node-a" : "node-" + std::to_string(owner),
                                         {{1, ""}, {2, "node-" + std::to_string((owner + 1) % nodes + 1)}}));
  }
}

// Cluster IPs lie in 10.96, clear of the pools, which start at 10.100. Service 260 gets
// 10.96.1.11.
void AppendServices(std::vector<Update>& all, size_t services, size_t namespaces) {
  for (size_t i = 0; i < services; ++i) {
    platform::k8s::core::Service svc;
    svc.metadata.name = "svc" + std::to_string(i);
    svc.metadata.namespaceName = "ns" + std::to_string(i % namespaces);
    // The last octet stays within 1 to 250, so the addresses are distinct.
    svc.spec.clusterIP = "10.96." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    all.push_back(Put(model::ResourceKey{.name = svc.metadata.name, .namespaceName = svc.metadata.namespaceName,
                                         .kind = "KubernetesService"},
                      svc));
  }
}

}  // namespace nerova::bench::calcgraph
