// The event sequencer's active policies and profiles, as the rule scanner reports them, and their
// flush steps.

#include "tovak/calc/event_sequencer.h"

#include "platform/log/log.h"
#include "tovak/calc/conversions.h"
#include "tovak/calc/rule_scanner.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

namespace {

// Checked before key.String() is called, so the key text is built only when it will be logged.
bool DebugOn() { return log::IsLevelEnabled(log::Level::kDebug); }

}  // namespace

// Policies and profiles.

void EventSequencer::OnPolicyActive(const model::PolicyKey& key, const ParsedRules& rules) {
  if (DebugOn()) {
    log::Debugf("Policy %v now active", key.String());
  }
  // Copies the rules into a shared object, because they are only borrowed from the caller for this
  // call while the flush reads them later.
  policies_.Update(key, std::make_shared<const ParsedRules>(rules));
}

void EventSequencer::OnPolicyInactive(const model::PolicyKey& key) {
  if (DebugOn()) {
    log::Debugf("Policy %v now inactive", key.String());
  }
  policies_.Remove(key);
}

void EventSequencer::OnProfileActive(const model::ProfileRulesKey& key, const ParsedRules& rules) {
  if (DebugOn()) {
    log::Debugf("Profile %v now active", key.String());
  }
  profiles_.Update(key, std::make_shared<const ParsedRules>(rules));
}

void EventSequencer::OnProfileInactive(const model::ProfileRulesKey& key) {
  if (DebugOn()) {
    log::Debugf("Profile %v now inactive", key.String());
  }
  profiles_.Remove(key);
}

// The updates and deletes of policies are separate steps because endpoint messages go between
// them. In the order the test checks, policies and profiles are announced before workload
// endpoints and withdrawn after them, so an endpoint change never arrives ahead of the policies
// sent in the same flush.
void EventSequencer::FlushPolicyUpdates() {
  for (const auto& [key, rules] : policies_.updates) {
    EmitMessage(ParsedRulesToActivePolicyUpdate(key, *rules));
    policies_.sent.insert(key);
  }
  policies_.updates.clear();
}

void EventSequencer::FlushPolicyDeletes() {
  for (const model::PolicyKey& key : policies_.deletes) {
    pb::ActivePolicyRemove msg;
    pb::PolicyID* id = msg.mutable_id();
    // The ID carries name, namespace and kind, so policies that share a name but differ in the
    // other two stay distinct.
    id->set_name(key.name);
    id->set_namespace_(key.namespaceName);
    id->set_kind(key.kind);
    EmitMessage(std::move(msg));
    policies_.sent.erase(key);
  }
  policies_.deletes.clear();
}

// Runs after the policy updates, while FlushProfileDeletes runs before the policy deletes.
void EventSequencer::FlushProfileUpdates() {
  for (const auto& [key, rules] : profiles_.updates) {
    EmitMessage(ParsedRulesToActiveProfileUpdate(key, *rules));
    profiles_.sent.insert(key);
  }
  profiles_.updates.clear();
}

void EventSequencer::FlushProfileDeletes() {
  for (const model::ProfileRulesKey& key : profiles_.deletes) {
    pb::ActiveProfileRemove msg;
    // A profile is identified by its name alone, unlike a policy.
    msg.mutable_id()->set_name(key.profileKey.name);
    EmitMessage(std::move(msg));
    profiles_.sent.erase(key);
  }
  profiles_.deletes.clear();
}

}  // namespace nerova::tovak::calc
