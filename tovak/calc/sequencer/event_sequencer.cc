/*
 * Holds the sequencer's core: taking in configuration changes, emitting events and running the
 * flush. Calls between flushes only record into the shared State; Flush then runs the steps one
 * after another, and messages leave through Emit to the callback. Configuration is special in that
 * its flush first applies the pending maps to the config object and sends a message only if that
 * object reports a change.
 */
#include "tovak/calc/sequencer/event_sequencer.h"

#include "lib/logrusr/sensitive.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "tovak/calc/sequencer/event_sequencer_state.h"
#include "tovak/proto/msg_stringer.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

namespace {

using log::DebugOn;

// A configuration map for the log: each value whose name looks secret is hidden.
log::FieldValue RedactedMap(const std::optional<ConfigMap>& values) {
  if (!values) {
    return log::Literal{"map[]"};
  }
  // Works on a copy, because the caller's map still has to supply the real values to the config.
  ConfigMap shown = *values;
  for (auto& [name, value] : shown) {
    // The decision rests on the parameter's name alone; the value is not inspected.
    if (logrusr::IsSensitiveParam(name)) {
      value = "<redacted>";
    }
  }
  return log::Literal{stdx::gofmt::Sprintf("%v", shown)};
}

}  // namespace

EventSequencer::EventSequencer(config::ConfigInterface* config) : config_(config), state_(std::make_unique<State>()) {}

// Defined here, where State is a complete type; in the header the unique_ptr could not delete it.
EventSequencer::~EventSequencer() = default;

size_t EventSequencer::NumSentIPSets() const { return state_->sentIPSets.size(); }
size_t EventSequencer::NumSentEndpoints() const { return state_->endpoints.sent.size(); }

void EventSequencer::Emit(Event event) {
  // The message pointer and its log wrapper are built only when debug logging is on, so a normal
  // flush does not pay for them.
  if (DebugOn()) {
    std::shared_ptr<const google::protobuf::Message> message = std::visit(
        [](const auto& e) -> std::shared_ptr<const google::protobuf::Message> {
          // DatastoreNotReady is a plain struct with no protobuf message behind it, so it gives
          // null and is logged by type only. The other alternatives are shared pointers, so
          // returning one does not copy the message.
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, DatastoreNotReady>) {
            return nullptr;
          } else {
            return e;
          }
        },
        event);
    // A ConfigUpdate holds every raw value, secrets included: only its type is logged.
    if (message != nullptr && !std::holds_alternative<EventOf<pb::ConfigUpdate>>(event)) {
      log::WithFields({{"type", EventTypeName(event)}, {"msg", proto::MsgStringer{std::move(message)}}})
          .Debug("Sending message to the dataplane");
    } else {
      log::WithField("type", EventTypeName(event)).Debug("Sending message to the dataplane");
    }
  }
  // With no callback set the event is dropped, and it is not kept for a later flush.
  if (callback_) {
    callback_(event);
  }
}

// Of the three configuration maps only the global one is tested, since OnConfigUpdate sets all
// three together. A new kind of pending state has to be added here too, or this view would report
// an unflushed sequencer as empty.
bool EventSequencer::HasPending() const {
  return !state_->pendingAddedIPSets.empty() || !state_->pendingRemovedIPSets.empty() ||
         !state_->pendingAddedIPSetMembers.empty() || !state_->pendingRemovedIPSetMembers.empty() ||
         state_->policies.HasPending() || state_->profiles.HasPending() || state_->pendingEncapUpdate.has_value() ||
         state_->endpoints.HasPending() || state_->hosts.HasPending() || state_->ipPools.HasPending() ||
         state_->pendingNotReady || state_->pendingGlobalConfig.has_value() || state_->serviceAccounts.HasPending() ||
         state_->namespaces.HasPending() || state_->routes.HasPending() || state_->vteps.HasPending() ||
         !state_->pendingWireguardUpdates.empty() || !state_->pendingWireguardDeletes.empty() ||
         state_->pendingGlobalBGPConfig != nullptr || state_->services.HasPending();
}

// Configuration.

void EventSequencer::OnConfigUpdate(const ConfigMap& global, const ConfigMap& selector, const ConfigMap& host) {
  log::Debug("Config update pending");
  // The maps replace those still pending instead of merging with them, so of several updates
  // between flushes only the last is applied.
  state_->pendingGlobalConfig = global;
  state_->pendingSelectorConfig = selector;
  state_->pendingHostConfig = host;
}

void EventSequencer::OnDatastoreNotReady() { state_->pendingNotReady = true; }

void EventSequencer::FlushConfigUpdate() {
  // The global map stands for all three. An update with empty maps still counts as pending,
  // because the optional is set.
  if (!state_->pendingGlobalConfig) {
    return;
  }
  log::Entry entry = log::WithFields({{"global", RedactedMap(state_->pendingGlobalConfig)},
                                      {"selector", RedactedMap(state_->pendingSelectorConfig)},
                                      {"host", RedactedMap(state_->pendingHostConfig)}});
  entry.Info("Possible config update.");
  bool changed = false;
  const std::pair<const std::optional<ConfigMap>*, config::Source> sources[] = {
      {&state_->pendingGlobalConfig, config::Source::kDatastoreGlobal},
      {&state_->pendingSelectorConfig, config::Source::kDatastorePerNodeSelector},
      {&state_->pendingHostConfig, config::Source::kDatastorePerHost},
  };
  for (const auto& [values, source] : sources) {
    // Each source is applied even after an earlier one reported a change: the call stands before
    // the || below, so short-circuiting cannot skip it.
    Result<bool> result = config_->UpdateFrom(values->value_or(ConfigMap{}), source);
    if (!result) {
      entry.WithField("error", result.error()).Fatal("Failed to parse config update");
      return;
    }
    changed = changed || *result;
  }
  // When no source reports a change, nothing is sent, but the pending maps are still cleared
  // below.
  if (changed) {
    log::WithField("merged", RedactedMap(config_->RawValues())).Info("Config changed. Sending ConfigUpdate message.");
    EmitMessage(config_->ToConfigUpdate());
  }
  state_->pendingGlobalConfig.reset();
  state_->pendingSelectorConfig.reset();
  state_->pendingHostConfig.reset();
}

// The flush.

void EventSequencer::Flush() {
  // Goes first, so a not-ready notice leaves before any other change of the same flush.
  if (state_->pendingNotReady) {
    state_->pendingNotReady = false;
    Emit(Event(DatastoreNotReady{}));
  }
  FlushConfigUpdate();
  // New sets go out before deltas, so the receiver knows a set before it is told of changes to its
  // members.
  FlushAddedIPSets();
  FlushIPSetDeltas();
  FlushPolicyUpdates();
  FlushProfileUpdates();
  FlushEndpointTierUpdates();
  FlushEndpointTierDeletes();
  FlushProfileDeletes();
  FlushPolicyDeletes();
  FlushRemovedIPSets();
  FlushServiceAccounts();
  FlushNamespaces();
  // VTEP changes are enclosed by the route steps: a removed route leaves before the VTEP removed
  // with it, and a new route follows the VTEP added with it.
  FlushRouteRemoves();
  FlushVTEPRemoves();
  FlushVTEPAdds();
  FlushRouteAdds();
  // For WireGuard, hosts and pools, removals go before updates, unlike policies, profiles and
  // endpoints above.
  FlushHostWireguardDeletes();
  FlushHostWireguardUpdates();
  FlushHostDeletes();
  FlushHostUpdates();
  FlushIPPoolDeletes();
  FlushIPPoolUpdates();
  FlushEncapUpdate();
  FlushGlobalBGPConfig();
  FlushServices();
}

}  // namespace nerova::tovak::calc
