// The event sequencer's active policies and profiles, as the rule scanner reports them, and their
// flush steps.

#include "tovak/calc/sequencer/event_sequencer.h"

#include "platform/log/log.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/calc/sequencer/conversions.h"
#include "tovak/calc/sequencer/event_sequencer_state.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

namespace {

using log::DebugOn;

}  // namespace

// Policies and profiles.

void EventSequencer::OnPolicyActive(const model::PolicyKey& key, const ParsedRules& rules) {
  // The guard keeps the key's text from being built when debug logging is off.
  if (DebugOn()) {
    log::Debugf("Policy %v now active", key.String());
  }
  // The rules are copied into a shared constant object because the caller's reference need not
  // outlive this call, while the update waits for the flush. Update also cancels a pending delete
  // of the same key.
  state_->policies.Update(key, std::make_shared<const ParsedRules>(rules));
}

void EventSequencer::OnPolicyInactive(const model::PolicyKey& key) {
  if (DebugOn()) {
    log::Debugf("Policy %v now inactive", key.String());
  }
  // Drops any pending update; a delete is recorded only if the policy was sent, so one that comes
  // and goes between flushes sends nothing.
  state_->policies.Remove(key);
}

void EventSequencer::OnProfileActive(const model::ProfileRulesKey& key, const ParsedRules& rules) {
  if (DebugOn()) {
    log::Debugf("Profile %v now active", key.String());
  }
  state_->profiles.Update(key, std::make_shared<const ParsedRules>(rules));
}

void EventSequencer::OnProfileInactive(const model::ProfileRulesKey& key) {
  if (DebugOn()) {
    log::Debugf("Profile %v now inactive", key.String());
  }
  state_->profiles.Remove(key);
}

void EventSequencer::FlushPolicyUpdates() {
  // The map keeps one entry per key, so several changes before a flush go out as one message with
  // the last rules.
  for (const auto& [key, rules] : state_->policies.updates) {
    EmitMessage(ParsedRulesToActivePolicyUpdate(key, *rules));
    state_->policies.sent.insert(key);
  }
  state_->policies.updates.clear();
}

void EventSequencer::FlushPolicyDeletes() {
  // Each key here was sent before. Erasing it from the sent set is fine during the loop, as that
  // is a separate container; the deletes themselves are cleared afterwards.
  for (const model::PolicyKey& key : state_->policies.deletes) {
    pb::ActivePolicyRemove msg;
    pb::PolicyID* id = msg.mutable_id();
    id->set_name(key.name);
    id->set_namespace_(key.namespaceName);
    id->set_kind(key.kind);
    EmitMessage(std::move(msg));
    state_->policies.sent.erase(key);
  }
  state_->policies.deletes.clear();
}

void EventSequencer::FlushProfileUpdates() {
  for (const auto& [key, rules] : state_->profiles.updates) {
    EmitMessage(ParsedRulesToActiveProfileUpdate(key, *rules));
    // Recording the key as sent is what makes a later OnProfileInactive produce a remove message.
    state_->profiles.sent.insert(key);
  }
  state_->profiles.updates.clear();
}

void EventSequencer::FlushProfileDeletes() {
  for (const model::ProfileRulesKey& key : state_->profiles.deletes) {
    pb::ActiveProfileRemove msg;
    // The remove message identifies the profile by name alone.
    msg.mutable_id()->set_name(key.profileKey.name);
    EmitMessage(std::move(msg));
    state_->profiles.sent.erase(key);
  }
  state_->profiles.deletes.clear();
}

}  // namespace nerova::tovak::calc
