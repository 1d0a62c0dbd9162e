#pragma once
// tovak/calc/graph/calc_graph_internal.h: the parts of the graph's construction shared by its source
// files (the policy nodes in calc_graph.cc, the rule scanner and the IP-set glue in
// calc_graph_ipsets.cc, the IP-set member index in calc_graph_members.cc, the route, tunnel,
// configuration and cache nodes in calc_graph_output.cc), which are split to keep each one's
// compilation small.

#include "lib/selector/selector.h"
#include "tovak/calc/graph/calc_graph.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include <functional>
#include <initializer_list>
#include <string>

namespace nerova::tovak::calc {
class PolicyResolverCallbacks;
class RuleScannerInterface;
}  // namespace nerova::tovak::calc

namespace nerova::tovak::calc::internal {

/// Registers sub on root for workload and then host endpoints, and as a status handler.
void RegisterSubDispatcher(dispatcher::Dispatcher& root, dispatcher::Dispatcher& sub);
/// Names the registrations that follow on each dispatcher.
void Naming(std::initializer_list<dispatcher::Dispatcher*> dispatchers, const std::string& name);

/// Sets the active rules calculator's policy lookup cache, and appends a receiver of the policy
/// resolver's endpoint updates; for the lookup caches, wired in calc_graph_output.cc.
void SetPolicyLookupCache(CalcGraph& g, RuleScannerInterface* cache);
void RegisterPolicyResolverCallback(CalcGraph& g, PolicyResolverCallbacks* callback);

/// The rule scanner reporting to callbacks, the service index and the IP-set member index, with
/// the glue between them (calc_graph_ipsets.cc); returns the scanner, for the active rules
/// calculator.
RuleScannerInterface* BuildIPSetNodes(CalcGraph& g, PipelineCallbacks& callbacks, const config::Config& conf,
                                      const std::function<void()>& liveCallback);

/// A member index's report of one member added (or removed), passed to the output; logged at
/// debug level with message.
std::function<void(const std::string&, const labelindex::ipsetmember::IPSetMember&)> MemberGlue(
    PipelineCallbacks& callbacks, bool added, const char* message);

/// The IP-set member index on the root dispatcher, its members reported to callbacks
/// (calc_graph_members.cc); overlapping members are suppressed unless nftables mode is off.
labelindex::SelectorAndNamedPortIndex& BuildMemberIndex(CalcGraph& g, PipelineCallbacks& callbacks,
                                                        const config::Config& conf,
                                                        const std::function<void()>& liveCallback);
/// The member index's UpdateIPSet and DeleteIPSet, for the rule scanner's IP-set glue.
void UpdateMemberIPSet(labelindex::SelectorAndNamedPortIndex& index, const std::string& id,
                       selector::SelectorConstPtr selector, labelindex::ipsetmember::Protocol protocol,
                       const std::string& namedPort);
void DeleteMemberIPSet(labelindex::SelectorAndNamedPortIndex& index, const std::string& id);

/// From the pass-through on: the pass-through, the route and VXLAN resolvers (when the
/// settings ask for them), the configuration batcher, the profile decoder, the remote endpoint dispatcher with its
/// filter, the lookup caches (when given) and the encapsulation resolver. The policy nodes of
/// g must be built.
void BuildRouteAndCacheNodes(CalcGraph& g, PipelineCallbacks& callbacks, LookupsCache* lookupsCache,
                             const config::Config& conf, const std::function<void()>& liveCallback);

}  // namespace nerova::tovak::calc::internal
