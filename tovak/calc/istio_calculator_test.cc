/*
 * Checks how the orchestrator, the namespace's label and the endpoint's own label decide
 * enrolment, and how the IP set of enrolled endpoints is reported. The first test runs small
 * scenarios and reads the is_istio_ambient flag of the endpoint messages; the second drives a
 * MiniGraph and reads the IP set events its sequencer recorded. Both switch istioAmbientMode on,
 * and one extra graph leaves it off for contrast.
 */
#include "tovak/calc/istio_calculator.h"

#include "api/constants/constants.h"
#include "lib/net/ip.h"
#include "tests/support/calc/mini_graph.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/endpoint_calculators_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace endpointcalctesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;
using tests::calc::Deletion;
using tests::calc::MiniGraph;
using tests::calc::Put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(IstioCalculator, Enrolment) {
  const std::string orch(api::constants::kLabelOrchestrator);
  const std::string mode(kIstioDataplaneModeLabel);
  const Update nsAmbient = Profile("kns.amb", {{"pnns." + mode, "ambient"}});
  const Update nsPlain = Profile("kns.plain", {{"pnns.env", "dev"}});
  // An empty podMode leaves the label off altogether, which differs from "none": under an ambient
  // namespace an endpoint without the label is enrolled and one with "none" is not.
  auto pod = [&](std::string name, std::string orchestrator, std::string podMode, std::string ns) {
    Labels labels{{orch, orchestrator}};
    if (!podMode.empty()) {
      labels[mode] = podMode;
    }
    return Put(Wep("ns/" + name), Endpoint(labels, {ns}));
  };
  // In the "another orchestrator" case both the namespace and the pod say ambient, so nothing but
  // the orchestrator check can keep the endpoint out. The last case relabels an enrolled pod in a
  // plain namespace, which leaves neither alternative true and clears the flag.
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
  // The whole text is pinned, so a changed label constant or a lost parenthesis shows up here.
  EXPECT_EQ(IstioEnrolmentSelector(),
            "nerova.dev/orchestrator == 'k8s' && (pnns.istio.io/dataplane-mode == 'ambient' && "
            "istio.io/dataplane-mode != 'none' || istio.io/dataplane-mode == 'ambient')");
  MiniGraph off;
  EXPECT_THAT(off.sequencer.IPSetEvents(), IsEmpty());

  MiniGraph g({.istioAmbientMode = true});
  EXPECT_THAT(g.sequencer.IPSetEvents(), ElementsAre("added all-istio-weps IP"));
  const std::string orch(api::constants::kLabelOrchestrator);
  auto addressed = [&](std::string orchestrator, std::string address) {
    model::WorkloadEndpoint e = Endpoint({{orch, std::move(orchestrator)}}, {"kns.amb"});
    e.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR(address)};
    return e;
  };
  // Both endpoints take the ambient label from the same profile. The one on node-b becomes a
  // member; the "cni" one does not.
  g.Send({Profile("kns.amb", {{"pnns.istio.io/dataplane-mode", "ambient"}}),
          Put(Wep("ns/remote", "eth0", "k8s", "node-b"), addressed("k8s", "10.0.0.7/32")),
          Put(Wep("ns/other"), addressed("cni", "10.0.0.8/32"))});
  // The recorded events are not drained by reading, so the announcement from above is expected
  // again, still just once.
  EXPECT_THAT(g.sequencer.IPSetEvents(), ElementsAre("added all-istio-weps IP", "+all-istio-weps 10.0.0.7/32"));
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::calc
