/*
 * Builds model rules and policies from short action words, and turns the cache's text dump back
 * into a map that a test can compare in one step.
 */
#include "tovak/calc/lookups/policy_lookups_cache_testing.h"

#include <gtest/gtest.h>

#include <utility>

namespace nerova::tovak::calc::policycachetesting {

namespace model = backend::model;

model::Rule R(std::string action) {
  model::Rule rule;
  rule.action = action;
  return rule;
}

std::vector<model::Rule> Rules(const std::vector<std::string>& actions) {
  std::vector<model::Rule> out;
  for (const auto& a : actions) out.push_back(R(a));
  return out;
}

model::Policy Everywhere(std::string tier, std::vector<std::string> in, std::vector<std::string> out) {
  model::Policy p;
  p.tier = std::move(tier);
  p.selector = "all()";
  p.inboundRules = Rules(in);
  if (!out.empty()) p.outboundRules = Rules(out);
  // This hint is what makes the policy active without a matching endpoint.
  p.performanceHints = std::vector<api::PolicyPerformanceHint>{std::string(api::kPerfHintAssumeNeededOnEveryNode)};
  return p;
}

std::shared_ptr<const RuleID> Lookup(const PolicyLookupsCache& cache, std::string_view prefix) {
  return cache.GetRuleIDFromNFLOGPrefix(NFLOGPrefixKeyFromString(prefix));
}

std::map<std::string, std::string> Table(const PolicyLookupsCache& cache) {
  std::map<std::string, std::string> out;
  const std::string dump = cache.Dump();
  size_t pos = 0;
  while (pos < dump.size()) {
    // A dump line is a 64-byte key padded with NULs, then ": ", then the rule text, so the text
    // starts at offset 66. The last key byte must be NUL, which leaves at most 63 for the prefix.
    const std::string key = dump.substr(pos, 64);
    EXPECT_EQ(dump.substr(pos + 64, 2), ": ");
    size_t end = dump.find('\n', pos + 66);
    // The last line may lack a newline.
    if (end == std::string::npos) end = dump.size();
    EXPECT_EQ(key.back(), '\0');
    out[key.substr(0, key.find('\0'))] = dump.substr(pos + 66, end - pos - 66);
    pos = end + 1;
  }
  return out;
}

}  // namespace nerova::tovak::calc::policycachetesting
