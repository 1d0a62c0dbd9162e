/*
 * Compiles the JSON codec of a condition and merges one condition into a list keyed by type.
 */
#include "platform/k8s/meta/condition.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::meta::Condition);

namespace nerova::platform::k8s::meta {

bool SetStatusCondition(std::vector<Condition>& conditions, const Condition& condition, Time now) {
  // Settled once for both paths below: a zero time in condition stands for now.
  const Time transition = condition.lastTransitionTime.IsZero() ? now : condition.lastTransitionTime;
  for (Condition& existing : conditions) {
    if (existing.type != condition.type) {
      continue;
    }
    // Comparing with this copy after the updates makes a repeat of identical values return false,
    // even when now has moved on.
    const Condition before = existing;
    if (existing.status != condition.status) {
      existing.status = condition.status;
      existing.lastTransitionTime = transition;
    }
    existing.reason = condition.reason;
    existing.message = condition.message;
    existing.observedGeneration = condition.observedGeneration;
    return !(existing == before);
  }
  Condition added = condition;
  added.lastTransitionTime = transition;
  conditions.push_back(std::move(added));
  return true;
}

}  // namespace nerova::platform::k8s::meta
