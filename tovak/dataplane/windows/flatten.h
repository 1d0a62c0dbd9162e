#pragma once
// tovak/dataplane/windows/flatten.h: one endpoint direction's tier lists turned into the one
// ordered rule list HNS evaluates, and that list numbered.
//
//   FlattenTiers        every pass rule replaced by its combinations with the next tier's
//                       rules; pass rules of the last tier block
//   CombineRules        a pass rule and a next-tier rule narrowed to both, or ErrNoop
//   CombineCIDRs, CombinePorts, ParsePorts   the steps of CombineRules
//   RewritePriorities   priorities by position (or by change of action for very long lists)
//
//   std::vector<std::vector<AclRule>> tiers = {tier1, tier2, profiles};
//   std::vector<AclRule> rules = FlattenTiers(tiers);
//   NEROVA_CHECK(RewritePriorities(rules, 65000));   // 1000, 1001, ...
//
// Every tier list ends with its end-of-tier rule, so all traffic of a pass rule is decided
// where the pass rule stood. Address and port texts must be valid (the rule conversion and the
// static rules file guarantee it); an address that does not parse is a Panic. No state; any
// thread.

#include "lib/std/errors/errors.h"
#include "tovak/dataplane/windows/policysets/acl_rule.h"

#include <bitset>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nerova::tovak::dataplane::windows {

using policysets::AclRule;
using policysets::SharedText;

/// The ports a port text names.
using PortSet = std::bitset<65536>;

/// The flattened list of tiers, first tier first. Sets the pass rules of the last tier to
/// "Block" and replaces later tier lists in tiers while it works. No tier at all is logged at
/// panic level as "Ran out of rules" (throws Panic).
std::vector<AclRule> FlattenTiers(std::vector<std::vector<AclRule>>& tiers);
/// The recursion of FlattenTiers over tiers.
std::vector<AclRule> FlattenTiersRecurse(std::span<std::vector<AclRule>> tiers);
/// Appends to out the combination of pass with each rule of next, in next's order, leaving out
/// those that match nothing.
void AppendCombinedRules(std::vector<AclRule>& out, const AclRule& pass, const std::vector<AclRule>& next);
/// A copy of next narrowed by pass's conditions as well; ErrNoop when nothing matches both.
Result<AclRule> CombineRules(const AclRule& pass, const AclRule& next);
/// The addresses both lists cover (either list when the other is empty); ErrNoop when none.
Result<SharedText> CombineCIDRs(const SharedText& a, const SharedText& b);
/// The ports both texts name (either text when the other is empty), written as ascending runs
/// ("80", "85-90"); ErrNoop when none.
Result<SharedText> CombinePorts(const SharedText& a, const SharedText& b);
/// The ports of a text of ports and "first-last" ranges joined by ","; a range whose last port
/// is below its first names none. Pieces that are not numbers name none.
PortSet ParsePorts(std::string_view text);

/// Numbers rules in place: nothing for fewer than two rules; 1000 + position when the list is
/// shorter than limit - 1000; else from 1000 up by one at each change of action. A numbering
/// that would pass 65535 is refused with an error and leaves the list as it was.
Result<void> RewritePriorities(std::vector<AclRule>& rules, uint16_t limit);

}  // namespace nerova::tovak::dataplane::windows
