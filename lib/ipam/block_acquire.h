#pragma once
// lib/ipam/block_acquire.h: the search for a block a host can take addresses from.
//
//   BlockAssignState   the working state of one search: the host's remaining affine blocks,
//                      the pools, whether a new block may be claimed; FindOrClaimBlock
//   FoundBlock         the block it gives and whether it was claimed for it
//
//   BlockAssignState state{.engine = &engine, .ipVersion = 4, .affinity = {"host", "node-a"},
//                          .pools = prepared.pools, .remainingAffineBlocks = prepared.affineBlocks,
//                          .hostReservedAttr = reserved, .reservedIPs = filter};
//   NEROVA_TRY(FoundBlock found, state.FindOrClaimBlock(ctx, config, 1));
//
// The search first offers the host's affine blocks, each at most once per state (the queue
// only shrinks), loading each through its affinity (IPAMClient::GetBlockFromAffinity: a
// missing block is created, a stale affinity dropped, a pending one confirmed); when none has
// room it claims a new block found by the block walk, if the state still allows a claim
// (ErrBlockLimit otherwise) and the configuration allows automatic block allocation. Every
// write is a compare-and-swap; lost races are retried from a fresh read. A pending affinity
// left by a claim that failed part-way stays, and the host's next search completes it. A state
// belongs to one task.

#include "api/ippool.h"
#include "lib/backend/model/key.h"
#include "lib/ipam/addr_filter.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace nerova::ipam {

class IPAMClient;

/// A block FindOrClaimBlock gave.
struct FoundBlock {
  backend::model::KVPair block{};
  /// Whether this call claimed it.
  bool newlyClaimed = false;
};

/// The state of a block search for one IP version of one request.
struct BlockAssignState {
  IPAMClient* engine = nullptr;
  int ipVersion = 4;
  AffinityConfig affinity{};
  std::vector<api::IPPool> pools{};
  /// The affine blocks not tried yet, front first.
  std::deque<net::IPNet> remainingAffineBlocks{};
  /// The addresses to reserve in a block the search creates.
  std::optional<HostReservedAttr> hostReservedAttr{};
  /// Whether a new block may be claimed.
  bool allowNewClaim = true;
  /// The addresses IP reservations withhold; never null.
  AddrFilterPtr reservedIPs{};

  /// A block with at least minFree free addresses outside the reservations: the next affine
  /// block that has them, else a newly claimed one. ErrBlockLimit when a claim is needed but
  /// not allowed; "failed to find or claim a block" when the configuration allows no automatic
  /// allocation; NoFreeBlocksError when no block is left; "Block '<cidr>' has <n> free ips
  /// which is less than <min> ips required." when the claimed block is too small. A block the
  /// walk offered with room that is full once loaded (another request of the host filled it)
  /// sends the search on to the next block.
  Result<FoundBlock> FindOrClaimBlock(const Context& ctx, const IPAMConfig& config, int64_t minFree);
};

}  // namespace nerova::ipam
