/*
 * Builds the updates and policies that fill the caches, each from its index alone, so that loading
 * and later rewriting give the same data. A builder makes a key and a value, and Put joins them
 * into an update; policies go out as a bare key and value. Endpoint addresses come from one
 * function, which the benchmark also uses to choose what to look up.
 */
#include "bench/lookups_cache_workload.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "platform/k8s/core/service.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace nerova::bench::lookups {

namespace model = backend::model;

namespace {

template <class T>
backend::api::Update Put(model::Key key, T value) {
  backend::api::Update u;
  u.key = std::move(key);
  u.value = model::Value::Make(std::move(value));
  u.updateType = backend::api::UpdateType::kUpdated;
  return u;
}

}  // namespace

std::string EndpointAddr(int i) {
  if (i % 10 < 7) return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  return fmt::format("fd00::{:x}:{:x}", i >> 16, i & 0xffff);
}

namespace {

// Endpoint 1234 is ns234/pod1234 on node-34, a name NodePut also uses.
model::WorkloadEndpointKey Wep(int i) {
  return {.hostname = "node-" + std::to_string(i % 100), .orchestratorID = "k8s",
          .workloadID = fmt::format("ns{}/pod{}", i % kNamespaces, i), .endpointID = "eth0"};
}

model::WorkloadEndpoint WepValue(int i) {
  model::WorkloadEndpoint w;
  // This test has to match the one in EndpointAddr, or the prefix length and the address family
  // would disagree.
  auto cidr = net::MustParseCIDR(EndpointAddr(i) + (i % 10 < 7 ? "/32" : "/128"));
  (i % 10 < 7 ? w.ipv4Nets : w.ipv6Nets) = std::vector<net::IPNet>{cidr};
  return w;
}

}  // namespace

// Sending the same i again repeats the key and the value, so the writer's updates add no
// endpoints.
backend::api::Update EndpointPut(int i) { return Put(Wep(i), WepValue(i)); }

backend::api::Update NetworkSetPut(int s) {
  model::NetworkSet set;
  // The list is optional and has to exist before anything is added.
  set.nets.emplace();
  for (int c = 0; c < kCIDRsPerSet; ++c) {
    const int n = s * kCIDRsPerSet + c;
    set.nets->push_back(net::MustParseCIDR(fmt::format("172.{}.{}.0/{}", 16 + (n >> 16) % 16, (n >> 8) & 255, 24 + n % 5)));
  }
  return Put(model::NetworkSetKey{.name = fmt::format("ns{}/set{}", s % kNamespaces, s)}, set);
}

backend::api::Update ServicePut(int i) {
  platform::k8s::core::Service svc;
  svc.spec.clusterIPs = {fmt::format("10.96.{}.{}", i >> 8, i & 255)};
  svc.spec.ports = {{.name = "http", .protocol = "TCP", .port = 80, .nodePort = 30000 + i % 2000}};
  return Put(model::ResourceKey{.name = "svc" + std::to_string(i), .namespaceName = "ns",
                                .kind = std::string(model::kKindKubernetesService)},
             svc);
}

backend::api::Update NodePut(int n) {
  apis::internalapi::Node node;
  // n becomes the last address byte, so it must stay below 256.
  node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = fmt::format("192.168.0.{}/24", n)};
  return Put(model::ResourceKey{.name = "node-" + std::to_string(n), .kind = "Node"}, node);
}

model::PolicyKey PolicyKeyOf(int p) { return model::PolicyKey{.name = "p" + std::to_string(p), .kind = "GlobalNetworkPolicy"}; }

// The same policy for any index; only the key differs.
model::Policy PolicyOf(int) {
  model::Policy pol;
  pol.tier = "default";
  model::Rule r;
  r.action = "allow";
  pol.inboundRules = std::vector<model::Rule>(3, r);
  return pol;
}

}  // namespace nerova::bench::lookups
