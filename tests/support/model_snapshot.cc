// tests/support/model_snapshot.cc: the datastore snapshots of the decode benchmark, built once.

#include "tests/support/model_snapshot.h"

#include "tests/support/model_snapshot_internal.h"

#include "api/constants/constants.h"
#include "api/network_policy.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "api/rule.h"
#include "api/tovak_configuration.h"
#include "api/tovak_configuration_testing.h"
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

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tests::model_snapshot {

// The snapshots are made of the model's keys and values throughout.
using namespace backend::model;
using namespace internal;  // the makers this file shares with model_snapshot_kinds.cc

namespace {

namespace uniquelabels = stdx::uniquelabels;

namespace internalapi = apis::internalapi;
using api::numorstring::Port;
using api::numorstring::Protocol;

// Writes the pair out at once, so the snapshot holds the path and the serialized bytes beside the
// key. A key without a path or a value that cannot be serialized throws, so a snapshot cannot come
// out short without notice.
void Add(std::vector<Pair>& out, const Key& key, Value value) {
  Result<std::string> path = key.DefaultPath();
  Result<std::string> bytes = SerializeValue(KVPair{.key = key, .value = std::move(value)});
  if (!path || !bytes) {
    throw std::runtime_error("snapshot: cannot write " + key.String());
  }
  out.push_back({std::move(*path), std::move(*bytes), key});
}

}  // namespace

namespace internal {

std::string N(int64_t n) { return std::to_string(n); }

// The octets are neither masked nor checked, so callers must pass values from 0 to 255.
std::string V4(int a, int b, int c, int d) { return N(a) + "." + N(b) + "." + N(c) + "." + N(d); }

// Everything here follows from i alone, so the same i gives the same endpoint on each call.
// Endpoint 1234 is pod-1234 in ns-34 on node-234, named "node-234-k8s-pod-1234-eth0".
apis::internalapi::WorkloadEndpoint Endpoint(int i) {
  const std::string ns = "ns-" + std::to_string(i % 200);
  const std::string pod = "pod-" + std::to_string(i);
  const std::string node = "node-" + std::to_string(i % 500);
  apis::internalapi::WorkloadEndpoint wep;
  wep.metadata.name = node + "-k8s-" + pod + "-eth0";
  wep.metadata.namespaceName = ns;
  // The remainders by 50, 2 and 5 all follow from i % 200, but 97 shares no factor with 200, so
  // the labels repeat only after 200 * 97 = 19,400 endpoints.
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
  // The offset keeps the number at seven digits for i below 9,000,000, so the name is 11
  // characters long and fits the 15 that Linux allows for an interface.
  wep.spec.interfaceName = "cali" + std::to_string(1000000 + i);
  wep.spec.mac = "ee:ee:ee:ee:ee:ee";
  wep.spec.ports = std::vector<apis::internalapi::WorkloadEndpointPort>{
      {.name = "http", .protocol = api::numorstring::Protocol::FromName("TCP"), .port = 8080},
      {.name = "dns", .protocol = api::numorstring::Protocol::FromName("UDP"), .port = 53}};
  return wep;
}

namespace {

// Built on the first call and kept, because many records carry the same spec; each configuration
// takes its own copy.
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

}  // namespace

Resource TovakConfigurationResource(std::string name) {
  return AsResource(kKindTovakConfiguration, FullTovakConfiguration(std::move(name)));
}

}  // namespace internal

namespace {

// Rule r denies when r is a multiple of 3, starting with the first, and allows otherwise. Its
// source app is (i + r) % 50, so a policy with 200 rules goes through the 50 apps four times, and
// its ports run from 1000 to 1199.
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
  // All 64 slots must exist before the loop below, which assigns by index. Slots from used on keep
  // their initial value, and their ordinals go into unallocated.
  block.allocations.emplace(64);
  block.unallocated.emplace();
  block.attributes.emplace();
  // Far above 2^53, so a reader that passed the number through a double would lose its last
  // digits.
  block.sequenceNumber = 1700000000123456789ULL + static_cast<uint64_t>(i);
  // From 8 to 31 addresses are in use, each with an attribute entry of its own at the same index.
  // Block 30 uses 8 + 6 = 14 and lists the other 50 as unallocated.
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
}  // namespace

// The first call builds the pairs and later calls return the same vector; C++ makes that
// initialization safe across threads. If Add throws, the static stays unset and the next call
// builds again. The 75,000 are 50,000 endpoints, 5,000 policies and 20,000 blocks.
const std::vector<Pair>& V3Pairs() {
  static const std::vector<Pair> pairs = [] {
    std::vector<Pair> out;
    out.reserve(75000);
    for (int i = 0; i < 50000; ++i) {
      internalapi::WorkloadEndpoint wep = Endpoint(i);
      // The key copies its names out of wep, so it must be made before wep is moved into the
      // value. The policies and blocks below follow the same order.
      const ResourceKey key{
          .name = wep.metadata.name, .namespaceName = wep.metadata.namespaceName, .kind = "WorkloadEndpoint"};
      Add(out, key, Value::Make(std::move(wep)));
    }
    for (int i = 0; i < 5000; ++i) {
      const std::string name = "default.policy-" + std::to_string(i);
      // Even numbers give namespaced policies and odd ones global policies. As 200 rules need a
      // multiple of 100, only namespaced policies get that many.
      if (i % 2 == 0) {
        api::NetworkPolicy policy;
        policy.metadata.name = name;
        policy.metadata.namespaceName = "ns-" + std::to_string(i % 200);
        policy.spec.tier = "default";
        policy.spec.order = 100 + i;
        policy.spec.selector = "app == 'app-" + std::to_string(i % 50) + "'";
        policy.spec.ingress = Rules(i);
        // i + 1 is odd here, so egress always has the short form of 5 to 15 rules; the 200-rule
        // lists appear in ingress alone.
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

namespace {

// ---- The full snapshot ----

constexpr int kLabelSets = 500;

// Label set s (of 500): 8 labels. Its workloads live in namespace ns-<s % 200>.
std::map<std::string, std::string> LabelSet(int s) {
  // The namespace and service-account numbers must agree with those V1Endpoint derives for its
  // profiles. The hash label carries s itself, which keeps all 500 sets distinct while the other
  // labels repeat.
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

// Throws on bad text, naming the CIDR, so a mistake in a generator stops the build of the
// snapshot.
net::IPNet ParsedNet(const std::string& cidr) {
  Result<net::ParsedCIDR> parsed = net::ParseCIDR(cidr);
  if (!parsed) {
    throw std::runtime_error("snapshot: bad CIDR " + cidr);
  }
  return parsed->net;
}

// The v1 endpoint of workload i, wearing the label set labels (set i % 500).
WorkloadEndpoint V1Endpoint(int i, const uniquelabels::Map& labels) {
  // Reduced to the label set first, because 500 is not a multiple of 200. Workload 700 wears set
  // 200, whose namespace is ns-0, whereas 700 % 200 would give ns-100 and contradict its labels.
  const std::string ns = "ns-" + N(i % kLabelSets % 200);
  WorkloadEndpoint wep;
  wep.state = "active";
  wep.name = "cali" + N(1000000 + i);
  // Parsed once for all workloads; on a parse failure the endpoint would keep its default mac.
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

// The namespace in workloadID takes the same two remainders as V1Endpoint, so key and labels
// agree: workload 700 is "ns-0/pod-700" on node-200. The pod number keeps keys unique.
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
    // The namespace is i % 200, the one V1Policy gives an even policy i. The original selector
    // below keeps only the app term, without the namespace added here.
    rule.srcSelector = "(app == 'app-" + N((i + r) % 50) + "') && (nerova.dev/namespace == 'ns-" + N(i % 200) + "')";
    rule.originalSrcSelector = "app == 'app-" + N((i + r) % 50) + "'";
    // One port from 1000 to 1199 and one range, 8000 to 8099, so both forms of a port appear in
    // each rule.
    rule.dstPorts = std::vector<Port>{Port::Single(static_cast<uint16_t>(1000 + r)), Port{8000, 8099, ""}};
    // A quarter of the rules in a long policy also match by network, with two different ones each:
    // rule 1 takes entries 1 and 2 of kNets, rule 5 entries 2 and 0, rule 9 entries 0 and 1.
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
  // Rounded up, so an odd count leaves the extra rule inbound: policy 2 has 5 rules, 3 inbound and
  // 2 outbound, and policy 100 has 100 each way.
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
    // Set on the key first, because the policy's own namespace and its selector are both read back
    // from it.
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

// Profile 437 is a service-account profile of ns-37, so it admits the same namespace as profile
// 37. Outbound traffic is allowed without a selector.
ProfileRules V1ProfileRules(int p) {
  const std::string ns = "ns-" + N(p % 200);
  Rule inbound{.action = "allow", .srcSelector = "nerova.dev/namespace == '" + ns + "'"};
  Rule outbound{.action = "allow"};
  return ProfileRules{.inboundRules = std::vector<Rule>{inbound}, .outboundRules = std::vector<Rule>{outbound}};
}

// The split at 200 must match the one in ProfileName: profile 37 gets the labels of ns-37, and
// profile 437 the service account 437 / 200, sa-2.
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
  // Allocations start empty here because the loop below appends to them. The unallocated list is
  // present but stays empty, as the block is full.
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
    // Four neighbouring ordinals share a handle: 0 to 3 point at attribute 0, and 60 to 63 at
    // attribute 15. The sequence numbers rise with the ordinal, from 64 below the block's own to 1
    // below it.
    block.allocations->push_back(a / 4);
    (*block.sequenceNumberForAllocation)[N(a)] = block.sequenceNumber - static_cast<uint64_t>(64 - a);
  }
  return block;
}

}  // namespace

// The full snapshot: 106,000 pairs.
const std::vector<Pair>& FullPairs() {
  // Built once on first use, like V3Pairs. The first four groups give 77,000 pairs: 50,000
  // endpoints, 5,000 policies, two for each of 1,000 profiles, and 20,000 blocks. Each entry of
  // V3Kinds adds 1,000 more.
  static const std::vector<Pair> pairs = [] {
    std::vector<Pair> out;
    out.reserve(106000);
    // Each label map is made once and handed to the 100 workloads that wear it, instead of being
    // made again for each of the 50,000.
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
      // The rules and the labels of a profile are separate pairs, whose keys both wrap this
      // profile key.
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
        // Checks that the maker's record has the type registered for its kind. Without this, a
        // maker listed under the wrong kind would put values into the snapshot that do not fit
        // their keys.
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

// Gives the block that FullPairs holds for the same i, not yet serialized and without building the
// whole snapshot.
KVPair FullBlockPair(int i) {
  AllocationBlock block = FullBlock(i);
  const BlockKey key{.cidr = PrefixFromIPNet(ParsedNet(block.cidr))};
  return KVPair{.key = key, .value = Value::Make(std::move(block))};
}

// Makes the label set itself, since the shared maps exist only while FullPairs builds. The set
// must be i % kLabelSets, or the labels would name another namespace than the key and the
// profiles.
KVPair V1EndpointPair(int i) {
  const uniquelabels::Map labels = uniquelabels::Make(LabelSet(i % kLabelSets));
  return KVPair{.key = V1EndpointKey(i), .value = Value::Make(V1Endpoint(i, labels))};
}

// The endpoint of V3Pairs for the same i; here AsResource supplies the key instead of the fields
// being copied by hand.
KVPair V3EndpointPair(int i) {
  Resource resource = AsResource(internalapi::kKindWorkloadEndpoint, Endpoint(i));
  return KVPair{.key = resource.key, .value = std::move(resource.value)};
}

// The binding owns the pair V1Policy returned, so the policy can be moved out while the key is
// copied.
KVPair V1PolicyPair(int i) {
  auto [key, policy] = V1Policy(i);
  return KVPair{.key = key, .value = Value::Make(std::move(policy))};
}

KVPair TovakConfigurationPair() {
  Resource resource = TovakConfigurationResource("default");
  return KVPair{.key = resource.key, .value = std::move(resource.value)};
}

}  // namespace nerova::tests::model_snapshot
