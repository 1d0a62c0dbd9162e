#pragma once
// lib/clientv3/policies.h: the rules the clients of the tiered policy kinds share, and the
// protection of tiers.
//
//   TierOrDefault              a policy's tier name: the tier its `spec` names, "default" when empty
//   DefaultTierLabelIfMissing  the tier label "default" on a policy read back without one
//   PolicyConverter            the converter of the policy watches: the same, on every event
//   TierIsProtected            "default", "kube-admin" and "kube-baseline", exactly
//
//   DefaultTierLabelIfMissing(policy.metadata);   // a present tier label is left alone

#include "lib/clientv3/resources.h"
#include "platform/k8s/meta/object_meta.h"

#include <string_view>

namespace nerova::clientv3 {

/// tier, or "default" when tier is empty.
std::string_view TierOrDefault(std::string_view tier);

/// Sets the tier label to "default" when metadata has none; true when it did. A tier label
/// that is present stays, whatever it says.
bool DefaultTierLabelIfMissing(nerova::platform::k8s::meta::ObjectMeta& metadata);

/// Passes every object of a policy watch through DefaultTierLabelIfMissing, in place.
WatcherConverter PolicyConverter();

/// Whether name is one of the tiers the datastore is initialised with, matched exactly and
/// with case; the tier client never deletes those.
bool TierIsProtected(std::string_view name);

}  // namespace nerova::clientv3
