#pragma once
// tovak/calc/policy_updates_testing.h: the keys and updates that the policy nodes' tests send,
// each held as a Key or wrapped in an Update once, in policy_updates_testing.cc, instead of in
// every test file that sends one.
//
//   g.Send(tests::calc::Put(policyKey, policy));   // compiled in policy_updates_testing.cc

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "tests/support/calc/updates.h"

namespace nerova::api {
struct Profile;
}  // namespace nerova::api

namespace nerova::backend::model {
extern template Key::Key(TierKey key);
extern template Key::Key(PolicyKey key);
extern template Key::Key(WorkloadEndpointKey key);
extern template Key::Key(HostEndpointKey key);
extern template Key::Key(ProfileRulesKey key);
extern template Key::Key(ResourceKey key);
}  // namespace nerova::backend::model

namespace nerova::tests::calc {
extern template backend::api::Update Put(backend::model::Key key, backend::model::Tier value);
extern template backend::api::Update Put(backend::model::Key key, backend::model::Policy value);
extern template backend::api::Update Put(backend::model::Key key, backend::model::WorkloadEndpoint value);
extern template backend::api::Update Put(backend::model::Key key, backend::model::HostEndpoint value);
extern template backend::api::Update Put(backend::model::Key key, backend::model::ProfileRules value);
extern template backend::api::Update Put(backend::model::Key key, api::Profile value);
}  // namespace nerova::tests::calc
