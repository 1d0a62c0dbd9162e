#pragma once
// bench/policy_pipeline_workload.h: the seeded workload of the policy pipeline benchmark (see
// policy_pipeline_bench.cc).

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"

#include <random>
#include <vector>

namespace nerova::bench::pipeline {

inline constexpr int kEndpoints = 500;
inline constexpr int kTeams = 20;
inline constexpr int kTiers = 20;
inline constexpr int kPolicies = 10000;
inline constexpr int kSelecting = 3000;
inline constexpr int kApps = 100;

/// The key of global policy i.
backend::model::PolicyKey PolicyKey(int i);
/// Policy i of the workload, at order: it selects one team when i < kSelecting, else nothing,
/// with one inbound and one outbound rule on random apps.
backend::model::Policy MakePolicy(int i, double order, std::mt19937& rng);
/// The snapshot: tiers, the endpoints' profiles, the policies and the local endpoints.
std::vector<backend::api::Update> Snapshot();

}  // namespace nerova::bench::pipeline
