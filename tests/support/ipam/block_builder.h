#pragma once
// tests/support/ipam/block_builder.h: stored allocation blocks in a chosen state, for the
// address-management tests.
//
//   model::AllocationBlock block =
//       tests::ipam::BlockBuilder("10.0.0.0/26")
//           .Affinity("host:node-a")
//           .HostReserved(3, 1)                                    // 0, 1, 2 and 63
//           .Allocate({3, 4}, tests::ipam::Attr("h1", {{"namespace", "ns"}, {"pod", "a"}}))
//           .Cooling({5}, meta::Time::FromUnix(1704067200))
//           .Build();
//
// A new builder holds a block with every address free, the free list ascending, an empty
// attribute table and an empty sequence-number map: what a new block holds, without the clock.
// Each step changes what Build gives, as the engine's own operations would leave it.

#include "lib/backend/model/block.h"
#include "lib/backend/model/key.h"
#include "lib/ipam/records.h"
#include "platform/k8s/meta/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::ipam {

/// An attribute with this handle and owner maps and no release time.
nerova::backend::model::AllocationAttribute Attr(std::optional<std::string> handle,
                                                 std::optional<nerova::ipam::OwnerAttributes> active = std::nullopt,
                                                 std::optional<nerova::ipam::OwnerAttributes> alternate = std::nullopt);

class BlockBuilder {
 public:
  /// A block of cidr (a network text) with every address free.
  explicit BlockBuilder(std::string_view cidr);

  BlockBuilder& Affinity(std::string_view affinity);
  BlockBuilder& SequenceNumber(uint64_t sequenceNumber);
  /// The first start and last end ordinals allocated to one new attribute with handle and the
  /// owner attribute "note" = note, as a new block with a HostReservedAttr has them.
  BlockBuilder& HostReserved(int64_t start, int64_t end,
                             std::string_view handle = nerova::ipam::kWindowsReservedHandle,
                             std::string_view note = nerova::ipam::kWindowsReservedNote);
  /// ordinals allocated to attribute (an equal one in the table, else appended), out of the
  /// free list; each with sequenceNumber as its per-allocation number when given.
  BlockBuilder& Allocate(const std::vector<int64_t>& ordinals,
                         const nerova::backend::model::AllocationAttribute& attribute,
                         std::optional<uint64_t> sequenceNumber = std::nullopt);
  /// ordinals cooling down under one new attribute released at releasedAt, out of the free list.
  BlockBuilder& Cooling(const std::vector<int64_t>& ordinals, platform::k8s::meta::Time releasedAt);
  /// Appends an attribute nothing refers to.
  BlockBuilder& Unreferenced(const nerova::backend::model::AllocationAttribute& attribute);
  /// The free list, exactly as given.
  BlockBuilder& FreeList(std::vector<int64_t> ordinals);
  BlockBuilder& SequenceNumberFor(int64_t ordinal, uint64_t sequenceNumber);

  nerova::backend::model::AllocationBlock Build() const { return block_; }
  /// The block under its BlockKey, with revision.
  nerova::backend::model::KVPair Pair(std::string revision = "1") const;

 private:
  int64_t IndexOf(const nerova::backend::model::AllocationAttribute& attribute);
  void Take(int64_t ordinal, int64_t index);

  nerova::backend::model::AllocationBlock block_;
};

}  // namespace nerova::tests::ipam
