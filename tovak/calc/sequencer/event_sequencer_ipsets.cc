// The event sequencer's IP sets and their members, and their flush steps.

#include "tovak/calc/sequencer/event_sequencer.h"

#include "platform/log/log.h"
#include "tovak/calc/sequencer/event_sequencer_state.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;

namespace {

using log::DebugOn;

// Null gives an empty list, the same as an empty set. The texts come in hash set order, which is
// unspecified, so nothing downstream may depend on it.
std::vector<std::string> MemberTexts(const absl::flat_hash_set<labelindex::ipsetmember::IPSetMember>* members) {
  std::vector<std::string> texts;
  if (members != nullptr) {
    texts.reserve(members->size());
    for (const auto& m : *members) {
      texts.push_back(m.ToProtobufFormat());
    }
  }
  return texts;
}

// Takes the texts by value so that each string can be moved into the field instead of copied. It
// appends, so entries already in the field stay.
void AddTexts(google::protobuf::RepeatedPtrField<std::string>* field, std::vector<std::string> texts) {
  field->Reserve(static_cast<int>(texts.size()));
  for (std::string& t : texts) {
    field->Add(std::move(t));
  }
}

}  // namespace

// IP sets.

void EventSequencer::OnIPSetAdded(const std::string& setID, pb::IPSetUpdate::IPSetType type) {
  if (DebugOn()) {
    log::Debugf("IP set %v now active", setID);
  }
  // A set that was sent and is not pending removal is live in the dataplane, so the caller must
  // remove it before adding it again.
  if (state_->sentIPSets.contains(setID) && !state_->pendingRemovedIPSets.contains(setID)) {
    log::WithField("setID", setID).Panic("OnIPSetAdded called for existing IP set");
  }
  // Adding cancels a removal still waiting for the flush: the dataplane then gets one whole update
  // in place of a remove and an add. Both member maps are emptied for this ID, so the members
  // start from nothing and must be reported after this call.
  state_->pendingAddedIPSets.insert_or_assign(setID, type);
  state_->pendingRemovedIPSets.erase(setID);
  state_->pendingAddedIPSetMembers.erase(setID);
  state_->pendingRemovedIPSetMembers.erase(setID);
}

void EventSequencer::OnIPSetRemoved(const std::string& setID) {
  if (DebugOn()) {
    log::Debugf("IP set %v no longer active", setID);
  }
  const bool sent = state_->sentIPSets.contains(setID);
  if (!sent && !state_->pendingAddedIPSets.contains(setID)) {
    log::WithField("setID", setID).Panic("IPSetRemoved called for unknown IP set");
  }
  // Only a set the dataplane has seen needs a remove message. One that is added and removed
  // between two flushes is just dropped from the pending maps and leaves no trace.
  if (sent) {
    state_->pendingRemovedIPSets.insert(setID);
  }
  state_->pendingAddedIPSets.erase(setID);
  state_->pendingAddedIPSetMembers.erase(setID);
  state_->pendingRemovedIPSetMembers.erase(setID);
}

void EventSequencer::OnIPSetMemberAdded(const std::string& setID, const IPSetMember& member) {
  if (!state_->sentIPSets.contains(setID) && !state_->pendingAddedIPSets.contains(setID)) {
    log::WithField("setID", setID).Panic("Member added to unknown IP set");
  }
  if (auto it = state_->pendingRemovedIPSetMembers.find(setID); it != state_->pendingRemovedIPSetMembers.end()) {
    if (it->second.erase(member) == 1) {
      // An empty entry must not stay behind, because FlushIPSetDeltas goes by the keys and would
      // send a delta with no members.
      if (it->second.empty()) {
        state_->pendingRemovedIPSetMembers.erase(it);
      }
      return;
    }
  }
  state_->pendingAddedIPSetMembers[setID].insert(member);
}

void EventSequencer::OnIPSetMemberRemoved(const std::string& setID, const IPSetMember& member) {
  if (!state_->sentIPSets.contains(setID) && !state_->pendingAddedIPSets.contains(setID)) {
    log::WithField("setID", setID).Panic("Member removed from unknown IP set");
  }
  // The mirror of OnIPSetMemberAdded: an addition still pending was not sent yet, so dropping it
  // is enough and no removal is recorded.
  if (auto it = state_->pendingAddedIPSetMembers.find(setID); it != state_->pendingAddedIPSetMembers.end()) {
    if (it->second.erase(member) == 1) {
      if (it->second.empty()) {
        state_->pendingAddedIPSetMembers.erase(it);
      }
      return;
    }
  }
  state_->pendingRemovedIPSetMembers[setID].insert(member);
}

// Sends each new set whole, with its gathered members inside the update. Those members are then
// erased from the pending map, or FlushIPSetDeltas would send them a second time.
void EventSequencer::FlushAddedIPSets() {
  for (const auto& [setID, type] : state_->pendingAddedIPSets) {
    pb::IPSetUpdate msg;
    msg.set_id(setID);
    msg.set_type(type);
    auto it = state_->pendingAddedIPSetMembers.find(setID);
    if (it != state_->pendingAddedIPSetMembers.end()) {
      AddTexts(msg.mutable_members(), MemberTexts(&it->second));
      state_->pendingAddedIPSetMembers.erase(it);
    }
    EmitMessage(std::move(msg));
    state_->sentIPSets.insert(setID);
  }
  state_->pendingAddedIPSets.clear();
}

// Puts additions and removals of one set into a single message. It emits even when neither map has
// the ID, so callers pass only IDs with pending members.
void EventSequencer::FlushAddsOrRemoves(const std::string& setID) {
  pb::IPSetDeltaUpdate msg;
  msg.set_id(setID);
  if (auto it = state_->pendingAddedIPSetMembers.find(setID); it != state_->pendingAddedIPSetMembers.end()) {
    AddTexts(msg.mutable_added_members(), MemberTexts(&it->second));
    state_->pendingAddedIPSetMembers.erase(it);
  }
  if (auto it = state_->pendingRemovedIPSetMembers.find(setID); it != state_->pendingRemovedIPSetMembers.end()) {
    AddTexts(msg.mutable_removed_members(), MemberTexts(&it->second));
    state_->pendingRemovedIPSetMembers.erase(it);
  }
  EmitMessage(std::move(msg));
}

// The IDs are copied out first because FlushAddsOrRemoves erases from both maps, which must not
// happen while they are iterated. An ID in both maps is listed once: removals for a and b with
// additions for b and c give a, b, c.
void EventSequencer::FlushIPSetDeltas() {
  std::vector<std::string> ids;
  ids.reserve(state_->pendingRemovedIPSetMembers.size() + state_->pendingAddedIPSetMembers.size());
  for (const auto& [setID, members] : state_->pendingRemovedIPSetMembers) {
    ids.push_back(setID);
  }
  for (const auto& [setID, members] : state_->pendingAddedIPSetMembers) {
    if (!state_->pendingRemovedIPSetMembers.contains(setID)) {
      ids.push_back(setID);
    }
  }
  for (const std::string& setID : ids) {
    FlushAddsOrRemoves(setID);
  }
}

// Forgetting the set in sentIPSets lets a later OnIPSetAdded accept the same ID. The pending
// removals are cleared only after the loop, since setID refers into that set.
void EventSequencer::FlushRemovedIPSets() {
  for (const std::string& setID : state_->pendingRemovedIPSets) {
    pb::IPSetRemove msg;
    msg.set_id(setID);
    EmitMessage(std::move(msg));
    state_->pendingAddedIPSetMembers.erase(setID);
    state_->pendingRemovedIPSetMembers.erase(setID);
    state_->sentIPSets.erase(setID);
  }
  state_->pendingRemovedIPSets.clear();
}

}  // namespace nerova::tovak::calc
