#pragma once
// lib/backend/syncersv1/tovaksyncer/tovaksyncer.h: the policy agent's own datastore syncer.
//
//   New             a watcher syncer over the agent's resource types, not started
//   ResourceTypes   those types, in order (what the "tovak" syncer type of the fan-out cache
//                   stands for too)
//
//   auto syncer = tovaksyncer::New(backend, datastoreConfig.spec, buffer, variant == "Nerova");
//   syncer->Start();
//
// Another product variant follows only the cluster information and the agent configuration.
// The own variant follows every kind the calculation graph consumes; the Kubernetes-only kinds
// (Kubernetes and cluster network policies, endpoint slices, services) only with the Kubernetes
// datastore, and the IPAM blocks only when pod CIDRs are not in use.

#include "lib/apiconfig/config.h"
#include "lib/backend/api/client.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/watchersyncer/watchersyncer.h"

#include <memory>
#include <vector>

namespace nerova::backend::syncersv1::tovaksyncer {

/// The types the agent's syncer follows for config; isOwnVariant adds everything but the two
/// configuration kinds. Each call makes new processors.
std::vector<watchersyncer::ResourceType> ResourceTypes(const apiconfig::NerovaAPIConfigSpec& config,
                                                       bool isOwnVariant);

/// The agent's syncer over client (under the empty client ID), not started; callbacks must
/// outlive it.
std::unique_ptr<api::Syncer> New(api::ClientSharedPtr client, const apiconfig::NerovaAPIConfigSpec& config,
                                 std::shared_ptr<api::SyncerCallbacks> callbacks, bool isOwnVariant);

}  // namespace nerova::backend::syncersv1::tovaksyncer
