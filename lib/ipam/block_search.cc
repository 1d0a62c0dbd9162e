/*
 * Picks an address block for a host from the configured pools. A walk turns block indexes into
 * CIDRs one by one, starting at an index drawn from a seed and wrapping at the end.
 * FindUsableBlock lists the stored blocks once, then compares every pool's walk with that listing:
 * an unstored block, or the host's own with room, is returned at once, while empty blocks of
 * others are only noted. Those are tried in the order found, after all pools have run out. The
 * sequential walk is separate and goes upward through a CIDR.
 */
#include "lib/ipam/block_search.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/ipam/block.h"
#include "lib/ipam/block_store.h"
#include "lib/ipam/errors.h"
#include "lib/net/prefix.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/hash/fnv.h"
#include "platform/log/log.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <chrono>
#include <random>
#include <utility>
#include <vector>

namespace nerova::ipam {

namespace model = backend::model;

namespace {

namespace log = platform::log;

using net::BigInt;
using net::Uint128;

// How long after its claim an empty block of another owner may be taken over.
constexpr std::chrono::seconds kReclaimAge{60};

// Number of bits needed to write value: 0 for 0, 10 for 999.
int BitLength(Uint128 value) {
  int bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

// Shifting a 128-bit value by 128 is undefined, so the full mask is a case of its own.
Uint128 LowBits(int bits) { return bits >= 128 ? ~Uint128(0) : (Uint128(1) << bits) - 1; }

// The address width of a pool or block address: 32 for one with a 4-byte form, else 128.
int WidthOf(const net::IP& address) { return address.Size() == 4 ? 32 : 128; }

}  // namespace

int64_t DetermineSeed(const std::optional<net::IPMask>& blockMask, std::string_view hostname,
                      const stdx::clock::Clock& clock) {
  const auto [ones, bits] = blockMask ? blockMask->PrefixSize() : std::pair<int, int>{0, 0};
  // An absent mask arrives here as 0 of 0 and so takes the clock branch too, as a /32 does with 32
  // of 32.
  if (ones == bits) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  }
  return static_cast<int64_t>(stdx::hash::Fnv32(hostname));
}

// Rejection sampling: draw just enough bits to cover the range and redraw whatever lies above it,
// since a modulo would favour low numbers. For count 1000 the highest is 999, 10 bits give 0 to
// 1023, and 1000 to 1023 are drawn again. At least half of the masked range is accepted, so few
// rounds are expected.
BigInt DrawBlockStart(int64_t seed, const BigInt& count) {
  // With count 0 the subtraction below would give -1, which is no unsigned number.
  if (count <= BigInt(int64_t{1})) {
    return BigInt();
  }
  // count - 1 fits 128 bits because count is at most 2^128.
  const Uint128 highest = *(count - BigInt(int64_t{1})).ToUint128();
  const int bits = BitLength(highest);
  std::mt19937_64 generator(static_cast<uint64_t>(seed));
  for (;;) {
    // Two 64-bit words when the range needs more than 64 bits, else one; then the low bits.
    Uint128 drawn = generator();
    // The first word is the low half and the second the high half; swapping them, or always
    // drawing two, would move the start of existing hosts.
    if (bits > 64) {
      drawn |= Uint128(generator()) << 64;
    }
    drawn &= LowBits(bits);
    if (drawn <= highest) {
      return BigInt::FromUint128(drawn);
    }
  }
}

RandomBlockWalk RandomBlockGenerator(const api::IPPool& pool, std::string_view hostname,
                                     const stdx::clock::Clock& clock) {
  // Until count_ is set the walk has 0 blocks, so the early returns below hand back one whose
  // first Next gives none.
  RandomBlockWalk walk;
  Result<net::ParsedCIDR> cidr = net::ParseCIDR(pool.spec.cidr);
  if (!cidr) {
    log::Errorf("Error parsing CIDR: %s %v", stdx::gofmt::Excerpt(pool.spec.cidr), cidr.error());
    return walk;
  }
  const net::IP base = cidr->net.ip;
  const int width = WidthOf(base);
  auto [poolOnes, maskBits] = cidr->net.mask.PrefixSize();
  // A mapped pool with a /120 mask thus counts as /24, in the same 32-bit terms as the block size.
  if (maskBits == 128 && width == 32) {
    poolOnes -= 96;  // an IPv4-mapped pool: its mask counts the mapping prefix too
  }
  // The range is tested on the wide integer before the cast, so a huge block size cannot be
  // narrowed into a valid one.
  const std::optional<net::IPMask> mask =
      pool.spec.blockSize >= 0 && pool.spec.blockSize <= width
          ? net::IPMask::CIDRMask(static_cast<int>(pool.spec.blockSize), width)
          : std::nullopt;
  // poolOnes is negative when a mapped pool's mask is shorter than the 96-bit mapping prefix.
  if (!mask || poolOnes < 0) {
    log::Errorf("Block size %d does not fit pool %s", pool.spec.blockSize, stdx::gofmt::Excerpt(pool.spec.cidr));
    return walk;
  }
  const int blockOnes = static_cast<int>(pool.spec.blockSize);
  walk.base_ = base;
  walk.mask_ = *mask;
  walk.hostBits_ = static_cast<unsigned>(width - blockOnes);
  // A /16 pool of /26 blocks has 2^10 = 1024 of them. The comparison also keeps a negative
  // difference out of the unsigned cast.
  walk.count_ = blockOnes >= poolOnes ? BigInt::Pow2(static_cast<unsigned>(blockOnes - poolOnes)) : BigInt();
  walk.start_ = DrawBlockStart(DetermineSeed(mask, hostname, clock), walk.count_);
  walk.index_ = walk.start_;
  return walk;
}

std::optional<net::IPNet> RandomBlockWalk::Next() {
  // The end is found by counting blocks given, not by comparing index_ with start_, because the
  // two are equal both before the first block and after the last.
  if (returned_ >= count_) {
    return std::nullopt;
  }
  // index < count <= 2^(width - pool ones), so its offset fits 128 bits.
  const Uint128 index = *index_.ToUint128();
  const Uint128 offset = index == 0 ? 0 : index << hostBits_;
  const net::IP address = net::IncrementIP(base_, BigInt::FromUint128(offset));
  // Returning before index_ and returned_ move means that later calls stop at this same index.
  if (address.Size() != 4 && address.Size() != 16) {
    log::Errorf("failed to generate ip(%v)", address);
    return std::nullopt;
  }
  const BigInt one(int64_t{1});
  // Wraps to 0 after the last block: with count 4, index 2 leaves 2 and goes on to 3, while index
  // 3 leaves 1 and goes to 0.
  index_ = count_ - index_ > one ? index_ + one : BigInt();
  returned_ = returned_ + one;
  return net::IPNet(address, mask_);
}

SequentialBlockWalk BlockGenerator(const api::IPPool& pool, const net::IPNet& cidr) {
  // A new walk is already over; only the end of this function opens it, so a block size that does
  // not fit yields nothing.
  SequentialBlockWalk walk;
  const int width = cidr.ip.To4().IsEmpty() ? 128 : 32;
  if (pool.spec.blockSize < 0 || pool.spec.blockSize > width) {
    return walk;
  }
  const std::optional<net::IPMask> mask = net::IPMask::CIDRMask(static_cast<int>(pool.spec.blockSize), width);
  if (!mask) {
    return walk;
  }
  // The address is brought to the 4-byte form so that its length agrees with the 32-bit mask.
  walk.next_ = width == 32 ? cidr.ip.To4() : cidr.ip;
  walk.within_ = cidr;
  walk.mask_ = *mask;
  // The distance between block starts: 2^(32 - 26) = 64 addresses for /26.
  walk.step_ = BigInt::Pow2(static_cast<unsigned>(width - pool.spec.blockSize));
  walk.over_ = false;
  return walk;
}

std::optional<net::IPNet> SequentialBlockWalk::Next() {
  // Only the block's first address is tested against the CIDR. over_ latches the end, so next_ is
  // not looked at again.
  if (over_ || !within_.Contains(next_)) {
    over_ = true;
    return std::nullopt;
  }
  net::IPNet block(next_, mask_);
  next_ = net::IncrementIP(next_, step_);
  return block;
}

// The search for a usable block.

namespace {

// What the search needs to know of one stored block.
struct BlockInfo {
  // With the defaults a block has no room and is not empty, so it passes neither test of the
  // search.
  int64_t numFree = 0;
  AffinityConfig affinityCfg{};
  bool empty = false;
  net::IPNet cidr{};
  platform::k8s::meta::Time claimTime{};
  uint64_t seqNo = 0;
};

}  // namespace

Result<net::IPNet> BlockReaderWriter::FindUsableBlock(const Context& ctx, const AffinityConfig& affinity,
                                                      std::span<const api::IPPool> pools,
                                                      const AddrFilter& reservations, const IPAMConfig& config) const {
  if (pools.empty()) {
    return Error::New(fmt::format("no configured Nerova pools for {}:{}", affinity.affinityType, affinity.host));
  }
  NEROVA_TRY(model::KVPairList listed, client_->List(ctx, model::BlockListOptions{}, ""));

  absl::flat_hash_map<net::Prefix, BlockInfo> stored;
  stored.reserve(listed.kvPairs.size());
  for (const auto& kv : listed.kvPairs) {
    const auto* key = kv->key.Get<model::BlockKey>();
    if (key == nullptr) {
      continue;
    }
    // This reference is used only within the iteration, as a later insertion into the map may move
    // its entries.
    BlockInfo& info = stored[key->cidr.Masked()];
    info.cidr = net::IPNetFromPrefix(key->cidr);
    Result<AllocationBlock> block = AllocationBlock::FromPair(*kv, *clock_);
    if (!block) {
      // Kept as a block without room, so that it is never offered.
      log::WithField("error", block.error()).Warnf("Passing over unreadable block %s", info.cidr);
      continue;
    }
    // Must come before the free count and the emptiness are read, so that both reflect its result.
    block->GarbageCollect(config.ipCooldownSeconds);
    const model::AllocationBlock& b = block->Block();
    info.numFree = block->NumFreeAddresses(reservations);
    info.affinityCfg = {.affinityType = b.AffinityType(), .host = b.Host()};
    info.empty = block->Empty();
    info.claimTime = b.affinityClaimTime.value_or(platform::k8s::meta::Time());
    info.seqNo = b.sequenceNumber;
  }

  // Points into stored, which must not change from here on.
  std::vector<const BlockInfo*> reclaimable;
  for (const api::IPPool& pool : pools) {
    log::Debugf("Looking for blocks in pool %s (%s)", pool.metadata.name, stdx::gofmt::Excerpt(pool.spec.cidr));
    RandomBlockWalk walk = RandomBlockGenerator(pool, affinity.host, *clock_);
    while (std::optional<net::IPNet> candidate = walk.Next()) {
      // Comes before the lookup, so even the host's own block is passed over when wholly reserved.
      if (reservations.MatchesWholeCIDR(*candidate)) {
        log::WithField("cidr", candidate->String()).Debug("Skipping block that is entirely reserved.");
        continue;
      }
      auto it = stored.find(net::PrefixFromIPNet(*candidate));
      if (it == stored.end()) {
        log::Infof("Found free block: %+v", *candidate);
        return *candidate;
      }
      const BlockInfo& info = it->second;
      if (info.affinityCfg == affinity && info.numFree != 0) {
        log::Debugf("Block %s already assigned to host, has free space", *candidate);
        return *candidate;
      }
      // The host's own blocks with room have returned above, so what is noted here belongs to
      // another owner or to none.
      if (info.empty && info.numFree != 0) {
        reclaimable.push_back(&info);
      }
    }
  }

  if (!reclaimable.empty()) {
    log::Info("Ran out of unclaimed blocks, trying to reclaim an empty one.");
    const auto now = clock_->Now();
    for (size_t i = 0; i < reclaimable.size(); ++i) {
      const BlockInfo& info = *reclaimable[i];
      // A block without claim time counts as claimed long ago.
      const auto age = info.claimTime.IsZero() ? stdx::clock::Duration::max()
                                               : std::chrono::duration_cast<stdx::clock::Duration>(
                                                     now - info.claimTime.TimePoint());
      // A claim time ahead of this clock gives a negative age and is passed over as well.
      if (age < kReclaimAge) {
        log::Infof("Block %s was claimed %.1fs ago by another node, not trying to reclaim it.", info.cidr,
                   std::chrono::duration<double>(age).count());
        continue;
      }
      // The owner and sequence number are those of the listing, not read afresh. A failure only
      // moves the search on to the next candidate, unless the context has ended.
      Result<void> released = ReleaseBlockAffinity(ctx, config, true, info.seqNo, info.affinityCfg, info.cidr);
      if (released) {
        log::Infof("Reclaimed empty block: %s", info.cidr);
        return info.cidr;
      }
      log::Warnf("Failed to release affinity while trying to reclaim block. %v left to try: %s",
                 reclaimable.size() - i, released.error());
      if (std::optional<Error> ended = ctx.Err()) {
        log::Warn("Context expired while trying to reclaim empty blocks.  Giving up.");
        return *ended;
      }
    }
    log::Warn("Unable to reclaim any empty blocks.");
  }
  log::Warn("No free blocks found in any pool.");
  return Error::Make<NoFreeBlocksError>("No Free Blocks");
}

}  // namespace nerova::ipam
