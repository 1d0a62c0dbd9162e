#pragma once
// tovak/calc/graph/config_batcher.h: the datastore's agent configuration, collected for the event
// sequencer.
//
//   ConfigBatcher          a graph node keeping the global settings, this host's settings, every
//                          node-selector-scoped configuration resource and this node's labels;
//                          from the first in-sync status on, each change sends the whole current
//                          state, preceded by the not-ready notice while the datastore's ready
//                          flag is not true
//   SelectorConfigEntry    one node-selector-scoped configuration resource as the batcher keeps it
//   MergeSelectorConfigs   the settings of the oldest resource whose selector matches a node's
//                          labels (ties by name), or none
//
//   calc::ConfigBatcher batcher("node-a", &sequencer);
//   batcher.RegisterWith({.allUpdates = &graph.allUpdDispatcher});
//   // at start-up, before any graph:
//   config::RawMap selectorScoped = calc::MergeSelectorConfigs(entries, nodeLabels);
//
// Other hosts' per-host settings are consumed (later handlers never see them). Settings are
// never combined across resources: only the winner's apply. Sends log the maps with the values
// of secret-looking names as "<redacted>". Single task: the graph's.

#include "lib/backend/api/syncer.h"
#include "lib/selector/selector.h"
#include "lib/std/sortedmap/map.h"
#include "platform/k8s/meta/time.h"
#include "tovak/calc/pipeline/config_callbacks.h"
#include "tovak/dispatcher/dispatcher.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {

struct SelectorConfigEntry {
  std::string ResourceName{};
  /// The resource's node selector; null when it has none (it then never applies).
  selector::SelectorConstPtr Sel{};
  /// Parameter name to raw text.
  ConfigMap Config{};
  platform::k8s::meta::Time CreationTime{};
};

/// A node's labels; absent until a node with labels is known.
using NodeLabels = std::optional<stdx::sortedmap::StringMap>;

/// The settings that apply to a node with nodeLabels: a copy of those of the entry with a
/// selector matching them that was created first (the smaller name between equal times); empty
/// when the labels are absent or nothing matches. Several matches are logged as a warning
/// naming them and the winner.
ConfigMap MergeSelectorConfigs(const std::vector<SelectorConfigEntry>& entries, const NodeLabels& nodeLabels);

class ConfigBatcher {
 public:
  /// hostname: this host's name; callbacks: the sequencer, which outlives the batcher.
  ConfigBatcher(std::string hostname, ConfigCallbacks* callbacks);
  ConfigBatcher(const ConfigBatcher&) = delete;
  ConfigBatcher& operator=(const ConfigBatcher&) = delete;

  /// Registers OnUpdate for global settings, per-host settings, the ready flag and resources,
  /// in that order, then OnDatamodelStatus as a status handler, on the all-updates dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// True only for another host's per-host setting.
  bool OnUpdate(const backend::api::Update& update);
  /// The first in-sync status sends what is recorded; later statuses do nothing.
  void OnDatamodelStatus(backend::api::SyncStatus status);

 private:
  void OnSetting(const backend::api::Update& update, const std::string& name, ConfigMap& settings, bool host);
  void OnNode(const backend::api::Update& update);
  void OnTovakConfiguration(const backend::api::Update& update, const std::string& name);
  void MaybeSendCachedConfig();

  std::string hostname_;
  bool initialSyncCompleted_ = false;
  bool configDirty_ = true;
  ConfigMap globalConfig_;
  ConfigMap hostConfig_;
  bool datastoreReady_ = false;
  ConfigCallbacks* callbacks_;
  NodeLabels nodeLabels_;
  std::map<std::string, SelectorConfigEntry> selectorConfigs_;
};

}  // namespace nerova::tovak::calc
