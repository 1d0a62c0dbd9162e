/*
 * Keeps every member of an IP set in a trie and reports only the changes in which networks are
 * visible.
 */
#include "tovak/labelindex/overlap_suppressor.h"

namespace nerova::tovak::labelindex {

MemberDeduplicator::Trie& MemberDeduplicator::TrieFor(const std::string& ipSetID, const ip::CIDR& cidr) {
  // The [] operator creates a missing trie, so Remove on an unknown IP set leaves an empty one
  // until DeleteIPSet.
  return (cidr.V4() != nullptr ? v4tries_ : v6tries_)[ipSetID];
}

SuppressionResult MemberDeduplicator::Add(const std::string& ipSetID, const ip::CIDR& cidr) {
  Trie& trie = TrieFor(ipSetID, cidr);
  // Must be read before Update: a network covers itself, so afterwards the answer would be true
  // for every cidr.
  const bool covered = trie.Covers(cidr);
  trie.Update(cidr, cidr);
  buf_.clear();
  if (covered) {
    return {std::nullopt, {}};
  }
  buf_ = trie.ClosestDescendants(std::move(buf_), cidr);
  return {cidr, buf_};
}

SuppressionResult MemberDeduplicator::Remove(const std::string& ipSetID, const ip::CIDR& cidr) {
  Trie& trie = TrieFor(ipSetID, cidr);
  buf_.clear();
  buf_ = trie.ClosestDescendants(std::move(buf_), cidr);
  trie.Delete(cidr);
  // Asked after Delete for the same reason. If another member still covers cidr, it was hidden and
  // so were its descendants, so nothing changes.
  if (trie.Covers(cidr)) {
    buf_.clear();
    return {std::nullopt, {}};
  }
  return {cidr, buf_};
}

void MemberDeduplicator::DeleteIPSet(const std::string& ipSetID) {
  v4tries_.erase(ipSetID);
  v6tries_.erase(ipSetID);
}

}  // namespace nerova::tovak::labelindex
