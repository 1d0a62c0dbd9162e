// The calculation graph's IP-set member index: the members of the selector and named-port IP sets
// the rule scanner announces.

#include "tovak/calc/graph/calc_graph.h"

#include "tovak/calc/graph/calc_graph_internal.h"
#include "tovak/config/config.h"
#include "tovak/labelindex/selector_index.h"

#include <utility>

namespace nerova::tovak::calc::internal {

labelindex::SelectorAndNamedPortIndex& BuildMemberIndex(CalcGraph& g, PipelineCallbacks& callbacks,
                                                        const config::Config& conf,
                                                        const std::function<void()>& liveCallback) {
  dispatcher::Dispatcher& root = g.allUpdDispatcher;
  // Overlapping members are suppressed unless nftables mode is off outright.
  g.ipsetMemberIndex = std::make_shared<labelindex::SelectorAndNamedPortIndex>(
      labelindex::SelectorIndexOptions{.suppressOverlaps = conf.NFTablesMode != "Disabled"});
  labelindex::SelectorAndNamedPortIndex& memberIndex = *g.ipsetMemberIndex;
  memberIndex.OnAlive = liveCallback;
  Naming({&root}, "IP-set member index");
  memberIndex.RegisterWith({.allUpdates = &root});
  // Must be in place before the first update is dispatched, or members found by then would not
  // reach the output.
  memberIndex.OnMemberAdded = MemberGlue(callbacks, true, "Member added to IP set.");
  memberIndex.OnMemberRemoved = MemberGlue(callbacks, false, "Member removed from IP set.");
  return memberIndex;
}

// Lets the rule scanner's glue update the index without including its header; the selector arrives
// by value and is moved on.
void UpdateMemberIPSet(labelindex::SelectorAndNamedPortIndex& index, const std::string& id,
                       selector::SelectorConstPtr selector, labelindex::ipsetmember::Protocol protocol,
                       const std::string& namedPort) {
  index.UpdateIPSet(id, std::move(selector), protocol, namedPort);
}

void DeleteMemberIPSet(labelindex::SelectorAndNamedPortIndex& index, const std::string& id) { index.DeleteIPSet(id); }

}  // namespace nerova::tovak::calc::internal
