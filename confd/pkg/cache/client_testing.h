#pragma once
// confd/pkg/cache/client_testing.h: syncer updates as the BGP syncer sends them, for the
// cache's tests and benchmark.

#include "api/bgp_configuration.h"
#include "api/bgp_peer.h"
#include "confd/pkg/cache/client.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

/// A BGP peer resource of that name.
inline backend::api::Update BGPPeer(const std::string& name, api::BGPPeerSpec spec) {
  api::BGPPeer peer;
  peer.metadata.name = name;
  peer.spec = std::move(spec);
  return Pair(backend::model::ResourceKey{.name = name, .kind = std::string(backend::model::kKindBGPPeer)},
              backend::model::Value::Make(std::move(peer)), backend::api::UpdateType::kUpdated);
}

/// A password naming key of secret.
inline api::BGPPassword PasswordRef(const std::string& secret, const std::string& key) {
  api::BGPPassword password{.secretKeyRef = platform::k8s::meta::SecretKeySelector{}};
  password.secretKeyRef->localObjectReference.name = secret;
  password.secretKeyRef->key = key;
  return password;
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

/// A secret watcher over a fixed table of (secret, key) answers; records every call in order
/// ("MarkStale", "GetSecret <name>/<key>", "SweepStale"). A missing entry answers "no data
/// available for secret <name>".
class FakeSecretWatcher final : public SecretWatcherInterface {
 public:
  using Table = std::map<std::pair<std::string, std::string>, Result<std::string>>;
  explicit FakeSecretWatcher(Table table) : table_(std::move(table)) {}

  Result<std::string> GetSecret(const std::string& name, const std::string& key) override {
    std::lock_guard lock(mu_);
    calls_.push_back("GetSecret " + name + "/" + key);
    auto it = table_.find({name, key});
    if (it == table_.end()) {
      return Error::New("no data available for secret " + name);
    }
    return it->second;
  }
  void MarkStale() override { Record("MarkStale"); }
  /// Changes one answer.
  void Set(const std::string& name, const std::string& key, Result<std::string> answer) {
    std::lock_guard lock(mu_);
    table_.insert_or_assign(std::pair{name, key}, std::move(answer));
  }
  void SweepStale() override { Record("SweepStale"); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::mutex mu_;
  Table table_;
  std::vector<std::string> calls_;
};

/// A factory handing the cache a FakeSecretWatcher of table; *made points at it afterwards.
inline SecretWatcherFactory FakeSecretWatchers(FakeSecretWatcher::Table table, FakeSecretWatcher** made) {
  return [table = std::move(table), made](Client&) {
    auto watcher = std::make_unique<FakeSecretWatcher>(table);
    *made = watcher.get();
    return watcher;
  };
}

/// What the cache asked of the fake route generators it made.
struct RouteGeneratorCalls {
  std::mutex mu;
  int made = 0;
  int started = 0;
  int resyncs = 0;
};

class FakeRouteGenerator final : public RouteGeneratorInterface {
 public:
  explicit FakeRouteGenerator(RouteGeneratorCalls& calls) : calls_(calls) {}
  void Start() override {
    std::lock_guard lock(calls_.mu);
    ++calls_.started;
  }
  void TriggerResync() override {
    std::lock_guard lock(calls_.mu);
    ++calls_.resyncs;
  }

 private:
  RouteGeneratorCalls& calls_;
};

/// A factory making FakeRouteGenerators that count into calls, or failing with failure.
inline RouteGeneratorFactory FakeRouteGenerators(RouteGeneratorCalls& calls, std::optional<Error> failure = {}) {
  return [&calls, failure](Client&) -> Result<std::unique_ptr<RouteGeneratorInterface>> {
    if (failure) {
      return *failure;
    }
    std::lock_guard lock(calls.mu);
    ++calls.made;
    return std::unique_ptr<RouteGeneratorInterface>(std::make_unique<FakeRouteGenerator>(calls));
  };
}

}  // namespace nerova::confd::cache::testing
