/*
 * Joins a selector index, a dispatcher and a rule scanner, and runs a fixture's cluster through
 * them. The scanner's set callbacks start and delete sets in the index, and the index's member
 * callbacks fill the members map.
 */
#include "tovak/labelindex/selector_index_k8s_testing.h"

#include "tovak/dispatcher/dispatcher.h"
#include "tovak/labelindex/selector_index.h"

namespace nerova::tovak::labelindex::testing {

struct ClusterIndex::Parts {
  SelectorAndNamedPortIndex index{{.suppressOverlaps = true}};
  dispatcher::Dispatcher root;
  calc::RuleScanner scanner;
};

ClusterIndex::ClusterIndex(const tests::calc::K8sFixture& f) : parts_(std::make_unique<Parts>()) {
  parts_->index.RegisterWith({.allUpdates = &parts_->root});
  parts_->index.OnMemberAdded = [this](const std::string& id, const IPSetMember& m) { MemberAdded(id, m); };
  parts_->index.OnMemberRemoved = [this](const std::string& id, const IPSetMember& m) { MemberRemoved(id, m); };
  parts_->scanner.SetIPSetCallbacks(
      [this](const calc::IPSetData& set) {
        if (!KeepSet(set)) return;
        parts_->index.UpdateIPSet(set.UniqueID(), set.Selector(), set.NamedPortProtocol(), set.NamedPort());
      },
      [this](const calc::IPSetData& set) {
        ForgetSet(set);
        parts_->index.DeleteIPSet(set.UniqueID());
      });
  parts_->scanner.SetRulesUpdateCallbacks(&rules);
  // Comes last, as the feed triggers the callbacks set above and anything reported earlier would
  // go unrecorded.
  FeedCluster(f, parts_->root, parts_->scanner);
}

// Defined here, where Parts is complete, because destroying the unique_ptr needs the full type.
ClusterIndex::~ClusterIndex() = default;

}  // namespace nerova::tovak::labelindex::testing
