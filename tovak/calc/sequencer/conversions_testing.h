#pragma once
// tovak/calc/sequencer/conversions_testing.h: the tiers of the conversions' tests, sorted by a real
// policy sorter.

#include "tovak/calc/policy_sorter.h"

#include <vector>

namespace nerova::tovak::calc::conversionstesting {

// The resolver's tiers for one endpoint: t1 (default action "Pass") with one policy of each
// filing, t2 with a do-not-track policy only, t3 with a policy that has no metadata.
std::vector<TierInfo> ResolverTiers();

}  // namespace nerova::tovak::calc::conversionstesting
