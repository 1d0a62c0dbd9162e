#pragma once
// app-policy/policystore/manager.h: two policy stores behind one read-write lock, so that a
// resynchronisation is built in a fresh store while readers keep the last complete one.
//
//   PolicyStoreManager   DoWithLock (the store updates go to), DoWithReadLock (the current
//                        store), GetCurrentEndpoints, OnInSync, OnReconnecting
//
//   auto manager = NewPolicyStoreManager();
//   manager->DoWithLock([&](PolicyStore& s) { s.ProcessUpdate("per-host-policies", msg); });
//   manager->OnInSync();                                   // after the InSync message
//   manager->DoWithReadLock([&](const PolicyStore& s) { Evaluate(..., s, ...); });
//
// Building: updates go to the pending store, readers see the current one (empty until the
// first promotion); OnInSync promotes pending, after which updates go to current. Each
// operation holds the lock for its whole run, callbacks included; a callback that throws
// still releases it. Callbacks must not call back into the manager.

#include "app-policy/policystore/policystore.h"

#include <functional>
#include <memory>
#include <vector>

namespace nerova::app_policy::policystore {

class PolicyStoreManager {
 public:
  virtual ~PolicyStoreManager() = default;
  virtual void DoWithLock(const std::function<void(PolicyStore&)>& fn) = 0;
  virtual void DoWithReadLock(const std::function<void(const PolicyStore&)>& fn) = 0;
  /// A new map of the current store's endpoints (the records are shared).
  virtual EndpointMap GetCurrentEndpoints() = 0;
  virtual void OnInSync() = 0;
  virtual void OnReconnecting() = 0;
};

class PolicyStoreManagerImpl;
using PolicyStoreManagerOption = std::function<void(PolicyStoreManagerImpl&)>;

std::unique_ptr<PolicyStoreManager> NewPolicyStoreManager();
std::unique_ptr<PolicyStoreManager> NewPolicyStoreManagerWithOpts(const std::vector<PolicyStoreManagerOption>& opts);

}  // namespace nerova::app_policy::policystore
