#pragma once
// lib/backend/syncersv1/bgpsyncer/bgpsyncer.h: the syncer of the template daemon's BGP view.
//
//   New             a watcher syncer over IP pools, BGP configurations, nodes, BGP peers, BGP
//                   filters and, unless pod CIDRs are in use, this node's block affinities
//   ResourceTypes   the resource types it follows, in that order
//
//   auto syncer = bgpsyncer::New(backend, consumer, "node1", config.spec);
//   syncer->Start();   // pools as v1 IPPoolKey pairs (one per CIDR), the other kinds as stored
//
// IP pools go through the conflict-resolving pool processor, so two pools with one CIDR reach
// the consumer once (the one whose name sorts first); every other type passes its pairs on
// unchanged. With pod CIDRs the template daemon makes the node's block affinities itself from
// its pod CIDRs (the BGP node processor), so the block affinities are not followed.

#include "lib/apiconfig/config.h"
#include "lib/backend/api/client.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/watchersyncer/watchersyncer.h"

#include <memory>
#include <string_view>
#include <vector>

namespace nerova::backend::syncersv1::bgpsyncer {

/// The types the BGP syncer of node follows: five, and the node's block affinities sixth
/// when config does not use pod CIDRs. Each call makes new processors.
std::vector<watchersyncer::ResourceType> ResourceTypes(std::string_view node, const apiconfig::NerovaAPIConfigSpec& config);

/// The BGP syncer of node over client, not started; callbacks must outlive it.
std::unique_ptr<api::Syncer> New(api::ClientSharedPtr client, std::shared_ptr<api::SyncerCallbacks> callbacks,
                                 std::string_view node, const apiconfig::NerovaAPIConfigSpec& config);

}  // namespace nerova::backend::syncersv1::bgpsyncer
