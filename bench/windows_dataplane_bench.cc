// The Windows dataplane's managers at node scale: 250 endpoints, three tiers (10 pass rules, then
// 20 policies each), rules over IP sets of 10k, 50k and 100k members, 200 profiles. Over a
// counting HNS (records and bytes sent, nothing kept) and over the in-memory simulation:
//   - the first pass (CompleteDeferredWork): time, ACL records and encoded bytes sent;
//   - one member added to the 50k set (used by one endpoint in five): time, endpoints
//     recomputed, applies;
//   - peak resident memory.
//
//   build/bench/nerova_bench_windows_dataplane

#include "bench/process_memory.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/hns/acl/acl_policy.h"
#include "platform/hns/simulator.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tovak/dataplane/ipsets/ipsets_manager.h"
#include "tovak/dataplane/windows/endpoint_manager.h"
#include "tovak/dataplane/windows/hns/api.h"
#include "tovak/dataplane/windows/ipsets/ipsets.h"
#include "tovak/dataplane/windows/managers.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/proto/messages.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::dataplane::windows {
namespace {

// Keep this a multiple of 5. Load gives the 50k set to endpoints with e % 5 == 0, while the
// endpoints_using_set counter is plain kEndpoints / 5: 250 gives 50 both ways, but 251 would give
// 51 endpoints and a counter of 50.
constexpr int kEndpoints = 250;
constexpr int kPassRules = 10;
constexpr int kPoliciesPerTier = 20;
constexpr int kProfiles = 200;

// Answers each read with NoRulesError, so the figures do not depend on a static rules file on the
// host.
class NoStaticRules final : public policysets::StaticRulesReader {
 public:
  Result<std::string> ReadData() override { return Error::Make<policysets::NoRulesError>(); }
};

std::string PodIP(int i) { return fmt::format("10.{}.{}.{}", 100 + i / 65536, (i / 256) % 256, i % 256 + 0); }

// HNS that lists the node's endpoints and counts what it is sent.
class CountingAPI final : public hns::API {
 public:
  // The base class needs an Hns to be constructed, but the three overrides below answer from this
  // object's own list and counters.
  explicit CountingAPI(platform::hns::Hns& unused) : hns::API(unused) {
    for (int i = 0; i < kEndpoints; ++i) {
      platform::hns::HnsEndpoint ep;
      ep.id = fmt::format("ep-{}", i);
      ep.virtualNetworkName = "nerova-pods";
      ep.ipAddress = PodIP(i);
      ep.state = std::string(platform::hns::kStateAttached);
      endpoints_.push_back(ep);
    }
  }
  Result<platform::hns::SupportedFeatures> GetHNSSupportedFeatures() override {
    return platform::hns::SupportedFeatures{{true, true, true, true}};
  }
  // Hands out a copy of the list, so a caller cannot change the endpoints that later calls see.
  Result<std::vector<platform::hns::HnsEndpoint>> HNSListEndpointRequest() override { return endpoints_; }
  // One call counts as one apply however many records it carries. The records are encoded only to
  // measure them, and that encoding happens inside the timed pass.
  Result<void> ApplyAclPolicies(std::string_view, const std::vector<platform::hns::acl::HnsAclPolicy>& p) override {
    ++applies;
    records += static_cast<int64_t>(p.size());
    for (const auto& rule : p)
      bytes += static_cast<int64_t>(platform::hns::acl::EncodeAclPolicy(rule).size());
    return Ok();
  }

  // These totals run from construction and nothing resets them, so the benchmarks take a reading
  // of applies before a pass and subtract it afterwards.
  int64_t applies = 0;
  int64_t records = 0;
  int64_t bytes = 0;

 private:
  std::vector<platform::hns::HnsEndpoint> endpoints_;
};

// The driver's first three managers over one HNS, fed the workload.
struct Node {
  // Builds the chain from the bottom up: network, endpoints and HNS API first, then the policy
  // sets over that API, then the managers over the sets. The simulation exists in counting mode
  // too, because sim->Host() and the base of CountingAPI come from it.
  explicit Node(bool simulated) : sim(platform::hns::SimulatedHns::InMemory(clock)) {
    // The network gives the host its address in both cases.
    platform::hns::HnsNetwork n;
    n.name = "nerova-pods";
    n.type = "L2Bridge";
    n.subnets = std::vector<platform::hns::HnsSubnet>{{"10.100.0.0/16", "10.100.0.1", std::nullopt}};
    const std::string network = sim->GetHns().CreateNetwork(n)->id;
    if (simulated) {
      for (int i = 0; i < kEndpoints; ++i) {
        platform::hns::HnsEndpoint e;
        e.name = fmt::format("pod-{}", i);
        e.virtualNetwork = network;
        e.ipAddress = PodIP(i);
        const std::string id = sim->GetHns().CreateEndpoint(e)->id;
        (void)sim->GetHns().HotAttachEndpoint("c-" + id, id);
      }
      api = std::make_unique<hns::API>(sim->GetHns());
    } else {
      // api owns the object and counting is only a second view of it. In simulated mode counting
      // stays null, which is how Applies and BM_FirstApply tell the two modes apart.
      counting = new CountingAPI(sim->GetHns());
      api.reset(counting);
    }
    sets = policysets::NewPolicySets(*api, {&v4Sets}, rules);
    policies = std::make_unique<PolicyManager>(*sets);
    endpoints = std::make_unique<EndpointManager>(*api, *sets, sim->Host(), env, clock);
    // This links a changed IP set to the endpoints: the set reports its id and the endpoint
    // manager is told. The lambda captures this, so a Node must stay at one address, which the
    // benchmarks ensure by holding it through unique_ptr.
    v4Sets.SetCallback([this](std::string_view id) { endpoints->OnIPSetsUpdate(id); });
  }

  // Offers each message to all three managers, so callers need not know which one handles which
  // type. The benchmarks call CompleteDeferredWork themselves once the messages are in.
  void Send(const google::protobuf::Message& m) {
    ipSetsManager->OnUpdate(m);
    policies->OnUpdate(m);
    endpoints->OnUpdate(m);
  }

  // Either source is a running total, so only the difference between two readings describes a
  // single pass.
  int64_t Applies() { return counting != nullptr ? counting->applies : sim->Count(platform::hns::kOpApplyAclPolicies); }

  // Declaration order matters from here down: sim is initialised with clock, v4Sets with v4, and
  // ipSetsManager with the address of v4Sets. Destruction runs in reverse, so the managers go
  // before the sets, API and simulation they were built on.
  stdx::clock::FakeClock clock;
  std::unique_ptr<platform::hns::SimulatedHns> sim;
  platform::os::FakeEnv env;
  NoStaticRules rules;
  ipsets::IPVersionConfig v4{.family = tovak::ipsets::IPFamily("inet")};
  ipsets::IPSets v4Sets{v4};
  std::unique_ptr<dataplane::ipsets::IPSetsManager> ipSetsManager =
      dataplane::ipsets::NewIPSetsManager("ipv4", &v4Sets, 1 << 30);
  CountingAPI* counting = nullptr;
  std::unique_ptr<hns::API> api;
  std::unique_ptr<policysets::PolicySets> sets;
  std::unique_ptr<PolicyManager> policies;
  std::unique_ptr<EndpointManager> endpoints;
};

pb::IPSetUpdate Set(const std::string& id, int members, int base) {
  pb::IPSetUpdate u;
  u.set_id(id);
  u.set_type(pb::IPSetUpdate::NET);
  for (int i = 0; i < members; ++i) {
    u.add_members(fmt::format("{}.{}.{}.{}/32", base, (i >> 16) & 255, (i >> 8) & 255, i & 255));
  }
  return u;
}

// The port range has equal ends, so it matches exactly one port. Without an IP set id the source
// is left unrestricted.
pb::Rule RuleOn(int port, const std::string& ipSet = "", const std::string& action = "allow") {
  pb::Rule r;
  r.set_action(action);
  r.mutable_protocol()->set_name("tcp");
  pb::PortRange* range = r.add_dst_ports();
  range->set_first(port);
  range->set_last(port);
  if (!ipSet.empty())
    r.add_src_ip_set_ids(ipSet);
  return r;
}

// The kind is fixed, so a policy update and an endpoint's tier refer to the same policy only if
// both build the name identically.
pb::PolicyID Id(const std::string& name) {
  pb::PolicyID id;
  id.set_kind("GlobalNetworkPolicy");
  id.set_name(name);
  return id;
}

// Sends the sets, policies, profiles and endpoints.
void Load(Node& node) {
  // Sent in dependency order: sets before the policies that name them, and policies and profiles
  // before the endpoints that list them.
  node.Send(Set("s:10k", 10'000, 11));
  node.Send(Set("s:50k", 50'000, 12));
  node.Send(Set("s:100k", 100'000, 13));
  pb::ActivePolicyUpdate pass;
  *pass.mutable_id() = Id("pass");
  for (int i = 0; i < kPassRules; ++i)
    *pass.mutable_policy()->add_inbound_rules() = RuleOn(1000 + i, "", "pass");
  node.Send(pass);
  // Makes 40 policies with one inbound and one outbound rule each. Only the inbound rules of
  // t2-p0, t2-p1 and t3-p0 name an IP set.
  for (int tier = 2; tier <= 3; ++tier) {
    for (int p = 0; p < kPoliciesPerTier; ++p) {
      pb::ActivePolicyUpdate u;
      *u.mutable_id() = Id(fmt::format("t{}-p{}", tier, p));
      std::string set;
      if (tier == 2 && p == 0)
        set = "s:10k";
      if (tier == 2 && p == 1)
        set = "s:50k";
      if (tier == 3 && p == 0)
        set = "s:100k";
      *u.mutable_policy()->add_inbound_rules() = RuleOn(2000 + p, set);
      *u.mutable_policy()->add_outbound_rules() = RuleOn(3000 + p);
      node.Send(u);
    }
  }
  for (int i = 0; i < kProfiles; ++i) {
    pb::ActiveProfileUpdate u;
    u.mutable_id()->set_name(fmt::format("kns.ns-{}", i));
    *u.mutable_profile()->add_inbound_rules() = RuleOn(80);
    node.Send(u);
  }
  for (int e = 0; e < kEndpoints; ++e) {
    pb::WorkloadEndpointUpdate u;
    u.mutable_id()->set_orchestrator_id("k8s");
    u.mutable_id()->set_workload_id(fmt::format("pod-{}", e));
    u.mutable_id()->set_endpoint_id("eth0");
    u.mutable_endpoint()->add_ipv4_nets(PodIP(e) + "/32");
    // There are fewer profiles than endpoints, so the index wraps: endpoints 0 and 200 both use
    // kns.ns-0.
    u.mutable_endpoint()->add_profile_ids(fmt::format("kns.ns-{}", e % kProfiles));
    pb::TierInfo* t1 = u.mutable_endpoint()->add_tiers();
    t1->set_name("t1");
    t1->set_default_action("Pass");
    *t1->add_ingress_policies() = Id("pass");
    for (int tier = 2; tier <= 3; ++tier) {
      pb::TierInfo* t = u.mutable_endpoint()->add_tiers();
      t->set_name(tier == 3 ? "default" : "t2");
      for (int p = 0; p < kPoliciesPerTier; ++p) {
        // Skips both directions, so four endpoints in five have 19 policies in t2 instead of 20.
        if (tier == 2 && p == 1 && e % 5 != 0)
          continue;  // the 50k set: one endpoint in five
        *t->add_ingress_policies() = Id(fmt::format("t{}-p{}", tier, p));
        *t->add_egress_policies() = Id(fmt::format("t{}-p{}", tier, p));
      }
    }
    node.Send(u);
  }
}

// Each iteration builds and loads a fresh Node with the timer paused, since a first pass can
// happen only once per Node. Only CompleteDeferredWork is timed.
void BM_FirstApply(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  bench::StartMeasuringRSS();
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<Node>(state.range(0) == 1);
    Load(*node);
    const int64_t before = node->Applies();
    state.ResumeTiming();
    if (!node->endpoints->CompleteDeferredWork())
      state.SkipWithError("the pass failed");
    state.PauseTiming();
    // Assigned rather than summed, so the reported value is that of the last iteration.
    state.counters["applies"] = static_cast<double>(node->Applies() - before);
    if (node->counting != nullptr) {
      state.counters["records"] = static_cast<double>(node->counting->records);
      state.counters["MB_sent"] = static_cast<double>(node->counting->bytes) / 1e6;
    }
    // Destroyed while the timer is still paused, which keeps teardown out of the result and frees
    // this Node before the next one is built.
    node.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}
// The fixed iteration count stops the library from repeating the costly untimed setup until it
// reaches its minimum time.
BENCHMARK(BM_FirstApply)->ArgName("simulated")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_OneMemberChange(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  bench::StartMeasuringRSS();
  auto node = std::make_unique<Node>(state.range(0) == 1);
  Load(*node);
  // Programs all endpoints before the loop. Otherwise the first timed iteration would include the
  // whole initial pass.
  if (!node->endpoints->CompleteDeferredWork())
    state.SkipWithError("the first pass failed");
  int member = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pb::IPSetDeltaUpdate delta;
    delta.set_id("s:50k");
    delta.add_added_members(fmt::format("14.0.{}.{}/32", member / 256, member % 256));
    ++member;
    const int64_t before = node->Applies();
    state.ResumeTiming();
    // Timed along with the pass, because the set update and the callback to the endpoint manager
    // run within Send.
    node->Send(delta);
    if (!node->endpoints->CompleteDeferredWork())
      state.SkipWithError("the pass failed");
    state.PauseTiming();
    state.counters["applies"] = static_cast<double>(node->Applies() - before);
    state.ResumeTiming();
  }
  // Worked out from the way Load assigns the policy, not measured, so it must change if that
  // assignment does.
  state.counters["endpoints_using_set"] = kEndpoints / 5;
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}
BENCHMARK(BM_OneMemberChange)->ArgName("simulated")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::tovak::dataplane::windows
