/*
 * Keeps the currently active rules and a shadow copy of the IP sets, built from the graph's
 * reports. Set reports are checked against that shadow: a report that doesn't fit it adds a fault
 * and processing goes on, so one test can collect several faults.
 */
#include "tests/support/calc/mini_graph.h"

#include "tests/support/calc/recorders.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

// The recording sequencer's record of active rules and IP sets.

namespace nerova::tests::calc {

namespace model = backend::model;
namespace calc = tovak::calc;
using tovak::labelindex::ipsetmember::IPSetMember;

// A second activation of the same policy replaces its rules and is no fault.
void RecordingSequencer::OnPolicyActive(const model::PolicyKey& key, const calc::ParsedRules& rules) {
  activePolicies_.insert_or_assign(PolicyText(key), rules);
}

void RecordingSequencer::OnPolicyInactive(const model::PolicyKey& key) { activePolicies_.erase(PolicyText(key)); }

void RecordingSequencer::OnProfileActive(const model::ProfileRulesKey& key, const calc::ParsedRules& rules) {
  activeProfiles_.insert_or_assign(key.profileKey.name, rules);
}

void RecordingSequencer::OnProfileInactive(const model::ProfileRulesKey& key) {
  activeProfiles_.erase(key.profileKey.name);
}

void RecordingSequencer::OnIPSetAdded(const std::string& setID, ::tovak::IPSetUpdate::IPSetType type) {
  // emplace leaves an existing set alone, so a repeated announcement keeps the members already
  // recorded, while the type below is overwritten.
  if (!ipSets_.emplace(setID, std::set<std::string>{}).second) {
    faults_.push_back("set " + setID + " announced twice");
  }
  ipSetTypes_.insert_or_assign(setID, type);
  ipSetEvents_.push_back("added " + setID + " " + ::tovak::IPSetUpdate::IPSetType_Name(type));
}

void RecordingSequencer::OnIPSetMemberAdded(const std::string& setID, const IPSetMember& member) {
  const std::string text = member.ToProtobufFormat();
  // The event is logged before the checks, so IPSetEvents() also shows reports that end as faults.
  ipSetEvents_.push_back("+" + setID + " " + text);
  auto set = ipSets_.find(setID);
  if (set == ipSets_.end()) {
    faults_.push_back("member " + text + " of unannounced set " + setID);
    return;
  }
  if (!set->second.insert(text).second) {
    faults_.push_back("member " + text + " added to " + setID + " twice");
  }
}

void RecordingSequencer::OnIPSetMemberRemoved(const std::string& setID, const IPSetMember& member) {
  const std::string text = member.ToProtobufFormat();
  ipSetEvents_.push_back("-" + setID + " " + text);
  auto set = ipSets_.find(setID);
  if (set == ipSets_.end()) {
    faults_.push_back("member " + text + " removed from unannounced set " + setID);
    return;
  }
  // Members are compared by their text, so a removal must produce the same text as the addition
  // did.
  if (set->second.erase(text) == 0) {
    faults_.push_back("absent member " + text + " removed from " + setID);
  }
}

void RecordingSequencer::OnIPSetRemoved(const std::string& setID) {
  ipSetEvents_.push_back("removed " + setID);
  // The set's members go with it; removing a set that still has members is no fault.
  if (ipSets_.erase(setID) == 0) {
    faults_.push_back("unannounced set " + setID + " removed");
  }
  ipSetTypes_.erase(setID);
}

}  // namespace nerova::tests::calc
