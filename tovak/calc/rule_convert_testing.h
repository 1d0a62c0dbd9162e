#pragma once
// tovak/calc/rule_convert_testing.h: the rules of the rule conversion's tests.

#include "lib/net/ip.h"
#include "tovak/calc/rule_convert.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc::ruleconverttesting {

/// The network of a CIDR.
std::optional<net::IPNet> Net(std::string_view text);
/// The rule IDs of rules, in order.
std::vector<std::string> IDs(const std::vector<pb::Rule>& rules);
/// Three rules with most kinds of field set, the third with several annotations.
std::vector<ParsedRule> ThreeRules();

}  // namespace nerova::tovak::calc::ruleconverttesting
