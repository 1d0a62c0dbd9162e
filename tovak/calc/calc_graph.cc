// tovak/calc/calc_graph.cc: the graph record's out-of-line parts.

#include "tovak/calc/calc_graph.h"

#include "tovak/calc/active_rules_calculator.h"
#include "tovak/calc/policy_resolver.h"

namespace nerova::tovak::calc {

CalcGraph::CalcGraph() = default;
CalcGraph::~CalcGraph() = default;

void CalcGraph::Flush() {
  if (policyResolver) {
    policyResolver->Flush();
  }
}

}  // namespace nerova::tovak::calc
