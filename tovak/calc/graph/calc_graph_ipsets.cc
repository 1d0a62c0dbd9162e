// The calculation graph's IP sets: the rule scanner, the service index, and the glue by which the
// scanner's sets reach the indexes and their members reach the output (the IP-set member index is
// built in calc_graph_members.cc).

#include "tovak/calc/graph/calc_graph.h"

#include "lib/prometheus/registry.h"
#include "platform/log/log.h"
#include "tovak/calc/graph/calc_graph_internal.h"
#include "tovak/calc/pipeline/pipeline_callbacks.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/config/config.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"
#include "tovak/serviceindex/service_index.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
using labelindex::ipsetmember::IPSetMember;

::prometheus::Gauge& ActiveLocalSelectorsGauge() {
  // The static is initialised on the first call, so the gauge is registered once per process and
  // every graph shares it. Readers should therefore compare differences, as the IP-set test does
  // with before + 1, and not expect an absolute count for one graph.
  static ::prometheus::Gauge& gauge = [] () -> ::prometheus::Gauge& {
    auto family = prometheus::ProcessRegistry().RegisterGauge(
        {.name = "tovak_active_local_selectors", .help = "Number of active selectors on this host."});
    if (!family) {
      log::Fatalf("Failed to register metric: %v", family.error().Message());
    }
    return (*family)->Add({});
  }();
  return gauge;
}

namespace internal {

// The returned function keeps a reference to callbacks and the bare message pointer, so both must
// live as long as the index that holds it; the callers pass string literals.
std::function<void(const std::string&, const IPSetMember&)> MemberGlue(PipelineCallbacks& callbacks, bool added,
                                                                       const char* message) {
  return [&callbacks, added, message](const std::string& ipSetID, const IPSetMember& member) {
    // Checked first so that the member is not formatted for a log line that would be dropped.
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithFields({{"ipSetID", ipSetID}, {"member", member.ToProtobufFormat()}}).Debug(message);
    }
    if (added) {
      callbacks.OnIPSetMemberAdded(ipSetID, member);
    } else {
      callbacks.OnIPSetMemberRemoved(ipSetID, member);
    }
  };
}

// The scanner is created first but gets its IP-set callbacks last, since they capture both indexes
// by reference. Those references, like the returned pointer, stay usable because g holds the
// objects through shared pointers.
RuleScannerInterface* BuildIPSetNodes(CalcGraph& g, PipelineCallbacks& callbacks, const config::Config& conf,
                                      const std::function<void()>& liveCallback) {
  dispatcher::Dispatcher& root = g.allUpdDispatcher;
  g.ruleScanner = std::make_shared<RuleScanner>();
  RuleScanner& scanner = *g.ruleScanner;
  scanner.SetRulesUpdateCallbacks(&callbacks);

  g.serviceIndex = std::make_shared<serviceindex::ServiceIndex>();
  serviceindex::ServiceIndex& serviceIndex = *g.serviceIndex;
  Naming({&root}, "service index");
  serviceIndex.RegisterWith({.allUpdates = &root});
  serviceIndex.OnMemberAdded = MemberGlue(callbacks, true, "Member added to service IP set.");
  serviceIndex.OnMemberRemoved = MemberGlue(callbacks, false, "Member removed from service IP set.");
  serviceIndex.OnAlive = liveCallback;

  labelindex::SelectorAndNamedPortIndex& memberIndex = BuildMemberIndex(g, callbacks, conf, liveCallback);

  // The IP-set glue: a set is announced before its first member and loses every member before
  // it is removed.
  ::prometheus::Gauge& activeSelectors = ActiveLocalSelectorsGauge();
  scanner.SetIPSetCallbacks(
      [&callbacks, &serviceIndex, &memberIndex, &activeSelectors](const IPSetData& set) {
        log::WithField("ipSet", set.String()).Info("IPSet now active");
        // Comes before the index update because the index can report matching members during that
        // call, and the receiver must already know the set.
        callbacks.OnIPSetAdded(set.UniqueID(), set.DataplaneProtocolType());
        // A set with a service goes to the service index, any other to the member index. The
        // inactive callback makes the same test, so a set is deleted from the index that received
        // it.
        if (!set.Service().empty()) {
          serviceIndex.UpdateIPSet(set.UniqueID(), set.Service());
        } else {
          UpdateMemberIPSet(memberIndex, set.UniqueID(), set.Selector(), set.NamedPortProtocol(), set.NamedPort());
        }
        activeSelectors.Increment();
      },
      [&callbacks, &serviceIndex, &memberIndex, &activeSelectors](const IPSetData& set) {
        log::WithField("ipSet", set.String()).Info("IPSet now inactive");
        if (!set.Service().empty()) {
          serviceIndex.DeleteIPSet(set.UniqueID());
        } else {
          DeleteMemberIPSet(memberIndex, set.UniqueID());
        }
        // Follows the deletion from the index, so the output hears of the removal only after the
        // index has let go of the set.
        callbacks.OnIPSetRemoved(set.UniqueID());
        activeSelectors.Decrement();
      });
  return &scanner;
}

}  // namespace internal

}  // namespace nerova::tovak::calc
