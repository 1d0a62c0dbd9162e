/*
 * Collects changes as pending state and turns them into events when Flush is called, so that
 * changes made between two flushes are merged. Flush drains each kind of change in a fixed order,
 * and Emit logs an event and hands it to the callback. Configuration has a further step: the
 * pending maps are first applied to the shared config object, and a message goes out only if that
 * changed something.
 */
#include "tovak/calc/event_sequencer.h"

#include "lib/logrusr/sensitive.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "tovak/proto/msg_stringer.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

namespace {

bool DebugOn() { return log::IsLevelEnabled(log::Level::kDebug); }

// A configuration map for the log: each value whose name looks secret is hidden.
log::FieldValue RedactedMap(const std::optional<ConfigMap>& values) {
  if (!values) {
    return log::Literal{"map[]"};
  }
  // Works on a copy, because the pending map must keep its real values for UpdateFrom.
  ConfigMap shown = *values;
  for (auto& [name, value] : shown) {
    if (logrusr::IsSensitiveParam(name)) {
      value = "<redacted>";
    }
  }
  return log::Literal{stdx::gofmt::Sprintf("%v", shown)};
}

}  // namespace

EventSequencer::EventSequencer(config::ConfigInterface* config) : config_(config) {}

void EventSequencer::Emit(Event event) {
  if (DebugOn()) {
    // DatastoreNotReady carries no protobuf message, so it yields null and is logged by type
    // alone. The others are shared pointers, so this shares the message and does not copy it.
    std::shared_ptr<const google::protobuf::Message> message = std::visit(
        [](const auto& e) -> std::shared_ptr<const google::protobuf::Message> {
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
  if (callback_) {
    callback_(event);
  }
}

// Needs a term for each queue that Flush drains. The selector and host maps have none because
// OnConfigUpdate sets them together with the global one.
bool EventSequencer::HasPending() const {
  return !pendingAddedIPSets_.empty() || !pendingRemovedIPSets_.empty() || !pendingAddedIPSetMembers_.empty() ||
         !pendingRemovedIPSetMembers_.empty() || policies_.HasPending() || profiles_.HasPending() ||
         pendingEncapUpdate_.has_value() || endpoints_.HasPending() || hosts_.HasPending() ||
         ipPools_.HasPending() || pendingNotReady_ || pendingGlobalConfig_.has_value() ||
         serviceAccounts_.HasPending() || namespaces_.HasPending() || routes_.HasPending() || vteps_.HasPending() ||
         !pendingWireguardUpdates_.empty() || !pendingWireguardDeletes_.empty() ||
         pendingGlobalBGPConfig_ != nullptr || services_.HasPending();
}

// Configuration.

void EventSequencer::OnConfigUpdate(const ConfigMap& global, const ConfigMap& selector, const ConfigMap& host) {
  log::Debug("Config update pending");
  // A later call before the flush replaces all three maps whole; nothing is merged. The global map
  // also serves as the flag that an update is pending.
  pendingGlobalConfig_ = global;
  pendingSelectorConfig_ = selector;
  pendingHostConfig_ = host;
}

void EventSequencer::OnDatastoreNotReady() { pendingNotReady_ = true; }

void EventSequencer::FlushConfigUpdate() {
  if (!pendingGlobalConfig_) {
    return;
  }
  log::Entry entry = log::WithFields({{"global", RedactedMap(pendingGlobalConfig_)},
                                      {"selector", RedactedMap(pendingSelectorConfig_)},
                                      {"host", RedactedMap(pendingHostConfig_)}});
  entry.Info("Possible config update.");
  bool changed = false;
  const std::pair<const std::optional<ConfigMap>*, config::Source> sources[] = {
      {&pendingGlobalConfig_, config::Source::kDatastoreGlobal},
      {&pendingSelectorConfig_, config::Source::kDatastorePerNodeSelector},
      {&pendingHostConfig_, config::Source::kDatastorePerHost},
  };
  for (const auto& [values, source] : sources) {
    // Called before the test of changed, so each source is applied even when an earlier one has
    // already reported a change.
    Result<bool> result = config_->UpdateFrom(values->value_or(ConfigMap{}), source);
    if (!result) {
      entry.WithField("error", result.error()).Fatal("Failed to parse config update");
      return;
    }
    changed = changed || *result;
  }
  if (changed) {
    log::WithField("merged", RedactedMap(config_->RawValues())).Info("Config changed. Sending ConfigUpdate message.");
    EmitMessage(config_->ToConfigUpdate());
  }
  pendingGlobalConfig_.reset();
  pendingSelectorConfig_.reset();
  pendingHostConfig_.reset();
}

// The flush.

void EventSequencer::Flush() {
  if (pendingNotReady_) {
    pendingNotReady_ = false;
    Emit(Event(DatastoreNotReady{}));
  }
  FlushConfigUpdate();
  // What is referred to goes out before what refers to it: IP sets, then policies and profiles,
  // then endpoints. Removals run the other way, so a policy is not left naming a set that has
  // gone.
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
  // The same nesting for routes and VTEPs: routes go before their VTEPs are removed, and new VTEPs
  // arrive before the routes that use them.
  FlushRouteRemoves();
  FlushVTEPRemoves();
  FlushVTEPAdds();
  FlushRouteAdds();
  // From here each kind sends its deletes before its updates.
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
