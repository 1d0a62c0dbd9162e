// The Kubernetes fixture sent through an active rules calculator, apart from the test that
// reads the scanned rules, so that test compiles without the recorder harness.
#include "tests/support/calc/graph.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tovak/calc/rule_scanner_testing.h"

#include <memory>

namespace nerova::tovak::calc::rulescannertesting {

std::shared_ptr<void> ScanK8sFixture(const tests::calc::K8sFixture& fixture, RuleScanner& scanner) {
  auto graph = std::make_shared<tests::calc::ArcGraph>(fixture.localNode);
  graph->arc.SetRuleScanner(&scanner);
  graph->Send(fixture.v1Updates);
  return graph;
}

}  // namespace nerova::tovak::calc::rulescannertesting
