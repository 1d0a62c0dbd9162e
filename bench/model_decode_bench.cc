// bench/model_decode_bench.cc: what a receiver does with a datastore snapshot: every stored
// path read back into its key, and every stored value decoded by that key, over two snapshots of
// (path, bytes) pairs, each built once, outside the timed loops, by the first benchmark that reads
// it.
//
// The v3 snapshot holds 50,000 workload endpoints (v3 internal resources), 5,000 v3 network
// policies (namespaced and global) and 20,000 v1 allocation blocks (/26, partly allocated).
//
// The full snapshot is what a node's policy agent receives at its initial sync on a large
// cluster (106,000 pairs):
//   - 50,000 v1 workload endpoints (8 labels, one of 500 label sets; 1 or 2 IPv4 nets; 2 ports);
//   - 5,000 v1 policies, namespaced and global (10 rules on average, 1% with 200 rules);
//   - 1,000 profiles, each as its rules and its labels (2,000 pairs);
//   - 20,000 v1 allocation blocks (/26, all 64 ordinals allocated, 16 attribute records);
//   - 1,000 v3 objects of each of the 29 registered resource kinds, small but complete, and the
//     TovakConfiguration ones with every field set.
//
// Benchmarks (the ".../full" ones read the full snapshot, the others the v3 one):
//   BM_ParsePaths        path -> key alone, 1 and 8 threads; on 1 thread also allocs_per_parse
//   BM_DecodeValues      bytes -> value alone, by the key built with the snapshot; 1 and 8 threads
//   BM_ParseAndDecode    both, as a receiver does them; 1 and 8 threads
//   BM_HoldAllDecoded    the whole snapshot parsed and decoded once on one thread, keeping every
//                        decoded pair; its time is the whole-snapshot figure. held_MB is the
//                        growth of the resident set, peak_rss_MB the process's peak during the
//                        benchmark (free heap memory is first given back and the peak reset to
//                        the current size). Benchmarks run in the order below, so the v3 peak
//                        counts only the v3 snapshot's pairs besides its values, while the full
//                        peak also counts the v3 snapshot, built by then (about 200 MB more;
//                        --benchmark_filter=/full leaves it out).
//   BM_DecodeBesideGo/<set>  the full snapshot's values (all, or those of one kind) decoded
//                        here and by Go's encoding/json into the reference programs' mirror
//                        records: the fastest of five rounds on one thread and the heap held
//                        after decoding, each side's and their ratio (ours / Go)
//   BM_SerializeValue/<kind>  key/value -> stored bytes for one value kind, 1 thread, cycling
//                        over 1,000 values of that kind built as for the snapshots (one
//                        TovakConfiguration with every field set).
// The per-pair benchmarks visit the pairs in a fixed order that jumps across the snapshot, so
// that every run, however short, reads the snapshot's mix of kinds. Items are pairs (values for
// BM_SerializeValue); bytes are those of the paths and values read or written.
//
//   build/bench/nerova_bench_model_decode --benchmark_min_time=1
//   build/bench/nerova_bench_model_decode --benchmark_filter=/full --benchmark_min_time=1

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/constants/constants.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/numorstring/asnumber.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "api/profile.h"
#include "api/rule.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "api/tovak_configuration_testing.h"
#include "bench/process_memory.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/path.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/serialize.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/mac.h"
#include "lib/net/prefix.h"
#include "lib/std/uniquelabels/map.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/k8s/meta/int_or_string.h"
#include "tests/support/go_reference.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Every allocation is counted, by the thread that makes it, so that a single-threaded run can
// report the allocations one path parse makes, and so are the bytes held (as the allocator
// rounds them), so that a single-threaded run can report what decoded values hold. The counts
// are per thread so that counting adds no shared cache line to the multi-threaded runs. The
// replacements pair malloc with free, which g++ cannot see through the inlined standard
// allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local uint64_t allocations = 0;
thread_local int64_t heldBytes = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    heldBytes += static_cast<int64_t>(malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  heldBytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  heldBytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

namespace nerova::backend::model {
namespace {

namespace internalapi = apis::internalapi;
namespace meta = platform::k8s::meta;
namespace uniquelabels = stdx::uniquelabels;
using api::numorstring::Port;
using api::numorstring::Protocol;

struct Pair {
  std::string path;
  std::string bytes;
  Key key;  // the key the path names, for the decode-only benchmark
};

void Add(std::vector<Pair>& out, const Key& key, Value value) {
  Result<std::string> path = key.DefaultPath();
  Result<std::string> bytes = SerializeValue(KVPair{.key = key, .value = std::move(value)});
  if (!path || !bytes) {
    throw std::runtime_error("snapshot: cannot write " + key.String());
  }
  out.push_back({std::move(*path), std::move(*bytes), key});
}

std::string N(int64_t n) { return std::to_string(n); }

internalapi::WorkloadEndpoint Endpoint(int i) {
  const std::string ns = "ns-" + std::to_string(i % 200);
  const std::string pod = "pod-" + std::to_string(i);
  const std::string node = "node-" + std::to_string(i % 500);
  internalapi::WorkloadEndpoint wep;
  wep.metadata.name = node + "-k8s-" + pod + "-eth0";
  wep.metadata.namespaceName = ns;
  wep.metadata.labels = std::map<std::string, std::string>{{"app", "app-" + std::to_string(i % 50)},
                                                           {"nerova.dev/namespace", ns},
                                                           {"nerova.dev/orchestrator", "k8s"},
                                                           {"pod-template-hash", "7d9f" + std::to_string(i % 97)},
                                                           {"tier", i % 2 == 0 ? "frontend" : "backend"},
                                                           {"version", "v" + std::to_string(i % 5)}};
  wep.spec.orchestrator = "k8s";
  wep.spec.workload = "";
  wep.spec.node = node;
  wep.spec.pod = pod;
  wep.spec.endpoint = "eth0";
  wep.spec.serviceAccountName = "default";
  wep.spec.ipNetworks =
      std::vector<std::string>{"10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                               std::to_string(i & 255) + "/32"};
  wep.spec.profiles = std::vector<std::string>{"kns." + ns, "ksa." + ns + ".default"};
  wep.spec.interfaceName = "cali" + std::to_string(1000000 + i);
  wep.spec.mac = "ee:ee:ee:ee:ee:ee";
  wep.spec.ports = std::vector<internalapi::WorkloadEndpointPort>{
      {.name = "http", .protocol = api::numorstring::Protocol::FromName("TCP"), .port = 8080},
      {.name = "dns", .protocol = api::numorstring::Protocol::FromName("UDP"), .port = 53}};
  return wep;
}

std::vector<api::Rule> Rules(int i) {
  std::vector<api::Rule> rules;
  const int count = i % 100 == 0 ? 200 : 5 + i % 11;  // about 10 on average, 1% with 200
  for (int r = 0; r < count; ++r) {
    api::Rule rule{.action = std::string(r % 3 == 0 ? api::kActionDeny : api::kActionAllow)};
    rule.protocol = api::numorstring::Protocol::FromName("TCP");
    rule.source.selector = "app == 'app-" + std::to_string((i + r) % 50) + "'";
    rule.destination.ports =
        std::vector<api::numorstring::Port>{api::numorstring::Port::Single(static_cast<uint16_t>(1000 + r))};
    rules.push_back(std::move(rule));
  }
  return rules;
}

AllocationBlock Block(int i) {
  const std::string cidr = "10." + std::to_string(64 + (i >> 10)) + "." + std::to_string((i >> 2) & 255) + "." +
                           std::to_string((i & 3) * 64) + "/26";
  AllocationBlock block(api::IPAMBlockSpec{.cidr = cidr, .affinity = "host:node-" + std::to_string(i % 500)});
  block.allocations.emplace(64);
  block.unallocated.emplace();
  block.attributes.emplace();
  block.sequenceNumber = 1700000000123456789ULL + static_cast<uint64_t>(i);
  const int used = 8 + i % 24;
  for (int64_t a = 0; a < used; ++a) {
    block.attributes->push_back({.handleID = "k8s-pod-network." + std::to_string(i) + "-" + std::to_string(a),
                                 .activeOwnerAttrs = std::map<std::string, std::string>{
                                     {"namespace", "ns-" + std::to_string(a % 7)},
                                     {"node", "node-" + std::to_string(i % 500)},
                                     {"pod", "pod-" + std::to_string(a)},
                                     {"timestamp", "2024-03-01 12:30:05.123456789 +0000 UTC"}}});
    (*block.allocations)[a] = a;
  }
  for (int64_t a = used; a < 64; ++a) {
    block.unallocated->push_back(a);
  }
  return block;
}

// The v3 snapshot: 75,000 pairs.
const std::vector<Pair>& V3Pairs() {
  static const std::vector<Pair> pairs = [] {
    std::vector<Pair> out;
    out.reserve(75000);
    for (int i = 0; i < 50000; ++i) {
      internalapi::WorkloadEndpoint wep = Endpoint(i);
      const ResourceKey key{
          .name = wep.metadata.name, .namespaceName = wep.metadata.namespaceName, .kind = "WorkloadEndpoint"};
      Add(out, key, Value::Make(std::move(wep)));
    }
    for (int i = 0; i < 5000; ++i) {
      const std::string name = "default.policy-" + std::to_string(i);
      if (i % 2 == 0) {
        api::NetworkPolicy policy;
        policy.metadata.name = name;
        policy.metadata.namespaceName = "ns-" + std::to_string(i % 200);
        policy.spec.tier = "default";
        policy.spec.order = 100 + i;
        policy.spec.selector = "app == 'app-" + std::to_string(i % 50) + "'";
        policy.spec.ingress = Rules(i);
        policy.spec.egress = Rules(i + 1);
        const ResourceKey key{.name = name, .namespaceName = policy.metadata.namespaceName, .kind = "NetworkPolicy"};
        Add(out, key, Value::Make(std::move(policy)));
      } else {
        api::GlobalNetworkPolicy policy;
        policy.metadata.name = name;
        policy.spec.tier = "default";
        policy.spec.order = 100 + i;
        policy.spec.selector = "tier == 'frontend'";
        policy.spec.ingress = Rules(i);
        const ResourceKey key{.name = name, .kind = "GlobalNetworkPolicy"};
        Add(out, key, Value::Make(std::move(policy)));
      }
    }
    for (int i = 0; i < 20000; ++i) {
      AllocationBlock block = Block(i);
      const BlockKey key{.cidr = PrefixFromIPNet(net::MustParseCIDR(block.cidr))};
      Add(out, key, Value::Make(std::move(block)));
    }
    return out;
  }();
  return pairs;
}

// ---- The full snapshot ----

constexpr int kLabelSets = 500;

// Label set s (of 500): 8 labels. Its workloads live in namespace ns-<s % 200>.
std::map<std::string, std::string> LabelSet(int s) {
  const std::string ns = "ns-" + N(s % 200);
  return {{"app", "app-" + N(s % 50)},
          {"nerova.dev/namespace", ns},
          {"nerova.dev/orchestrator", "k8s"},
          {"nerova.dev/serviceaccount", "sa-" + N(s % 5)},
          {"pod-template-hash", "5c8f" + N(s)},
          {"release", "r" + N(s % 3)},
          {"tier", s % 2 == 0 ? "frontend" : "backend"},
          {"version", "v" + N(s % 5)}};
}

std::string V4(int a, int b, int c, int d) { return N(a) + "." + N(b) + "." + N(c) + "." + N(d); }

net::IPNet ParsedNet(const std::string& cidr) {
  Result<net::ParsedCIDR> parsed = net::ParseCIDR(cidr);
  if (!parsed) {
    throw std::runtime_error("snapshot: bad CIDR " + cidr);
  }
  return parsed->net;
}

// The v1 endpoint of workload i, wearing the label set labels (set i % 500).
WorkloadEndpoint V1Endpoint(int i, const uniquelabels::Map& labels) {
  const std::string ns = "ns-" + N(i % kLabelSets % 200);
  WorkloadEndpoint wep;
  wep.state = "active";
  wep.name = "cali" + N(1000000 + i);
  static const Result<net::MAC> kMac = net::ParseMAC("ee:ee:ee:ee:ee:ee");
  if (kMac) {
    wep.mac = *kMac;
  }
  wep.profileIDs = std::vector<std::string>{"kns." + ns, "ksa." + ns + ".sa-" + N(i % kLabelSets % 5)};
  wep.ipv4Nets = std::vector<net::IPNet>{ParsedNet(V4(10, (i >> 16) & 255, (i >> 8) & 255, i & 255) + "/32")};
  if (i % 4 == 0) {
    wep.ipv4Nets->push_back(ParsedNet(V4(100, 64 + ((i >> 16) & 63), (i >> 8) & 255, i & 255) + "/32"));
  }
  wep.ipv6Nets = std::vector<net::IPNet>{};
  wep.labels = labels;
  wep.ports = std::vector<EndpointPort>{{.name = "http", .protocol = Protocol::FromName("TCP"), .port = 8080},
                                        {.name = "dns", .protocol = Protocol::FromName("UDP"), .port = 53}};
  return wep;
}

WorkloadEndpointKey V1EndpointKey(int i) {
  return {.hostname = "node-" + N(i % 500),
          .orchestratorID = "k8s",
          .workloadID = "ns-" + N(i % kLabelSets % 200) + "/pod-" + N(i),
          .endpointID = "eth0"};
}

// The rules of v1 policy i: 200 for 1% of the policies, 3 to 13 for the others, 10 on average.
std::vector<Rule> V1Rules(int i) {
  static const net::IPNet kNets[] = {net::MustParseCIDR("10.0.0.0/8"), net::MustParseCIDR("172.16.0.0/12"),
                                     net::MustParseCIDR("192.168.0.0/16")};
  const int count = i % 100 == 0 ? 200 : 3 + i % 11;
  std::vector<Rule> rules;
  rules.reserve(static_cast<size_t>(count));
  for (int r = 0; r < count; ++r) {
    Rule rule{.action = r % 3 == 0 ? "deny" : "allow", .protocol = Protocol::FromName("tcp")};
    rule.srcSelector = "(app == 'app-" + N((i + r) % 50) + "') && (nerova.dev/namespace == 'ns-" + N(i % 200) + "')";
    rule.originalSrcSelector = "app == 'app-" + N((i + r) % 50) + "'";
    rule.dstPorts = std::vector<Port>{Port::Single(static_cast<uint16_t>(1000 + r)), Port{8000, 8099, ""}};
    if (r % 4 == 1) {
      rule.srcNets = NetList{kNets[r % 3], kNets[(r + 1) % 3]};
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// v1 policy i: even ones namespaced, odd ones global; the rules split between both directions.
std::pair<PolicyKey, Policy> V1Policy(int i) {
  std::vector<Rule> rules = V1Rules(i);
  const auto half = static_cast<std::ptrdiff_t>((rules.size() + 1) / 2);
  Policy policy;
  policy.tier = "default";
  policy.order = 100 + i;
  policy.inboundRules = std::vector<Rule>(rules.begin(), rules.begin() + half);
  policy.outboundRules = std::vector<Rule>(rules.begin() + half, rules.end());
  policy.types = std::vector<std::string>{"ingress", "egress"};
  PolicyKey key{.name = "policy-" + N(i)};
  if (i % 2 == 0) {
    key.kind = std::string(kKindNetworkPolicy);
    key.namespaceName = "ns-" + N(i % 200);
    policy.namespaceName = key.namespaceName;
    policy.selector = "(app == 'app-" + N(i % 50) + "') && (nerova.dev/namespace == '" + key.namespaceName + "')";
  } else {
    key.kind = std::string(kKindGlobalNetworkPolicy);
    policy.selector = "tier == 'frontend'";
  }
  return {std::move(key), std::move(policy)};
}

// Profile p (of 1,000): the 200 namespace profiles, then service-account profiles.
std::string ProfileName(int p) { return p < 200 ? "kns.ns-" + N(p) : "ksa.ns-" + N(p % 200) + ".sa-" + N(p / 200); }

ProfileRules V1ProfileRules(int p) {
  const std::string ns = "ns-" + N(p % 200);
  Rule inbound{.action = "allow", .srcSelector = "nerova.dev/namespace == '" + ns + "'"};
  Rule outbound{.action = "allow"};
  return ProfileRules{.inboundRules = std::vector<Rule>{inbound}, .outboundRules = std::vector<Rule>{outbound}};
}

ProfileLabels V1ProfileLabels(int p) {
  if (p < 200) {
    return std::map<std::string, std::string>{{"kubernetes.io/metadata.name", "ns-" + N(p)},
                                              {"nerova.dev/name", "ns-" + N(p)}};
  }
  return std::map<std::string, std::string>{{"nerova.dev/serviceaccount", "sa-" + N(p / 200)}};
}

// Block i of the full snapshot: a /26 with all 64 ordinals allocated, four to each of 16 handles.
AllocationBlock FullBlock(int i) {
  const std::string cidr = V4(10, 128 + (i >> 10), (i >> 2) & 255, (i & 3) * 64) + "/26";
  const std::string node = "node-" + N(i % 500);
  AllocationBlock block(api::IPAMBlockSpec{.cidr = cidr, .affinity = "host:" + node});
  block.sequenceNumber = 1700000000123456789ULL + static_cast<uint64_t>(i);
  block.allocations.emplace();
  block.unallocated.emplace();
  block.attributes.emplace();
  block.sequenceNumberForAllocation.emplace();
  for (int64_t h = 0; h < 16; ++h) {
    block.attributes->push_back({.handleID = "k8s-pod-network." + N(i) + "-" + N(h),
                                 .activeOwnerAttrs = std::map<std::string, std::string>{
                                     {"namespace", "ns-" + N(h % 7)},
                                     {"node", node},
                                     {"pod", "pod-" + N(h)},
                                     {"timestamp", "2024-03-01 12:30:05.123456789 +0000 UTC"}}});
  }
  for (int64_t a = 0; a < 64; ++a) {
    block.allocations->push_back(a / 4);
    (*block.sequenceNumberForAllocation)[N(a)] = block.sequenceNumber - static_cast<uint64_t>(64 - a);
  }
  return block;
}

const api::TovakConfigurationSpec& FullTovakSpec() {
  static const api::TovakConfigurationSpec spec = api::tovak_testing::FullTovakConfigurationSpec();
  return spec;
}

api::TovakConfiguration FullTovakConfiguration(std::string name) {
  api::TovakConfiguration config;
  config.typeMeta = {.kind = std::string(kKindTovakConfiguration),
                     .apiVersion = std::string(api::constants::kGroupVersion)};
  config.metadata.name = std::move(name);
  config.metadata.resourceVersion = "42";
  config.spec = FullTovakSpec();
  return config;
}

// One v3 object, ready to be stored under its key.
struct Resource {
  ResourceKey key;
  Value value;
  ValueType type;
};

template <class T>
Resource AsResource(std::string_view kind, T object) {
  ResourceKey key{
      .name = object.metadata.name, .namespaceName = object.metadata.namespaceName, .kind = std::string(kind)};
  return {std::move(key), Value::Make(std::move(object)), ValueType::Of<T>()};
}

// Object i of a kind: named "<kind in lower case>-<i>", in namespace ns-<i % 200> when the kind
// is namespaced, labelled like the workloads.
template <class T>
T Object(std::string_view kind, int i) {
  T object;
  const ResourceInfo* info = ResourceInfoForKind(kind);
  object.metadata.name = std::string(info != nullptr ? info->KindLower() : kind) + "-" + N(i);
  if (IsNamespaced(kind)) {
    object.metadata.namespaceName = "ns-" + N(i % 200);
  }
  object.metadata.labels = {{"app", "app-" + N(i % 50)}, {"tier", i % 2 == 0 ? "frontend" : "backend"}};
  return object;
}

api::Rule V3Rule(int i) {
  api::Rule rule{.action = std::string(i % 3 == 0 ? api::kActionDeny : api::kActionAllow)};
  rule.protocol = Protocol::FromName("TCP");
  rule.source.selector = "app == 'app-" + N(i % 50) + "'";
  rule.destination.ports = std::vector<Port>{Port::Single(static_cast<uint16_t>(1000 + i % 1000))};
  return rule;
}

template <class T>
T V3Policy(std::string_view kind, int i) {
  T policy = Object<T>(kind, i);
  policy.spec.tier = "default";
  policy.spec.order = 100 + i;
  policy.spec.selector = "app == 'app-" + N(i % 50) + "'";
  policy.spec.ingress = std::vector<api::Rule>{V3Rule(i), V3Rule(i + 1)};
  policy.spec.egress = std::vector<api::Rule>{V3Rule(i + 2)};
  policy.spec.types =
      std::vector<api::PolicyType>{std::string(api::kPolicyTypeIngress), std::string(api::kPolicyTypeEgress)};
  return policy;
}

using MakeResource = Resource (*)(std::string_view kind, int i);

// Every registered kind and how to make its objects. The registry gives no list of its kinds, so
// they are named here, and each is checked against its registry entry when the snapshot is built.
const std::vector<std::pair<std::string_view, MakeResource>>& V3Kinds() {
  static const std::vector<std::pair<std::string_view, MakeResource>> kinds = {
      {kKindBGPPeer,
       [](std::string_view kind, int i) {
         auto peer = Object<api::BGPPeer>(kind, i);
         peer.spec.node = "node-" + N(i % 500);
         peer.spec.peerIP = V4(192, 0, 2, i % 250 + 1);
         peer.spec.asNumber = api::numorstring::ASNumber(64512 + static_cast<uint32_t>(i % 100));
         return AsResource(kind, std::move(peer));
       }},
      {kKindBGPConfiguration,
       [](std::string_view kind, int i) {
         auto config = Object<api::BGPConfiguration>(kind, i);
         config.metadata.name = "node.node-" + N(i);
         config.spec.logSeverityScreen = "Info";
         config.spec.nodeToNodeMeshEnabled = true;
         config.spec.asNumber = api::numorstring::ASNumber(64512);
         return AsResource(kind, std::move(config));
       }},
      {kKindClusterInformation,
       [](std::string_view kind, int i) {
         auto info = Object<api::ClusterInformation>(kind, i);
         info.spec.clusterGUID = "4f0e8c2a5d6b4e1f9a3c7b2d1e0f" + N(1000 + i);
         info.spec.clusterType = "k8s,bgp,kubeadm";
         info.spec.nerovaVersion = "v1.0." + N(i % 10);
         info.spec.datastoreReady = true;
         return AsResource(kind, std::move(info));
       }},
      {kKindTovakConfiguration,
       [](std::string_view kind, int i) {
         return AsResource(kind, FullTovakConfiguration(i == 0 ? "default" : "node.node-" + N(i)));
       }},
      {kKindGlobalNetworkPolicy,
       [](std::string_view kind, int i) { return AsResource(kind, V3Policy<api::GlobalNetworkPolicy>(kind, i)); }},
      {kKindStagedGlobalNetworkPolicy,
       [](std::string_view kind, int i) {
         auto policy = V3Policy<api::StagedGlobalNetworkPolicy>(kind, i);
         policy.spec.stagedAction = std::string(api::kStagedActionSet);
         return AsResource(kind, std::move(policy));
       }},
      {kKindHostEndpoint,
       [](std::string_view kind, int i) {
         auto hep = Object<api::HostEndpoint>(kind, i);
         hep.spec.node = "node-" + N(i % 500);
         hep.spec.interfaceName = "eth0";
         hep.spec.expectedIPs = std::vector<std::string>{V4(192, 168, i / 250, i % 250 + 1)};
         hep.spec.profiles = std::vector<std::string>{"host-default"};
         return AsResource(kind, std::move(hep));
       }},
      {kKindGlobalNetworkSet,
       [](std::string_view kind, int i) {
         auto set = Object<api::GlobalNetworkSet>(kind, i);
         set.spec.nets = std::vector<std::string>{V4(203, 0, i % 256, 0) + "/24", V4(198, 51, i % 256, 0) + "/24"};
         return AsResource(kind, std::move(set));
       }},
      {kKindIPPool,
       [](std::string_view kind, int i) {
         auto pool = Object<api::IPPool>(kind, i);
         pool.spec.cidr = V4(10, 128 + (i >> 8), i & 255, 0) + "/24";
         pool.spec.vxlanMode = "Never";
         pool.spec.ipipMode = "Never";
         pool.spec.natOutgoing = true;
         pool.spec.nodeSelector = "all()";
         return AsResource(kind, std::move(pool));
       }},
      {kKindIPReservation,
       [](std::string_view kind, int i) {
         auto reservation = Object<api::IPReservation>(kind, i);
         reservation.spec.reservedCIDRs = std::vector<std::string>{V4(10, 200, i % 256, 0) + "/28"};
         return AsResource(kind, std::move(reservation));
       }},
      {kKindNetworkPolicy,
       [](std::string_view kind, int i) { return AsResource(kind, V3Policy<api::NetworkPolicy>(kind, i)); }},
      {kKindStagedNetworkPolicy,
       [](std::string_view kind, int i) {
         auto policy = V3Policy<api::StagedNetworkPolicy>(kind, i);
         policy.spec.stagedAction = std::string(api::kStagedActionSet);
         return AsResource(kind, std::move(policy));
       }},
      {kKindStagedKubernetesNetworkPolicy,
       [](std::string_view kind, int i) {
         auto policy = Object<api::StagedKubernetesNetworkPolicy>(kind, i);
         policy.spec.stagedAction = std::string(api::kStagedActionSet);
         policy.spec.podSelector.matchLabels = {{"app", "app-" + N(i % 50)}};
         policy.spec.policyTypes = std::vector<std::string>{"Ingress"};
         return AsResource(kind, std::move(policy));
       }},
      {kKindKubernetesEndpointSlice,
       [](std::string_view kind, int i) {
         auto slice = Object<platform::k8s::discovery::EndpointSlice>(kind, i);
         slice.addressType = "IPv4";
         slice.endpoints = std::vector<platform::k8s::discovery::Endpoint>{
             {.addresses = std::vector<std::string>{V4(10, 0, i / 250, i % 250 + 1)},
              .conditions = {.ready = true},
              .nodeName = "node-" + N(i % 500)}};
         slice.ports =
             std::vector<platform::k8s::discovery::EndpointPort>{{.name = "http", .protocol = "TCP", .port = 8080}};
         return AsResource(kind, std::move(slice));
       }},
      {kKindNetworkSet,
       [](std::string_view kind, int i) {
         auto set = Object<api::NetworkSet>(kind, i);
         set.spec.nets = std::vector<std::string>{V4(10, 250, i % 256, 0) + "/24"};
         return AsResource(kind, std::move(set));
       }},
      {kKindTier,
       [](std::string_view kind, int i) {
         auto tier = Object<api::Tier>(kind, i);
         tier.spec.order = 1000 + i;
         tier.spec.defaultAction = std::string(api::kActionDeny);
         return AsResource(kind, std::move(tier));
       }},
      {kKindNerovaNodeStatus,
       [](std::string_view kind, int i) {
         auto status = Object<api::NerovaNodeStatus>(kind, i);
         status.spec.node = "node-" + N(i % 500);
         status.spec.classes = std::vector<api::NodeStatusClassType>{std::string(api::kNodeStatusClassTypeAgent)};
         return AsResource(kind, std::move(status));
       }},
      {kKindProfile,
       [](std::string_view kind, int i) {
         auto profile = Object<api::Profile>(kind, i);
         profile.spec.ingress = std::vector<api::Rule>{V3Rule(i)};
         profile.spec.egress = std::vector<api::Rule>{api::Rule{.action = std::string(api::kActionAllow)}};
         profile.spec.labelsToApply = std::map<std::string, std::string>{{"nerova.dev/name", "ns-" + N(i % 200)}};
         return AsResource(kind, std::move(profile));
       }},
      {kKindKubeControllersConfiguration,
       [](std::string_view kind, int i) {
         auto config = Object<api::KubeControllersConfiguration>(kind, i);
         config.spec.logSeverityScreen = "Info";
         config.spec.healthChecks = "Enabled";
         config.spec.prometheusMetricsPort = 9094;
         return AsResource(kind, std::move(config));
       }},
      {kKindBGPFilter,
       [](std::string_view kind, int i) {
         auto filter = Object<api::BGPFilter>(kind, i);
         api::BGPFilterRuleV4 rule;
         rule.cidr = V4(10, i % 256, 0, 0) + "/16";
         rule.matchOperator = "In";
         rule.action = "Accept";
         filter.spec.exportV4 = std::vector<api::BGPFilterRuleV4>{rule};
         return AsResource(kind, std::move(filter));
       }},
      {kKindIPAMConfiguration,
       [](std::string_view kind, int i) {
         auto config = Object<api::IPAMConfiguration>(kind, i);
         config.spec.autoAllocateBlocks = true;
         config.spec.maxBlocksPerHost = 4;
         return AsResource(kind, std::move(config));
       }},
      {internalapi::kKindNode,
       [](std::string_view kind, int i) {
         auto node = Object<internalapi::Node>(kind, i);
         node.spec.bgp = internalapi::NodeBGPSpec{.ipv4Address = V4(192, 168, i / 250, i % 250 + 1) + "/24"};
         node.spec.orchRefs =
             std::vector<internalapi::OrchRef>{{.nodeName = node.metadata.name, .orchestrator = "k8s"}};
         node.spec.addresses = std::vector<internalapi::NodeAddress>{
             {.address = V4(192, 168, i / 250, i % 250 + 1), .type = "InternalIP"}};
         return AsResource(kind, std::move(node));
       }},
      {internalapi::kKindWorkloadEndpoint, [](std::string_view kind, int i) { return AsResource(kind, Endpoint(i)); }},
      {internalapi::kKindIPAMConfig,
       [](std::string_view kind, int i) {
         auto config = Object<internalapi::IPAMConfig>(kind, i);
         config.spec.autoAllocateBlocks = true;
         config.spec.strictAffinity = i % 2 == 0;
         return AsResource(kind, std::move(config));
       }},
      {internalapi::kKindBlockAffinity,
       [](std::string_view kind, int i) {
         auto affinity = Object<internalapi::BlockAffinity>(kind, i);
         affinity.spec.state = "confirmed";
         affinity.spec.node = "node-" + N(i % 500);
         affinity.spec.type = "host";
         affinity.spec.cidr = V4(10, 64 + (i >> 10), (i >> 2) & 255, (i & 3) * 64) + "/26";
         affinity.spec.deleted = "false";
         return AsResource(kind, std::move(affinity));
       }},
      {internalapi::kKindLiveMigration,
       [](std::string_view kind, int i) {
         auto migration = Object<internalapi::LiveMigration>(kind, i);
         migration.spec.source = internalapi::LiveMigrationSource{
             .workload = internalapi::WorkloadIdentifier{
                 .hostname = "node-" + N(i % 500), .orchestratorID = "k8s", .workloadID = "vm-" + N(i)}};
         migration.spec.target = internalapi::LiveMigrationTarget{.selector = "vm == 'vm-" + N(i) + "'"};
         return AsResource(kind, std::move(migration));
       }},
      {kKindKubernetesService,
       [](std::string_view kind, int i) {
         auto service = Object<platform::k8s::core::Service>(kind, i);
         service.spec.ports = std::vector<platform::k8s::core::ServicePort>{
             {.name = "http", .protocol = "TCP", .port = 80, .targetPort = meta::IntOrString::FromInt(8080)}};
         service.spec.selector = {{"app", "app-" + N(i % 50)}};
         service.spec.clusterIP = V4(10, 96, i / 250, i % 250 + 1);
         service.spec.clusterIPs = {service.spec.clusterIP};
         service.spec.type = std::string(platform::k8s::core::kServiceTypeClusterIP);
         return AsResource(kind, std::move(service));
       }},
      {kKindKubernetesNetworkPolicy,
       [](std::string_view kind, int i) {
         auto policy = V3Policy<api::NetworkPolicy>(kind, i);
         policy.metadata.name = "knp.default." + policy.metadata.name;
         return AsResource(kind, std::move(policy));
       }},
      {kKindKubernetesClusterNetworkPolicy,
       [](std::string_view kind, int i) {
         auto policy = V3Policy<api::GlobalNetworkPolicy>(kind, i);
         policy.metadata.name = "kcnp." + policy.metadata.name;
         return AsResource(kind, std::move(policy));
       }},
  };
  return kinds;
}

// The full snapshot: 106,000 pairs.
const std::vector<Pair>& FullPairs() {
  static const std::vector<Pair> pairs = [] {
    std::vector<Pair> out;
    out.reserve(106000);
    std::vector<uniquelabels::Map> labelSets;
    for (int s = 0; s < kLabelSets; ++s) {
      labelSets.push_back(uniquelabels::Make(LabelSet(s)));
    }
    for (int i = 0; i < 50000; ++i) {
      Add(out, V1EndpointKey(i), Value::Make(V1Endpoint(i, labelSets[static_cast<size_t>(i % kLabelSets)])));
    }
    for (int i = 0; i < 5000; ++i) {
      auto [key, policy] = V1Policy(i);
      Add(out, key, Value::Make(std::move(policy)));
    }
    for (int p = 0; p < 1000; ++p) {
      const ProfileKey profile{.name = ProfileName(p)};
      Add(out, ProfileRulesKey{.profileKey = profile}, Value::Make(V1ProfileRules(p)));
      Add(out, ProfileLabelsKey{.profileKey = profile}, Value::Make(V1ProfileLabels(p)));
    }
    for (int i = 0; i < 20000; ++i) {
      AllocationBlock block = FullBlock(i);
      const BlockKey key{.cidr = PrefixFromIPNet(ParsedNet(block.cidr))};
      Add(out, key, Value::Make(std::move(block)));
    }
    for (const auto& [kind, make] : V3Kinds()) {
      const ResourceInfo* info = ResourceInfoForKind(kind);
      for (int i = 0; i < 1000; ++i) {
        Resource resource = make(kind, i);
        if (info == nullptr || !(info->TypeOf() == resource.type)) {
          throw std::runtime_error("snapshot: " + std::string(kind) + " is not registered with this record");
        }
        Add(out, resource.key, std::move(resource.value));
      }
    }
    return out;
  }();
  return pairs;
}

// ---- The benchmarks ----

// Which snapshot a benchmark reads.
enum class Snapshot { kV3, kFull };

// The snapshot is built by the first thread to get here, before any timing starts.
template <Snapshot kSnapshot>
const std::vector<Pair>& Prepared(benchmark::State& state) {
  const std::vector<Pair>& pairs = kSnapshot == Snapshot::kV3 ? V3Pairs() : FullPairs();
  state.counters["pairs"] = benchmark::Counter(static_cast<double>(pairs.size()), benchmark::Counter::kAvgThreads);
  return pairs;
}

// The pairs in an order that jumps across the snapshot by a fixed prime stride, which divides
// neither snapshot's size, so that every pair comes up once per round. The snapshots are built
// kind by kind: walking them in order, a run shorter than one round would time its first kinds
// alone, whereas this way any run reads the snapshot's mix. Each thread starts elsewhere.
class Walk {
 public:
  Walk(const std::vector<Pair>& pairs, const benchmark::State& state)
      : pairs_(pairs), next_(static_cast<size_t>(state.thread_index()) * 104729 % pairs.size()) {}

  const Pair& Next() {
    const Pair& pair = pairs_[next_];
    next_ = (next_ + kStride) % pairs_.size();
    return pair;
  }

 private:
  static constexpr size_t kStride = 7919;

  const std::vector<Pair>& pairs_;
  size_t next_;
};

template <Snapshot kSnapshot>
void BM_ParsePaths(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared<kSnapshot>(state);
  Walk walk(pairs, state);
  size_t bytes = 0;
  const uint64_t allocationsBefore = allocations;
  for (auto _ : state) {
    const Pair& pair = walk.Next();
    std::optional<Key> key = KeyFromDefaultPath(pair.path);
    benchmark::DoNotOptimize(key);
    bytes += pair.path.size();
  }
  if (state.threads() == 1) {
    // The key's holder and those of its strings that outgrow the short-string buffer.
    state.counters["allocs_per_parse"] =
        static_cast<double>(allocations - allocationsBefore) / static_cast<double>(state.iterations());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <Snapshot kSnapshot>
void BM_DecodeValues(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared<kSnapshot>(state);
  Walk walk(pairs, state);
  size_t bytes = 0;
  for (auto _ : state) {
    const Pair& pair = walk.Next();
    Result<Value> value = ParseValue(pair.key, pair.bytes);
    benchmark::DoNotOptimize(value);
    bytes += pair.bytes.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <Snapshot kSnapshot>
void BM_ParseAndDecode(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared<kSnapshot>(state);
  Walk walk(pairs, state);
  size_t bytes = 0;
  for (auto _ : state) {
    const Pair& pair = walk.Next();
    std::optional<Key> key = KeyFromDefaultPath(pair.path);
    if (!key) {
      state.SkipWithError("a snapshot path did not parse");
      break;
    }
    Result<Value> value = ParseValue(*key, pair.bytes);
    benchmark::DoNotOptimize(value);
    bytes += pair.path.size() + pair.bytes.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The whole snapshot parsed and decoded into pairs held at once, as after an initial sync.
template <Snapshot kSnapshot>
void BM_HoldAllDecoded(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared<kSnapshot>(state);
  bench::StartMeasuringRSS();
  const double before = bench::StatusKB("VmRSS");
  double held = 0;
  for (auto _ : state) {
    std::vector<KVPair> decoded;
    decoded.reserve(pairs.size());
    for (const Pair& pair : pairs) {
      std::optional<Key> key = KeyFromDefaultPath(pair.path);
      if (!key) {
        state.SkipWithError("a snapshot path did not parse");
        return;
      }
      Result<Value> value = ParseValue(*key, pair.bytes);
      if (!value) {
        state.SkipWithError("a snapshot value did not decode");
        return;
      }
      decoded.push_back(KVPair{.key = std::move(*key), .value = std::move(*value)});
    }
    held = bench::StatusKB("VmRSS") - before;
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
  state.counters["held_MB"] = held / 1024;
  state.counters["held_bytes_per_pair"] = held * 1024 / static_cast<double>(pairs.size());
}

// Registered in this order, which is the order they run in: see the file comment on the peaks.
BENCHMARK_TEMPLATE(BM_ParsePaths, Snapshot::kV3)->Name("BM_ParsePaths")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_DecodeValues, Snapshot::kV3)->Name("BM_DecodeValues")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ParseAndDecode, Snapshot::kV3)->Name("BM_ParseAndDecode")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_HoldAllDecoded, Snapshot::kV3)
    ->Name("BM_HoldAllDecoded")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_TEMPLATE(BM_ParsePaths, Snapshot::kFull)->Name("BM_ParsePaths/full")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_DecodeValues, Snapshot::kFull)
    ->Name("BM_DecodeValues/full")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_ParseAndDecode, Snapshot::kFull)
    ->Name("BM_ParseAndDecode/full")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_HoldAllDecoded, Snapshot::kFull)
    ->Name("BM_HoldAllDecoded/full")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Beside Go ----

// The Go reference programs whose mirror records read the snapshot's values, each compiled from
// its files (the mirrors, with the object frame and the line loop of meta_types.go).
enum class GoProgram : uint8_t {
  kV1Values,
  kV1Policy,
  kIpam,
  kPolicy,
  kBgp,
  kEndpoints,
  kTovak,
  kInternal,
  kDiscovery,
  kCore,
};
constexpr size_t kGoPrograms = 10;

constexpr std::string_view kMetaTypes = "platform/k8s/meta/testdata/meta_types.go";
constexpr std::string_view kNumOrString = "api/numorstring/testdata/numorstring_types.go";
constexpr std::string_view kNetTypes = "lib/net/testdata/net_types.go";
constexpr std::string_view kQoSTypes = "lib/apis/internalapi/testdata/qos_types.go";

Result<std::string> RunGoProgram(GoProgram program, std::string_view input) {
  switch (program) {
    case GoProgram::kV1Values:
      return tests::RunGoReferenceFiles(
          {"lib/backend/model/testdata/values_reference.go", kNumOrString, kNetTypes, kQoSTypes, kMetaTypes}, input);
    case GoProgram::kV1Policy:
      return tests::RunGoReferenceFiles(
          {"lib/backend/model/testdata/policy_reference.go", kNumOrString, kNetTypes, kMetaTypes}, input);
    case GoProgram::kIpam:
      return tests::RunGoReferenceFiles({"api/testdata/ipam/ipam_reference.go", kMetaTypes}, input);
    case GoProgram::kPolicy:
      return tests::RunGoReferenceFiles({"api/testdata/policy_reference.go", kMetaTypes, kNumOrString}, input);
    case GoProgram::kBgp:
      return tests::RunGoReferenceFiles({"api/testdata/bgp/bgp_reference.go", kMetaTypes, kNumOrString}, input);
    case GoProgram::kEndpoints:
      return tests::RunGoReferenceFiles({"api/testdata/endpoints/endpoints_reference.go", kMetaTypes, kNumOrString},
                                        input);
    case GoProgram::kTovak:
      return tests::RunGoReferenceFiles({"api/testdata/tovak_configuration/reference.go", kMetaTypes, kNumOrString},
                                        input);
    case GoProgram::kInternal:
      return tests::RunGoReferenceFiles(
          {"lib/apis/internalapi/testdata/internal_reference.go", kMetaTypes, kNumOrString, kQoSTypes}, input);
    case GoProgram::kDiscovery:
      return tests::RunGoReferenceFiles({"platform/k8s/discovery/testdata/discovery_reference.go", kMetaTypes},
                                        input);
    case GoProgram::kCore:
      return tests::RunGoReferenceFiles({"platform/k8s/core/testdata/core_reference.go", kMetaTypes}, input);
  }
  return Error::New("no such Go program");
}

// The Go program and record type that mirror the value stored under key.
struct GoMirror {
  GoProgram program;
  std::string_view type;
};

std::optional<GoMirror> GoMirrorOf(const Key& key) {
  if (key.Get<WorkloadEndpointKey>() != nullptr) {
    return GoMirror{GoProgram::kV1Values, "WorkloadEndpoint"};
  }
  if (key.Get<PolicyKey>() != nullptr) {
    return GoMirror{GoProgram::kV1Policy, "Policy"};
  }
  if (key.Get<ProfileRulesKey>() != nullptr) {
    return GoMirror{GoProgram::kV1Values, "ProfileRules"};
  }
  if (key.Get<ProfileLabelsKey>() != nullptr) {
    return GoMirror{GoProgram::kV1Values, "ProfileLabels"};
  }
  if (key.Get<BlockKey>() != nullptr) {
    return GoMirror{GoProgram::kIpam, "AllocationBlock"};
  }
  const ResourceKey* resource = key.Get<ResourceKey>();
  if (resource == nullptr) {
    return std::nullopt;
  }
  const std::string_view kind = resource->kind;
  static const std::map<std::string_view, GoMirror> kMirrors = {
      {kKindNetworkPolicy, {GoProgram::kPolicy, "NetworkPolicy"}},
      {kKindKubernetesNetworkPolicy, {GoProgram::kPolicy, "NetworkPolicy"}},
      {kKindGlobalNetworkPolicy, {GoProgram::kPolicy, "GlobalNetworkPolicy"}},
      {kKindKubernetesClusterNetworkPolicy, {GoProgram::kPolicy, "GlobalNetworkPolicy"}},
      {kKindStagedNetworkPolicy, {GoProgram::kPolicy, "StagedNetworkPolicy"}},
      {kKindStagedGlobalNetworkPolicy, {GoProgram::kPolicy, "StagedGlobalNetworkPolicy"}},
      {kKindStagedKubernetesNetworkPolicy, {GoProgram::kPolicy, "StagedKubernetesNetworkPolicy"}},
      {kKindTier, {GoProgram::kPolicy, "Tier"}},
      {kKindProfile, {GoProgram::kPolicy, "Profile"}},
      {kKindNetworkSet, {GoProgram::kPolicy, "NetworkSet"}},
      {kKindGlobalNetworkSet, {GoProgram::kPolicy, "GlobalNetworkSet"}},
      {kKindIPPool, {GoProgram::kIpam, "IPPool"}},
      {kKindIPReservation, {GoProgram::kIpam, "IPReservation"}},
      {kKindIPAMConfiguration, {GoProgram::kIpam, "IPAMConfiguration"}},
      {internalapi::kKindBlockAffinity, {GoProgram::kIpam, "CRDBlockAffinity"}},
      {internalapi::kKindIPAMConfig, {GoProgram::kIpam, "IPAMConfig"}},
      {internalapi::kKindLiveMigration, {GoProgram::kIpam, "LiveMigration"}},
      {kKindBGPPeer, {GoProgram::kBgp, "BGPPeer"}},
      {kKindBGPConfiguration, {GoProgram::kBgp, "BGPConfiguration"}},
      {kKindBGPFilter, {GoProgram::kBgp, "BGPFilter"}},
      {kKindKubeControllersConfiguration, {GoProgram::kBgp, "KubeControllersConfiguration"}},
      {kKindHostEndpoint, {GoProgram::kEndpoints, "HostEndpoint"}},
      {kKindClusterInformation, {GoProgram::kEndpoints, "ClusterInformation"}},
      {kKindNerovaNodeStatus, {GoProgram::kEndpoints, "NerovaNodeStatus"}},
      {kKindTovakConfiguration, {GoProgram::kTovak, "TovakConfiguration"}},
      {internalapi::kKindNode, {GoProgram::kInternal, "Node"}},
      {internalapi::kKindWorkloadEndpoint, {GoProgram::kInternal, "WorkloadEndpoint"}},
      {kKindKubernetesEndpointSlice, {GoProgram::kDiscovery, "EndpointSlice"}},
      {kKindKubernetesService, {GoProgram::kCore, "Service"}},
  };
  const auto found = kMirrors.find(kind);
  if (found == kMirrors.end()) {
    return std::nullopt;
  }
  return found->second;
}

// One side's figures for a set of values: the fastest of some rounds of decoding them all, and
// the heap the decoded values hold.
struct DecodeFigures {
  double nanoseconds = 0;
  double heldBytes = 0;
};

constexpr int kRounds = 5;

// The Go programs' figures for pairs, summed over the programs and their types.
Result<DecodeFigures> GoFigures(const std::vector<const Pair*>& pairs) {
  std::array<std::string, kGoPrograms> inputs;
  for (const Pair* pair : pairs) {
    const std::optional<GoMirror> mirror = GoMirrorOf(pair->key);
    if (!mirror) {
      return Error::New("no Go mirror reads " + pair->key.String());
    }
    std::string& input = inputs[static_cast<size_t>(mirror->program)];
    if (input.empty()) {
      input = "#decode-bench " + std::to_string(kRounds) + "\n";
    }
    input.append(mirror->type).append("\t").append(pair->bytes).append("\n");
  }
  DecodeFigures figures;
  for (size_t program = 0; program < kGoPrograms; ++program) {
    if (inputs[program].empty()) {
      continue;
    }
    NEROVA_TRY(const std::string output, RunGoProgram(static_cast<GoProgram>(program), inputs[program]));
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string type;
      double values = 0;
      double bytes = 0;
      double nanoseconds = 0;
      double held = 0;
      if (!(fields >> type >> values >> bytes >> nanoseconds >> held)) {
        return Error::New("a Go program did not give its figures: " + line.substr(0, 300));
      }
      figures.nanoseconds += nanoseconds;
      figures.heldBytes += held;
    }
  }
  return figures;
}

// Our figures for pairs: decoded once and held (first, so that what the decoder keeps for later
// texts counts), then decoded kRounds times more.
Result<DecodeFigures> OurFigures(const std::vector<const Pair*>& pairs) {
  DecodeFigures figures;
  {
    std::vector<Value> held;
    held.reserve(pairs.size());
    const int64_t before = heldBytes;
    for (const Pair* pair : pairs) {
      NEROVA_TRY(Value value, ParseValue(pair->key, pair->bytes));
      held.push_back(std::move(value));
    }
    figures.heldBytes = static_cast<double>(heldBytes - before);
    benchmark::DoNotOptimize(held);
  }
  figures.nanoseconds = std::numeric_limits<double>::max();
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (const Pair* pair : pairs) {
      Result<Value> value = ParseValue(pair->key, pair->bytes);
      benchmark::DoNotOptimize(value);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    figures.nanoseconds = std::min(figures.nanoseconds, took.count());
  }
  return figures;
}

// The values of the full snapshot whose keys are a K (all of them for Key), decoded here and by
// Go's encoding/json into the mirror records of the reference programs, on one thread each: the
// fastest of five rounds and the heap held after decoding (our allocator's count of the bytes
// the values hold; Go's HeapAlloc growth after a collection). Time is measured outside the
// benchmark loop, which runs once; the counters are the figures and their ratios (ours / Go).
template <class K>
void BM_DecodeBesideGo(benchmark::State& state) {
  if (!tests::GoAvailable()) {
    state.SkipWithError("the go command is not installed");
    return;
  }
  std::vector<const Pair*> pairs;
  for (const Pair& pair : Prepared<Snapshot::kFull>(state)) {
    if (std::is_same_v<K, Key> || pair.key.Get<K>() != nullptr) {
      pairs.push_back(&pair);
    }
  }
  Result<DecodeFigures> ours = OurFigures(pairs);
  Result<DecodeFigures> go = GoFigures(pairs);
  if (!ours || !go) {
    state.SkipWithError((!ours ? ours.error() : go.error()).Message().c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(pairs.data());
  }
  size_t bytes = 0;
  for (const Pair* pair : pairs) {
    bytes += pair->bytes.size();
  }
  state.counters["values"] = static_cast<double>(pairs.size());
  state.counters["input_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["ours_ms"] = ours->nanoseconds / 1e6;
  state.counters["go_ms"] = go->nanoseconds / 1e6;
  state.counters["time_ratio"] = ours->nanoseconds / go->nanoseconds;
  state.counters["ours_held_MB"] = ours->heldBytes / 1e6;
  state.counters["go_held_MB"] = go->heldBytes / 1e6;
  state.counters["memory_ratio"] = ours->heldBytes / go->heldBytes;
}
BENCHMARK_TEMPLATE(BM_DecodeBesideGo, Key)->Name("BM_DecodeBesideGo/full")->Iterations(1);
BENCHMARK_TEMPLATE(BM_DecodeBesideGo, BlockKey)->Name("BM_DecodeBesideGo/allocation_blocks")->Iterations(1);
BENCHMARK_TEMPLATE(BM_DecodeBesideGo, WorkloadEndpointKey)->Name("BM_DecodeBesideGo/endpoints_v1")->Iterations(1);
BENCHMARK_TEMPLATE(BM_DecodeBesideGo, PolicyKey)->Name("BM_DecodeBesideGo/policies_v1")->Iterations(1);

// ---- Writing values ----

// count pairs of one value kind, the i-th made by make(i).
template <class Make>
std::vector<KVPair> Samples(int count, Make make) {
  std::vector<KVPair> samples;
  samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    samples.push_back(make(i));
  }
  return samples;
}

const std::vector<KVPair>& BlockSamples() {
  static const std::vector<KVPair> samples = Samples(1000, [](int i) {
    AllocationBlock block = FullBlock(i);
    const BlockKey key{.cidr = PrefixFromIPNet(ParsedNet(block.cidr))};
    return KVPair{.key = key, .value = Value::Make(std::move(block))};
  });
  return samples;
}

const std::vector<KVPair>& V1EndpointSamples() {
  static const std::vector<KVPair> samples = Samples(1000, [](int i) {
    const uniquelabels::Map labels = uniquelabels::Make(LabelSet(i % kLabelSets));
    return KVPair{.key = V1EndpointKey(i), .value = Value::Make(V1Endpoint(i, labels))};
  });
  return samples;
}

const std::vector<KVPair>& V3EndpointSamples() {
  static const std::vector<KVPair> samples = Samples(1000, [](int i) {
    Resource resource = AsResource(internalapi::kKindWorkloadEndpoint, Endpoint(i));
    return KVPair{.key = resource.key, .value = std::move(resource.value)};
  });
  return samples;
}

const std::vector<KVPair>& V1PolicySamples() {
  static const std::vector<KVPair> samples = Samples(1000, [](int i) {
    auto [key, policy] = V1Policy(i);
    return KVPair{.key = key, .value = Value::Make(std::move(policy))};
  });
  return samples;
}

const std::vector<KVPair>& TovakConfigurationSamples() {
  static const std::vector<KVPair> samples = Samples(1, [](int) {
    Resource resource = AsResource(kKindTovakConfiguration, FullTovakConfiguration("default"));
    return KVPair{.key = resource.key, .value = std::move(resource.value)};
  });
  return samples;
}

// SerializeValue over the samples of one kind, built before timing starts.
void BM_SerializeValue(benchmark::State& state, const std::vector<KVPair>& (*samples)()) {
  const std::vector<KVPair>& kvs = samples();
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> written = SerializeValue(kvs[i++ % kvs.size()]);
    if (!written) {
      state.SkipWithError("a sample value could not be written");
      break;
    }
    bytes += written->size();
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_SerializeValue, allocation_block, BlockSamples);
BENCHMARK_CAPTURE(BM_SerializeValue, workload_endpoint_v1, V1EndpointSamples);
BENCHMARK_CAPTURE(BM_SerializeValue, workload_endpoint_v3, V3EndpointSamples);
BENCHMARK_CAPTURE(BM_SerializeValue, policy_v1, V1PolicySamples);
BENCHMARK_CAPTURE(BM_SerializeValue, tovak_configuration, TovakConfigurationSamples);

}  // namespace
}  // namespace nerova::backend::model
