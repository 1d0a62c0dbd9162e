#pragma once
// confd/pkg/cache/client_testing.h: syncer updates as the BGP syncer sends them, for the
// cache's tests and benchmark.

#include "api/bgp_configuration.h"
#include "confd/pkg/cache/client.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include <string>
#include <utility>

namespace nerova::confd::cache::testing {

inline backend::api::Update Pair(backend::model::Key key, backend::model::Value value,
                                 backend::api::UpdateType type = backend::api::UpdateType::kNew) {
  backend::api::Update u;
  u.key = std::move(key);
  u.value = std::move(value);
  u.updateType = type;
  return u;
}

inline backend::api::Update Deletion(backend::model::Key key) {
  return Pair(std::move(key), backend::model::Value(), backend::api::UpdateType::kDeleted);
}

/// A per-node BGP key as the BGP node processor makes it.
inline backend::api::Update NodeKey(const std::string& node, const std::string& name, const std::string& text) {
  return Pair(backend::model::NodeBGPConfigKey{.nodename = node, .name = name}, backend::model::Value::Make(text),
              backend::api::UpdateType::kUpdated);
}

/// A BGP configuration resource of that name.
inline backend::api::Update BGPConfig(const std::string& name, api::BGPConfigurationSpec spec) {
  api::BGPConfiguration config;
  config.metadata.name = name;
  config.spec = std::move(spec);
  return Pair(backend::model::ResourceKey{.name = name, .kind = std::string(backend::model::kKindBGPConfiguration)},
              backend::model::Value::Make(std::move(config)), backend::api::UpdateType::kUpdated);
}

inline backend::api::Update BGPConfigDeletion(const std::string& name) {
  return Deletion(backend::model::ResourceKey{.name = name, .kind = std::string(backend::model::kKindBGPConfiguration)});
}

/// Reports all three data sources ready.
inline void SyncAll(Client& client) {
  client.OnSyncChange(kSourceSyncer, true);
  client.OnSyncChange(kSourceRouteGenerator, true);
  client.OnSyncChange(kSourceLocalBGPPeerWatcher, true);
}

}  // namespace nerova::confd::cache::testing
