#pragma once
// lib/ipam/block.h: the working copy of one allocation block, and what assigns, releases and
// reassigns addresses inside it.
//
//   AllocationBlock             a stored block taken out of its pair for one attempt
//   NewBlock                    a new stored block, with host-reserved ordinals at both ends
//   GetAffinityConfig           the owner a block's affinity text names
//   GetBlockCIDRForAddress      the block of a pool that holds an address
//   LargerThanOrEqualToBlock    whether a prefix holds at least one block of a pool
//   OwnershipChange, ReleaseResult, VerifyExpectedOwner, kMaxBlockAddresses
//
//   NEROVA_TRY(ipam::AllocationBlock block, ipam::AllocationBlock::FromPair(pair, clock));
//   block.GarbageCollect(config.ipCooldownSeconds);
//   NEROVA_TRY(auto ips, block.AutoAssign(1, handle, affinity, attrs, true, reserved));
//   ++block.Block().sequenceNumber;
//   pair.value = model::Value::Make(std::move(block).TakeBlock());   // then compare-and-swap
//
// Stored values are shared immutably, so an attempt copies the block out of the pair it read,
// changes the copy through the operations here, and writes a new value made of it; a failed
// write throws the copy away and the next attempt starts from a fresh read. An ordinal is the
// offset of an address from the block's address. Every operation keeps these invariants:
//   1. the allocation list has one entry per ordinal;
//   2. a free ordinal stands in the free list; an allocated one does not;
//   3. every allocation names an attribute that exists;
//   4. assignment takes only free ordinals (from the free list), and only a collection puts
//      ordinals back, at the end of the free list.
// An operation that fails has changed nothing. Time (claim, release and cut-off times, the
// sequence number of a new block) comes from the clock the block was wrapped with; release
// times are whole seconds, as they are stored. A block belongs to one task at a time.

#include "api/ippool.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/key.h"
#include "lib/ipam/addr_filter.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::ipam {

/// The most addresses a block may have (a /16 of IPv4, a /112 of IPv6). Pools admit blocks of
/// at most 4,096 addresses; a larger stored or requested block is refused.
inline constexpr int64_t kMaxBlockAddresses = 65536;

/// What Release did: the addresses it left alone because they were free or cooling down, and
/// per handle part the number of its addresses it released (empty parts are not counted).
struct ReleaseResult {
  std::vector<net::IP> unallocated{};
  std::map<std::string, int64_t> releasedByHandle{};
};

/// The checks and changes of UpdateAllocationOwnership.
struct OwnershipChange {
  /// When not empty, the handle part the address must be recorded under.
  std::string expectedHandle{};
  /// When given, the owner the active and the alternate owner attributes must name.
  std::optional<AttributeOwner> expectedActiveOwner{};
  std::optional<AttributeOwner> expectedAlternateOwner{};
  /// The new handle (its part is recorded); absent keeps the current part.
  std::optional<std::string> newHandle{};
  /// New owner attributes, or a flag to remove them; neither keeps the stored ones.
  std::optional<OwnerAttributes> activeOwnerAttrs{};
  bool clearActiveOwner = false;
  std::optional<OwnerAttributes> alternateOwnerAttrs{};
  bool clearAlternateOwner = false;
};

/// A stored block taken out of its pair for one attempt. Copies are deep.
class AllocationBlock {
 public:
  /// block, checked so that no operation reads outside it: its network parses, it has at most
  /// kMaxBlockAddresses addresses, one allocation entry per address, free-list entries inside
  /// the block and allocations naming attributes that exist. Errors name the block. clock must
  /// outlive the block.
  static Result<AllocationBlock> Wrap(backend::model::AllocationBlock block, const stdx::clock::Clock& clock);
  /// Wrap of a copy of the block pair holds; an error when it holds no block.
  static Result<AllocationBlock> FromPair(const backend::model::KVPair& pair, const stdx::clock::Clock& clock);

  /// The stored block, with all its fields and operations.
  const backend::model::AllocationBlock& Block() const { return block_; }
  backend::model::AllocationBlock& Block() { return block_; }
  /// The stored block, to be written as a new value.
  backend::model::AllocationBlock TakeBlock() && { return std::move(block_); }
  /// The block's network, as read once when wrapped.
  const net::IPNet& CIDR() const { return network_; }
  int64_t NumAddresses() const { return size_; }
  /// The address of ordinal (not checked against the block's size).
  net::IP OrdinalToIP(int64_t ordinal) const;

  /// Assigns up to num free addresses, front of the free list first, passing over those that
  /// reserved matches; all of them share one attribute (handleID, attrs). Each comes with the
  /// block's mask. Fewer than num, none included, is no error. With affinityCheck, a block whose
  /// affinity is absent or is not affinity's fails.
  Result<std::vector<net::IPNet>> AutoAssign(int64_t num, const std::optional<std::string>& handleID,
                                             const AffinityConfig& affinity,
                                             const std::optional<OwnerAttributes>& attrs, bool affinityCheck,
                                             const AddrFilter& reserved);
  /// Assigns address, reserved or not. ResourceAlreadyExists when it is allocated (cooling
  /// down included); the error of IPToOrdinal when it lies outside the block.
  Result<void> Assign(bool affinityCheck, const net::IP& address, const std::optional<std::string>& handleID,
                      const std::optional<OwnerAttributes>& attrs, const AffinityConfig& affinity);
  /// The index of the attribute equal to (handleID, active, alternate, no release time),
  /// added at the end when none is. Absent and empty maps differ; a cooling attribute never
  /// matches.
  int64_t FindOrAddAttribute(const std::optional<std::string>& handleID, const std::optional<OwnerAttributes>& active,
                             const std::optional<OwnerAttributes>& alternate);

  /// The free addresses automatic assignment could hand out: those reserved does not match.
  int64_t NumFreeAddresses(const AddrFilter& reserved) const;
  /// The block's addresses, allocated or not, that reserved matches.
  int64_t NumReservedAddresses(const AddrFilter& reserved) const;
  /// Whether every allocation is under the Windows reserved handle (in any letter case); a
  /// cooling address makes the block non-empty.
  bool Empty() const;
  /// The addresses of all allocated ordinals, in ordinal order.
  std::vector<std::string> InUseIPs() const;
  /// A deep copy.
  AllocationBlock Clone() const { return *this; }

  /// Releases the addresses of options (the last option counts for a repeated address) into
  /// cooldown under one new attribute, then collects with config's cooldown. A sequence number
  /// given and unlike the recorded one (0 for none), or a handle given and unlike the
  /// address's handle part, fails the whole call with ResourceUpdateConflict and changes
  /// nothing; so does an address that does not parse or lies outside the block.
  Result<ReleaseResult> Release(const IPAMConfig& config, std::span<const ReleaseOptions> options);
  /// Releases into cooldown every address whose handle part is options.handle (and whose
  /// recorded sequence number is options.sequenceNumber, when given), then collects, also when
  /// nothing was released; the count released. Without such addresses nothing is collected.
  int64_t ReleaseByHandle(const IPAMConfig& config, const ReleaseOptions& options);
  /// Appends an attribute released now, with no handle and no owner, and gives its index.
  int64_t AddCooldownAttribute();
  /// Frees every cooling address released strictly before now less cooldownSeconds (every one
  /// when it is negative), in ordinal order to the end of the free list, and drops the
  /// attributes nothing refers to, keeping the order of the rest. Whether the block changed.
  bool GarbageCollect(int64_t cooldownSeconds);
  /// The indexes, ascending, of the attributes whose handle part is handleID.
  std::vector<int64_t> AttributeIndexesByHandle(std::string_view handleID) const;
  /// The addresses, in ordinal order, recorded under those attributes (never cooling ones).
  std::vector<net::IP> IPsByHandle(std::string_view handleID) const;
  /// The handle part and owner attributes of an assigned address: ResourceDoesNotExist ("IP is
  /// unassigned") for a free one, IPInCooldown for a cooling one.
  Result<backend::model::AllocationAttribute> AllocationAttributesForIP(const net::IP& address) const;
  /// Points address at the attribute change describes (its sequence number renewed, then a
  /// collection) and gives the handle part it had. ResourceDoesNotExist when it is free;
  /// ResourceUpdateConflict when it is cooling down, under another handle than expected, or
  /// its owners are not the expected ones.
  Result<std::string> UpdateAllocationOwnership(const IPAMConfig& config, const net::IP& address,
                                                const OwnershipChange& change);
  /// Moves address to move.toHandle with exactly move.attrs as active owner and its alternate
  /// owner kept; the handle part it had.
  Result<std::string> MoveIPToHandle(const IPAMConfig& config, const net::IP& address, const MoveOptions& move);
  /// Changes the owner attributes of address, which must be recorded under handleID ("IP <ip>
  /// is not assigned to handle <id>" otherwise); the preconditions apply only to the owner
  /// the updates change.
  Result<void> SetOwnerAttributes(const IPAMConfig& config, const net::IP& address, std::string_view handleID,
                                  const OwnerAttributeUpdates& updates,
                                  const std::optional<OwnerAttributePreconditions>& preconditions);

 private:
  AllocationBlock(backend::model::AllocationBlock block, net::IPNet network, int64_t size, const stdx::clock::Clock& clock)
      : block_(std::move(block)), network_(network), size_(size), clock_(&clock) {}

  const backend::model::AllocationAttribute* AttributeOf(int64_t ordinal) const;
  void Free(int64_t ordinal);
  std::string AffinityText() const;

  backend::model::AllocationBlock block_;
  net::IPNet network_;
  int64_t size_ = 0;
  const stdx::clock::Clock* clock_;
};

/// A new block of cidr with every address free and the clock's time in nanoseconds as its
/// sequence number. With reserved, its first startOfBlock and last endOfBlock ordinals are
/// allocated to one attribute (the handle, owner attribute "note"), also when both are 0.
/// "HostReservedAttr has wrong parameters" for a negative count or more reserved addresses
/// than the block has; an error for a block of more than kMaxBlockAddresses addresses.
Result<backend::model::AllocationBlock> NewBlock(const net::IPNet& cidr, const std::optional<HostReservedAttr>& reserved,
                                        const stdx::clock::Clock& clock);

/// The owner of block's affinity ("host:<name>" or "virtual:<name>"); "could not parse
/// affinity config" for any other text or none.
Result<AffinityConfig> GetAffinityConfig(const backend::model::AllocationBlock& block);

/// The block of pool that holds address: the address masked to the pool's block size (of 32
/// bits for an IPv4 address, 128 otherwise). An error when the block size does not fit.
Result<net::IPNet> GetBlockCIDRForAddress(const net::IP& address, const api::IPPool& pool);

/// Whether cidr's prefix length is at most the pool's block size.
bool LargerThanOrEqualToBlock(const net::IPNet& cidr, const api::IPPool& pool);

/// Nothing when expected is absent or names attrs (AttributeOwner::Matches); else
/// ResourceUpdateConflict on the address: "cannot set <setName>: expected pod=.. namespace=..
/// but found pod=.. namespace=..".
Result<void> VerifyExpectedOwner(const std::optional<OwnerAttributes>& attrs,
                                 const std::optional<AttributeOwner>& expected, const net::IP& address,
                                 std::string_view setName);

}  // namespace nerova::ipam
