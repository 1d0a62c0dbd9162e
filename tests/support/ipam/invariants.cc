/*
 * Lists the stored allocation blocks, affinity records and handle records through a backend client
 * and returns one line of text per disagreement found. Blocks are checked first on their own, and
 * that pass also tallies allocations per handle and block. The handle pass later compares this
 * tally with the handle records, so it has to run after the blocks. Affinity records are gathered
 * into a map before the blocks look up their owners there. The overlap check comes last and
 * re-sorts the shared block list. A violation is added to the output and the run goes on, while a
 * failed listing ends it with an error.
 */
#include "tests/support/ipam/invariants.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/ipam/records.h"
#include "lib/net/big_int.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace nerova::tests::ipam {

namespace model = nerova::backend::model;

namespace {

// The prefix is the masked network of the block's key, so the later lookups and messages go by the
// key and not by a network written inside the value.
struct StoredBlock {
  net::Prefix prefix;
  model::AllocationBlock block;
};

// The allocations per handle part and block.
using Counts = std::map<std::pair<std::string, net::Prefix>, int64_t>;

// Checks one block by itself and adds its allocations to `counts`. A block with the wrong number
// of entries is left at once and adds nothing to the tally, so handle records that name it can be
// reported as well.
void CheckBlock(const StoredBlock& stored, Counts& counts, std::vector<std::string>& out) {
  const model::AllocationBlock& b = stored.block;
  const std::string name = stored.prefix.String();
  const int64_t size = b.NumAddresses();
  // An absent allocation list counts as zero entries and so fails the size comparison for a block
  // that has addresses.
  const size_t entries = b.allocations ? b.allocations->size() : 0;
  if (static_cast<int64_t>(entries) != size) {
    out.push_back(fmt::format("block {}: {} allocation entries for {} addresses", name, entries, size));
    return;
  }
  const size_t attributes = b.attributes ? b.attributes->size() : 0;
  // Holds how often each ordinal occurs in the free list, so duplicates and missing ordinals come
  // out of the same pass.
  std::vector<int> inFreeList(entries, 0);
  for (int64_t ordinal : b.unallocated.value_or(std::vector<int64_t>{})) {
    // The range test must precede the indexing below, because the ordinals are stored data and may
    // be negative or too large.
    if (ordinal < 0 || ordinal >= size) {
      out.push_back(fmt::format("block {}: free-list entry {} outside the block", name, ordinal));
      continue;
    }
    // Comparing with exactly 2 reports an ordinal once however often it repeats: for 0, 0, 0 the
    // line is added at the second entry and not at the third.
    if (++inFreeList[static_cast<size_t>(ordinal)] == 2) {
      out.push_back(fmt::format("block {}: ordinal {} twice in the free list", name, ordinal));
    }
  }
  for (size_t ordinal = 0; ordinal < entries; ++ordinal) {
    const std::optional<int64_t>& index = (*b.allocations)[ordinal];
    if (!index) {
      if (inFreeList[ordinal] == 0) {
        out.push_back(fmt::format("block {}: free ordinal {} missing from the free list", name, ordinal));
      }
      continue;
    }
    if (inFreeList[ordinal] != 0) {
      out.push_back(fmt::format("block {}: allocated ordinal {} in the free list", name, ordinal));
    }
    // With two attributes the valid indexes are 0 and 1. A block without attributes fails here for
    // any allocated ordinal. The allocation is then left out of the tally, since its handle cannot
    // be read.
    if (*index < 0 || static_cast<size_t>(*index) >= attributes) {
      out.push_back(fmt::format("block {}: ordinal {} names attribute {} of {}", name, ordinal, *index, attributes));
      continue;
    }
    const model::AllocationAttribute& attribute = (*b.attributes)[static_cast<size_t>(*index)];
    // An attribute without a handle adds nothing to the tally. The key uses the handle part, the
    // same reduction that is applied to the handle records' IDs, so the two sides can meet.
    if (attribute.handleID) {
      ++counts[{std::string(nerova::ipam::HandlePart(*attribute.handleID)), stored.prefix}];
    }
  }
}

// Sorts by family and start address, then compares neighbours. That is enough to notice an
// overlap: if a block reaches past a later one, it also reaches past the block sorted right after
// it.
void CheckOverlaps(std::vector<StoredBlock>& blocks, std::vector<std::string>& out) {
  auto start = [](const StoredBlock& s) { return net::IPToBigInt(net::IPNetFromPrefix(s.prefix).ip); };
  std::sort(blocks.begin(), blocks.end(), [&](const StoredBlock& a, const StoredBlock& b) {
    const int av = model::FamilyDigit(a.prefix.GetAddr());
    const int bv = model::FamilyDigit(b.prefix.GetAddr());
    return av != bv ? av < bv : start(a) < start(b);
  });
  for (size_t i = 1; i < blocks.size(); ++i) {
    const StoredBlock& prev = blocks[i - 1];
    const StoredBlock& next = blocks[i];
    if (model::FamilyDigit(prev.prefix.GetAddr()) != model::FamilyDigit(next.prefix.GetAddr())) {
      continue;
    }
    if (start(next) < start(prev) + net::IPNetFromPrefix(prev.prefix).NumAddrs()) {
      out.push_back(fmt::format("blocks {} and {} overlap", prev.prefix.String(), next.prefix.String()));
    }
  }
}

}  // namespace

Result<std::vector<std::string>> IPAMInvariantViolations(const Context& ctx, nerova::backend::api::Client& client,
                                                         const InvariantOptions& options) {
  std::vector<std::string> out;

  // The listings are separate calls, so a write that lands between them can show up as a
  // disagreement.
  NEROVA_TRY(model::KVPairList blockList, client.List(ctx, model::BlockListOptions{}, ""));
  std::vector<StoredBlock> blocks;
  Counts counts;
  for (const auto& kv : blockList.kvPairs) {
    const auto* key = kv->key.Get<model::BlockKey>();
    const auto* block = kv->value.Get<model::AllocationBlock>();
    if (key == nullptr || block == nullptr || block->deleted) {
      continue;
    }
    blocks.push_back({key->cidr.Masked(), *block});
    CheckBlock(blocks.back(), counts, out);
  }

  // Affinity records by block, owner and type.
  std::map<std::tuple<net::Prefix, std::string, std::string>, std::string> affinities;
  for (std::string_view type : {nerova::ipam::kAffinityTypeHost, nerova::ipam::kAffinityTypeVirtual}) {
    model::BlockAffinityListOptions options_{.host = "", .affinityType = std::string(type), .ipVersion = 0};
    NEROVA_TRY(model::KVPairList listed, client.List(ctx, options_, ""));
    for (const auto& kv : listed.kvPairs) {
      const auto* key = kv->key.Get<model::BlockAffinityKey>();
      const auto* value = kv->value.Get<model::BlockAffinity>();
      if (key == nullptr || value == nullptr || value->deleted) {
        continue;
      }
      // A key without a type is filed under "host", so that it matches a block whose affinity
      // names that type.
      affinities[{key->cidr.Masked(), key->host, key->affinityType.empty() ? "host" : key->affinityType}] = value->state;
    }
  }
  for (const StoredBlock& stored : blocks) {
    if (!stored.block.affinity) {
      continue;
    }
    const std::string host = stored.block.Host();
    const std::string type = stored.block.AffinityType();
    // An empty type marks affinity text that gave no owner, so there is nothing to look up.
    if (type.empty()) {
      out.push_back(fmt::format("block {}: affinity text {:?} names no owner", stored.prefix.String(), *stored.block.affinity));
      continue;
    }
    auto it = affinities.find({stored.prefix, host, type});
    if (it == affinities.end()) {
      out.push_back(fmt::format("block {}: no affinity record of {}:{}", stored.prefix.String(), type, host));
    } else if (it->second != "confirmed" && !it->second.empty() &&  // older records have no state: confirmed
               !(options.allowMidProtocolAffinities && (it->second == "pending" || it->second == "pendingDeletion"))) {
      out.push_back(fmt::format("block {}: the affinity of {}:{} is {:?}", stored.prefix.String(), type, host, it->second));
    }
  }

  NEROVA_TRY(model::KVPairList handleList, client.List(ctx, model::IPAMHandleListOptions{}, ""));
  // Pairs are entered even when their count is wrong, which keeps the last handle check from
  // reporting them a second time.
  std::set<std::pair<std::string, net::Prefix>> recorded;
  for (const auto& kv : handleList.kvPairs) {
    const auto* key = kv->key.Get<model::IPAMHandleKey>();
    const auto* handle = kv->value.Get<model::IPAMHandle>();
    if (key == nullptr || handle == nullptr || handle->deleted) {
      continue;
    }
    const std::string id(nerova::ipam::HandlePart(key->handleID));
    if (!handle->block || handle->block->empty()) {
      out.push_back(fmt::format("handle {:?}: an empty record", key->handleID));
      continue;
    }
    for (const auto& [cidrText, count] : *handle->block) {
      Result<net::ParsedCIDR> cidr = net::ParseCIDR(cidrText);
      if (!cidr) {
        out.push_back(fmt::format("handle {:?}: entry {:?} is no network", key->handleID, cidrText));
        continue;
      }
      const net::Prefix prefix = net::PrefixFromIPNet(cidr->net);
      recorded.insert({id, prefix});
      const auto found = counts.find({id, prefix});
      // A pair missing from the tally means zero allocations, so a record that counts 2 in a block
      // that is gone is reported.
      const int64_t actual = found == counts.end() ? 0 : found->second;
      // Where the block holds 2, a count of 3 passes with allowHandleDriftUp, and a count of 1 is
      // reported with or without it.
      if (count == actual || (options.allowHandleDriftUp && count > actual)) {
        continue;
      }
      out.push_back(
          fmt::format("handle {:?}: counts {} in {} where the block holds {}", key->handleID, count, cidrText, actual));
    }
  }
  // Allocations under a handle whose record lacks their block.
  std::set<std::string> withRecord;
  for (const auto& entry : recorded) {
    withRecord.insert(entry.first);
  }
  for (const auto& [entry, actual] : counts) {
    // Handles with no usable entry in any record are passed over here; the check is for records
    // that leave out a block.
    if (withRecord.contains(entry.first) && !recorded.contains(entry)) {
      out.push_back(fmt::format("handle {:?}: holds {} in {} that its record does not count", entry.first, actual,
                                entry.second.String()));
    }
  }

  CheckOverlaps(blocks, out);
  return out;
}

::testing::AssertionResult IPAMInvariantsHold(nerova::backend::api::Client& client, const InvariantOptions& options) {
  Result<std::vector<std::string>> violations = IPAMInvariantViolations(Context::Background(), client, options);
  // Data that cannot be read fails the assertion with its own message, so it is not mistaken for a
  // consistent store.
  if (!violations) {
    return ::testing::AssertionFailure() << "the IPAM data could not be read: " << violations.error();
  }
  if (violations->empty()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "IPAM invariants broken:\n  " << absl::StrJoin(*violations, "\n  ");
}

}  // namespace nerova::tests::ipam
