#pragma once
// lib/ipam/block_search.h: the order in which a host is offered the blocks of a pool.
//
//   RandomBlockGenerator   a walk over every block of a pool, from a start drawn from the
//                          host's name: the same host starts at the same block every time
//   BlockGenerator         a walk over the block-sized subnets of a CIDR, in address order
//   DetermineSeed          the seed of a host's walk: FNV-1 of its name, or the clock for
//                          single-address blocks
//   DrawBlockStart         the walk's start for a seed: uniform below the block count
//
//   RandomBlockWalk walk = RandomBlockGenerator(pool, "node-a", clock);
//   while (std::optional<net::IPNet> block = walk.Next()) { ... }   // each block once
//
// The free-block search built on these is BlockReaderWriter::FindUsableBlock (block_store.h).
// Block counts and indexes are unbounded integers (an IPv6 pool may hold 2^128 addresses); a
// walk computes each block from its index and holds a constant amount of state, so no pool is
// ever enumerated in advance. The start is drawn by our own sampler over std::mt19937_64,
// whose output the standard fixes, so a host starts at the same block on every platform. A
// walk belongs to one task.

#include "api/ippool.h"
#include "lib/net/big_int.h"
#include "lib/net/ip.h"
#include "lib/std/clock/clock.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace nerova::ipam {

/// The seed of hostname's walk over blocks of blockMask: when every block is a single address
/// (the mask's ones fill its width; an absent or non-canonical mask counts as 0 of 0), the
/// clock's wall time in nanoseconds since the epoch, so such walks start anywhere; otherwise
/// the 32-bit FNV-1 hash of the name's bytes.
int64_t DetermineSeed(const std::optional<net::IPMask>& blockMask, std::string_view hostname,
                      const stdx::clock::Clock& clock);

/// A number drawn uniformly from 0 .. count - 1 by a generator seeded with seed (0 when count is
/// 0 or 1); the same seed and count give the same number everywhere. count is at most 2^128.
net::BigInt DrawBlockStart(int64_t seed, const net::BigInt& count);

/// A walk over the N blocks of a pool, from block S: S, S+1, ..., N-1, 0, ..., S-1, then none.
class RandomBlockWalk {
 public:
  /// The next block (its first address and the block mask), or none once every block was
  /// given, and ever after.
  std::optional<net::IPNet> Next();
  /// N: the pool's size divided by the block's (0 when a block is larger than the pool).
  const net::BigInt& Count() const { return count_; }
  /// S, the block the walk starts at.
  const net::BigInt& Start() const { return start_; }

 private:
  friend RandomBlockWalk RandomBlockGenerator(const api::IPPool& pool, std::string_view hostname,
                                              const stdx::clock::Clock& clock);
  RandomBlockWalk() = default;

  net::IP base_{};
  net::IPMask mask_{};
  unsigned hostBits_ = 0;
  net::BigInt count_{};
  net::BigInt start_{};
  net::BigInt index_{};
  net::BigInt returned_{};
};

/// The walk over every block of pool (its CIDR and block size) for hostname. A pool whose CIDR
/// does not parse, or whose block size does not fit its address family, gives an empty walk
/// (logged).
RandomBlockWalk RandomBlockGenerator(const api::IPPool& pool, std::string_view hostname, const stdx::clock::Clock& clock);

/// A walk over the blocks of a CIDR in ascending address order.
class SequentialBlockWalk {
 public:
  /// The next block inside the CIDR, or none.
  std::optional<net::IPNet> Next();

 private:
  friend SequentialBlockWalk BlockGenerator(const api::IPPool& pool, const net::IPNet& cidr);
  SequentialBlockWalk() = default;

  net::IP next_{};
  net::IPNet within_{};
  net::IPMask mask_{};
  net::BigInt step_{};
  bool over_ = true;
};

/// The walk over cidr's blocks of pool's block size (of 32 bits when cidr's address has a
/// 4-byte form, else 128), from cidr's address. Callers check first that cidr is at least one
/// block wide and lies in the pool.
SequentialBlockWalk BlockGenerator(const api::IPPool& pool, const net::IPNet& cidr);

}  // namespace nerova::ipam
