/*
 * Tests three calculators that add something to workload endpoint messages: the BGP peer, the
 * live-migration role and the Istio ambient enrolment. Small builders turn short arguments into
 * datastore updates, scenarios list steps of updates with the texts wanted after each, and
 * RunScenario plays them through a MiniGraph and reads the messages back from its sequencer. State
 * carries over between the steps of a scenario, but each scenario starts with a new graph. The
 * tests on logs, selector registration and the address set drive a calculator or a graph directly.
 */
#include "tovak/calc/active_bgp_peer_calculator.h"
#include "tovak/calc/istio_calculator.h"
#include "tovak/calc/live_migration_calculator.h"

#include "api/constants/constants.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/mini_graph.h"
#include "tests/support/log_capture.h"
#include "lib/net/ip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace internalapi = apis::internalapi;
using backend::api::SyncStatus;
using backend::api::Update;
using tests::calc::Deletion;
using tests::calc::MiniGraph;
using tests::calc::Put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// The defaults give endpoint eth0 of a Kubernetes workload on node-a, the node these tests treat
// as local; a remote endpoint needs another host.
model::WorkloadEndpointKey Wep(std::string workload, std::string endpoint = "eth0", std::string orchestrator = "k8s",
                               std::string host = "node-a") {
  return model::WorkloadEndpointKey{.hostname = std::move(host),
                                    .orchestratorID = std::move(orchestrator),
                                    .workloadID = std::move(workload),
                                    .endpointID = std::move(endpoint)};
}

model::WorkloadEndpoint Endpoint(const Labels& labels, Strings profiles = {}) {
  model::WorkloadEndpoint e;
  e.state = "active";
  e.name = "cali0";
  e.labels = stdx::uniquelabels::Make(labels);
  // Without profiles, profileIDs is left as it was constructed instead of being assigned an empty
  // list.
  if (!profiles.empty()) {
    e.profileIDs = std::move(profiles);
  }
  return e;
}

model::ResourceKey Resource(std::string_view kind, std::string name, std::string ns = "") {
  return model::ResourceKey{.name = std::move(name), .namespaceName = std::move(ns), .kind = std::string(kind)};
}

Update Profile(std::string name, const Labels& labels) {
  api::Profile p;
  p.metadata.name = name;
  p.spec.labelsToApply = labels;
  return Put(Resource(model::kKindProfile, std::move(name)), p);
}

// The resource is always node-a, so a later call replaces that node's labels and does not add a
// node: zone z2 sent after z1 leaves just z2.
Update Node(const Labels& labels) {
  internalapi::Node node;
  node.metadata.name = "node-a";
  for (const auto& [k, v] : labels) {
    node.metadata.labels.insert_or_assign(k, v);
  }
  return Put(Resource(internalapi::kKindNode, "node-a"), node);
}

Update Peer(std::string name, std::string node, std::string nodeSelector, std::string localWorkloadSelector) {
  api::BGPPeer peer;
  peer.metadata.name = name;
  peer.spec.node = std::move(node);
  peer.spec.nodeSelector = std::move(nodeSelector);
  peer.spec.localWorkloadSelector = std::move(localWorkloadSelector);
  return Put(Resource(model::kKindBGPPeer, std::move(name)), peer);
}

// One step of a scenario: updates, then a flush, then what each endpoint's message says and,
// when given, which endpoints the flush re-sent.
struct Step {
  std::vector<Update> updates;
  // A "cni:" prefix selects that orchestrator; without it the endpoint is a k8s one. The last
  // slash must stand before the endpoint ID, as RunScenario splits there.
  std::map<std::string, std::string> want;  // endpoint (workload ID/endpoint ID) -> field text
  // When left out, the re-sent endpoints are not checked; an empty Strings{} instead demands that
  // the flush sent none. Entries carry no "cni:" prefix, even for an endpoint of that
  // orchestrator.
  std::optional<Strings> resent{};
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

using Field = std::function<std::string(const ::tovak::WorkloadEndpoint&)>;

// Plays one scenario on a graph of its own, reporting in-sync before the first step so that the
// steps show the behaviour after start-up. The field function turns a message into the text to
// compare, which keeps the runner independent of what each calculator sets.
void RunScenario(const Scenario& scenario, const Field& field, tests::calc::MiniGraphOptions options = {}) {
  SCOPED_TRACE(scenario.name);
  MiniGraph g(options);
  g.Status(SyncStatus::kInSync);
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = scenario.steps[i];
    // The updates of a step go in together, in the order listed, before a single flush. A step
    // therefore checks their net effect, and resent is compared with that one flush.
    g.Send(step.updates);
    g.Flush();
    for (const auto& [ep, want] : step.want) {
      // The last slash counts, because the workload ID contains one too. In "ns/w1/eth0" it is at
      // 5, giving "ns/w1" and "eth0"; in "cni:ns/vm1/eth0" it is at 10, and substr(4, 6) gives
      // "ns/vm1".
      const auto slash = ep.rfind('/');
      const model::WorkloadEndpointKey key =
          ep.starts_with("cni:") ? Wep(ep.substr(4, slash - 4), ep.substr(slash + 1), "cni")
                                 : Wep(ep.substr(0, slash), ep.substr(slash + 1));
      EXPECT_EQ(field(g.sequencer.Endpoint(key).message), want) << ep;
    }
    if (step.resent) {
      EXPECT_THAT(g.sequencer.Flushes().back(), UnorderedElementsAreArray(*step.resent));
    }
  }
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

// The BGP peer of each local workload endpoint: a peer applies when it names this node, or
// names none and its node selector (none: every node) matches this node's labels, and its
// local-workload selector (none: no endpoint) selects the endpoint, profile labels included;
// the first name wins; the endpoint is re-sent only when the winner changes.
TEST(ActiveBGPPeerCalculator, PeerOfEachEndpoint) {
  // w1 carries its label itself, while w2 can get env only through the profile kns.prod, which
  // does not exist until a step sends it.
  const Update w1 = Put(Wep("ns/w1"), Endpoint({{"app", "web"}}));
  const Update w2 = Put(Wep("ns/w2"), Endpoint({{"app", "db"}}, {"kns.prod"}));
  const Update zone = Node({{"zone", "z1"}});
  // In "first name wins" both a and b select w1, and a wins although b was sent first. Adding c
  // re-sends nothing, as the winner stays; deleting a moves w1 to b and re-sends it. With invalid
  // selectors, p's node selector is not treated as empty, which would match every node. Deleting
  // the node while it is labelled z2 re-sends nothing, since no peer applied by then.
  const Scenario scenarios[] = {
      {"by node name, whatever the node selector",
       {{{zone, w1, Peer("p", "node-a", "zone == 'nope'", "app == 'web'")}, {{"ns/w1/eth0", "p"}}}}},
      {"another node's name", {{{zone, w1, Peer("p", "node-b", "", "app == 'web'")}, {{"ns/w1/eth0", ""}}}}},
      {"neither node nor node selector", {{{w1, Peer("p", "", "", "app == 'web'")}, {{"ns/w1/eth0", "p"}}}}},
      {"by node selector", {{{zone, w1, Peer("p", "", "zone == 'z1'", "app == 'web'")}, {{"ns/w1/eth0", "p"}}}}},
      {"no local-workload selector", {{{zone, w1, Peer("p", "node-a", "", "")}, {{"ns/w1/eth0", ""}}}}},
      {"invalid selectors select nothing",
       {{{zone, w1, Peer("p", "", "zone ==", "app == 'web'"), Peer("q", "node-a", "", "app ==")},
         {{"ns/w1/eth0", ""}}}}},
      {"first name wins",
       {{{w1, Peer("b", "", "", "app == 'web'"), Peer("a", "", "", "has(app)")}, {{"ns/w1/eth0", "a"}}},
        {{Peer("c", "", "", "all()")}, {{"ns/w1/eth0", "a"}}, Strings{}},
        {{Deletion(Resource(model::kKindBGPPeer, "a"))}, {{"ns/w1/eth0", "b"}}, Strings{"ns/w1/eth0"}},
        {{Deletion(Resource(model::kKindBGPPeer, "b")), Deletion(Resource(model::kKindBGPPeer, "c"))},
         {{"ns/w1/eth0", ""}}}}},
      {"labels inherited through a profile",
       {{{w2, Peer("p", "", "", "env == 'prod'")}, {{"ns/w2/eth0", ""}}},
        {{Profile("kns.prod", {{"env", "prod"}})}, {{"ns/w2/eth0", "p"}}},
        {{Profile("kns.prod", {{"env", "dev"}})}, {{"ns/w2/eth0", ""}}}}},
      {"the node's labels changing",
       {{{zone, w1, Peer("p", "", "zone == 'z1'", "app == 'web'")}, {{"ns/w1/eth0", "p"}}},
        {{Node({{"zone", "z2"}})}, {{"ns/w1/eth0", ""}}},
        {{Node({{"zone", "z2"}})}, {{"ns/w1/eth0", ""}}, Strings{}},
        {{Deletion(Resource(internalapi::kKindNode, "node-a"))}, {{"ns/w1/eth0", ""}}, Strings{}},
        {{zone}, {{"ns/w1/eth0", "p"}}}}},
      {"a deleted endpoint is sent no peer", {{{w1, Peer("p", "", "", "all()")}, {}}, {{Deletion(Wep("ns/w1"))}, {{"ns/w1/eth0", ""}}}}},
  };
  for (const Scenario& s : scenarios) {
    RunScenario(s, [](const ::tovak::WorkloadEndpoint& m) { return m.local_bgp_peer().bgp_peer_name(); });
  }
}

// An unchanged label set of this node logs nothing; its deletion logs the warning.
TEST(ActiveBGPPeerCalculator, NodeLabelLogs) {
  tests::LogCapture logs;
  // The calculator is driven alone, without a graph, so that the line count below is not disturbed
  // by other parts.
  ActiveBGPPeerCalculator abp("node-a");
  abp.OnUpdate(Node({{"zone", "z1"}}));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Labels of the local host updated."));
  // Lines of every captured level are counted; neither the repeated labels nor the update of
  // node-b may add one.
  const size_t lines = logs.Lines().size();
  abp.OnUpdate(Node({{"zone", "z1"}}));
  abp.OnUpdate(Put(Resource(internalapi::kKindNode, "node-b"), internalapi::Node{}));
  EXPECT_EQ(logs.Lines().size(), lines);
  abp.OnUpdate(Deletion(Resource(internalapi::kKindNode, "node-a")));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning,
                          "Node resource for this node was deleted. Local BGP peer calculation may be disrupted."));
}

// A source can be named by workload, which covers its endpoints, or by a single endpoint; a target
// by endpoint or by selector. What is left out stays absent.
struct Migration {
  std::string uid;
  std::optional<internalapi::WorkloadIdentifier> sourceWorkload{};
  std::optional<internalapi::WorkloadEndpointIdentifier> sourceEndpoint{};
  std::optional<internalapi::WorkloadEndpointIdentifier> targetEndpoint{};
  std::optional<std::string> targetSelector{};
};

Update LM(std::string name, const Migration& m) {
  internalapi::LiveMigration lm;
  lm.metadata.name = name;
  lm.metadata.namespaceName = "ns";
  lm.metadata.uid = m.uid;
  // Source and target are set only when there is something to put in them, so a migration without
  // one lacks that part altogether instead of having an empty one.
  if (m.sourceWorkload || m.sourceEndpoint) {
    lm.spec.source = internalapi::LiveMigrationSource{.workload = m.sourceWorkload, .workloadEndpoint = m.sourceEndpoint};
  }
  if (m.targetEndpoint || m.targetSelector) {
    lm.spec.target = internalapi::LiveMigrationTarget{.selector = m.targetSelector, .workloadEndpoint = m.targetEndpoint};
  }
  return Put(Resource(internalapi::kKindLiveMigration, std::move(name), "ns"), lm);
}

Update NoLM(std::string name) { return Deletion(Resource(internalapi::kKindLiveMigration, std::move(name), "ns")); }

// By default this names the same endpoint as Wep(workload). Another host, such as node-q, serves
// to show that the host does not count for Kubernetes.
internalapi::WorkloadEndpointIdentifier EndpointID(std::string workload, std::string host = "node-a",
                                                   std::string orchestrator = "k8s") {
  return {.hostname = std::move(host), .orchestratorID = std::move(orchestrator), .workloadID = std::move(workload),
          .endpointID = "eth0"};
}

// The live-migration role and UID in each endpoint's message: a Kubernetes workload matches
// whatever host is named, every endpoint of it; another orchestrator's only on the host named;
// target wins over source; the greatest UID of the migrations giving the role when the role
// is taken; a second target for an endpoint already a target, and a new UID alone, send
// nothing (the UID sent first stays); a shared target selector's endpoints fall back when its
// last user goes; of two target selectors, the end of either clears the role.
TEST(LiveMigrationCalculator, RolesOfEndpoints) {
  // vm1 and cni have the same workload and endpoint IDs and differ in orchestrator, which is what
  // the host rule depends on. vm1b is a second endpoint of vm1's workload.
  const Update vm1 = Put(Wep("ns/vm1"), Endpoint({{"vm", "x"}, {"app", "vm"}}));
  const Update vm1b = Put(Wep("ns/vm1", "eth1"), Endpoint({}));
  const Update cni = Put(Wep("ns/vm1", "eth0", "cni"), Endpoint({}));
  const internalapi::WorkloadIdentifier k8sElsewhere{.hostname = "node-z", .orchestratorID = "k8s", .workloadID = "ns/vm1"};
  // Role and UID are joined by a space, so an endpoint without a role reads as the role name, the
  // space and an empty UID.
  const std::string none = "NO_ROLE ";
  // The UID a-dst sorts before z-src, so the target wins by its role and not by its UID. Where m1
  // and m2 exist before vm1 arrives, u2 is taken as the greatest; m3 comes when vm1 is already a
  // target, so its u9 changes nothing. With the shared selector, s1 comes first and is the UID
  // shown until s1 itself is deleted, when the source u0 takes over. A flush also lists deletions,
  // which is why the last scenario expects the deleted endpoint there.
  const Scenario scenarios[] = {
      {"a Kubernetes workload, whatever host and endpoint",
       {{{vm1, vm1b, LM("m", {.uid = "u1", .sourceWorkload = k8sElsewhere})},
         {{"ns/vm1/eth0", "SOURCE u1"}, {"ns/vm1/eth1", "SOURCE u1"}}}}},
      {"another orchestrator only on the named host",
       {{{cni, LM("m", {.uid = "u1", .sourceWorkload = internalapi::WorkloadIdentifier{
                                          .hostname = "node-b", .orchestratorID = "cni", .workloadID = "ns/vm1"}})},
         {{"cni:ns/vm1/eth0", none}},
         Strings{"ns/vm1/eth0"}},
        {{LM("m", {.uid = "u1", .sourceWorkload = internalapi::WorkloadIdentifier{
                                    .hostname = "node-a", .orchestratorID = "cni", .workloadID = "ns/vm1"}})},
         {{"cni:ns/vm1/eth0", "SOURCE u1"}}}}},
      {"target over source",
       {{{vm1, LM("src", {.uid = "z-src", .sourceEndpoint = EndpointID("ns/vm1")}),
          LM("dst", {.uid = "a-dst", .targetEndpoint = EndpointID("ns/vm1", "node-q")})},
         {{"ns/vm1/eth0", "TARGET a-dst"}}},
        {{NoLM("dst")}, {{"ns/vm1/eth0", "SOURCE z-src"}}}}},
      {"an endpoint arriving after two targets takes the greatest UID",
       {{{LM("m1", {.uid = "u1", .targetEndpoint = EndpointID("ns/vm1")}),
          LM("m2", {.uid = "u2", .targetEndpoint = EndpointID("ns/vm1")}), vm1},
         {{"ns/vm1/eth0", "TARGET u2"}},
         Strings{"ns/vm1/eth0"}},
        {{LM("m3", {.uid = "u9", .targetEndpoint = EndpointID("ns/vm1")})}, {{"ns/vm1/eth0", "TARGET u2"}}, Strings{}},
        {{vm1}, {{"ns/vm1/eth0", "TARGET u2"}}}}},
      {"a shared target selector, then the fallback",
       {{{vm1, LM("src", {.uid = "u0", .sourceEndpoint = EndpointID("ns/vm1")}),
          LM("s1", {.uid = "s1", .targetSelector = "vm == 'x'"}), LM("s2", {.uid = "s2", .targetSelector = "vm == 'x'"})},
         {{"ns/vm1/eth0", "TARGET s1"}}},
        {{NoLM("s2")}, {{"ns/vm1/eth0", "TARGET s1"}}, Strings{}},
        {{NoLM("s1")}, {{"ns/vm1/eth0", "SOURCE u0"}}},
        {{NoLM("src")}, {{"ns/vm1/eth0", none}}, Strings{"ns/vm1/eth0"}}}},
      {"a new UID alone sends nothing",
       {{{vm1, LM("m", {.uid = "u1", .sourceEndpoint = EndpointID("ns/vm1")})}, {{"ns/vm1/eth0", "SOURCE u1"}}},
        {{LM("m", {.uid = "u2", .sourceEndpoint = EndpointID("ns/vm1")})}, {{"ns/vm1/eth0", "SOURCE u1"}}, Strings{}}}},
      {"of two target selectors the end of either clears the role",
       {{{vm1, LM("a", {.uid = "ua", .targetSelector = "vm == 'x'"}), LM("b", {.uid = "ub", .targetSelector = "app == 'vm'"})},
         {{"ns/vm1/eth0", "TARGET ua"}}},
        {{NoLM("a")}, {{"ns/vm1/eth0", none}}, Strings{"ns/vm1/eth0"}}}},
      {"an endpoint's deletion sends nothing",
       {{{vm1, LM("m", {.uid = "u1", .sourceEndpoint = EndpointID("ns/vm1")})}, {{"ns/vm1/eth0", "SOURCE u1"}}},
        {{Deletion(Wep("ns/vm1"))}, {{"ns/vm1/eth0", none}}, Strings{"ns/vm1/eth0"}}}},
  };
  for (const Scenario& s : scenarios) {
    RunScenario(s, [](const ::tovak::WorkloadEndpoint& m) {
      return ::tovak::LiveMigrationRole_Name(m.live_migration_role()) + " " + m.live_migration_uid();
    });
  }
}

// A shared target selector is registered with the active rules calculator once, and removed
// with its last user.
TEST(LiveMigrationCalculator, SharedSelectorRegisteredOnce) {
  MiniGraph g;
  // Counts are taken relative to this base, so selectors the graph may hold from the start do not
  // matter.
  const size_t base = g.arc.LabelIndex().NumSelectors();
  // Registration follows from handling the update, so no flush is needed. Both migrations have the
  // same selector text and add one selector between them; deleting s1 leaves it in place for s2,
  // and deleting s2 takes it away.
  g.Send({LM("s1", {.uid = "1", .targetSelector = "vm == 'x'"}), LM("s2", {.uid = "2", .targetSelector = "vm == 'x'"})});
  EXPECT_EQ(g.arc.LabelIndex().NumSelectors(), base + 1);
  g.Send(NoLM("s1"));
  EXPECT_EQ(g.arc.LabelIndex().NumSelectors(), base + 1);
  g.Send(NoLM("s2"));
  EXPECT_EQ(g.arc.LabelIndex().NumSelectors(), base);
}

// Enrolment in Istio's ambient mode, read as is_istio_ambient of the message: a Kubernetes pod
// in a namespace labelled "ambient" unless the pod says "none"; a pod labelled "ambient"
// whatever its namespace; never for another orchestrator; cleared when the labels change.
TEST(IstioCalculator, Enrolment) {
  const std::string orch(api::constants::kLabelOrchestrator);
  const std::string mode(kIstioDataplaneModeLabel);
  // Pods get their namespace's labels by inheritance from its profile, under the prefix "pnns.",
  // which keeps them apart from a pod's own label of the same name.
  const Update nsAmbient = Profile("kns.amb", {{"pnns." + mode, "ambient"}});
  const Update nsPlain = Profile("kns.plain", {{"pnns.env", "dev"}});
  // The orchestrator goes into the label only, while the key keeps the default k8s. The "another
  // orchestrator" row therefore shows that enrolment goes by the label.
  auto pod = [&](std::string name, std::string orchestrator, std::string podMode, std::string ns) {
    Labels labels{{orch, orchestrator}};
    if (!podMode.empty()) {
      labels[mode] = podMode;
    }
    return Put(Wep("ns/" + name), Endpoint(labels, {ns}));
  };
  // In the first row the pod has no mode label, so the selector's != 'none' test must hold for an
  // absent label. In the plain namespace the pod's own "ambient" is enough, and changing it to
  // "none" clears the flag and re-sends the endpoint.
  const Scenario scenarios[] = {
      {"namespace ambient", {{{nsAmbient, pod("p", "k8s", "", "kns.amb")}, {{"ns/p/eth0", "1"}}}}},
      {"namespace ambient, pod none", {{{nsAmbient, pod("p", "k8s", "none", "kns.amb")}, {{"ns/p/eth0", "0"}}}}},
      {"pod ambient", {{{nsPlain, pod("p", "k8s", "ambient", "kns.plain")}, {{"ns/p/eth0", "1"}}}}},
      {"another orchestrator", {{{nsAmbient, pod("p", "cni", "ambient", "kns.amb")}, {{"ns/p/eth0", "0"}}}}},
      {"stops matching",
       {{{nsPlain, pod("p", "k8s", "ambient", "kns.plain")}, {{"ns/p/eth0", "1"}}},
        {{pod("p", "k8s", "none", "kns.plain")}, {{"ns/p/eth0", "0"}}, Strings{"ns/p/eth0"}}}},
  };
  for (const Scenario& s : scenarios) {
    RunScenario(
        s, [](const ::tovak::WorkloadEndpoint& m) { return std::string(m.is_istio_ambient() ? "1" : "0"); },
        {.istioAmbientMode = true});
  }
}

// The set "all-istio-weps" is announced once, with type IP, when the calculator is made and
// before its first member; its members are the addresses of every enrolled endpoint of the
// cluster. Without the mode there is no such set.
TEST(IstioCalculator, SetAnnouncedOnceBeforeMembers) {
  // Since && binds tighter than ||, a pod's "none" cancels only the namespace's label, and a pod's
  // own "ambient" suffices by itself. The orchestrator test stands outside the brackets and so
  // applies to both ways in.
  EXPECT_EQ(IstioEnrolmentSelector(),
            "nerova.dev/orchestrator == 'k8s' && (pnns.istio.io/dataplane-mode == 'ambient' && "
            "istio.io/dataplane-mode != 'none' || istio.io/dataplane-mode == 'ambient')");
  MiniGraph off;
  EXPECT_THAT(off.sequencer.IPSetEvents(), IsEmpty());

  MiniGraph g({.istioAmbientMode = true});
  // Checked before anything is sent: the set comes from building the graph, so it is known before
  // any member can refer to it.
  EXPECT_THAT(g.sequencer.IPSetEvents(), ElementsAre("added all-istio-weps IP"));
  const std::string orch(api::constants::kLabelOrchestrator);
  auto addressed = [&](std::string orchestrator, std::string address) {
    model::WorkloadEndpoint e = Endpoint({{orch, std::move(orchestrator)}}, {"kns.amb"});
    e.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR(address)};
    return e;
  };
  g.Send({Profile("kns.amb", {{"pnns.istio.io/dataplane-mode", "ambient"}}),
          Put(Wep("ns/remote", "eth0", "k8s", "node-b"), addressed("k8s", "10.0.0.7/32")),
          Put(Wep("ns/other"), addressed("cni", "10.0.0.8/32"))});
  EXPECT_THAT(g.sequencer.IPSetEvents(), ElementsAre("added all-istio-weps IP", "+all-istio-weps 10.0.0.7/32"));
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::calc
