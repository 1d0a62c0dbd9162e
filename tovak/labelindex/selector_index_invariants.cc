// The selector index's check of its own invariants, for tests.
#include "tovak/labelindex/selector_index.h"

#include <string>

namespace nerova::tovak::labelindex {

// Returns the first disagreement as text, or an empty string when everything holds. It tries every
// endpoint against every set instead of using the candidate scan, so a match that a scan wrongly
// skipped shows up here.
std::string SelectorAndNamedPortIndex::CheckInvariantsForTest() const {
  // Reference counts rebuilt from the endpoints alone, to be compared with each set's
  // memberToRefCount once all endpoints have been added in.
  absl::flat_hash_map<std::string, absl::flat_hash_map<IPSetMember, uint64_t>> counts;
  for (const auto& [id, ep] : endpoints_) {
    for (const auto& [setID, set] : ipSetDataByID_) {
      const bool matches = set.selector->EvaluateLabels(*ep);
      if (matches != ep->cachedMatchingIPSetIDs.Contains(setID)) {
        return id.String() + ": matching set disagrees with selector of " + setID;
      }
      if (matches) {
        for (const IPSetMember& member : CalculateEndpointContribution(*ep, set)) {
          ++counts[setID][member];
        }
      }
    }
    // The loop above covers active sets only. This pass finds IDs left in an endpoint's matching
    // set after their IP set was deleted.
    std::string inactive;
    ep->cachedMatchingIPSetIDs.All([&](const std::string& setID) {
      if (!ipSetDataByID_.contains(setID)) inactive = setID;
      return inactive.empty();
    });
    if (!inactive.empty()) {
      return id.String() + ": matching set names the inactive IP set " + inactive;
    }
    for (const NpParentData* parent : ep->parents) {
      auto it = parents_.find(parent->id);
      // Compares the object as well as the ID: an endpoint pointing to a different object with the
      // same ID fails too.
      if (it == parents_.end() || it->second.get() != parent) {
        return id.String() + ": parent " + parent->id + " not held";
      }
      if (!parent->endpointIDs.contains(id)) {
        return id.String() + ": parent " + parent->id + " does not list it";
      }
    }
  }
  for (const auto& [setID, set] : ipSetDataByID_) {
    // A set that no endpoint contributes to gets an empty map here, so it must have no counted
    // members.
    const auto& want = counts[setID];
    // With equal sizes, finding each counted member in want proves the maps equal, so no pass the
    // other way is needed.
    if (set.memberToRefCount.size() != want.size()) {
      return setID + ": " + std::to_string(set.memberToRefCount.size()) + " counted members, want " +
             std::to_string(want.size());
    }
    for (const auto& [member, count] : set.memberToRefCount) {
      auto it = want.find(member);
      if (it == want.end() || it->second != count) {
        return setID + ": count of " + member.String() + " is " + std::to_string(count);
      }
    }
  }
  for (const auto& [id, parent] : parents_) {
    if (parent->endpointIDs.empty() && parent->labels.IsNil()) {
      return "parent " + id + " kept without endpoints or labels";
    }
    for (const EndpointOrSetKey& epID : parent->endpointIDs) {
      auto it = endpoints_.find(epID);
      // The reverse of the parent check above: both ends of each link must name each other.
      if (it == endpoints_.end() || !it->second->HasParent(parent.get())) {
        return "parent " + id + " lists " + epID.String() + ", which does not list it";
      }
    }
  }
  return "";
}

}  // namespace nerova::tovak::labelindex
