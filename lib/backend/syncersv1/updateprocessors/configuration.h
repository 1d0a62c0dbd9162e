#pragma once
// lib/backend/syncersv1/updateprocessors/configuration.h: configuration resources as the flat
// v1 configuration keys of the policy agent.
//
//   NewConfigUpdateProcessor        one pair per `spec` field, named by its v1 name
//   NewTovakConfigUpdateProcessor   agent configurations: global and per-host config keys, with
//                                   config annotations overriding or adding names
//   NewClusterInfoUpdateProcessor   cluster information: global config keys and the ready flag
//
//   auto processor = NewTovakConfigUpdateProcessor();
//   processor->Process(pair of TovakConfiguration "node.host1" with logSeverityScreen Info);
//   // HostConfigKey{host1, LogSeverityScreen} = "Info", and every other v1 name of the `spec`
//   // as a key without a value
//
// The scope of a resource comes from its name: "default" is global, "node.<name>" one node;
// any other name is selector-scoped and its pair passes through unchanged (the agent flattens
// it with ExtractTovakConfigFields). Every update emits every key of the `spec`, without a value
// for a field that has none, so a datum removed from a resource is removed downstream; names
// that annotations introduced are remembered until the next resync and emitted likewise. One
// task drives each processor.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {

/// The v1 key of a config name for one node; nothing when the name has no per-node key.
using NodeConfigKeyFn = std::function<std::optional<model::Key>(std::string_view node, std::string_view name)>;
/// The v1 key of a config name for the whole cluster.
using GlobalConfigKeyFn = std::function<model::Key(std::string_view name)>;

/// One `spec` field of a resource: its v1 name and its v1 value (empty for no value).
struct ConfigField {
  std::string_view name;
  model::Value value;
};
/// The fields of a resource's `spec` in declaration order; nothing when the value's `spec` is not
/// of the type the processor handles.
using ConfigSpecFields = std::function<std::optional<std::vector<ConfigField>>(const model::Value& value)>;

struct ConfigProcessorOptions {
  /// What the `spec` type is called in the log line of a wrong value.
  std::string_view specType;
  /// The v1 names of the `spec` type's fields, in declaration order.
  std::vector<std::string_view> names;
  /// Whether annotations with the config annotation prefix override or add names.
  bool allowAnnotations = false;
  NodeConfigKeyFn nodeConfigKey;
  GlobalConfigKeyFn globalConfigKey;
  ConfigSpecFields specFields;
};

/// The configuration processor over options.
api::SyncerUpdateProcessorPtr NewConfigUpdateProcessor(ConfigProcessorOptions options);
/// TovakConfiguration: HostConfigKey and GlobalConfigKey, annotations allowed, the field texts
/// of ExtractTovakConfigFields.
api::SyncerUpdateProcessorPtr NewTovakConfigUpdateProcessor();
/// ClusterInformation: GlobalConfigKey (ReadyFlagKey for DatastoreReady, whose value is the
/// boolean itself) and HostConfigKey (none for DatastoreReady); no annotations.
api::SyncerUpdateProcessorPtr NewClusterInfoUpdateProcessor();

}  // namespace nerova::backend::syncersv1::updateprocessors
