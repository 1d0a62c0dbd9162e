#pragma once
// tests/support/calc/updates.h: the datastore updates the calculation graph's tests feed it.
//
//   graph.OnUpdates({tests::calc::Put(policyKey, policy), tests::calc::Deletion(wepKey)});

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"

#include <utility>

namespace nerova::tests::calc {

/// An update storing value under key.
template <class T>
backend::api::Update Put(backend::model::Key key, T value) {
  backend::api::Update u;
  u.key = std::move(key);
  u.value = backend::model::Value::Make(std::move(value));
  u.updateType = backend::api::UpdateType::kUpdated;
  return u;
}
/// An update deleting key.
backend::api::Update Deletion(backend::model::Key key);

}  // namespace nerova::tests::calc
