/*
 * Instantiates the Key constructors and Put overloads that the header declares extern, so tests
 * link to one copy instead of generating their own. An extern declaration left without its line
 * here can fail at link time. Put takes Profile by value, so api/profile.h must complete the
 * forward-declared type.
 */
#include "tovak/calc/policy_updates_testing.h"

#include "api/profile.h"

namespace nerova::backend::model {
template Key::Key(TierKey key);
template Key::Key(PolicyKey key);
template Key::Key(WorkloadEndpointKey key);
template Key::Key(HostEndpointKey key);
template Key::Key(ProfileRulesKey key);
template Key::Key(ResourceKey key);
}  // namespace nerova::backend::model

namespace nerova::tests::calc {
template backend::api::Update Put(backend::model::Key key, backend::model::Tier value);
template backend::api::Update Put(backend::model::Key key, backend::model::Policy value);
template backend::api::Update Put(backend::model::Key key, backend::model::WorkloadEndpoint value);
template backend::api::Update Put(backend::model::Key key, backend::model::HostEndpoint value);
template backend::api::Update Put(backend::model::Key key, backend::model::ProfileRules value);
template backend::api::Update Put(backend::model::Key key, api::Profile value);
}  // namespace nerova::tests::calc
