// The event sequencer's IP sets and their members, and their flush steps.

#include "tovak/calc/event_sequencer.h"

#include "platform/log/log.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;

namespace {

// Lets callers skip building debug messages when that level is off.
bool DebugOn() { return log::IsLevelEnabled(log::Level::kDebug); }

// A null set gives an empty list. The texts follow the hash set's iteration order, which is
// unspecified, so receivers can't rely on member order.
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
  // Adding a set that is already sent is a caller error unless its removal is still pending.
  if (sentIPSets_.contains(setID) && !pendingRemovedIPSets_.contains(setID)) {
    log::WithField("setID", setID).Panic("OnIPSetAdded called for existing IP set");
  }
  // Re-adding a set that awaits removal cancels the removal, so the flush sends a fresh
  // IPSetUpdate and no IPSetRemove. Staged member changes belonged to the set's earlier life and
  // are dropped; the caller reports the members anew.
  pendingAddedIPSets_.insert_or_assign(setID, type);
  pendingRemovedIPSets_.erase(setID);
  pendingAddedIPSetMembers_.erase(setID);
  pendingRemovedIPSetMembers_.erase(setID);
}

void EventSequencer::OnIPSetRemoved(const std::string& setID) {
  if (DebugOn()) {
    log::Debugf("IP set %v no longer active", setID);
  }
  const bool sent = sentIPSets_.contains(setID);
  if (!sent && !pendingAddedIPSets_.contains(setID)) {
    log::WithField("setID", setID).Panic("IPSetRemoved called for unknown IP set");
  }
  // Only a set that was sent needs a remove message. One added and removed between two flushes
  // just disappears from the pending state.
  if (sent) {
    pendingRemovedIPSets_.insert(setID);
  }
  pendingAddedIPSets_.erase(setID);
  pendingAddedIPSetMembers_.erase(setID);
  pendingRemovedIPSetMembers_.erase(setID);
}

// The set must be sent or staged first. Sent members are not tracked here, so callers report only
// real changes.
void EventSequencer::OnIPSetMemberAdded(const std::string& setID, const IPSetMember& member) {
  if (!sentIPSets_.contains(setID) && !pendingAddedIPSets_.contains(setID)) {
    log::WithField("setID", setID).Panic("Member added to unknown IP set");
  }
  if (auto it = pendingRemovedIPSetMembers_.find(setID); it != pendingRemovedIPSetMembers_.end()) {
    if (it->second.erase(member) == 1) {
      // An empty entry left behind would make FlushIPSetDeltas send a delta with no members.
      if (it->second.empty()) {
        pendingRemovedIPSetMembers_.erase(it);
      }
      return;
    }
  }
  pendingAddedIPSetMembers_[setID].insert(member);
}

// The mirror image of OnIPSetMemberAdded: removing a member whose add is still pending cancels
// that add instead of staging a removal.
void EventSequencer::OnIPSetMemberRemoved(const std::string& setID, const IPSetMember& member) {
  if (!sentIPSets_.contains(setID) && !pendingAddedIPSets_.contains(setID)) {
    log::WithField("setID", setID).Panic("Member removed from unknown IP set");
  }
  if (auto it = pendingAddedIPSetMembers_.find(setID); it != pendingAddedIPSetMembers_.end()) {
    if (it->second.erase(member) == 1) {
      if (it->second.empty()) {
        pendingAddedIPSetMembers_.erase(it);
      }
      return;
    }
  }
  pendingRemovedIPSetMembers_[setID].insert(member);
}

// Sends each new set together with its staged members in one message.
void EventSequencer::FlushAddedIPSets() {
  for (const auto& [setID, type] : pendingAddedIPSets_) {
    pb::IPSetUpdate msg;
    msg.set_id(setID);
    msg.set_type(type);
    auto it = pendingAddedIPSetMembers_.find(setID);
    if (it != pendingAddedIPSetMembers_.end()) {
      AddTexts(msg.mutable_members(), MemberTexts(&it->second));
      // Dropping the members here keeps FlushIPSetDeltas, which runs afterwards, from sending them
      // a second time.
      pendingAddedIPSetMembers_.erase(it);
    }
    EmitMessage(std::move(msg));
    sentIPSets_.insert(setID);
  }
  pendingAddedIPSets_.clear();
}

// Sends added and removed members of one set in a single delta and consumes both entries. It sends
// even if neither exists, so callers pass only sets with staged changes.
void EventSequencer::FlushAddsOrRemoves(const std::string& setID) {
  pb::IPSetDeltaUpdate msg;
  msg.set_id(setID);
  if (auto it = pendingAddedIPSetMembers_.find(setID); it != pendingAddedIPSetMembers_.end()) {
    AddTexts(msg.mutable_added_members(), MemberTexts(&it->second));
    pendingAddedIPSetMembers_.erase(it);
  }
  if (auto it = pendingRemovedIPSetMembers_.find(setID); it != pendingRemovedIPSetMembers_.end()) {
    AddTexts(msg.mutable_removed_members(), MemberTexts(&it->second));
    pendingRemovedIPSetMembers_.erase(it);
  }
  EmitMessage(std::move(msg));
}

void EventSequencer::FlushIPSetDeltas() {
  // The IDs are copied out first because FlushAddsOrRemoves erases from both maps, which would
  // upset a loop running over them.
  std::vector<std::string> ids;
  ids.reserve(pendingRemovedIPSetMembers_.size() + pendingAddedIPSetMembers_.size());
  for (const auto& [setID, members] : pendingRemovedIPSetMembers_) {
    ids.push_back(setID);
  }
  for (const auto& [setID, members] : pendingAddedIPSetMembers_) {
    // A set with both adds and removals is already listed by the first loop; listing it again
    // would send an empty second delta.
    if (!pendingRemovedIPSetMembers_.contains(setID)) {
      ids.push_back(setID);
    }
  }
  for (const std::string& setID : ids) {
    FlushAddsOrRemoves(setID);
  }
}

void EventSequencer::FlushRemovedIPSets() {
  for (const std::string& setID : pendingRemovedIPSets_) {
    pb::IPSetRemove msg;
    msg.set_id(setID);
    EmitMessage(std::move(msg));
    // Member changes staged after the removal was requested must not outlive the set, or a later
    // flush would send a delta for it.
    pendingAddedIPSetMembers_.erase(setID);
    pendingRemovedIPSetMembers_.erase(setID);
    sentIPSets_.erase(setID);
  }
  pendingRemovedIPSets_.clear();
}

}  // namespace nerova::tovak::calc
