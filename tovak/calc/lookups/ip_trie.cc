/*
 * Finds the datastore keys holding a CIDR and, for an address, the key on its longest matching
 * prefix. The trie, addressed by a CIDR's bit text, answers the lookups, while a separate set of
 * CIDRs lets the dump list what is stored, so insert and delete must change both together. Among
 * keys that tie, the lowest text wins, which keeps the answer independent of insertion order.
 */
#include "tovak/calc/lookups/ip_trie.h"

#include "lib/backend/model/endpoint_keys.h"

#include <absl/strings/str_join.h>

#include <algorithm>

namespace nerova::tovak::calc {

namespace model = backend::model;

namespace {

// The key whose text is smallest byte-wise, the first among equal texts.
std::optional<model::Key> LowestSortingKey(const std::vector<model::Key>& keys) {
  if (keys.empty()) return std::nullopt;
  size_t best = 0;
  std::string bestText = keys[0].String();
  for (size_t i = 1; i < keys.size(); ++i) {
    std::string text = keys[i].String();
    if (text < bestText) {
      best = i;
      bestText = std::move(text);
    }
  }
  return keys[best];
}

}  // namespace

void IpTrie::InsertKey(const ip::CIDR& cidr, const model::Key& key) {
  existingCidrs_.insert(cidr);
  const std::string bits = cidr.AsBinary();
  if (IPTrieNode* node = lpmCache_.Get(bits)) {
    if (std::find(node->keys.begin(), node->keys.end(), key) == node->keys.end()) node->keys.push_back(key);
    return;
  }
  lpmCache_.Insert(bits, IPTrieNode{.cidr = cidr, .keys = {key}});
}

void IpTrie::DeleteKey(const ip::CIDR& cidr, const model::Key& key) {
  const std::string bits = cidr.AsBinary();
  IPTrieNode* node = lpmCache_.Get(bits);
  if (node == nullptr) return;
  if (node->keys.size() == 1) {
    // Only the node's last key is removed here.
    if (node->keys.front() == key) {
      // Removing the node with its last key keeps stored key lists from being empty, so a matched
      // node has a key to return.
      lpmCache_.Delete(bits);
      existingCidrs_.erase(cidr);
    }
    return;
  }
  std::erase(node->keys, key);
}

std::pair<std::vector<model::Key>, bool> IpTrie::GetKeys(const ip::CIDR& cidr) {
  if (IPTrieNode* node = lpmCache_.Get(cidr.AsBinary())) return {node->keys, true};
  return {{}, false};
}

std::pair<std::optional<model::Key>, bool> IpTrie::GetLongestPrefixCidr(const ip::Addr& addr) {
  const IPTrieNode* longest = nullptr;
  // Prefixes arrive shortest first, so the last node assigned is the longest match. The pointer
  // stays valid after the walk because nothing changes the trie in between.
  lpmCache_.VisitPrefixes(addr.AsBinary(), [&](std::string_view, IPTrieNode& node) { longest = &node; });
  if (longest == nullptr) return {std::nullopt, false};
  return {LowestSortingKey(longest->keys), true};
}

std::pair<std::optional<model::Key>, bool> IpTrie::GetLongestPrefixCidrWithNamespaceIsolation(const ip::Addr& addr,
                                                                                               std::string_view ns) {
  struct Class {
    std::vector<model::Key> keys;
    size_t length = 0;
  };
  Class classes[3];  // same namespace, global, other namespace
  lpmCache_.VisitPrefixes(addr.AsBinary(), [&](std::string_view prefix, IPTrieNode& node) {
    for (const auto& key : node.keys) {
      const auto* set = key.Get<model::NetworkSetKey>();
      if (set == nullptr) continue;
      const std::string keyNS = set->GetNamespace();
      Class& c = !ns.empty() && keyNS == ns ? classes[0] : keyNS.empty() ? classes[1] : classes[2];
      // A longer prefix throws out the shorter one's keys. Equal length means another key of the
      // same node, kept for the final tie-break.
      if (c.keys.empty() || prefix.size() > c.length) {
        c.keys = {key};
        c.length = prefix.size();
      } else if (prefix.size() == c.length) {
        c.keys.push_back(key);
      }
    }
  });
  for (const auto& c : classes) {
    if (!c.keys.empty()) return {LowestSortingKey(c.keys), true};
  }
  return {std::nullopt, false};
}

std::vector<std::string> IpTrie::DumpCIDRKeys() const {
  std::vector<std::string> lines;
  for (const auto& cidr : existingCidrs_) {
    std::vector<std::string> keys;
    if (const IPTrieNode* node = lpmCache_.Get(cidr.AsBinary())) {
      for (const auto& key : node->keys) keys.push_back(key.String());
    }
    lines.push_back(cidr.String() + ": " + absl::StrJoin(keys, ","));
  }
  return lines;
}

}  // namespace nerova::tovak::calc
