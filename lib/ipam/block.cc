/*
 * Turns a stored block into a checked working copy, assigns and counts addresses in it, and builds
 * new stored blocks. The state the methods share is the allocation list (ordinal to attribute
 * index, or nothing when free), the free list and the attribute table. Wrap must come first: it
 * fixes the network and size and checks list lengths and ranges, and the methods after it index
 * those lists without testing again. AutoAssign and Assign obtain an attribute index from
 * FindOrAddAttribute, write it into the allocation list and take the ordinal off the free list.
 * The counting methods read the same lists and change nothing.
 */
#include "lib/ipam/block.h"

#include "lib/errors/errors.h"
#include "lib/ipam/block_internal.h"
#include "lib/std/gofmt/excerpt.h"
#include "platform/log/log.h"

#include <absl/strings/match.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nerova::ipam {

namespace model = backend::model;
namespace {

namespace log = platform::log;

// The colon belongs to the prefix: "host:node-1" yields "node-1", while "hostname" matches neither
// prefix.
constexpr std::string_view kHostPrefix = "host:";
constexpr std::string_view kVirtualPrefix = "virtual:";

// The number of host bits of a block of network, or nothing when that block would have more
// than kMaxBlockAddresses addresses.
std::optional<int> HostBits(const net::IPNet& network) {
  const auto [ones, bits] = network.mask.PrefixSize();
  const int hostBits = bits - ones;
  // The range tests must stand before the shift: a negative count is undefined behaviour, and 1 <<
  // 63 would come out negative and pass the size test. An IPv4 /26 has 6 host bits and 64
  // addresses; 16 host bits just fit and 17 do not.
  if (hostBits < 0 || hostBits > 62 || (int64_t{1} << hostBits) > kMaxBlockAddresses) {
    return std::nullopt;
  }
  return hostBits;
}

Error TooLarge(std::string_view cidr, const net::IPNet& network) {
  return Error::New(fmt::format("block {} has {} addresses, more than the {} a block may hold", cidr,
                                network.NumAddrs().String(), kMaxBlockAddresses));
}

}  // namespace

Result<AllocationBlock> AllocationBlock::Wrap(model::AllocationBlock block, const stdx::clock::Clock& clock) {
  Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(block.cidr);
  if (!parsed || parsed->ip.IsEmpty()) {
    return Error::New(fmt::format("block {}: the network does not parse", stdx::gofmt::QuoteExcerpt(block.cidr)));
  }
  // The block's operations count ordinals from the address as written, as the stored block's do.
  const net::IPNet network(parsed->ip, parsed->net.mask);
  const std::optional<int> hostBits = HostBits(network);
  if (!hostBits) {
    return TooLarge(block.cidr, network);
  }
  const int64_t size = int64_t{1} << *hostBits;
  const size_t entries = block.allocations ? block.allocations->size() : 0;
  // A missing list is reported as 0 entries. A /26 needs exactly 64, since methods such as
  // AttributeOf use the ordinal directly as an index.
  if (!block.allocations || entries != static_cast<size_t>(size)) {
    return Error::New(fmt::format("block {} has {} allocation entries for its {} addresses", block.cidr, entries, size));
  }
  // A block without a free list is accepted; AutoAssign then assigns nothing and NumFreeAddresses
  // gives 0. For entries that exist, this loop checks the range alone. AutoAssign copes with an
  // ordinal that is also allocated or is listed twice.
  if (block.unallocated) {
    for (int64_t ordinal : *block.unallocated) {
      if (ordinal < 0 || ordinal >= size) {
        return Error::New(
            fmt::format("block {} lists free ordinal {}, outside its {} addresses", block.cidr, ordinal, size));
      }
    }
  }
  // AttributeOf follows allocation entries into the attribute table without a bounds check and
  // relies on this one.
  NEROVA_CHECK(block.CheckAttributeIndexes());
  return AllocationBlock(std::move(block), network, size, clock);
}

Result<AllocationBlock> AllocationBlock::FromPair(const model::KVPair& pair, const stdx::clock::Clock& clock) {
  const model::AllocationBlock* stored = pair.value.Get<model::AllocationBlock>();
  if (stored == nullptr) {
    return Error::New(fmt::format("{} holds no allocation block but {:?}", pair.key ? pair.key.String() : "the pair",
                                  pair.value.TypeName()));
  }
  // Wrap takes its block by value, so this call makes the copy and later changes do not reach the
  // value the pair holds.
  return Wrap(*stored, clock);
}

net::IP AllocationBlock::OrdinalToIP(int64_t ordinal) const {
  if (ordinal < 0) {
    return block_.OrdinalToIP(ordinal);
  }
  return internal::AddOrdinal(network_.ip, static_cast<uint64_t>(ordinal));
}

// Null means the ordinal is free. The ordinal must lie in 0 to size_ - 1. The pointer leads into
// the attribute table, so do not keep it across a call that may add an attribute, because growth
// can move the table.
const model::AllocationAttribute* AllocationBlock::AttributeOf(int64_t ordinal) const {
  const std::optional<int64_t>& entry = (*block_.allocations)[static_cast<size_t>(ordinal)];
  if (!entry) {
    return nullptr;
  }
  return &(*block_.attributes)[static_cast<size_t>(*entry)];
}

// Absent and empty affinity come out alike here; code that must tell them apart reads
// block_.affinity itself, as Assign does.
std::string AllocationBlock::AffinityText() const { return block_.affinity.value_or(""); }

Result<std::vector<net::IPNet>> AllocationBlock::AutoAssign(int64_t num, const std::optional<std::string>& handleID,
                                                            const AffinityConfig& affinity,
                                                            const std::optional<OwnerAttributes>& attrs,
                                                            bool affinityCheck, const AddrFilter& reserved) {
  // Both affinity failures return before anything is changed. Without affinityCheck, a block with
  // another owner's affinity is used silently, and one with no affinity is used after a warning.
  if (affinityCheck && block_.affinity && *block_.affinity != affinity.String()) {
    return Error::New(fmt::format("Block affinity ({}) does not match provided ({}:{})",
                                  stdx::gofmt::Excerpt(*block_.affinity), affinity.affinityType, affinity.host));
  }
  if (!block_.affinity) {
    log::Warnf("Attempting to assign IPs from block with no affinity: %v", block_.cidr);
    if (affinityCheck) {
      return Error::New(fmt::format("Attempt to assign from block {} with no affinity", block_.cidr));
    }
  }
  std::vector<net::IPNet> assigned;
  if (num > 0 && block_.unallocated) {
    std::vector<int64_t>& freeList = *block_.unallocated;
    std::optional<int64_t> attribute;
    // The free list is compacted in place: skipped ordinals keep their places, assigned ones go.
    size_t kept = 0;
    // next reads and kept writes, and kept never passes next, so no unread entry is overwritten.
    // With free list 3, 4, 5, 6, num 2 and ordinal 4 reserved, 3 and 5 are assigned, 4 moves to
    // the front, and the loop stops with next 3 and kept 1.
    size_t next = 0;
    for (; next < freeList.size() && static_cast<int64_t>(assigned.size()) < num; ++next) {
      const int64_t ordinal = freeList[next];
      // This reference stays valid through FindOrAddAttribute below, which can grow the attribute
      // table but leaves the allocation list alone.
      std::optional<int64_t>& entry = (*block_.allocations)[static_cast<size_t>(ordinal)];
      const net::IP ip = OrdinalToIP(ordinal);
      if (entry) {
        // A damaged stored block lists an allocated ordinal as free: never hand it out twice.
        log::WithField("block", block_.cidr).Warnf("Allocated ordinal %d is in the free list; passing over it", ordinal);
        freeList[kept++] = ordinal;
        continue;
      }
      if (reserved.MatchesIP(ip)) {
        // The level is tested first so that the address is not formatted for a message nobody will
        // see.
        if (log::IsLevelEnabled(log::Level::kDebug)) {
          log::WithField("addr", log::Stringer{ip.String()}).Debug("Skipping reserved IP.");
        }
        freeList[kept++] = ordinal;
        continue;
      }
      // The attribute is looked up when the first address is really taken, so a call that assigns
      // nothing leaves no unused attribute behind. Later addresses reuse the index.
      if (!attribute) {
        attribute = FindOrAddAttribute(handleID, attrs, std::nullopt);
      }
      entry = *attribute;
      assigned.emplace_back(ip, network_.mask);
      block_.SetSequenceNumberForOrdinal(ordinal);
    }
    // When nothing was assigned the two are equal and the list is already right. Otherwise the
    // unread tail closes the gap: in the example above, 6 moves behind 4 and the list ends as 4,
    // 6. The three-argument std::move is the algorithm; it returns the new end, from which erase
    // cuts.
    if (kept != next) {
      freeList.erase(std::move(freeList.begin() + static_cast<ptrdiff_t>(next), freeList.end(),
                               freeList.begin() + static_cast<ptrdiff_t>(kept)),
                     freeList.end());
    }
  }
  log::Debugf("Block %s returned ips: %v", block_.cidr, assigned);
  return assigned;
}

Result<void> AllocationBlock::Assign(bool affinityCheck, const net::IP& address,
                                     const std::optional<std::string>& handleID,
                                     const std::optional<OwnerAttributes>& attrs, const AffinityConfig& affinity) {
  if (affinityCheck && block_.affinity && *block_.affinity != affinity.String()) {
    return Error::New("Block host affinity does not match");
  }
  if (!block_.affinity) {
    log::Warnf("Attempting to assign IP from block with no affinity: %v", block_.cidr);
    if (affinityCheck) {
      return Error::New(fmt::format("Attempt to assign from block {} with no affinity", block_.cidr));
    }
  }
  // An address outside the block must fail here, because the ordinal indexes the allocation list
  // directly on the next line.
  NEROVA_TRY(const int64_t ordinal, block_.IPToOrdinal(address));
  std::optional<int64_t>& entry = (*block_.allocations)[static_cast<size_t>(ordinal)];
  if (entry) {
    return Error::Make<errors::ErrorResourceAlreadyExists>(Error::New("Address already assigned in block"),
                                                           address.String());
  }
  // Changes start here, after the last check that can fail, so a refused call leaves the block as
  // it was.
  block_.SetSequenceNumberForOrdinal(ordinal);
  entry = FindOrAddAttribute(handleID, attrs, std::nullopt);
  if (block_.unallocated) {
    std::vector<int64_t>& freeList = *block_.unallocated;
    // The address may stand anywhere in the list, hence the search. Erasing in place keeps the
    // order of the rest, which AutoAssign follows. An ordinal that is not listed is tolerated.
    if (auto it = std::find(freeList.begin(), freeList.end(), ordinal); it != freeList.end()) {
      freeList.erase(it);
    }
  }
  return Ok();
}

// The search compares whole attributes, so the same handle with different owners gets a separate
// entry. New entries go at the end, which keeps the indexes already in the allocation list
// correct.
int64_t AllocationBlock::FindOrAddAttribute(const std::optional<std::string>& handleID,
                                            const std::optional<OwnerAttributes>& active,
                                            const std::optional<OwnerAttributes>& alternate) {
  if (!block_.attributes) {
    block_.attributes.emplace();
  }
  std::vector<model::AllocationAttribute>& table = *block_.attributes;
  model::AllocationAttribute candidate{.handleID = handleID, .activeOwnerAttrs = active, .alternateOwnerAttrs = alternate};
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] == candidate) {
      log::Debugf("Attribute '%+v' already exists", internal::AttributeForLog{&table[i]});
      return static_cast<int64_t>(i);
    }
  }
  table.push_back(std::move(candidate));
  // candidate has been moved from by now, so the log reads the stored entry.
  log::Debugf("New allocation attribute: %#v", internal::AttributeForLog{&table.back()});
  return static_cast<int64_t>(table.size() - 1);
}

// Answers from the filter's view of the whole network where it can: 0 when all of it is reserved,
// the free list's length when none is. Only a partial overlap needs a test of each free address.
int64_t AllocationBlock::NumFreeAddresses(const AddrFilter& reserved) const {
  if (reserved.MatchesWholeCIDR(network_)) {
    return 0;
  }
  if (!block_.unallocated) {
    return 0;
  }
  if (!reserved.MatchesSome(network_)) {
    return static_cast<int64_t>(block_.unallocated->size());
  }
  return std::count_if(block_.unallocated->begin(), block_.unallocated->end(),
                       [&](int64_t ordinal) { return !reserved.MatchesIP(OrdinalToIP(ordinal)); });
}

int64_t AllocationBlock::NumReservedAddresses(const AddrFilter& reserved) const {
  if (reserved.MatchesWholeCIDR(network_)) {
    return size_;
  }
  if (!reserved.MatchesSome(network_)) {
    return 0;
  }
  int64_t count = 0;
  // Walks all ordinals instead of the free list, because allocated addresses that match count too.
  for (int64_t ordinal = 0; ordinal < size_; ++ordinal) {
    count += reserved.MatchesIP(OrdinalToIP(ordinal)) ? 1 : 0;
  }
  return count;
}

bool AllocationBlock::Empty() const {
  for (int64_t ordinal = 0; ordinal < size_; ++ordinal) {
    const model::AllocationAttribute* attribute = AttributeOf(ordinal);
    // A free ordinal has no attribute and is passed over, so a wholly free block is empty. An
    // attribute without a handle, as a cooling address has, counts as use. The handle is rebuilt
    // as an absl::string_view because that type need not be std::string_view in every Abseil
    // build.
    if (attribute != nullptr &&
        (!attribute->handleID || !absl::EqualsIgnoreCase(*attribute->handleID,
                                                     absl::string_view(kWindowsReservedHandle.data(), kWindowsReservedHandle.size())))) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> AllocationBlock::InUseIPs() const {
  std::vector<std::string> out;
  for (int64_t ordinal = 0; ordinal < size_; ++ordinal) {
    // The entry alone decides, so cooling and host-reserved addresses are included.
    if ((*block_.allocations)[static_cast<size_t>(ordinal)]) {
      out.push_back(OrdinalToIP(ordinal).String());
    }
  }
  return out;
}

Result<model::AllocationBlock> NewBlock(const net::IPNet& cidr, const std::optional<HostReservedAttr>& reserved,
                                        const stdx::clock::Clock& clock) {
  const std::optional<net::IPNet> network = cidr.Network();
  if (!network) {
    return Error::New(fmt::format("cannot make a block of {}: not a network", cidr.String()));
  }
  const std::optional<int> hostBits = HostBits(*network);
  if (!hostBits) {
    return TooLarge(cidr.String(), *network);
  }
  const int64_t size = int64_t{1} << *hostBits;
  // Both counts are known not to be negative before the subtraction, which avoids a sum that could
  // overflow. In a block of 64, 60 and 4 pass and leave no free address; 60 and 5 fail, as 60 >
  // 59.
  if (reserved && (reserved->startOfBlock < 0 || reserved->endOfBlock < 0 ||
                   reserved->startOfBlock > size - reserved->endOfBlock)) {
    return Error::New("HostReservedAttr has wrong parameters");
  }

  model::AllocationBlock block;
  block.cidr = network->String();
  // Creates size empty entries, each meaning a free ordinal. The free list is then filled in
  // ascending order, so automatic assignment starts at the lowest address.
  block.allocations.emplace(static_cast<size_t>(size));
  block.unallocated.emplace(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i) {
    (*block.unallocated)[static_cast<size_t>(i)] = i;
  }
  block.attributes.emplace();
  block.sequenceNumberForAllocation.emplace();
  block.sequenceNumber = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count());
  if (!reserved) {
    return block;
  }

  log::WithField("block", block.cidr).Info("Block reserving IPs");
  // The index the reserved attribute will have once it is appended below: 0, as the table is still
  // empty.
  const int64_t index = static_cast<int64_t>(block.attributes->size());
  const int64_t firstFree = reserved->startOfBlock;
  const int64_t lastFree = size - reserved->endOfBlock;  // one past
  std::vector<int64_t>& freeList = *block.unallocated;
  // The free list and the loop below use the same two bounds, so each ordinal ends up either free
  // or allocated. With size 64, 3 at the start and 1 at the end, 3 to 62 stay free and 0, 1, 2 and
  // 63 are allocated.
  freeList = std::vector<int64_t>(freeList.begin() + firstFree, freeList.begin() + lastFree);
  for (int64_t i = 0; i < size; ++i) {
    if (i < firstFree || i >= lastFree) {
      (*block.allocations)[static_cast<size_t>(i)] = index;
    }
  }
  block.attributes->push_back({.handleID = reserved->handle, .activeOwnerAttrs = OwnerAttributes{{"note", reserved->note}}});
  return block;
}

Result<AffinityConfig> GetAffinityConfig(const model::AllocationBlock& block) {
  if (block.affinity) {
    // Only a view of the block's text, so the results below copy their part into strings of their
    // own. The match is case-sensitive, and "host:" with nothing after it gives an empty host, not
    // an error.
    const std::string_view text = *block.affinity;
    if (text.starts_with(kHostPrefix)) {
      return AffinityConfig{std::string(kAffinityTypeHost), std::string(text.substr(kHostPrefix.size()))};
    }
    if (text.starts_with(kVirtualPrefix)) {
      return AffinityConfig{std::string(kAffinityTypeVirtual), std::string(text.substr(kVirtualPrefix.size()))};
    }
  }
  return Error::New("could not parse affinity config");
}

Result<net::IPNet> GetBlockCIDRForAddress(const net::IP& address, const api::IPPool& pool) {
  const net::IP four = address.To4();
  const bool ipv4 = !four.IsEmpty();
  const int bits = ipv4 ? 32 : 128;
  const int64_t blockSize = pool.spec.blockSize;
  std::optional<net::IPMask> mask;
  // The range is tested before the cast to int. An address that is not IPv4 must have the full
  // IPv6 length, which also turns away an empty one. A block size of 122 fits IPv6 but is refused
  // for IPv4.
  if (blockSize >= 0 && blockSize <= bits && (ipv4 || address.Size() == net::kIPv6Len)) {
    mask = net::IPMask::CIDRMask(static_cast<int>(blockSize), bits);
  }
  if (!mask) {
    return Error::New(fmt::format("block size {} of pool {} does not fit address {}", blockSize,
                                  stdx::gofmt::Excerpt(pool.metadata.name), address.String()));
  }
  return net::IPNet((ipv4 ? four : address).Mask(*mask), *mask);
}

bool LargerThanOrEqualToBlock(const net::IPNet& cidr, const api::IPPool& pool) {
  // A shorter prefix is a larger network: with block size 26, a /24 passes and a /28 does not.
  // Only lengths are compared, not whether cidr lies in the pool or shares its address family.
  return cidr.mask.PrefixSize().first <= pool.spec.blockSize;
}

}  // namespace nerova::ipam
