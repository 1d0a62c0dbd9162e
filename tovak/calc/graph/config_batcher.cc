// tovak/calc/graph/config_batcher.cc: the three layers of datastore configuration, the node's labels
// and the ready flag, sent whole to the sequencer after the initial sync.

#include "tovak/calc/graph/config_batcher.h"

#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/updateprocessors/tovak_config_fields.h"
#include "lib/logrusr/sensitive.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;

namespace {

constexpr std::string_view kRedacted = "<redacted>";

// The setting's name decides, not its text, so callers have to pass the name that belongs to the
// value.
std::string_view Logged(std::string_view name, std::string_view text) {
  return logrusr::IsSensitiveParam(name) ? kRedacted : text;
}

// "map[name:text ...]" in name order, as the settings print in log lines.
std::string MapText(const ConfigMap& settings) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, text] : settings) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += name;
    out += ':';
    out += Logged(name, text);
  }
  out += ']';
  return out;
}

// "{<key> <value> <update type>}" with a secret-looking setting's value redacted.
std::string UpdateText(const Update& update, std::string_view name) {
  // A value that is not a string, an absent one included, prints as <nil>. In the format below,
  // the doubled outer braces print as single literal ones.
  const std::string* text = update.value.Get<std::string>();
  return fmt::format("{{{} {} {}}}", update.key.String(), text != nullptr ? Logged(name, *text) : "<nil>",
                     backend::api::ToString(update.updateType));
}

std::string LabelsText(const stdx::sortedmap::StringMap& labels) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += fmt::format("{}:{}", name, std::string_view(value));
  }
  out += ']';
  return out;
}

bool SameLabels(const stdx::sortedmap::StringMap& a, const stdx::sortedmap::StringMap& b) {
  // With equal sizes, finding each entry of a in b is enough. Without this check {x:1} would count
  // as the same as {x:1, y:2}, because the loop walks only a.
  if (a.size() != b.size()) {
    return false;
  }
  for (const auto& [name, value] : a) {
    auto it = b.find(name);
    if (it == b.end() || std::string_view(it->second) != std::string_view(value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

ConfigMap MergeSelectorConfigs(const std::vector<SelectorConfigEntry>& entries, const NodeLabels& nodeLabels) {
  // Absent labels end the search before any selector is evaluated, so even a selector that an
  // empty label set would satisfy does not apply.
  if (!nodeLabels) {
    return {};
  }
  // Pointers into the caller's entries, which stay valid for the length of this call; only the
  // winner's settings are copied, on return.
  std::vector<const SelectorConfigEntry*> candidates;
  for (const SelectorConfigEntry& entry : entries) {
    if (entry.Sel && entry.Sel->Evaluate(*nodeLabels)) {
      candidates.push_back(&entry);
    }
  }
  if (candidates.empty()) {
    return {};
  }
  // Dereferencing the result relies on the empty case having returned above. With "b" and "a" both
  // created at 10:00 and "c" at 11:00, the times rule out "c" and the names pick "a", whatever the
  // order of the entries.
  const SelectorConfigEntry* winner = *std::min_element(
      candidates.begin(), candidates.end(), [](const SelectorConfigEntry* a, const SelectorConfigEntry* b) {
        if (a->CreationTime != b->CreationTime) {
          return a->CreationTime < b->CreationTime;
        }
        return a->ResourceName < b->ResourceName;
      });
  if (candidates.size() == 1) {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithField("name", winner->ResourceName).Debug("Selector-scoped TovakConfiguration matches local node");
    }
  } else {
    std::vector<std::string> names;
    for (const SelectorConfigEntry* c : candidates) {
      names.push_back(c->ResourceName);
    }
    log::WithFields({{"matching", log::Stringer{"[" + absl::StrJoin(names, " ") + "]"}}, {"winner", winner->ResourceName}})
        .Warn("Multiple selector-scoped TovakConfigurations match this node; using the oldest by creation time. This "
              "is likely a misconfiguration.");
  }
  return winner->Config;
}

ConfigBatcher::ConfigBatcher(std::string hostname, ConfigCallbacks* callbacks)
    : hostname_(std::move(hostname)), callbacks_(callbacks) {}

// The registered functions capture this, so the batcher has to stay alive for as long as the
// dispatcher may call them.
void ConfigBatcher::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& allUpdDispatcher = dispatchers.AllUpdates();
  auto onUpdate = [this](const Update& update) { return OnUpdate(update); };
  allUpdDispatcher.Register(model::GlobalConfigKey{}, onUpdate);
  allUpdDispatcher.Register(model::HostConfigKey{}, onUpdate);
  allUpdDispatcher.Register(model::ReadyFlagKey{}, onUpdate);
  allUpdDispatcher.Register(model::ResourceKey{}, onUpdate);
  allUpdDispatcher.RegisterStatusHandler([this](SyncStatus status) { OnDatamodelStatus(status); });
}

bool ConfigBatcher::OnUpdate(const Update& update) {
  if (const auto* key = update.key.Get<model::HostConfigKey>()) {
    // Leaves before anything is recorded, so other hosts' settings neither mark the state as
    // changed nor cause a send.
    if (key->hostname != hostname_) {
      if (log::IsLevelEnabled(log::Level::kDebug)) {
        log::Debugf("Ignoring host config not for this host: %v", key->String());
      }
      return true;
    }
    OnSetting(update, key->name, hostConfig_, /*host=*/true);
  } else if (const auto* key = update.key.Get<model::GlobalConfigKey>()) {
    OnSetting(update, key->name, globalConfig_, /*host=*/false);
  } else if (update.key.Get<model::ReadyFlagKey>() != nullptr) {
    const bool* ready = update.value.Get<bool>();
    // Becoming ready does not mark the state as changed, so by itself it sends nothing. A false or
    // deleted flag does, even when repeated, and the send that follows starts with
    // OnDatastoreNotReady.
    if (ready != nullptr && *ready) {
      datastoreReady_ = true;
    } else {
      log::WithField("value", log::Stringer{ready != nullptr ? "false" : "<nil>"}).Warn("Ready flag updated/deleted");
      datastoreReady_ = false;
      configDirty_ = true;
    }
    MaybeSendCachedConfig();
  } else if (const auto* key = update.key.Get<model::ResourceKey>()) {
    if (key->kind == apis::internalapi::kKindNode) {
      if (key->name == hostname_) {
        OnNode(update);
      }
      // Also reached for other hosts' nodes, where it does nothing unless a change is pending.
      MaybeSendCachedConfig();
    } else if (key->kind == model::kKindTovakConfiguration) {
      OnTovakConfiguration(update, key->name);
      MaybeSendCachedConfig();
    }
  } else if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::WithField("key", update.key).Debug("Ignoring update with unhandled key type");
  }
  return false;
}

void ConfigBatcher::OnSetting(const Update& update, const std::string& name, ConfigMap& settings, bool host) {
  const std::string* text = update.value.Get<std::string>();
  // A deletion reads as empty text here, and so does a setting that is not stored. Deleting an
  // unknown setting is therefore a no-op. With "Info" stored, a second "Info" is ignored, while a
  // deletion compares empty with "Info" and goes on to erase the entry.
  const std::string_view value = text != nullptr ? std::string_view(*text) : std::string_view();
  auto stored = settings.find(name);
  // Views the stored string, so it must not be read once the map has been changed below.
  const std::string_view old = stored != settings.end() ? std::string_view(stored->second) : std::string_view();
  if (value == old) {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::Debugf(host ? "Ignoring no-op host config update for this host: %v" : "Ignoring no-op global config update: %v",
                  UpdateText(update, name));
    }
    return;
  }
  log::Infof(host ? "Host config update for this host: %v" : "Global config update: %v", UpdateText(update, name));
  if (text != nullptr) {
    settings.insert_or_assign(name, *text);
  } else {
    settings.erase(name);
  }
  configDirty_ = true;
  MaybeSendCachedConfig();
}

void ConfigBatcher::OnNode(const Update& update) {
  // An update without a value means the node was deleted. Only the loss of known labels counts as
  // a change, so a repeated deletion sends nothing.
  if (!update.value) {
    if (nodeLabels_) {
      nodeLabels_.reset();
      configDirty_ = true;
      log::Info("Local node deleted, clearing node labels");
    }
    return;
  }
  const auto* node = update.value.Get<apis::internalapi::Node>();
  if (node == nullptr) {
    log::WithField("value", log::Stringer{std::string(update.value.TypeName())})
        .Warn("Unexpected value type for Node resource");
    return;
  }
  // A node without labels has no label map: its labels stay absent.
  const stdx::sortedmap::StringMap& labels = node->metadata.labels;
  // Tests for "unchanged" in two ways. Without incoming labels, nothing changed if none were
  // known; otherwise the known ones must exist and be equal. With {zone:a} known, another {zone:a}
  // returns here, while an empty set goes on and clears them.
  if (labels.size() == 0 ? !nodeLabels_ : nodeLabels_ && SameLabels(*nodeLabels_, labels)) {
    return;
  }
  // Stored as absent, not as an empty map, so that MergeSelectorConfigs applies no selector to a
  // node without labels.
  nodeLabels_ = labels.size() == 0 ? NodeLabels() : NodeLabels(labels);
  configDirty_ = true;
  log::WithField("labels", log::Stringer{LabelsText(labels)}).Info("Local node labels changed");
}

void ConfigBatcher::OnTovakConfiguration(const Update& update, const std::string& name) {
  if (!update.value) {
    if (selectorConfigs_.erase(name) > 0) {
      configDirty_ = true;
      log::WithField("name", name).Info("Selector-scoped TovakConfiguration deleted");
    }
    return;
  }
  const auto* resource = update.value.Get<api::TovakConfiguration>();
  if (resource == nullptr) {
    log::WithField("value", log::Stringer{std::string(update.value.TypeName())})
        .Warn("Unexpected value type for TovakConfiguration resource");
    return;
  }
  // A missing selector and an empty one are treated alike: the entry is kept with a null selector,
  // which MergeSelectorConfigs skips.
  const std::string selectorText = resource->spec.nodeSelector.value_or("");
  selector::SelectorConstPtr parsed;
  if (!selectorText.empty()) {
    Result<selector::SelectorPtr> sel = selector::Parse(selectorText);
    if (!sel) {
      log::WithFields({{"error", sel.error()}, {"name", name}, {"selector", selectorText}})
          .Warn("Failed to parse nodeSelector on TovakConfiguration, removing selector-scoped config");
      // Settings kept from an earlier state of this resource must not go on applying under a
      // selector it no longer has. If nothing was stored, there is no change to send.
      if (selectorConfigs_.erase(name) > 0) {
        configDirty_ = true;
      }
      return;
    }
    parsed = std::move(*sel);
  }
  SelectorConfigEntry entry{.ResourceName = name,
                            .Sel = std::move(parsed),
                            .Config = backend::syncersv1::updateprocessors::ExtractTovakConfigFields(*resource),
                            .CreationTime = resource->metadata.creationTimestamp};
  // Has to be taken before the entry is moved into the map on the next line, as the log line below
  // still needs the text.
  const std::string configText = MapText(entry.Config);
  selectorConfigs_.insert_or_assign(name, std::move(entry));
  // Set without comparing with the previous entry, so an identical resource is sent again, unlike
  // an unchanged setting or label set.
  configDirty_ = true;
  log::WithFields({{"name", name}, {"selector", selectorText}, {"config", log::Stringer{configText}}})
      .Info("Selector-scoped TovakConfiguration updated");
}

void ConfigBatcher::OnDatamodelStatus(SyncStatus status) {
  if (status != SyncStatus::kInSync || initialSyncCompleted_) {
    return;
  }
  log::Info("Datamodel in sync, flushing config update");
  // Must precede the call below, which returns early while this is false.
  initialSyncCompleted_ = true;
  MaybeSendCachedConfig();
}

void ConfigBatcher::MaybeSendCachedConfig() {
  // Changes before the first in-sync status only pile up: three settings arriving during the sync
  // give one send. As configDirty_ starts out true, that first send happens even if nothing was
  // recorded, with empty maps, and is preceded by the not-ready notice unless a true flag has
  // arrived.
  if (!configDirty_ || !initialSyncCompleted_) {
    return;
  }
  log::Infof("Sending config update global: %v, host: %v.", MapText(globalConfig_), MapText(hostConfig_));
  // The callback receives local copies, so its arguments do not change if the members do while it
  // runs.
  const ConfigMap global = globalConfig_;
  const ConfigMap host = hostConfig_;
  std::vector<SelectorConfigEntry> entries;
  entries.reserve(selectorConfigs_.size());
  // The map is keyed by resource name, so no two entries share one and the tie-break by name
  // always yields a single winner.
  for (const auto& [name, entry] : selectorConfigs_) {
    entries.push_back(entry);
  }
  const ConfigMap selectorScoped = MergeSelectorConfigs(entries, nodeLabels_);
  // The notice comes first, so the receiver knows the datastore is not ready by the time it gets
  // the settings.
  if (!datastoreReady_) {
    callbacks_->OnDatastoreNotReady();
  }
  callbacks_->OnConfigUpdate(global, selectorScoped, host);
  // Cleared only after the callback has returned; if it throws, the state stays marked for
  // sending.
  configDirty_ = false;
}

}  // namespace nerova::tovak::calc
