/*
 * Serves values out of Kubernetes secrets, running one informer per secret name from the first
 * request on and answering from the copy its events store. The first GetSecret for a name waits a
 * bounded time for that informer to sync; later events replace the copy and ask the client to
 * recheck its peer configuration. One mutex guards the watches, the retired informers and the
 * generation counter. A caller drops unused watches by calling MarkStale, then GetSecret for what
 * it still needs, then SweepStale.
 */
#include "confd/pkg/cache/secret_watcher.h"

#include "platform/log/log.h"

#include <fmt/format.h>

namespace nerova::confd::cache {

namespace log = platform::log;
namespace core = platform::k8s::core;
namespace informer = platform::k8s::informer;

SecretWatcher::SecretWatcher(Client& client, std::shared_ptr<const platform::k8s::client::Clientset> k8s,
                             const platform::os::Env& env)
    : client_(client), k8s_(std::move(k8s)), namespace_([&] {
        std::string ns = env.Get("NAMESPACE");
        return ns.empty() ? std::string("kube-system") : ns;
      }()) {}

SecretWatcher::~SecretWatcher() {
  std::vector<std::shared_ptr<SecretInformer>> informers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, data] : watches_) {
      informers.push_back(std::move(data.informer));
    }
    // With the map empty, a handler still running finds no entry, so it neither stores a secret
    // nor retires an informer.
    watches_.clear();
    for (auto& retired : retired_) {
      informers.push_back(std::move(retired));
    }
    retired_.clear();
  }
  // All are told to stop before the first is destroyed, so their shutdowns overlap.
  for (auto& i : informers) {
    i->Stop();
  }
  informers.clear();  // outside the lock: a handler of one of them may be waiting for it
}

Result<std::string> SecretWatcher::GetSecret(const std::string& name, const std::string& key) {
  std::unique_lock lock(mutex_);
  log::Debugf("Get secret for name '%v' key '%v'", name, key);
  // May release the lock, so the entry is looked up only afterwards.
  EnsureWatchingSecret(lock, name);
  auto it = watches_.find(name);
  if (it == watches_.end()) {
    // Removed by a deletion or a sweep while the lock was released.
    return Error::New(fmt::format("no data available for secret {}", name));
  }
  // Cleared even when the lookup below fails: a secret that does not exist yet stays watched, and
  // its add event triggers a recheck.
  it->second.stale = false;
  if (it->second.secret == nullptr) {
    return Error::New(fmt::format("no data available for secret {}", name));
  }
  const auto& data = it->second.secret->data;
  auto value = data.find(key);
  if (value == data.end()) {
    return Error::New(fmt::format("secret {} does not have key {}", name, key));
  }
  return value->second.Reveal();
}

// Enters and returns with the lock held but releases it while a new informer syncs, so iterators
// into watches_ do not survive the call. A second caller for the same name during that wait
// returns at once and may find no data yet.
void SecretWatcher::EnsureWatchingSecret(std::unique_lock<std::mutex>& lock, const std::string& name) {
  if (auto it = watches_.find(name); it != watches_.end()) {
    log::Debugf("Already watching secret '%v' (namespace %v)", name, namespace_);
    return;
  }
  log::Debugf("Start a watch for secret '%v' (namespace %v)", name, namespace_);
  const uint64_t generation = ++generations_;
  auto running = std::make_shared<SecretInformer>(
      k8s_->Secrets(namespace_),
      informer::Options<core::Secret>{
          .fieldSelector = platform::k8s::client::FieldSelectorTerm("metadata.name", name),
          .handlers = {.onAdd = [this, generation](const core::Secret& s) { OnAdd(generation, s); },
                       .onUpdate = [this, generation](const core::Secret&, const core::Secret& s) {
                         OnUpdate(generation, s);
                       },
                       .onDelete = [this, generation](const informer::DeletedObject<core::Secret>& d) {
                         OnDelete(generation, *d.object);
                       }}});
  // The entry must exist before the lock is released, since UpdateSecret drops events that match
  // no entry.
  watches_.emplace(name, WatchData{.informer = running, .generation = generation});
  running->Start();
  log::Debugf("Controller for secret '%v' is now running", name);

  // The informer's first events need the lock to store the secret.
  log::Debug("Unlocked");
  lock.unlock();
  // A timeout is only logged: the watch stays, and a later add event still delivers the secret.
  if (running->WaitForSync(kSecretSyncWait)) {
    log::Debugf("Controller for secret '%v' has synced", name);
  } else {
    log::Warningf("Controller for secret '%v' did not sync within %v", name, kSecretSyncWait);
  }
  // A deletion may have retired the informer meanwhile; when this was its last reference it ends
  // here, before the lock its handler may be waiting for is taken again.
  running.reset();
  log::Debug("Relock...");
  lock.lock();
}

void SecretWatcher::MarkStale() {
  std::lock_guard lock(mutex_);
  for (auto& [name, data] : watches_) {
    data.stale = true;
  }
}

// With a and b watched, MarkStale followed by GetSecret for a leaves only b stale, so only b is
// dropped here.
void SecretWatcher::SweepStale() {
  std::lock_guard lock(mutex_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second.stale) {
      log::Debugf("Stop watching secret '%v'", it->first);
      Retire(std::move(it->second.informer));
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> SecretWatcher::Watched() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, data] : watches_) {
    names.push_back(name);
  }
  return names;
}

// Needs mutex_ held. The informer is parked instead of destroyed because OnDelete calls this from
// the informer's own task, which cannot wait for itself.
void SecretWatcher::Retire(std::shared_ptr<SecretInformer> informer) {
  informer->Stop();
  // Informers retired earlier whose tasks have ended go now; the others at a later retirement
  // or with the watcher.
  std::erase_if(retired_, [](const std::shared_ptr<SecretInformer>& i) { return i->Finished(); });
  // Added after the purge, so this call never destroys the informer it was given.
  retired_.push_back(std::move(informer));
}

// Null when the entry is gone or belongs to a newer informer: if generation 1 was retired and the
// name is watched again as 2, a late event from 1 changes nothing. The pointer is valid only while
// mutex_ is held.
SecretWatcher::WatchData* SecretWatcher::EntryOf(uint64_t generation, const std::string& name) {
  auto it = watches_.find(name);
  return it != watches_.end() && it->second.generation == generation ? &it->second : nullptr;
}

void SecretWatcher::UpdateSecret(uint64_t generation, const core::Secret& secret) {
  std::lock_guard lock(mutex_);
  if (WatchData* entry = EntryOf(generation, secret.metadata.name)) {
    entry->secret = std::make_shared<const core::Secret>(secret);
  }
}

// The copy is stored and mutex_ released before the recheck, so a GetSecret it leads to can take
// the lock and see the new value.
void SecretWatcher::OnAdd(uint64_t generation, const core::Secret& secret) {
  log::Debug("Secret added");
  UpdateSecret(generation, secret);
  client_.RecheckPeerConfig("secret added");
}

void SecretWatcher::OnUpdate(uint64_t generation, const core::Secret& secret) {
  log::Debug("Secret updated");
  UpdateSecret(generation, secret);
  client_.RecheckPeerConfig("secret updated");
}

void SecretWatcher::OnDelete(uint64_t generation, const core::Secret& secret) {
  log::Debug("Secret deleted");
  {
    std::lock_guard lock(mutex_);
    if (WatchData* entry = EntryOf(generation, secret.metadata.name)) {
      Retire(std::move(entry->informer));  // this task's own informer: it ends after this
      // The watch goes with the secret: the next GetSecret for this name starts a new informer and
      // waits for its sync.
      watches_.erase(secret.metadata.name);
    }
  }
  client_.RecheckPeerConfig("secret deleted");
}

// The factory keeps a reference to env, which must outlive it; each watcher made shares the
// clientset.
SecretWatcherFactory SecretWatchers(std::shared_ptr<const platform::k8s::client::Clientset> k8s,
                                    const platform::os::Env& env) {
  return [k8s = std::move(k8s), &env](Client& client) -> std::unique_ptr<SecretWatcherInterface> {
    return std::make_unique<SecretWatcher>(client, k8s, env);
  };
}

}  // namespace nerova::confd::cache
