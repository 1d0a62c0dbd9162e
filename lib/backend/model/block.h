#pragma once
// lib/backend/model/block.h: the stored allocation block, the value of a block key.
//
//   AllocationBlock      a block of 2^n addresses, each known by its ordinal (its distance from
//                        the block's address), with its free list, attributes and sequence numbers
//   AllocationAttribute  the attributes of one or more allocations (the served record)
//   Allocation           an allocated address and its owner's node (NonAffineAllocations)
//   Clone                a deep copy of a block, null for null
//
//   AllocationBlock block(nerova::api::IPAMBlockSpec{.cidr = "10.0.0.0/26", .affinity = "host:node-1"});
//   NEROVA_TRY(int64_t ordinal, block.IPToOrdinal(net::MustParseIP("10.0.0.5")));   // 5
//   block.OrdinalToIP(63);                                                           // 10.0.0.63
//   block.Host();                                                                    // "node-1"
//   json::Encode(block);   // {"cidr":"10.0.0.0/26","affinity":"host:node-1","allocations":null,...}
//
// The block is the record of the served IPAMBlockSpec under the stored JSON keys: "affinity"
// is always written (null when absent), the claim time is "affinity_claim_time", "hostAffinity"
// is carried and "strictAffinity" is not. Reading a stored block checks what the operations
// rely on: the network parses (and is written back in its canonical text) and every allocation
// names an attribute record that exists. None of the operations touches the datastore.

#include "api/ipam.h"
#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nerova::backend::model {

/// The attributes of one or more allocations of a block.
using AllocationAttribute = nerova::api::AllocationAttribute;

/// A deep copy of an attribute record.
inline AllocationAttribute Clone(const AllocationAttribute& attribute) { return attribute; }

/// An allocated address and the "node" attribute of its owner; not stored.
struct Allocation {
  net::IP addr{};
  std::string host{};

  friend bool operator==(const Allocation&, const Allocation&) = default;
};

namespace internal {

// The stored JSON form of a block; AllocationBlock adds the operations and the checks on reading.
struct StoredBlockForm : nerova::api::IPAMBlockSpec {
  friend bool operator==(const StoredBlockForm&, const StoredBlockForm&) = default;
  NEROVA_JSON_CODEC(StoredBlockForm);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("AllocationBlock", json::Field("cidr", &StoredBlockForm::cidr),
                        json::Field("affinity", &StoredBlockForm::affinity),
                        json::Field("affinity_claim_time", &StoredBlockForm::affinityClaimTime, json::kOmitEmpty),
                        json::Field("allocations", &StoredBlockForm::allocations),
                        json::Field("unallocated", &StoredBlockForm::unallocated),
                        json::Field("attributes", &StoredBlockForm::attributes),
                        json::Field("sequenceNumber", &StoredBlockForm::sequenceNumber),
                        json::Field("sequenceNumberForAllocation", &StoredBlockForm::sequenceNumberForAllocation),
                        json::Field("deleted", &StoredBlockForm::deleted),
                        json::Field("hostAffinity", &StoredBlockForm::hostAffinity, json::kOmitEmpty));
  }
};

}  // namespace internal

/// The value of a block key. A plain value: a copy shares nothing with its source.
class AllocationBlock : public internal::StoredBlockForm {
 public:
  AllocationBlock() = default;
  /// The block holding spec's members, less the custom-resource form's "strictAffinity", which
  /// the stored value does not have: it is never read, and the block's Spec() writes it false.
  explicit AllocationBlock(nerova::api::IPAMBlockSpec spec) {
    static_cast<nerova::api::IPAMBlockSpec&>(*this) = std::move(spec);
    deprecatedStrictAffinity = false;
  }

  /// The block's members as the served and custom-resource kinds hold them.
  const nerova::api::IPAMBlockSpec& Spec() const { return *this; }
  nerova::api::IPAMBlockSpec& Spec() { return *this; }

  /// 2^(address bits - prefix length); 0 when that is 2^64 or more; 1 for a mask that is not a
  /// prefix or a network that does not parse.
  int64_t NumAddresses() const;
  /// The ordinal of address in the block: "IP <address> not in block <network>" when it lies
  /// outside, or belongs to the other IP family (an IPv4-mapped address counts as IPv4).
  Result<int64_t> IPToOrdinal(const net::IP& address) const;
  /// The block's address plus ordinal (not compared with the block's size); the empty address
  /// when the network does not parse.
  net::IP OrdinalToIP(int64_t ordinal) const;

  /// The host name of the affinity ("host:<name>" or "virtual:<name>"); empty for none or any
  /// other text.
  std::string Host() const;
  /// "host", "virtual" or empty, by the same rule as Host.
  std::string AffinityType() const;

  /// The allocations whose owner's "node" attribute is not the block's host (every allocation
  /// when the block has no host), in ordinal order. An allocation whose attribute record is
  /// missing is left out with a warning.
  std::vector<Allocation> NonAffineAllocations() const;

  /// Records the block's current sequence number for ordinal (keyed by its decimal text).
  void SetSequenceNumberForOrdinal(int64_t ordinal);
  /// The number recorded for ordinal; 0 when none is.
  uint64_t GetSequenceNumberForOrdinal(int64_t ordinal) const;
  /// Removes the record for ordinal; nothing happens when there is none.
  void ClearSequenceNumberForOrdinal(int64_t ordinal);

  /// Sets the deletion mark: readers then treat the block as gone.
  void MarkDeleted() { deleted = true; }
  bool IsDeleted() const { return deleted; }

  /// Fails, naming the ordinal, when an allocation refers to an attribute record that does not
  /// exist (a negative index or one past the end).
  Result<void> CheckAttributeIndexes() const;

  friend bool operator==(const AllocationBlock&, const AllocationBlock&) = default;
};

/// A new deep copy of *block, or null when block is null.
std::unique_ptr<AllocationBlock> Clone(const AllocationBlock* block);

/// Reads a stored block: the JSON form, then the network (an address alone reads as its host
/// network; written back in canonical text) and the attribute indexes. Errors name the field
/// or the ordinal.
Result<void> JsonDecode(const stdx::json::Value& node, AllocationBlock& block);

}  // namespace nerova::backend::model
