/*
 * Prepares the complete list of flow updates in memory, so a benchmark loop only has to hand them
 * over. Each source workload serves up to 200 keys, one destination serves them all, and the
 * updates come out grouped by key.
 */
#include "bench/flow_log_workload.h"

#include "tovak/collector/flowlog/flowlog_testing.h"

#include <string>

namespace nerova::bench {

namespace calc = tovak::calc;
namespace rules = tovak::rules;

std::vector<tovak::collector::types::Update> FlowLogUpdates(int keys, int connections) {
  using namespace tovak::collector::flowlog::fixtures;  // NOLINT
  constexpr int kPorts = 200;
  std::vector<calc::EndpointDataPtr> sources;
  // Rounds up: 450 keys need three sources.
  for (int s = 0; s * kPorts < keys; ++s) {
    sources.push_back(Workload("shop", "web" + std::to_string(s) + "-x", "web" + std::to_string(s) + "-",
                               {{"app", "web" + std::to_string(s)}, {"tier", "front"}}));
  }
  const auto db = Workload("shop", "db-0", "", {{"app", "db"}});
  const auto allow = Rule("GlobalNetworkPolicy", "allow", "", 0);
  const auto deny = Rule("GlobalNetworkPolicy", "deny", "", 1, rules::RuleDir::kIngress, rules::RuleAction::kDeny);
  std::vector<tovak::collector::types::Update> out;
  out.reserve(static_cast<size_t>(connections));
  for (int k = 0; k < keys; ++k) {
    // The remainder goes to the first keys: 50,000 connections over 20,000 keys give three to keys
    // 0 to 9,999 and two to the rest.
    const int count = connections / keys + (k < connections % keys ? 1 : 0);
    for (int c = 0; c < count; ++c) {
      // Keys of one source reuse the same addresses; the destination port tells them apart.
      const std::string src = "10." + std::to_string(1 + c / 250) + "." + std::to_string(k / kPorts) + "." +
                              std::to_string(1 + c % 250);
      out.push_back(Report(sources[static_cast<size_t>(k / kPorts)], db,
                           Tuple(src, "10.2.0.1", 6, 30000 + c, 1000 + k % kPorts), {k % 10 == 0 ? deny : allow}));
    }
  }
  return out;
}

}  // namespace nerova::bench
