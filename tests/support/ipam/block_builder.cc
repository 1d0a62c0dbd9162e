/*
 * Assembles an allocation block by editing one block_ value in place, which Pair then wraps under
 * a key made from its CIDR. The allocating steps settle on a slot in the attribute table and hand
 * it to Take, which points the ordinal at that slot and drops it from the free list. Steps apply
 * in call order, so a later one overwrites what an earlier one set for the same ordinal. Ordinals
 * are not range-checked here: they must lie between 0 and the block size less one.
 */
#include "tests/support/ipam/block_builder.h"

#include "lib/backend/model/keys.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"

#include <algorithm>
#include <utility>

namespace nerova::tests::ipam {

namespace model = nerova::backend::model;

model::AllocationAttribute Attr(std::optional<std::string> handle,
                                std::optional<nerova::ipam::OwnerAttributes> active,
                                std::optional<nerova::ipam::OwnerAttributes> alternate) {
  return {.handleID = std::move(handle), .activeOwnerAttrs = std::move(active), .alternateOwnerAttrs = std::move(alternate)};
}

BlockBuilder::BlockBuilder(std::string_view cidr) {
  const net::IPNet network = net::MustParseCIDR(cidr);
  const auto [ones, bits] = network.mask.PrefixSize();
  // An IPv4 /26 leaves 32 - 26 = 6 host bits, so 1 << 6 = 64 ordinals; an IPv6 /122 gives the
  // same. The shift needs fewer than 63 host bits to stay within int64_t.
  const int64_t size = int64_t{1} << (bits - ones);
  block_.cidr = network.String();
  block_.allocations.emplace(static_cast<size_t>(size));
  block_.unallocated.emplace();
  for (int64_t i = 0; i < size; ++i) {
    block_.unallocated->push_back(i);
  }
  block_.attributes.emplace();
  block_.sequenceNumberForAllocation.emplace();
}

BlockBuilder& BlockBuilder::Affinity(std::string_view affinity) {
  block_.affinity = std::string(affinity);
  return *this;
}

BlockBuilder& BlockBuilder::SequenceNumber(uint64_t sequenceNumber) {
  block_.sequenceNumber = sequenceNumber;
  return *this;
}

// Reuses the first equal entry, so addresses allocated with the same attribute share one slot.
// Indexes handed out earlier stay valid because the table only grows at its end.
int64_t BlockBuilder::IndexOf(const model::AllocationAttribute& attribute) {
  auto& table = *block_.attributes;
  if (auto it = std::find(table.begin(), table.end(), attribute); it != table.end()) {
    return it - table.begin();
  }
  table.push_back(attribute);
  return static_cast<int64_t>(table.size() - 1);
}

void BlockBuilder::Take(int64_t ordinal, int64_t index) {
  (*block_.allocations)[static_cast<size_t>(ordinal)] = index;
  auto& freeList = *block_.unallocated;
  // The remaining ordinals keep their order, and an ordinal that is already gone changes nothing.
  freeList.erase(std::remove(freeList.begin(), freeList.end(), ordinal), freeList.end());
}

BlockBuilder& BlockBuilder::HostReserved(int64_t start, int64_t end, std::string_view handle, std::string_view note) {
  const int64_t size = static_cast<int64_t>(block_.allocations->size());
  // Appended without a search, so the reserved ordinals get a slot of their own even when an equal
  // attribute is already stored.
  block_.attributes->push_back(Attr(std::string(handle), nerova::ipam::OwnerAttributes{{"note", std::string(note)}}));
  const int64_t index = static_cast<int64_t>(block_.attributes->size() - 1);
  for (int64_t i = 0; i < size; ++i) {
    if (i < start || i >= size - end) {
      Take(i, index);
    }
  }
  return *this;
}

BlockBuilder& BlockBuilder::Allocate(const std::vector<int64_t>& ordinals, const model::AllocationAttribute& attribute,
                                     std::optional<uint64_t> sequenceNumber) {
  const int64_t index = IndexOf(attribute);
  for (int64_t ordinal : ordinals) {
    Take(ordinal, index);
    if (sequenceNumber) {
      SequenceNumberFor(ordinal, *sequenceNumber);
    }
  }
  return *this;
}

BlockBuilder& BlockBuilder::Cooling(const std::vector<int64_t>& ordinals, platform::k8s::meta::Time releasedAt) {
  block_.attributes->push_back({.releasedAt = releasedAt});
  const int64_t index = static_cast<int64_t>(block_.attributes->size() - 1);
  for (int64_t ordinal : ordinals) {
    Take(ordinal, index);
  }
  return *this;
}

BlockBuilder& BlockBuilder::Unreferenced(const model::AllocationAttribute& attribute) {
  // Bypasses IndexOf so that a duplicate can be stored. A later Allocate with an equal attribute
  // may settle on this entry and so refer to it.
  block_.attributes->push_back(attribute);
  return *this;
}

BlockBuilder& BlockBuilder::FreeList(std::vector<int64_t> ordinals) {
  // The allocations stay as they are, so the list may disagree with them on purpose. A later Take
  // still removes its ordinal from this list.
  block_.unallocated = std::move(ordinals);
  return *this;
}

BlockBuilder& BlockBuilder::SequenceNumberFor(int64_t ordinal, uint64_t sequenceNumber) {
  (*block_.sequenceNumberForAllocation)[std::to_string(ordinal)] = sequenceNumber;
  return *this;
}

model::KVPair BlockBuilder::Pair(std::string revision) const {
  const net::IPNet network = net::MustParseCIDR(block_.cidr);
  return model::KVPair{.key = model::BlockKey{.cidr = net::PrefixFromIPNet(network)},
                       .value = model::Value::Make(block_),
                       .revision = std::move(revision)};
}

}  // namespace nerova::tests::ipam
