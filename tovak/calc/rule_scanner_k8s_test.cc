/*
 * Sends Kubernetes network policies from a shared fixture through a calculation graph into a
 * RuleScanner and checks each parsed rule against its source JSON. The Recorder is attached before
 * the graph sends its updates, because it collects the parsed rules that the loop later looks up
 * by policy key. Expected ports, networks and set IDs are derived from the JSON and the v1 rule.
 */
#include "tovak/calc/rule_scanner.h"

#include "tests/support/calc/k8s_fixture.h"
#include "tovak/calc/rule_scanner_testing.h"

#include <absl/strings/ascii.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace rulescannertesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using api::numorstring::Port;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// On the Kubernetes fixture, behind the active rules calculator, each scanned rule carries its
// Kubernetes rule's numeric ports, ipBlock network and excepts, and set IDs for exactly its
// peer's selector and named ports.
TEST(RuleScanner, KubernetesFixtureRules) {
  const tests::calc::K8sFixture& f = tests::calc::K8sFixture::Get();
  RuleScanner scanner;
  Recorder rec(scanner);
  // The updates are sent inside this call, so the recorder is filled on return. The graph points
  // to the scanner, so it is declared later and destroyed first.
  const std::shared_ptr<void> graph = ScanK8sFixture(f, scanner);
  EXPECT_THAT(rec.faults, IsEmpty());

  ASSERT_FALSE(rec.lastRules.empty());

  int checked = 0;
  for (const tests::calc::Json& np : f.networkPolicies) {
    auto found = rec.lastRules.find(RulesID(tests::calc::K8sFixture::PolicyKeyOf(np)));
    if (found == rec.lastRules.end()) {
      // A policy without recorded rules is skipped, so the final count must show that enough rules
      // were compared.
      continue;
    }
    SCOPED_TRACE(tests::calc::K8sFixture::NameOf(np));
    for (const char* direction : {"ingress", "egress"}) {
      const bool in = std::string_view(direction) == "ingress";
      const std::vector<ParsedRule>& parsed = in ? found->second.inboundRules : found->second.outboundRules;
      const auto& v1Rules = in ? f.V1Policy(np).inboundRules : f.V1Policy(np).outboundRules;
      // An absent rule list must scan to zero rules. A mismatch ends the test here, since the loop
      // uses parsed's index on v1Rules.
      ASSERT_EQ(parsed.size(), v1Rules ? v1Rules->size() : 0u);
      for (size_t i = 0; i < parsed.size(); ++i) {
        SCOPED_TRACE(std::string(direction) + " rule " + std::to_string(i));
        const ParsedRule& p = parsed[i];
        const model::Rule& v1 = (*v1Rules)[i];
        const std::string proto = p.protocol ? absl::AsciiStrToLower(p.protocol->String()) : "";

        // The Kubernetes rule's ports of this rule's protocol (TCP when not given).
        const K8sRulePorts ports = K8sPortsOf(np, direction, proto);
        const std::vector<Port>& numeric = ports.numeric;
        const Strings& named = ports.named;
        // Kubernetes rule ports are destination ports in both directions, so ingress is checked on
        // dstPorts too.
        EXPECT_EQ(p.dstPorts, numeric);

        const std::optional<tests::calc::Json> peer = tests::calc::K8sFixture::PeerOfV1Rule(np, direction, i);
        const model::NetList& nets = in ? p.srcNets : p.dstNets;
        const model::NetList& notNets = in ? p.notSrcNets : p.notDstNets;
        Strings netTexts, notNetTexts;
        for (const auto& n : nets) {
          netTexts.push_back(n->String());
        }
        for (const auto& n : notNets) {
          notNetTexts.push_back(n->String());
        }
        if (const std::optional<K8sIPBlock> block = K8sIPBlockOf(peer)) {
          EXPECT_THAT(netTexts, ElementsAre(block->cidr));
          EXPECT_EQ(notNetTexts, block->except);
        } else {
          EXPECT_THAT(netTexts, IsEmpty());
          EXPECT_THAT(notNetTexts, IsEmpty());
        }

        // The peer's side has the peer's selector; the other side is the policy's own.
        const std::string& peerSel = in ? v1.srcSelector : v1.dstSelector;
        // On ingress the destination is the policy's own side, which has no selector in the rule,
        // so its named-port sets use all().
        const std::string namedSel = in ? "all()" : (peerSel.empty() ? "all()" : peerSel);
        Strings wantNamed;
        for (const std::string& port : named) {
          wantNamed.push_back(NP(namedSel, proto, port));
        }
        EXPECT_EQ(p.dstNamedPortIPSetIDs, wantNamed);
        Strings wantPeer;
        // An egress peer with only named ports gets no set of its own, as the named-port set
        // carries its selector. A numeric port beside them keeps the set. An ingress peer is the
        // source, without ports, so its set stays.
        const bool peerSetKept = in || !numeric.empty() || named.empty();
        if (!peerSel.empty() && peerSetKept) {
          wantPeer.push_back(Sel(peerSel));
        }
        EXPECT_EQ(in ? p.srcIPSetIDs : p.dstIPSetIDs, wantPeer);
        EXPECT_THAT(in ? p.dstIPSetIDs : p.srcIPSetIDs, IsEmpty());
        EXPECT_THAT(p.notSrcIPSetIDs, IsEmpty());
        EXPECT_THAT(p.notDstIPSetIDs, IsEmpty());
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 6);
}

}  // namespace
}  // namespace nerova::tovak::calc
