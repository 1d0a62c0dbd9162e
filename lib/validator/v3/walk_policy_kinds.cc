// lib/validator/v3/walk_policy_kinds.cc: the descriptions of the policy, profile, tier and network-set
// kinds, made in this folder only (see validator.h).

#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/profile.h"
#include "api/tier.h"
#include "lib/validator/v3/validator.h"

// Forces TypeOf to be compiled here for each kind listed, though nothing in this file calls it.
// Every template argument makes a specialization of its own, so the entry for GlobalNetworkPolicy
// does not cover StagedGlobalNetworkPolicy, and each staged kind needs its own entry. To add a
// kind, include the header that defines it and add one entry; a second entry for the same kind
// would break the one-definition rule.
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::GlobalNetworkPolicy>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::GlobalNetworkSet>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::NetworkPolicy>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::NetworkSet>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::Profile>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::StagedGlobalNetworkPolicy>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::StagedKubernetesNetworkPolicy>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::StagedNetworkPolicy>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::Tier>();
