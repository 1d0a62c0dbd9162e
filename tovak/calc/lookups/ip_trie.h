#pragma once
// tovak/calc/lookups/ip_trie.h: longest-prefix matching from CIDRs to the datastore keys that hold them.
//
//   BitTrie<T>   a PATRICIA trie over texts of '0' and '1': exact get, insert, delete, and a
//                walk of every stored key that is a prefix of a given one, shortest first
//   IpTrie       CIDR -> the keys holding it (insertion order, no duplicates), keyed by the
//                CIDR's bit text, so IPv4 and IPv6 never share a path
//
//   calc::IpTrie trie;
//   trie.InsertKey(*ip::CIDRFromString("10.0.0.0/8"), model::Key(model::NetworkSetKey{.name = "ns1/a"}));
//   auto [key, found] = trie.GetLongestPrefixCidrWithNamespaceIsolation(*ip::FromString("10.1.2.3"), "ns1");
//
// No lock: the owner serialises every call.

#include "lib/backend/model/key.h"
#include "tovak/ip/addr.h"

#include <absl/container/flat_hash_set.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {

template <class T>
class BitTrie {
 public:
  /// The item stored under exactly key, or null.
  T* Get(std::string_view key) {
    Node* n = Find(key);
    return n != nullptr && n->item ? &*n->item : nullptr;
  }
  /// Stores item under key; false (nothing changed) when key already holds one.
  bool Insert(std::string_view key, T item) {
    Node* n = &root_;
    size_t pos = 0;
    while (true) {
      if (pos == key.size()) {
        if (n->item) return false;
        n->item = std::move(item);
        return true;
      }
      auto& child = n->child[key[pos] - '0'];
      if (child == nullptr) {
        child = std::make_unique<Node>();
        child->label = std::string(key.substr(pos));
        child->item = std::move(item);
        return true;
      }
      const std::string& label = child->label;
      size_t common = 0;
      while (common < label.size() && pos + common < key.size() && label[common] == key[pos + common]) ++common;
      if (common == label.size()) {
        n = child.get();
        pos += common;
        continue;
      }
      // Split the edge at the first differing bit (or where the key ends).
      auto mid = std::make_unique<Node>();
      mid->label = label.substr(0, common);
      child->label = label.substr(common);
      const int oldBit = child->label[0] - '0';
      mid->child[oldBit] = std::move(child);
      child = std::move(mid);
      n = child.get();
      pos += common;
    }
  }
  /// Drops the item under key; false when there is none.
  bool Delete(std::string_view key) {
    std::vector<Node*> path{&root_};
    Node* n = &root_;
    size_t pos = 0;
    while (pos < key.size()) {
      auto& child = n->child[key[pos] - '0'];
      if (child == nullptr || key.substr(pos, child->label.size()) != child->label) return false;
      pos += child->label.size();
      n = child.get();
      path.push_back(n);
    }
    if (!n->item) return false;
    n->item.reset();
    // Compress upwards: drop empty leaves, merge a node with one child into it.
    for (size_t i = path.size() - 1; i > 0; --i) {
      Node* node = path[i];
      Node* parent = path[i - 1];
      auto& slot = parent->child[node->label[0] - '0'];
      if (node->item) break;
      const int kids = (node->child[0] != nullptr) + (node->child[1] != nullptr);
      if (kids == 0) {
        slot.reset();
        continue;
      }
      if (kids == 1) {
        auto only = std::move(node->child[0] != nullptr ? node->child[0] : node->child[1]);
        only->label = node->label + only->label;
        slot = std::move(only);
      }
      break;
    }
    return true;
  }
  /// fn(stored key, item) for every stored key that is a prefix of key, shortest first.
  void VisitPrefixes(std::string_view key, const std::function<void(std::string_view, T&)>& fn) {
    Node* n = &root_;
    size_t pos = 0;
    while (true) {
      if (n->item) fn(key.substr(0, pos), *n->item);
      if (pos == key.size()) return;
      Node* child = n->child[key[pos] - '0'].get();
      if (child == nullptr || key.substr(pos, child->label.size()) != child->label) return;
      pos += child->label.size();
      n = child;
    }
  }

 private:
  struct Node {
    std::string label;
    std::unique_ptr<Node> child[2];
    std::optional<T> item;
  };
  Node* Find(std::string_view key) {
    Node* n = &root_;
    size_t pos = 0;
    while (pos < key.size()) {
      Node* child = n->child[key[pos] - '0'].get();
      if (child == nullptr || key.substr(pos, child->label.size()) != child->label) return nullptr;
      pos += child->label.size();
      n = child;
    }
    return n;
  }
  Node root_;
};

struct IPTrieNode {
  ip::CIDR cidr;
  /// The keys holding the CIDR, in insertion order, without duplicates.
  std::vector<backend::model::Key> keys;
};

class IpTrie {
 public:
  void InsertKey(const ip::CIDR& cidr, const backend::model::Key& key);
  /// Drops the node when key is its last key.
  void DeleteKey(const ip::CIDR& cidr, const backend::model::Key& key);
  std::pair<std::vector<backend::model::Key>, bool> GetKeys(const ip::CIDR& cidr);
  /// The lowest-sorting key of the longest stored prefix of addr.
  std::pair<std::optional<backend::model::Key>, bool> GetLongestPrefixCidr(const ip::Addr& addr);
  /// Sets of the namespace first, then global sets, then sets of other namespaces; the
  /// longest prefix within the first class that has one; the lowest-sorting key among equals.
  std::pair<std::optional<backend::model::Key>, bool> GetLongestPrefixCidrWithNamespaceIsolation(
      const ip::Addr& addr, std::string_view ns);
  /// "<cidr>: <key>,<key>..." per CIDR, in no fixed order.
  std::vector<std::string> DumpCIDRKeys() const;

 private:
  mutable BitTrie<IPTrieNode> lpmCache_;
  absl::flat_hash_set<ip::CIDR> existingCidrs_;
};

}  // namespace nerova::tovak::calc
