/*
 * Treats a block as a range of addresses counted from the one in `cidr`, and converts between
 * addresses and the ordinals that index its allocation list. The parsed network is not kept:
 * operations that need it parse `cidr` again through BlockNet, so a changed `cidr` takes effect on
 * the next call. An allocation entry holds an index into the shared attribute list, and
 * AttributeAt is the one place that bounds-checks it, for listing and validation alike. JsonDecode
 * fills the block first, then normalizes the network and checks those indexes.
 */
#include "lib/backend/model/block.h"

#include "lib/net/big_int.h"
#include "lib/std/json/reader.h"
#include "platform/log/log.h"
#include "lib/std/json/json.h"

#include <optional>
#include <string_view>
#include <utility>

namespace nerova::backend::model {
namespace {

constexpr std::string_view kHostPrefix = "host:";
constexpr std::string_view kVirtualPrefix = "virtual:";

// The block's network with its address as written, or nothing when the text does not parse.
std::optional<net::IPNet> BlockNet(const std::string& cidr) {
  Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(cidr);
  if (!parsed || parsed->ip.IsEmpty()) {
    return std::nullopt;
  }
  return net::IPNet(parsed->ip, parsed->net.mask);
}

// The count is two to the power of the host bits: an IPv4 /26 leaves 32 - 26 = 6 bits, so 64
// addresses.
int64_t NumAddressesOf(const net::IPNet& network) {
  const auto [ones, bits] = network.mask.PrefixSize();
  const int hostBits = bits - ones;
  if (hostBits >= 64) {
    return 0;
  }
  return static_cast<int64_t>(uint64_t{1} << hostBits);
}

// The affinity split into its type and host name; both empty for none or another text.
std::pair<std::string, std::string> SplitAffinity(const std::optional<std::string>& affinity) {
  if (!affinity) {
    return {};
  }
  const std::string_view text = *affinity;
  // "host:node-1" gives {"host", "node-1"}. A bare "host:" still has the type "host" but an empty
  // name, which callers of Host() cannot tell from no affinity.
  if (text.starts_with(kHostPrefix)) {
    return {"host", std::string(text.substr(kHostPrefix.size()))};
  }
  if (text.starts_with(kVirtualPrefix)) {
    return {"virtual", std::string(text.substr(kVirtualPrefix.size()))};
  }
  return {};
}

// The attribute record allocation refers to, or null when it names none that exists.
const AllocationAttribute* AttributeAt(const std::optional<std::vector<AllocationAttribute>>& attributes,
                                       int64_t index) {
  if (!attributes || index < 0 || static_cast<uint64_t>(index) >= attributes->size()) {
    return nullptr;
  }
  // The pointer refers into the caller's vector, so it is valid only while that list is neither
  // resized nor destroyed.
  return &(*attributes)[static_cast<size_t>(index)];
}

}  // namespace

int64_t AllocationBlock::NumAddresses() const {
  const std::optional<net::IPNet> network = BlockNet(cidr);
  return network ? NumAddressesOf(*network) : 1;
}

Result<int64_t> AllocationBlock::IPToOrdinal(const net::IP& address) const {
  const std::optional<net::IPNet> network = BlockNet(cidr);
  // Builds the error only on the failing paths, and falls back to the raw `cidr` text because the
  // network may be absent there.
  auto notInBlock = [&] {
    return Error::New("IP " + address.String() + " not in block " + (network ? network->String() : cidr));
  };
  // An address of the other family has no ordinal here, whatever its numeric value.
  if (!network || address.Version() == 0 || address.Version() != network->ip.Version()) {
    return notInBlock();
  }
  const net::BigInt offset = net::IPToBigInt(address) - net::IPToBigInt(network->ip);
  if (offset.IsNegative() || offset >= net::BigInt(NumAddressesOf(*network))) {
    return notInBlock();
  }
  // The checks above leave an offset from zero to below an int64_t count, so the conversion has a
  // value and the cast loses nothing.
  return static_cast<int64_t>(*offset.ToUint128());
}

net::IP AllocationBlock::OrdinalToIP(int64_t ordinal) const {
  const std::optional<net::IPNet> network = BlockNet(cidr);
  if (!network) {
    return net::IP();
  }
  return net::IncrementIP(network->ip, net::BigInt(ordinal));
}

std::string AllocationBlock::Host() const { return SplitAffinity(affinity).second; }

std::string AllocationBlock::AffinityType() const { return SplitAffinity(affinity).first; }

std::vector<Allocation> AllocationBlock::NonAffineAllocations() const {
  std::vector<Allocation> out;
  if (!allocations) {
    return out;
  }
  const std::string host = Host();
  const std::optional<net::IPNet> network = BlockNet(cidr);
  for (size_t i = 0; i < allocations->size(); ++i) {
    const std::optional<int64_t>& entry = (*allocations)[i];
    // A null entry is a free address; the position `i` is itself the ordinal.
    if (!entry) {
      continue;
    }
    // Decoding rejects bad indexes, but a block built from a spec or edited in memory has not
    // passed that check, so the lookup can still fail here.
    const AllocationAttribute* attribute = AttributeAt(attributes, *entry);
    if (attribute == nullptr) {
      platform::log::WithField("block", platform::log::Stringer{cidr})
          .Warnf("Missing attributes for IP with ordinal %d", i);
      continue;
    }
    std::string node;
    if (attribute->activeOwnerAttrs) {
      if (auto it = attribute->activeOwnerAttrs->find("node"); it != attribute->activeOwnerAttrs->end()) {
        node = it->second;
      }
    }
    // The empty-host test is needed: without it, an owner lacking a "node" attribute would compare
    // equal to a missing host and be dropped.
    if (host.empty() || node != host) {
      const net::IP addr = network ? net::IncrementIP(network->ip, net::BigInt(static_cast<int64_t>(i))) : net::IP();
      out.push_back(Allocation{addr, std::move(node)});
    }
  }
  return out;
}

// Stores the value `sequenceNumber` has now, replacing any earlier record for the ordinal; later
// changes to `sequenceNumber` do not alter it.
void AllocationBlock::SetSequenceNumberForOrdinal(int64_t ordinal) {
  if (!sequenceNumberForAllocation) {
    sequenceNumberForAllocation.emplace();
  }
  (*sequenceNumberForAllocation)[std::to_string(ordinal)] = sequenceNumber;
}

uint64_t AllocationBlock::GetSequenceNumberForOrdinal(int64_t ordinal) const {
  if (!sequenceNumberForAllocation) {
    return 0;
  }
  const auto it = sequenceNumberForAllocation->find(std::to_string(ordinal));
  // A recorded zero and no record look the same to the caller.
  return it == sequenceNumberForAllocation->end() ? 0 : it->second;
}

void AllocationBlock::ClearSequenceNumberForOrdinal(int64_t ordinal) {
  if (sequenceNumberForAllocation) {
    // Erasing the last record leaves the map present but empty, not absent.
    sequenceNumberForAllocation->erase(std::to_string(ordinal));
  }
}

Result<void> AllocationBlock::CheckAttributeIndexes() const {
  if (!allocations) {
    return Ok();
  }
  const size_t count = attributes ? attributes->size() : 0;
  for (size_t i = 0; i < allocations->size(); ++i) {
    const std::optional<int64_t>& entry = (*allocations)[i];
    // With two attributes, indexes 0 and 1 pass and 2 fails; with no attribute list, any allocated
    // entry fails. The first bad ordinal ends the scan.
    if (entry && AttributeAt(attributes, *entry) == nullptr) {
      return Error::New("block " + cidr + ": allocation at ordinal " + std::to_string(i) + " refers to attribute " +
                        std::to_string(*entry) + ", but the block has " + std::to_string(count) + " attributes");
    }
  }
  return Ok();
}

std::unique_ptr<AllocationBlock> Clone(const AllocationBlock* block) {
  if (block == nullptr) {
    return nullptr;
  }
  return std::make_unique<AllocationBlock>(*block);
}

Result<void> JsonDecode(const stdx::json::Value& node, AllocationBlock& block) {
  NEROVA_CHECK(stdx::json::DecodeValue(node, static_cast<internal::StoredBlockForm&>(block)));
  // A block with an empty `cidr` is accepted, and its operations then take their no-network
  // results.
  if (!block.cidr.empty()) {
    // Parses directly instead of through BlockNet, which would discard the parse error wrapped
    // below. By this point `block` is already overwritten, so its contents count only if the whole
    // call succeeds.
    Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(block.cidr);
    if (!parsed) {
      return Error::Wrap(std::move(parsed).error(), "reading block field cidr");
    }
    block.cidr = net::IPNet(parsed->ip, parsed->net.mask).String();
  }
  return block.CheckAttributeIndexes();
}

}  // namespace nerova::backend::model

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::internal::StoredBlockForm);
