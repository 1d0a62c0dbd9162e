#pragma once
// confd/pkg/cache/secret_watcher.h: BGP passwords read from Kubernetes secrets, each referenced
// secret followed by an informer of its own.
//
//   SecretWatcher       the cache's secret watcher: GetSecret starts watching a secret the
//                       first time it is asked for (waiting up to 500 ms for its first copy),
//                       MarkStale and SweepStale stop watching those no longer asked for; any
//                       added, changed or deleted secret asks the cache for a peering recheck
//   SecretWatchers      the factory the cache makes it with
//
//   ClientOptions options{.newSecretWatcher = SecretWatchers(clientset, ProcessEnv())};
//
// Every secret is looked up in the namespace NAMESPACE names, "kube-system" when it is empty.
// The values live only in the watcher's copies of the secrets: log lines and errors name
// secrets and keys, never values.
//
// Lock order: the cache lock (GetSecret, MarkStale and SweepStale come from a batch), then the
// watcher's. The watcher's handlers take only the watcher's lock and ask for the recheck
// without blocking.

#include "confd/pkg/cache/client.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/core/secret.h"
#include "platform/k8s/informer/informer.h"
#include "platform/os/env.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nerova::confd::cache {

using SecretInformer = platform::k8s::informer::Informer<platform::k8s::core::Secret, platform::k8s::core::SecretList>;

/// How long GetSecret waits for a newly watched secret's first copy.
inline constexpr std::chrono::milliseconds kSecretSyncWait{500};

class SecretWatcher final : public SecretWatcherInterface {
 public:
  /// client receives the rechecks and must outlive the watcher.
  SecretWatcher(Client& client, std::shared_ptr<const platform::k8s::client::Clientset> k8s, const platform::os::Env& env);
  /// Stops every informer and waits for them.
  ~SecretWatcher() override;
  SecretWatcher(const SecretWatcher&) = delete;
  SecretWatcher& operator=(const SecretWatcher&) = delete;

  /// The text under key in the secret's data; "secret %v does not have key %v" when the
  /// secret lacks it, "no data available for secret %v" when no copy is known (yet).
  Result<std::string> GetSecret(const std::string& name, const std::string& key) override;
  void MarkStale() override;
  void SweepStale() override;

  /// The namespace secrets are read from.
  const std::string& Namespace() const { return namespace_; }
  /// The secrets now watched, in name order.
  std::vector<std::string> Watched();

 private:
  struct WatchData {
    std::shared_ptr<SecretInformer> informer;
    bool stale = false;
    std::shared_ptr<const platform::k8s::core::Secret> secret;
    // Tells this entry's informer from one retired before it under the same name.
    uint64_t generation = 0;
  };

  // With mutex_ held through lock; may release and retake it.
  void EnsureWatchingSecret(std::unique_lock<std::mutex>& lock, const std::string& name);
  // With mutex_ held: stops the informer and keeps it until its task has ended (it may be the
  // calling task). Shared, so that a lookup waiting for its first sync keeps it alive.
  void Retire(std::shared_ptr<SecretInformer> informer);

  // With mutex_ held: the entry of name when the informer of generation is its own.
  WatchData* EntryOf(uint64_t generation, const std::string& name);
  void UpdateSecret(uint64_t generation, const platform::k8s::core::Secret& secret);
  // The handlers of the informer of generation, on its task.
  void OnAdd(uint64_t generation, const platform::k8s::core::Secret& secret);
  void OnUpdate(uint64_t generation, const platform::k8s::core::Secret& secret);
  void OnDelete(uint64_t generation, const platform::k8s::core::Secret& secret);

  Client& client_;
  const std::shared_ptr<const platform::k8s::client::Clientset> k8s_;
  const std::string namespace_;

  std::mutex mutex_;
  std::map<std::string, WatchData> watches_;              // guarded by mutex_
  std::vector<std::shared_ptr<SecretInformer>> retired_;  // guarded by mutex_
  uint64_t generations_ = 0;                              // guarded by mutex_
};

/// The factory of SecretWatchers over k8s, reading NAMESPACE from env (which must outlive them).
SecretWatcherFactory SecretWatchers(std::shared_ptr<const platform::k8s::client::Clientset> k8s,
                                    const platform::os::Env& env);

}  // namespace nerova::confd::cache
