#pragma once
// tovak/labelindex/overlap_suppressor.h: hides the address members of an IP set that another
// of its members covers.
//
//   OverlapSuppressor        the filter the selector index passes address-member changes
//                            through: Add and Remove say what becomes visible or hidden
//   MemberDeduplicator       keeps every address member of each IP set in a CIDR trie per IP
//                            version; a member is visible when no other member covers it
//   NoopMemberDeduplicator   lets every change through
//
//   MemberDeduplicator dedup;
//   dedup.Add("s:x", MustParseCIDROrIP("10.0.1.5"));       // {10.0.1.5/32, {}}
//   auto [add, withdraw] = dedup.Add("s:x", MustParseCIDROrIP("10.0.0.0/16"));
//   // add is 10.0.0.0/16; withdraw holds 10.0.1.5/32, which it now covers
//
// A network covers another when it equals or contains it. The tries hold every member
// reported, covered or not; each member must be added once while present and removed once
// when it goes (the selector index's reference counts see to that). Networks must be in
// canonical form (host bits cleared). The list a call returns lives in one buffer inside the
// deduplicator: it is valid until the next call.

#include "tovak/ip/addr.h"
#include "tovak/ip/cidr_trie.h"

#include <absl/container/flat_hash_map.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::labelindex {

/// The network to report (none: nothing visible changed) and the networks whose visibility
/// flips the other way.
using SuppressionResult = std::pair<std::optional<ip::CIDR>, std::span<const ip::CIDR>>;

class OverlapSuppressor {
 public:
  virtual ~OverlapSuppressor() = default;
  /// cidr joined the IP set: the network to add (none when a member covers it) and the
  /// members it now covers, to withdraw.
  virtual SuppressionResult Add(const std::string& ipSetID, const ip::CIDR& cidr) = 0;
  /// Forgets every member of the IP set.
  virtual void DeleteIPSet(const std::string& ipSetID) = 0;
  /// cidr left the IP set: the network to withdraw (none when it was hidden) and the members
  /// it covered that are now visible, to add back.
  virtual SuppressionResult Remove(const std::string& ipSetID, const ip::CIDR& cidr) = 0;
};

class NoopMemberDeduplicator final : public OverlapSuppressor {
 public:
  SuppressionResult Add(const std::string&, const ip::CIDR& cidr) override { return {cidr, {}}; }
  void DeleteIPSet(const std::string&) override {}
  SuppressionResult Remove(const std::string&, const ip::CIDR& cidr) override { return {cidr, {}}; }
};

class MemberDeduplicator final : public OverlapSuppressor {
 public:
  SuppressionResult Add(const std::string& ipSetID, const ip::CIDR& cidr) override;
  void DeleteIPSet(const std::string& ipSetID) override;
  SuppressionResult Remove(const std::string& ipSetID, const ip::CIDR& cidr) override;

  /// The number of IP sets with a trie of either version (for tests).
  size_t NumTriesForTest() const { return v4tries_.size() + v6tries_.size(); }

 private:
  using Trie = ip::CIDRTrie<ip::CIDR>;
  /// The IP set's trie of cidr's version, created empty when missing.
  Trie& TrieFor(const std::string& ipSetID, const ip::CIDR& cidr);

  absl::flat_hash_map<std::string, Trie> v4tries_;
  absl::flat_hash_map<std::string, Trie> v6tries_;
  std::vector<ip::CIDR> buf_;
};

}  // namespace nerova::tovak::labelindex
