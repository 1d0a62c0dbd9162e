#pragma once
// lib/ipam/block_store.h: the engine's one path to the stored blocks and block affinities.
//
//   BlockReaderWriter   reads of blocks and affinities, the pool and block that hold an
//                       address, a host's affine blocks; the claim of a block (pending
//                       affinity, block created with its affinity, affinity confirmed), the
//                       release of an affinity, and the search for a usable block
//   PoolFilteredBlocks, BlockForIP      results of the look-ups
//   kAffinityStatePending, kAffinityStateConfirmed, kAffinityStatePendingDeletion
//
//   BlockReaderWriter store(client, pools, clock);
//   NEROVA_TRY(model::KVPair pending, store.GetPendingAffinity(ctx, affinity, cidr));
//   NEROVA_TRY(model::KVPair block, store.ClaimAffineBlock(ctx, pending, config, reserved, affinity));
//
// A claim is always GetPendingAffinity, then ClaimAffineBlock, which confirms the affinity; a
// release marks the affinity pending deletion, deletes the block when it is empty or else takes
// the affinity out of it, and deletes the affinity. Every write is a compare-and-swap on the
// revision read; an update conflict comes back to the caller, which retries from a fresh read
// (nothing here retries). Coordination between hosts rests on the block's create: of several
// hosts claiming one block, exactly one create succeeds and the others drop their pending
// affinity. A process that stops between the steps leaves a pending affinity without block, or
// an affinity pending deletion; the same host's next claim, or a repeated release, takes it up.
//
// The value is copied freely; its operations may run on several tasks at once. The backend,
// the pool source and the clock must outlive every copy.

#include "api/ippool.h"
#include "lib/backend/api/client.h"
#include "lib/backend/model/key.h"
#include "lib/ipam/addr_filter.h"
#include "lib/ipam/interface.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nerova::ipam {

/// The states of a block affinity: claimed but not yet confirmed, held, being released.
inline constexpr std::string_view kAffinityStatePending = "pending";
inline constexpr std::string_view kAffinityStateConfirmed = "confirmed";
inline constexpr std::string_view kAffinityStatePendingDeletion = "pendingDeletion";

/// Blocks sorted by whether one of the pools holds their first address, each in input order.
struct PoolFilteredBlocks {
  std::vector<net::IPNet> inPools{};
  std::vector<net::IPNet> outsidePools{};
};

/// The block holding an address (none when no listed block does) and the listing looked in,
/// which a caller resolving many addresses of that IP version passes back to list its blocks
/// only once.
struct BlockForIP {
  std::optional<net::IPNet> cidr{};
  std::shared_ptr<const backend::model::KVPairList> blocks{};
};

class BlockReaderWriter {
 public:
  BlockReaderWriter(backend::api::ClientSharedPtr client, std::shared_ptr<PoolAccessorInterface> pools,
                    const stdx::clock::Clock& clock)
      : client_(std::move(client)), pools_(std::move(pools)), clock_(&clock) {}

  backend::api::Client& Client() const { return *client_; }
  PoolAccessorInterface& Pools() const { return *pools_; }
  const stdx::clock::Clock& Clock() const { return *clock_; }

  // Reads; always of the latest revision.
  /// The affinity of affinity's owner to the block cidr; the backend's error unchanged
  /// (ResourceDoesNotExist when there is none).
  Result<backend::model::KVPair> QueryAffinity(const Context& ctx, const AffinityConfig& affinity,
                                               const net::IPNet& cidr) const;
  /// The block cidr; the backend's error unchanged.
  Result<backend::model::KVPair> QueryBlock(const Context& ctx, const net::IPNet& cidr) const;
  /// The CIDRs of every block affinity of the owner and IP version (0: both), in the order
  /// listed, whatever their state. ResourceDoesNotExist is passed on without a log line.
  Result<std::vector<net::IPNet>> GetAffineBlocks(const Context& ctx, const AffinityConfig& affinity,
                                                  int ipVersion) const;
  /// blocks sorted by FindContainingPool of their first address; its first error ends it.
  static Result<PoolFilteredBlocks> FilterBlocksByPools(std::span<const net::IPNet> blocks,
                                                        std::span<const api::IPPool> pools);
  /// The first pool (a copy) whose CIDR holds address, or none. A pool whose CIDR does not
  /// parse stops the walk with the parser's error.
  static Result<std::optional<api::IPPool>> FindContainingPool(std::span<const api::IPPool> pools,
                                                               const net::IP& address);
  /// The first pool (a copy) holding address among enabledPools; when they are absent (null,
  /// which is not an empty list), among the pool source's enabled pools of address's IP
  /// version. Pools whose CIDR does not parse are passed over with a warning.
  Result<std::optional<api::IPPool>> GetPoolForIP(const Context& ctx, const net::IP& address,
                                                  const std::vector<api::IPPool>* enabledPools) const;
  /// The first block of blocks holding address (blocks listed by address's IP version when
  /// null), with the listing used.
  Result<BlockForIP> GetBlockForIP(const Context& ctx, const net::IP& address,
                                   std::shared_ptr<const backend::model::KVPairList> blocks) const;

  // The claim.
  /// affinity's claim on cidr, now pending or confirmed: created pending, or an existing one
  /// written back as pending unless it is confirmed (then given as stored). An update conflict
  /// when another task changed it in between.
  Result<backend::model::KVPair> GetPendingAffinity(const Context& ctx, const AffinityConfig& affinity,
                                                    const net::IPNet& cidr) const;
  /// Creates the block of the pending affinity (with reserved's ordinals, its affinity text and
  /// the claim time) and confirms the affinity; the block as stored. A block already stored
  /// with this owner's affinity text is taken as it is (its cooled addresses collected in
  /// memory); one stored with another text or none makes the claim drop its pending affinity
  /// and fail with ErrBlockClaimConflict.
  Result<backend::model::KVPair> ClaimAffineBlock(const Context& ctx, const backend::model::KVPair& pendingAffinity,
                                                  const IPAMConfig& config,
                                                  const std::optional<HostReservedAttr>& reserved,
                                                  const AffinityConfig& affinity) const;
  /// affinity written back as confirmed; when that write fails but the stored affinity is
  /// confirmed already, the stored one, else the write's error.
  Result<backend::model::KVPair> ConfirmAffinity(const Context& ctx, const backend::model::KVPair& affinity) const;

  // The release.
  /// Releases affinity's claim on the block cidr: the block is deleted when empty, else its
  /// affinity is taken out, then the affinity is deleted. Fails without writing when the host
  /// is empty, when expectedSequenceNumber is given and the block's differs ("IPAM block updated
  /// since we last read it"), when requireEmpty is set and the block is not empty
  /// (ErrBlockNotEmpty), and when the block names another owner (ErrBlockClaimConflict, after
  /// deleting the stale affinity). A read error, does-not-exist included, is returned.
  Result<void> ReleaseBlockAffinity(const Context& ctx, const IPAMConfig& config, bool requireEmpty,
                                    std::optional<uint64_t> expectedSequenceNumber, const AffinityConfig& affinity,
                                    const net::IPNet& cidr) const;

  // The search (block_search.cc).
  /// The block affinity's owner should claim next: over each pool in order, from the owner's
  /// own start, the first block not stored yet or stored as the owner's own with room; then an
  /// empty block of another owner claimed 60 seconds ago or more, whose affinity is released
  /// to free it. NoFreeBlocksError when there is none; the context's error when it ends during
  /// the releases.
  Result<net::IPNet> FindUsableBlock(const Context& ctx, const AffinityConfig& affinity,
                                     std::span<const api::IPPool> pools, const AddrFilter& reservations,
                                     const IPAMConfig& config) const;

 private:
  backend::api::ClientSharedPtr client_;
  std::shared_ptr<PoolAccessorInterface> pools_;
  const stdx::clock::Clock* clock_;
};

}  // namespace nerova::ipam
