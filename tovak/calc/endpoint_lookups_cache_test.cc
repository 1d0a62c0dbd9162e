/*
 * Exercises the cache that maps IP addresses to endpoints and nodes, through the updates it gets
 * in use rather than through its internals. Remote endpoints come in on one dispatcher and nodes
 * on another, while local endpoints with their policy tiers come from the resolver's callback.
 * Deleted endpoints stay findable for a grace period, so most timing checks run on a fake clock
 * that the test advances by hand. One test uses the real clock, to count threads while thousands
 * of removals are due.
 */
#include "tovak/calc/endpoint_lookups_cache.h"

#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/mini_graph.h"
#include "tovak/calc/policy_resolver.h"

#include <absl/strings/str_split.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace internalapi = apis::internalapi;
using namespace std::chrono_literals;
using rules::RuleAction;
using rules::RuleDir;
using tests::calc::Deletion;
using tests::calc::Put;
using ::testing::UnorderedElementsAre;

// Parses an address into the byte form the lookups take. Text that does not parse fails the test
// but does not stop it: the caller goes on with a default IPBytes.
IPBytes A(std::string_view text) {
  auto ip = IPStringToArray(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IPBytes{});
}

// The pod name becomes the second half of the workload ID, so Wep("node-b", "one") prints as
// WEP(node-b/k8s/ns1/one/eth0), the text the dump test compares with.
model::WorkloadEndpointKey Wep(std::string host, std::string pod) {
  return {.hostname = std::move(host), .orchestratorID = "k8s", .workloadID = "ns1/" + pod, .endpointID = "eth0"};
}

model::WorkloadEndpoint WepValue(std::vector<std::string> cidrs, std::string generateName = "") {
  model::WorkloadEndpoint w;
  w.labels = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{{"app", "web"}});
  for (const auto& c : cidrs) {
    auto net = net::MustParseCIDR(c);
    // The address size picks the family's list, which is created on its first entry. A family
    // without a CIDR therefore stays unset: {"fd00::1/128"} fills ipv6Nets and leaves ipv4Nets
    // without a value.
    auto& list = net.ip.Size() == 4 ? w.ipv4Nets : w.ipv6Nets;
    if (!list) list.emplace();
    list->push_back(net);
  }
  w.generateName = generateName;
  return w;
}

// A remote-endpoint dispatcher and an all-updates dispatcher feeding one cache on a fake clock.
struct Fixture {
  explicit Fixture(std::vector<EndpointLookupsCacheOption> extra = {}) {
    auto registered = RegisterLookupsCacheMetrics(registry);
    EXPECT_TRUE(registered);
    metrics = *registered;
    // The fixture's own options come first and the extra ones after them.
    std::vector<EndpointLookupsCacheOption> options = {WithClock(clock), WithEndpointsGauge(metrics.endpoints)};
    options.insert(options.end(), extra.begin(), extra.end());
    cache = NewEndpointLookupsCache(options);
    cache->RegisterWith(all, remote);
  }
  // Returns the key text of the endpoint found, or "none". Each call also checks that the found
  // flag and the pointer agree, so the tests below get that check with every lookup.
  std::string Find(std::string_view addr) {
    auto [ep, found] = cache->GetEndpoint(A(addr));
    EXPECT_EQ(found, ep != nullptr);
    return found ? ep->Key().String() : "none";
  }
  double Gauge() const { return metrics.endpoints->Value(); }

  // Members are destroyed in reverse order, so the cache, declared last, goes before the
  // dispatchers, clock and registry it was wired to. Keep it last.
  prometheus::Registry registry;
  LookupsCacheMetrics metrics;
  stdx::clock::FakeClock clock;
  dispatcher::Dispatcher all;
  dispatcher::Dispatcher remote;
  std::unique_ptr<EndpointLookupsCache> cache;
};

std::string K(const model::WorkloadEndpointKey& key) { return key.String(); }

// Positions of the rule trace, from tiers and policies sent through the real resolver.
TEST(EndpointLookupsCache, TracePositionsFromTheResolver) {
  tests::calc::MiniGraph g;
  auto cache = NewEndpointLookupsCache();
  // The cache is registered with the resolver alone, without RegisterWith, so everything it holds
  // in this test came through the resolver's callback.
  g.resolver->RegisterCallback(cache.get());

  auto policy = [](double order, std::vector<std::string> types) {
    model::Policy p;
    // Selects every endpoint, so the positions below depend on tier, order, type and staging, not
    // on which policies match.
    p.selector = "all()";
    p.order = order;
    p.types = std::move(types);
    return p;
  };
  auto tier = [](double order, std::string action) { return model::Tier{.order = order, .defaultAction = action}; };
  // A policy placed in tier t, for ingress unless other types are given. Only b and c name egress,
  // which is why the egress positions further down are so few.
  auto in = [&](std::string t, double order, std::vector<std::string> types = {"ingress"}) {
    auto p = policy(order, std::move(types));
    p.tier = std::move(t);
    return p;
  };
  g.Send(Put(model::TierKey{.name = "t1"}, tier(1, "Deny")));
  g.Send(Put(model::TierKey{.name = "t2"}, tier(2, "Pass")));
  g.Send(Put(model::TierKey{.name = "t3"}, tier(3, "pass")));  // not exactly "Pass": deny
  g.Send(Put(model::PolicyKey{.name = "a", .kind = "GlobalNetworkPolicy"}, in("t1", 1)));
  g.Send(Put(model::PolicyKey{.name = "s", .kind = "StagedGlobalNetworkPolicy"}, in("t1", 2)));
  g.Send(Put(model::PolicyKey{.name = "b", .namespaceName = "ns1", .kind = "NetworkPolicy"},
             in("t1", 3, {"ingress", "egress"})));
  g.Send(Put(model::PolicyKey{.name = "c", .kind = "GlobalNetworkPolicy"}, in("t2", 1, {"egress"})));
  // A tier with only a staged policy, for ingress.
  g.Send(Put(model::PolicyKey{.name = "d", .kind = "StagedGlobalNetworkPolicy"}, in("t3", 1)));
  const auto key = Wep("node-a", "pod1");
  g.Send(Put(key, WepValue({"10.0.0.5/32"}, "pod-")));
  g.Status(backend::api::SyncStatus::kInSync);
  g.Flush();

  auto [ep, found] = cache->GetEndpoint(A("10.0.0.5"));
  ASSERT_TRUE(found);
  ASSERT_TRUE(ep->IsLocal());
  EXPECT_FALSE(ep->IsHostEndpoint());
  EXPECT_EQ(ep->GenerateName(), "pod-");
  EXPECT_EQ(ep->Labels().GetString("app"), "web");
  const PolicyID a{"GlobalNetworkPolicy", "", "a"}, s{"StagedGlobalNetworkPolicy", "", "s"},
      b{"NetworkPolicy", "ns1", "b"}, c{"GlobalNetworkPolicy", "", "c"}, d{"StagedGlobalNetworkPolicy", "", "d"};

  const MatchData& ingress = *ep->IngressMatchData();
  // In t1, a has position 0, the staged s shares it, and b moves on to 1. The next tier with
  // ingress policies is t3, where d gets 2. Tier t2 has no ingress policy, so it takes no position
  // and has no TierData entry.
  EXPECT_EQ(ingress.PolicyMatches, (absl::flat_hash_map<PolicyID, int>{{a, 0}, {s, 0}, {b, 1}, {d, 2}}));
  ASSERT_EQ(ingress.TierData.size(), 2u);
  EXPECT_EQ(ingress.TierData.at("t1").EndOfTierMatchIndex, 1);
  // The tier's default action is credited to b, the last policy of t1 that is not staged, with the
  // tier's "Deny" as the action.
  EXPECT_EQ(ingress.TierData.at("t1").TierDefaultActionRuleID->String(),
            NewRuleID("NetworkPolicy", "t1", "b", "ns1", -1, RuleDir::kIngress, RuleAction::kDeny).String());
  // With just the staged d in it, t3 still gets an end position, 3, after d's 2, but no rule ID
  // for a default action. Profiles follow at 4.
  EXPECT_EQ(ingress.TierData.at("t3").EndOfTierMatchIndex, 3);
  EXPECT_FALSE(ingress.TierData.at("t3").TierDefaultActionRuleID.has_value());
  EXPECT_EQ(ingress.ProfileMatchIndex, 4);

  const MatchData& egress = *ep->EgressMatchData();
  // Egress is counted separately from ingress: b is 0 here although it is 1 for ingress. The end
  // of t1 is then 0, c and the end of t2 are 1, and profiles come at 2.
  EXPECT_EQ(egress.PolicyMatches, (absl::flat_hash_map<PolicyID, int>{{b, 0}, {c, 1}}));
  EXPECT_EQ(egress.TierData.at("t1").EndOfTierMatchIndex, 0);
  EXPECT_EQ(egress.TierData.at("t1").TierDefaultActionRuleID->String(),
            NewRuleID("NetworkPolicy", "t1", "b", "ns1", -1, RuleDir::kEgress, RuleAction::kDeny).String());
  EXPECT_EQ(egress.TierData.at("t2").EndOfTierMatchIndex, 1);
  // Tier t2 was sent with exactly "Pass", so its default action is a pass, unlike the deny of t1.
  EXPECT_EQ(egress.TierData.at("t2").TierDefaultActionRuleID->Action, RuleAction::kPass);
  EXPECT_FALSE(egress.TierData.contains("t3"));
  EXPECT_EQ(egress.ProfileMatchIndex, 2);

  // The resolver's deletion marks the local endpoint.
  g.Send(Deletion(key));
  g.Flush();
  // The record fetched before the deletion is the one checked, so a caller still holding it can
  // see that its endpoint has gone.
  EXPECT_TRUE(cache->IsEndpointDeleted(*ep));
}

TEST(EndpointLookupsCache, SameAddressOrderingAndRecords) {
  Fixture f;
  const auto k1 = Wep("node-b", "one"), k2 = Wep("node-b", "two");
  f.remote.OnUpdate(Put(k1, WepValue({"10.0.0.1/32", "fd00::1/128"})));
  f.remote.OnUpdate(Put(k2, WepValue({"10.0.0.1/32"})));
  // When two live endpoints share an address, the one stored last is found.
  EXPECT_EQ(f.Find("10.0.0.1"), K(k2));
  // The IPv4-mapped IPv6 form of an address finds the same entry as the plain IPv4 form.
  EXPECT_EQ(f.Find("::ffff:10.0.0.1"), K(k2));
  f.remote.OnUpdate(Put(k1, WepValue({"10.0.0.1/32", "fd00::1/128"})));  // the earlier one's update
  // Updating k1 does not move it ahead of k2: the order follows when each endpoint first took the
  // address, not its latest update.
  EXPECT_EQ(f.Find("10.0.0.1"), K(k2));
  f.remote.OnUpdate(Deletion(k2));
  f.clock.Advance(10s);
  // Once k2's 10 s grace period is over, k1 is found again without being sent anew, because it had
  // stayed in the address's list behind k2.
  EXPECT_EQ(f.Find("10.0.0.1"), K(k1));

  // Dropping an address: that one no longer finds it, the kept one still does.
  f.remote.OnUpdate(Put(k1, WepValue({"fd00::1/128"})));
  EXPECT_EQ(f.Find("10.0.0.1"), "none");
  EXPECT_EQ(f.Find("fd00::1"), K(k1));

  // A remote record has no match data; a host endpoint's.
  auto [ep, found] = f.cache->GetEndpoint(A("fd00::1"));
  EXPECT_FALSE(ep->IsLocal());
  EXPECT_EQ(ep->IngressMatchData(), nullptr);
  EXPECT_EQ(ep->EgressMatchData(), nullptr);
  model::HostEndpoint hep;
  hep.expectedIPv4Addrs = std::vector<net::IP>{net::MustParseIP("192.168.1.1")};
  const model::HostEndpointKey hk{.hostname = "node-b", .endpointID = "eth0"};
  f.remote.OnUpdate(Put(hk, hep));
  auto [h, hfound] = f.cache->GetEndpoint(A("192.168.1.1"));
  ASSERT_TRUE(hfound);
  EXPECT_TRUE(h->IsHostEndpoint());
  EXPECT_EQ(h->GenerateName(), "");
  // The two are k1 and the host endpoint; k2 left the count when its grace period ended.
  EXPECT_EQ(f.Gauge(), 2);

  // Deleting what the cache never held: nothing, no pending removal.
  f.remote.OnUpdate(Deletion(Wep("node-b", "never")));
  EXPECT_EQ(f.cache->PendingRemovals(), 0u);

  // The clock does not move after this, so the host endpoint is marked but not removed. The dump
  // still lists its address in the upper half and shows "deleted" in place of its addresses in the
  // lower.
  f.remote.OnUpdate(Deletion(hk));
  const std::string dump = f.cache->DumpEndpoints();
  std::vector<std::string> lines = absl::StrSplit(dump, '\n');
  EXPECT_THAT(lines, UnorderedElementsAre("fd00::1: WEP(node-b/k8s/ns1/one/eth0)", "192.168.1.1: HEP(node-b/eth0)",
                                          "-------", "WEP(node-b/k8s/ns1/one/eth0): fd00::1", "HEP(node-b/eth0): deleted"));
  // The matcher above ignores order, so the separator is checked by index: two address lines come
  // before it.
  EXPECT_EQ(lines[2], "-------");
}

// The grace period after a deletion, a store within it, and the stale-removal sequence.
TEST(EndpointLookupsCache, GracePeriodOnAFakeClock) {
  Fixture f;
  const auto k = Wep("node-b", "one");
  f.remote.OnUpdate(Put(k, WepValue({"10.0.0.1/32"})));
  auto [ep, _] = f.cache->GetEndpoint(A("10.0.0.1"));
  EXPECT_EQ(f.Gauge(), 1);

  f.remote.OnUpdate(Deletion(k));
  f.clock.Advance(9999ms);
  EXPECT_TRUE(f.cache->IsEndpointDeleted(*ep));
  // The two listings differ during the grace period: the endpoint data leaves a marked endpoint
  // out, while the keys keep it until it is really removed.
  EXPECT_TRUE(f.cache->GetAllEndpointData().empty());
  EXPECT_EQ(f.cache->GetEndpointKeys().size(), 1u);
  EXPECT_EQ(f.Find("10.0.0.1"), K(k));
  f.remote.OnUpdate(Deletion(k));  // a second deletion does not restart the period
  // This reaches 10 s after the first deletion. Had the second one, at 9.999 s, restarted the
  // period, the endpoint would be found until 19.999 s.
  f.clock.Advance(1ms);
  EXPECT_EQ(f.Find("10.0.0.1"), "none");
  EXPECT_TRUE(f.cache->GetEndpointKeys().empty());
  EXPECT_EQ(f.Gauge(), 0);

  // Stored again within the period: findable throughout, no longer deleted.
  f.remote.OnUpdate(Put(k, WepValue({"10.0.0.1/32"})));
  f.remote.OnUpdate(Deletion(k));
  f.clock.Advance(5s);
  f.remote.OnUpdate(Put(k, WepValue({"10.0.0.1/32"})));
  auto [again, found] = f.cache->GetEndpoint(A("10.0.0.1"));
  EXPECT_FALSE(f.cache->IsEndpointDeleted(*again));
  // Deleted once more at 8 s: the first removal, due at 10 s, is stale and must not act.
  f.clock.Advance(3s);
  f.remote.OnUpdate(Deletion(k));
  f.clock.Advance(2s);
  EXPECT_EQ(f.Find("10.0.0.1"), K(k));
  EXPECT_TRUE(f.cache->IsEndpointDeleted(*again));
  // The second deletion came at 8 s, so its removal is due at 18 s. This step stops at 17.999 s,
  // and the next millisecond removes the endpoint.
  f.clock.Advance(7999ms);
  EXPECT_EQ(f.Find("10.0.0.1"), K(k));
  f.clock.Advance(1ms);
  EXPECT_EQ(f.Find("10.0.0.1"), "none");
  EXPECT_EQ(f.cache->PendingRemovals(), 0u);

  // A new endpoint takes a marked one's address: the marked one leaves that list at once, and
  // its removal leaves the new one's entry in place.
  const auto k2 = Wep("node-b", "two");
  f.remote.OnUpdate(Put(k, WepValue({"10.0.0.1/32", "10.0.0.2/32"})));
  f.remote.OnUpdate(Deletion(k));
  f.remote.OnUpdate(Put(k2, WepValue({"10.0.0.1/32"})));
  EXPECT_EQ(f.Find("10.0.0.1"), K(k2));
  // Nobody took the second address, so the marked endpoint can still be found there until its
  // period ends.
  EXPECT_EQ(f.Find("10.0.0.2"), K(k));
  f.clock.Advance(10s);
  EXPECT_EQ(f.Find("10.0.0.1"), K(k2));
  EXPECT_EQ(f.Find("10.0.0.2"), "none");

  // Marked without a removal: a store keeps the mark.
  auto [mk, mfound] = f.cache->GetEndpoint(A("10.0.0.1"));
  f.cache->MarkEndpointForDeletion(*mk);
  f.remote.OnUpdate(Put(k2, WepValue({"10.0.0.1/32"})));
  // Compare the store at 5 s above, which did clear the mark: there a deletion had scheduled a
  // removal that the store called off.
  EXPECT_TRUE(f.cache->IsEndpointDeleted(*mk));
  EXPECT_EQ(f.cache->PendingRemovals(), 0u);
}

// Reads the process's thread count from Linux procfs. The 8 is the length of "Threads:", and stoi
// skips the blanks after it. Gives -1 if the file cannot be read or has no such line.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// 10,000 endpoints deleted at once on the real clock: one alarm removes them all, and the
// process never holds a thread per removal.
TEST(EndpointLookupsCache, TenThousandDeletionsWithoutAThreadEach) {
  prometheus::Registry registry;
  auto metrics = RegisterLookupsCacheMetrics(registry);
  ASSERT_TRUE(metrics);
  auto cache = NewEndpointLookupsCache({WithDeletionDelay(200ms), WithEndpointsGauge(metrics->endpoints)});
  dispatcher::Dispatcher all, remote;
  cache->RegisterWith(all, remote);
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i) {
    // Splitting i over the last two octets gives each endpoint its own address: i = 9999 becomes
    // 10.1.39.15.
    remote.OnUpdate(Put(Wep("node-b", "p" + std::to_string(i)),
                        WepValue({"10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32"})));
  }
  // Taken after the stores, so threads that already run by then do not count as growth.
  const int before = ThreadCount();
  for (int i = 0; i < kCount; ++i) remote.OnUpdate(Deletion(Wep("node-b", "p" + std::to_string(i))));
  int most = before;
  // Waits for the removals however slow the machine; the check is on threads, not time.
  while (metrics->endpoints->Value() > 0) {
    // Samples about every millisecond and keeps the peak, since a count taken after the loop would
    // miss threads that had already ended.
    most = std::max(most, ThreadCount());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(most - before, 4);
  EXPECT_EQ(cache->PendingRemovals(), 0u);
  EXPECT_TRUE(cache->GetEndpointKeys().empty());
}

internalapi::Node Node(std::string bgpAddr, std::string vxlan = "", std::string ipip = "", std::string wg = "") {
  internalapi::Node node;
  if (!bgpAddr.empty() || !ipip.empty()) {
    node.spec.bgp = internalapi::NodeBGPSpec{.ipv4Address = bgpAddr, .ipv4IPIPTunnelAddr = ipip};
  }
  node.spec.ipv4VXLANTunnelAddr = vxlan;
  if (!wg.empty()) node.spec.wireguard = internalapi::NodeWireguardSpec{.interfaceIPv4Address = wg};
  return node;
}

model::ResourceKey NodeKey(std::string name) {
  return {.name = std::move(name), .kind = std::string(internalapi::kKindNode)};
}

TEST(EndpointLookupsCache, NodesByAddress) {
  Fixture f;
  f.all.OnUpdate(Put(NodeKey("n1"), Node("10.0.0.1/24", "172.16.0.9", "None", "172.20.0.1")));
  f.all.OnUpdate(Put(NodeKey("n2"), Node("10.0.0.2", "172.16.0.9")));
  struct Row {
    std::string addr;
    std::pair<std::string, bool> want;
  };
  for (const auto& row : std::vector<Row>{{"10.0.0.1", {"n1", true}},
                                          {"172.20.0.1", {"n1", true}},
                                          {"10.0.0.2", {"n2", true}},
                                          {"172.16.0.9", {"", false}},  // shared tunnel address
                                          {"10.0.0.0", {"", false}}}) {
    EXPECT_EQ(f.cache->GetNode(A(row.addr)), row.want) << row.addr;
  }
  f.all.OnUpdate(Deletion(NodeKey("n2")));
  // With n2 gone the tunnel address has one owner left and resolves again, so the cache must
  // remember both owners while the address is ambiguous.
  EXPECT_EQ(f.cache->GetNode(A("172.16.0.9")).first, "n1");
  EXPECT_FALSE(f.cache->GetNode(A("10.0.0.2")).second);
  // An identical `spec`: no change; a changed address: the old one no longer finds the node.
  f.all.OnUpdate(Put(NodeKey("n1"), Node("10.0.0.1/24", "172.16.0.9", "None", "172.20.0.1")));
  EXPECT_TRUE(f.cache->GetNode(A("10.0.0.1")).second);
  // The new spec has no tunnel or WireGuard address either, so the VXLAN one must stop finding n1
  // together with the old BGP address.
  f.all.OnUpdate(Put(NodeKey("n1"), Node("10.0.0.3")));
  EXPECT_FALSE(f.cache->GetNode(A("10.0.0.1")).second);
  EXPECT_FALSE(f.cache->GetNode(A("172.16.0.9")).second);
  EXPECT_EQ(f.cache->GetNode(A("10.0.0.3")).first, "n1");
}

}  // namespace
}  // namespace nerova::tovak::calc
