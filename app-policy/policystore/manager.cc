/*
 * Keeps a current and a pending policy store and decides under one lock which of them updates
 * reach. Until OnInSync, DoWithLock writes to the pending store while readers use the current one;
 * OnInSync moves pending into current, and from then on writes and reads share it. OnReconnecting
 * starts a new pending store and leaves the current one in place for readers.
 */
#include "app-policy/policystore/manager.h"

#include "platform/log/log.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "lib/std/sync/rw_mutex.h"

namespace nerova::app_policy::policystore {

namespace log = platform::log;

namespace {
/// The store's identity in log lines, as %p prints a pointer.
std::string Identity(const PolicyStore* store) {
  // Room for "0x", two hex digits per pointer byte and the terminating zero: 19 characters with
  // 8-byte pointers.
  char buf[2 + 2 * sizeof(uintptr_t) + 1];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(store)));
  return buf;
}
}  // namespace

// Two rules hold between calls: current_ is never null, and pending_ is null exactly while
// toActive_ is true.
class PolicyStoreManagerImpl final : public PolicyStoreManager {
 public:
  void DoWithLock(const std::function<void(PolicyStore&)>& fn) override {
    log::Trace("StoreManager acquiring lock");
    std::unique_lock lock(mu_);
    if (toActive_) {
      log::Debugf("StoreManager calling callback on current store: %p", Identity(current_.get()));
      fn(*current_);
      return;
    }
    log::Debugf("StoreManager calling callback on pending store: %p", Identity(pending_.get()));
    fn(*pending_);
    log::Trace("StoreManager callback done, releasing lock");
  }

  void DoWithReadLock(const std::function<void(const PolicyStore&)>& fn) override {
    log::Trace("StoreManager acquiring read lock");
    std::shared_lock lock(mu_);
    // Every evaluation comes through here: the store's identity is only written when it is logged.
    if (log::DebugOn()) {
      log::Debugf("StoreManager calling callback on current store: %p", Identity(current_.get()));
    }
    // The reference is good only during the callback, since a later promotion frees this store.
    fn(*current_);
    log::Trace("StoreManager callback done, going to release read lock");
  }

  EndpointMap GetCurrentEndpoints() override {
    std::shared_lock lock(mu_);
    // Copied under the lock; the shared pointers in the copy keep their records alive even after
    // the store is replaced.
    return current_->Endpoints;
  }

  void OnInSync() override {
    log::Trace("storeManager OnInSync() acquiring write lock");
    std::unique_lock lock(mu_);
    // A repeated call must stop here: pending_ is already moved out, and moving it again would
    // make current_ null.
    if (toActive_) {
      return;
    }
    // The old current store is freed here, under the write lock, when no reader can still be
    // inside it. The flag has to change in the same locked section, or DoWithLock would
    // dereference the emptied pending_.
    current_ = std::move(pending_);
    toActive_ = true;
  }

  void OnReconnecting() override {
    log::Trace("storeManager OnReconnecting(). acquiring write lock");
    std::unique_lock lock(mu_);
    // Also drops a pending store that was only partly filled, so a new synchronisation starts from
    // nothing.
    pending_ = NewPolicyStore();
    toActive_ = false;
    log::Tracef("storeManager OnReconnecting() created new pending store %p", Identity(pending_.get()));
  }

 private:
  std::unique_ptr<PolicyStore> current_ = NewPolicyStore();
  std::unique_ptr<PolicyStore> pending_ = NewPolicyStore();
  // Writer first: evaluations arriving all the time must not hold a policy update off.
  stdx::sync::RWMutex mu_;
  bool toActive_ = false;
};

std::unique_ptr<PolicyStoreManager> NewPolicyStoreManagerWithOpts(const std::vector<PolicyStoreManagerOption>& opts) {
  auto manager = std::make_unique<PolicyStoreManagerImpl>();
  // Options run in order, before the manager is handed to the caller.
  for (const auto& opt : opts) {
    opt(*manager);
  }
  return manager;
}

std::unique_ptr<PolicyStoreManager> NewPolicyStoreManager() { return NewPolicyStoreManagerWithOpts({}); }

}  // namespace nerova::app_policy::policystore
