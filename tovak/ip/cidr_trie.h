#pragma once
// tovak/ip/cidr_trie.h: a map from networks of one IP family to values, answering prefix
// questions.
//
//   CIDRTrie<T>        path-compressed binary trie keyed by CIDR
//   CIDRTrieEntry<T>   one stored network and a copy of its value (LookupPath, ToSlice)
//   CIDRTrieMatch<T>   the answer of LPM: a network and a pointer to its value
//   CommonPrefix       the longest network containing two networks (V4/V6 forms too)
//
//   CIDRTrie<std::shared_ptr<const Route>> routes;
//   routes.Update(MustParseCIDROrIP("10.0.0.0/8"), route);
//   CIDRTrieMatch<std::shared_ptr<const Route>> best = routes.LPM(MustParseCIDROrIP("10.1.2.3"));
//   if (best.data != nullptr) { ... best.cidr is 10.0.0.0/8 ... }
//
// Every node holds a network; a node without a value (a branch node) exists only where two
// stored networks part, and it always has two children. A child's network lies strictly
// inside its parent's, in the slot given by its address bit just after the parent's prefix.
// So every operation but ToSlice, Visit and ClosestDescendants follows one path from the
// root, at most one node per prefix bit; Update allocates at most two nodes and Delete none.
//
// Networks must be canonical (every address bit after the prefix zero); debug builds assert
// it when one is stored. One trie holds one IP family. Giving an IPv6 network to a trie that holds IPv4 ones (or the
// reverse) is a programming error, except in LPM, which then finds nothing: it is logged at
// panic level ("Mismatched CIDR IP versions", with the two networks as fields), which raises
// Panic. Storing an absent value (a null pointer or smart pointer, an empty optional or
// function) is logged and raised the same way ("Can't store nil in a CIDRTrie").
//
// Values are stored by value: a T of std::shared_ptr shares them with the caller. A pointer
// returned by Get or LPM points into the trie: it stays valid until that network is deleted
// or the trie destroyed (updating the network replaces the value it points to). The trie has
// no lock; confine each trie to one task.

#include "tovak/ip/addr.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nerova::tovak::ip {

/// The longest IPv4 network that contains both a and b.
inline V4CIDR V4CommonPrefix(const V4CIDR& a, const V4CIDR& b) {
  uint32_t diff = a.Addr().AsUint32() ^ b.Addr().AsUint32();
  unsigned equalBits = diff == 0 ? 32u : static_cast<unsigned>(__builtin_clz(diff));
  unsigned length = std::min({unsigned{a.Prefix()}, unsigned{b.Prefix()}, equalBits});
  return V4CIDR(a.Addr(), static_cast<uint8_t>(length));
}

/// The longest IPv6 network that contains both a and b, computed on the 64-bit halves.
inline V6CIDR V6CommonPrefix(const V6CIDR& a, const V6CIDR& b) {
  auto [aHigh, aLow] = a.Addr().AsUint64Pair();
  auto [bHigh, bLow] = b.Addr().AsUint64Pair();
  unsigned bound = std::min(unsigned{a.Prefix()}, unsigned{b.Prefix()});
  if (aHigh != bHigh) {
    unsigned length = std::min(bound, static_cast<unsigned>(__builtin_clzll(aHigh ^ bHigh)));
    uint64_t high = length == 0 ? 0 : aHigh & (~uint64_t{0} << (64 - length));
    return internal::CIDRBuilder::V6(V6Addr::FromUint64Pair(high, 0), static_cast<uint8_t>(length));
  }
  unsigned lowEqual = aLow == bLow ? 64u : static_cast<unsigned>(__builtin_clzll(aLow ^ bLow));
  unsigned length = std::min(bound, 64u + lowEqual);
  uint64_t low = length <= 64 ? 0 : aLow & (~uint64_t{0} << (128 - length));
  return internal::CIDRBuilder::V6(V6Addr::FromUint64Pair(aHigh, low), static_cast<uint8_t>(length));
}

/// The longest network that contains both a and b; networks of different IP versions are a
/// programming error, logged at panic level ("Mismatched CIDR IP versions", fields a and b),
/// which raises Panic.
CIDR CommonPrefix(const CIDR& a, const CIDR& b);

/// One stored network and its value.
template <class T>
struct CIDRTrieEntry {
  CIDR cidr;
  T data;

  friend bool operator==(const CIDRTrieEntry&, const CIDRTrieEntry&) = default;
};

/// The answer of CIDRTrie::LPM: the longest stored prefix and its value, or the zero network
/// of the asked version (0.0.0.0/0 or ::/0) with a null data when nothing matched.
template <class T>
struct CIDRTrieMatch {
  CIDR cidr;
  const T* data = nullptr;
};

namespace internal {

[[noreturn]] void PanicMismatchedVersions(std::string_view key1, const CIDR& value1, std::string_view key2,
                                          const CIDR& value2);
[[noreturn]] void PanicStoreNil();

template <class T>
struct IsNullable : std::is_pointer<T> {};
template <class U>
struct IsNullable<std::shared_ptr<U>> : std::true_type {};
template <class U, class D>
struct IsNullable<std::unique_ptr<U, D>> : std::true_type {};
template <class U>
struct IsNullable<std::function<U>> : std::true_type {};
template <class U>
struct IsNullable<std::optional<U>> : std::true_type {};

/// Whether v is the absent value of its type (only pointer-like and optional types have one).
template <class T>
bool IsAbsent(const T& v) {
  if constexpr (IsNullable<T>::value) {
    return !static_cast<bool>(v);
  } else {
    return false;
  }
}

inline V4CIDR FamilyCommonPrefix(const V4CIDR& a, const V4CIDR& b) { return V4CommonPrefix(a, b); }
inline V6CIDR FamilyCommonPrefix(const V6CIDR& a, const V6CIDR& b) { return V6CommonPrefix(a, b); }
inline bool FamilyContains(const V4CIDR& c, const V4Addr& a) { return c.ContainsV4(a); }
inline bool FamilyContains(const V6CIDR& c, const V6Addr& a) { return c.ContainsV6(a); }

template <class C, class T>
struct TrieNode {
  explicit TrieNode(const C& c) : cidr(c) {}
  TrieNode(const C& c, T&& value) : cidr(c), data(std::move(value)) {}

  /// The slot of the child towards c: c's address bit just after this node's prefix.
  int SlotOf(const C& c) const { return c.Addr().NthBit(unsigned{cidr.Prefix()} + 1); }

  std::unique_ptr<TrieNode> children[2];
  C cidr;
  std::optional<T> data;  // empty in a branch node
};

}  // namespace internal

/// Networks of one IP family mapped to values of type T. Move-only.
template <class T>
class CIDRTrie {
 public:
  CIDRTrie() = default;
  CIDRTrie(CIDRTrie&&) noexcept = default;
  CIDRTrie& operator=(CIDRTrie&&) noexcept = default;

  /// Stores value at cidr, replacing a value stored there.
  void Update(const CIDR& cidr, T value) {
    if (internal::IsAbsent(value)) {
      internal::PanicStoreNil();
    }
    std::visit([&](const auto& c) { UpdateIn(c, std::move(value)); }, cidr.Value());
  }

  /// Removes the entry at cidr; a network not stored (or only a branch) changes nothing.
  void Delete(const CIDR& cidr) {
    std::visit([&](const auto& c) { DeleteIn(c); }, cidr.Value());
  }

  /// The value stored at exactly cidr, or null (a branch node's network gives null).
  const T* Get(const CIDR& cidr) const {
    return std::visit([&](const auto& c) -> const T* { return DataOf(FindNode(c, false)); }, cidr.Value());
  }
  T* Get(const CIDR& cidr) { return const_cast<T*>(std::as_const(*this).Get(cidr)); }

  /// When cidr itself is stored: every entry from the top down to cidr, cidr's own last;
  /// otherwise an empty list, even when stored networks cover cidr. buffer is cleared and
  /// reused, so callers pass the previous result back in.
  std::vector<CIDRTrieEntry<T>> LookupPath(std::vector<CIDRTrieEntry<T>> buffer, const CIDR& cidr) const {
    buffer.clear();
    std::visit([&](const auto& c) { LookupPathIn(buffer, c); }, cidr.Value());
    return buffer;
  }

  /// The longest stored network containing cidr's address. The walk stops at a node equal to
  /// cidr, but a longer stored network containing cidr's first address is an answer too when
  /// no node equals cidr, so callers ask with /32 or /128 networks.
  CIDRTrieMatch<T> LPM(const CIDR& cidr) const {
    return std::visit([&](const auto& c) { return LPMIn(c); }, cidr.Value());
  }

  /// Whether some stored network contains cidr or equals it.
  bool Covers(const CIDR& cidr) const {
    return std::visit([&](const auto& c) { return CoversIn(c); }, cidr.Value());
  }

  /// Whether every stored network lies inside cidr; true for an empty trie.
  bool CoveredBy(const CIDR& cidr) const {
    return std::visit([&](const auto& c) { return CoveredByIn(c); }, cidr.Value());
  }

  /// Whether some stored network lies inside cidr or equals it.
  bool Intersects(const CIDR& cidr) const {
    return std::visit([&](const auto& c) { return IntersectsIn(c); }, cidr.Value());
  }

  /// Covers or Intersects.
  bool Overlaps(const CIDR& cidr) const { return Covers(cidr) || Intersects(cidr); }

  /// Calls fn(const CIDR&, const T&), in walk order until it returns false, for every entry
  /// that lies inside cidr or equals it; only the sub-tree under cidr is walked.
  template <class F>
  void VisitInside(const CIDR& cidr, F&& fn) const {
    std::visit([&](const auto& c) { VisitInsideIn(c, fn); }, cidr.Value());
  }

  /// Every entry in walk order: sorted by address bits, a network before those inside it.
  std::vector<CIDRTrieEntry<T>> ToSlice() const {
    std::vector<CIDRTrieEntry<T>> out;
    Visit([&out](const CIDR& cidr, const T& data) {
      out.push_back(CIDRTrieEntry<T>{cidr, data});
      return true;
    });
    return out;
  }

  /// Calls fn(const CIDR&, const T&) for every entry in walk order until it returns false.
  template <class F>
  void Visit(F&& fn) const {
    if (root4_) {
      VisitNode(*root4_, fn);
    } else if (root6_) {
      VisitNode(*root6_, fn);
    }
  }

  /// Appends to buffer the highest stored networks strictly inside cidr, in walk order, and
  /// returns it. When no node (entry or branch) has network cidr, an empty list.
  std::vector<CIDR> ClosestDescendants(std::vector<CIDR> buffer, const CIDR& cidr) const {
    std::visit(
        [&](const auto& c) {
          const auto* node = FindNode(c, true);
          if (node == nullptr) {
            buffer.clear();
            return;
          }
          AppendClosest(buffer, *node);
        },
        cidr.Value());
    return buffer;
  }

  /// Number of nodes, branch nodes included.
  size_t NodeCountForTest() const { return root4_ ? CountNodes(root4_.get()) : CountNodes(root6_.get()); }

  /// The tree as text: each node is its network, "*" when it holds a value, and when it has
  /// children " {child0 child1}" with "-" for an absent child.
  std::string ShapeForTest() const {
    std::string out;
    if (root4_) {
      AppendShape(out, *root4_);
    } else if (root6_) {
      AppendShape(out, *root6_);
    }
    return out;
  }

  /// The first broken structural invariant, or empty when all hold.
  std::string CheckInvariantsForTest() const {
    if (root4_ && root6_) {
      return "both families stored";
    }
    size_t nodes = 0;
    size_t entries = 0;
    std::string problem = root4_ ? CheckNode(*root4_, nodes, entries) : root6_ ? CheckNode(*root6_, nodes, entries) : "";
    if (!problem.empty()) {
      return problem;
    }
    if (entries > 0 && nodes > 2 * entries - 1) {
      return "more than 2n-1 nodes";
    }
    return "";
  }

 private:
  template <class C>
  using Node = internal::TrieNode<C, T>;

  template <class C>
  std::unique_ptr<Node<C>>& Root() {
    if constexpr (std::is_same_v<C, V4CIDR>) {
      return root4_;
    } else {
      return root6_;
    }
  }
  template <class C>
  const std::unique_ptr<Node<C>>& Root() const {
    if constexpr (std::is_same_v<C, V4CIDR>) {
      return root4_;
    } else {
      return root6_;
    }
  }
  /// The network of the other family's root, when the trie holds the other family.
  template <class C>
  std::optional<CIDR> OtherRoot() const {
    if constexpr (std::is_same_v<C, V4CIDR>) {
      return root6_ ? std::optional<CIDR>(root6_->cidr) : std::nullopt;
    } else {
      return root4_ ? std::optional<CIDR>(root4_->cidr) : std::nullopt;
    }
  }
  /// The version test of the path searches.
  template <class C>
  void CheckPathVersion(const C& c) const {
    if (std::optional<CIDR> other = OtherRoot<C>()) {
      internal::PanicMismatchedVersions("n.cidr", *other, "cidr", c);
    }
  }

  template <class C>
  void UpdateIn(const C& c, T&& value) {
    // A network with bits set after its prefix would sit in the wrong slot and break the
    // shape every search relies on; callers clear them first.
    assert(C(c.Addr(), c.Prefix()) == c && "CIDRTrie given a network with host bits set");
    if (std::optional<CIDR> other = OtherRoot<C>()) {
      internal::PanicMismatchedVersions("a", c, "b", *other);
    }
    std::unique_ptr<Node<C>>* ref = &Root<C>();
    while (true) {
      Node<C>* node = ref->get();
      if (node == nullptr) {
        *ref = std::make_unique<Node<C>>(c, std::move(value));
        return;
      }
      if (node->cidr == c) {
        node->data = std::move(value);
        return;
      }
      C common = internal::FamilyCommonPrefix(c, node->cidr);
      unsigned nextBit = unsigned{common.Prefix()} + 1;
      if (common.Prefix() == node->cidr.Prefix()) {
        // The node contains c: go down towards it.
        ref = &node->children[c.Addr().NthBit(nextBit)];
        continue;
      }
      int nodeSlot = node->cidr.Addr().NthBit(nextBit);
      if (common.Prefix() == c.Prefix()) {
        // c contains the node: a new entry takes its place, above it.
        auto entry = std::make_unique<Node<C>>(c, std::move(value));
        entry->children[nodeSlot] = std::move(*ref);
        *ref = std::move(entry);
        return;
      }
      // They part after the common prefix: a branch node holds both.
      auto branch = std::make_unique<Node<C>>(common);
      branch->children[1 - nodeSlot] = std::make_unique<Node<C>>(c, std::move(value));
      branch->children[nodeSlot] = std::move(*ref);
      *ref = std::move(branch);
      return;
    }
  }

  template <class C>
  void DeleteIn(const C& c) {
    std::unique_ptr<Node<C>>& root = Root<C>();
    if (std::optional<CIDR> other = OtherRoot<C>()) {
      internal::PanicMismatchedVersions("a", *other, "b", c);
    }
    if (!root || internal::FamilyCommonPrefix(root->cidr, c) != root->cidr) {
      return;
    }
    DeleteBelow(root, c);
  }

  /// Removes c's entry from the sub-tree at ref, which then holds the node replacing it.
  template <class C>
  static void DeleteBelow(std::unique_ptr<Node<C>>& ref, const C& c) {
    Node<C>* node = ref.get();
    if (!internal::FamilyContains(node->cidr, c.Addr())) {
      return;
    }
    if (node->cidr == c) {
      if (!node->children[0]) {
        ref = std::move(node->children[1]);
      } else if (!node->children[1]) {
        ref = std::move(node->children[0]);
      } else {
        node->data.reset();  // stays as the branch node of its two children
      }
      return;
    }
    int slot = node->SlotOf(c);
    std::unique_ptr<Node<C>>& child = node->children[slot];
    if (!child) {
      return;
    }
    DeleteBelow(child, c);
    if (!child && !node->data) {
      ref = std::move(node->children[1 - slot]);  // a branch node with one child goes
    }
  }

  template <class C>
  static const T* DataOf(const Node<C>* node) {
    return node != nullptr && node->data ? &*node->data : nullptr;
  }

  /// The node whose network is c: only an entry, or a branch node too when includeBranch.
  template <class C>
  const Node<C>* FindNode(const C& c, bool includeBranch) const {
    CheckPathVersion(c);
    const Node<C>* node = Root<C>().get();
    while (node != nullptr) {
      if (!internal::FamilyContains(node->cidr, c.Addr())) {
        return nullptr;
      }
      if (node->cidr == c) {
        return node->data || includeBranch ? node : nullptr;
      }
      if (node->cidr.Prefix() >= c.Prefix()) {
        return nullptr;  // every node below is longer still
      }
      node = node->children[node->SlotOf(c)].get();
    }
    return nullptr;
  }

  template <class C>
  void LookupPathIn(std::vector<CIDRTrieEntry<T>>& out, const C& c) const {
    CheckPathVersion(c);
    const Node<C>* node = Root<C>().get();
    while (node != nullptr) {
      if (!internal::FamilyContains(node->cidr, c.Addr())) {
        break;
      }
      if (node->data) {
        out.push_back(CIDRTrieEntry<T>{node->cidr, *node->data});
      }
      if (node->cidr == c) {
        if (!node->data) {
          break;
        }
        return;
      }
      node = node->children[node->SlotOf(c)].get();
    }
    out.clear();
  }

  template <class C>
  CIDRTrieMatch<T> LPMIn(const C& c) const {
    const Node<C>* best = nullptr;
    const Node<C>* node = Root<C>().get();
    while (node != nullptr && internal::FamilyContains(node->cidr, c.Addr())) {
      if (node->data) {
        best = node;
      }
      if (node->cidr == c) {
        break;
      }
      node = node->children[node->SlotOf(c)].get();
    }
    if (best == nullptr) {
      return CIDRTrieMatch<T>{CIDR(C()), nullptr};
    }
    return CIDRTrieMatch<T>{CIDR(best->cidr), &*best->data};
  }

  template <class C>
  bool CoversIn(const C& c) const {
    if (std::optional<CIDR> other = OtherRoot<C>()) {
      internal::PanicMismatchedVersions("a", *other, "b", c);
    }
    const Node<C>* node = Root<C>().get();
    while (node != nullptr) {
      if (internal::FamilyCommonPrefix(node->cidr, c) != node->cidr) {
        return false;
      }
      if (node->data) {
        return true;
      }
      node = node->children[node->SlotOf(c)].get();
    }
    return false;
  }

  template <class C>
  bool IntersectsIn(const C& c) const {
    if (std::optional<CIDR> other = OtherRoot<C>()) {
      internal::PanicMismatchedVersions("a", *other, "b", c);
    }
    const Node<C>* node = Root<C>().get();
    while (node != nullptr) {
      C common = internal::FamilyCommonPrefix(node->cidr, c);
      if (common == c) {
        return true;  // the node's whole sub-tree, never empty, lies inside c
      }
      if (common != node->cidr) {
        return false;
      }
      node = node->children[node->SlotOf(c)].get();
    }
    return false;
  }

  template <class C, class F>
  void VisitInsideIn(const C& c, F& fn) const {
    CheckPathVersion(c);
    const Node<C>* node = Root<C>().get();
    while (node != nullptr) {
      C common = internal::FamilyCommonPrefix(node->cidr, c);
      if (common == c) {
        VisitNode(*node, fn);  // the node's whole sub-tree lies inside c
        return;
      }
      if (common != node->cidr) {
        return;
      }
      node = node->children[node->SlotOf(c)].get();
    }
  }

  template <class C>
  bool CoveredByIn(const C& c) const {
    if (std::optional<CIDR> other = OtherRoot<C>()) {
      internal::PanicMismatchedVersions("a", *other, "b", c);
    }
    const Node<C>* root = Root<C>().get();
    return root == nullptr || internal::FamilyCommonPrefix(root->cidr, c) == c;
  }

  template <class C, class F>
  static bool VisitNode(const Node<C>& node, F& fn) {
    if (node.data && !fn(CIDR(node.cidr), std::as_const(*node.data))) {
      return false;
    }
    for (const auto& child : node.children) {
      if (child && !VisitNode(*child, fn)) {
        return false;
      }
    }
    return true;
  }

  template <class C>
  static void AppendClosest(std::vector<CIDR>& out, const Node<C>& node) {
    for (const auto& child : node.children) {
      if (!child) {
        continue;
      }
      if (child->data) {
        out.push_back(CIDR(child->cidr));
      } else {
        AppendClosest(out, *child);
      }
    }
  }

  template <class N>
  static size_t CountNodes(const N* node) {
    if (node == nullptr) {
      return 0;
    }
    return 1 + CountNodes(node->children[0].get()) + CountNodes(node->children[1].get());
  }

  template <class C>
  static void AppendShape(std::string& out, const Node<C>& node) {
    out += node.cidr.String();
    if (node.data) {
      out += '*';
    }
    if (!node.children[0] && !node.children[1]) {
      return;
    }
    out += " {";
    for (int slot = 0; slot < 2; ++slot) {
      if (slot == 1) {
        out += ' ';
      }
      if (node.children[slot]) {
        AppendShape(out, *node.children[slot]);
      } else {
        out += '-';
      }
    }
    out += '}';
  }

  template <class C>
  static std::string CheckNode(const Node<C>& node, size_t& nodes, size_t& entries) {
    ++nodes;
    if (C(node.cidr.Addr(), node.cidr.Prefix()) != node.cidr) {
      return node.cidr.String() + ": not in canonical form";
    }
    if (node.data) {
      ++entries;
      if (internal::IsAbsent(*node.data)) {
        return node.cidr.String() + ": absent value stored";
      }
    } else {
      if (!node.children[0] || !node.children[1]) {
        return node.cidr.String() + ": branch node without two children";
      }
      if (internal::FamilyCommonPrefix(node.children[0]->cidr, node.children[1]->cidr) != node.cidr) {
        return node.cidr.String() + ": branch node is not the common prefix of its children";
      }
    }
    for (int slot = 0; slot < 2; ++slot) {
      const Node<C>* child = node.children[slot].get();
      if (child == nullptr) {
        continue;
      }
      if (child->cidr.Prefix() <= node.cidr.Prefix() ||
          internal::FamilyCommonPrefix(node.cidr, child->cidr) != node.cidr) {
        return child->cidr.String() + ": not strictly inside its parent " + node.cidr.String();
      }
      if (child->cidr.Addr().NthBit(unsigned{node.cidr.Prefix()} + 1) != slot) {
        return child->cidr.String() + ": in the wrong slot of " + node.cidr.String();
      }
      std::string problem = CheckNode(*child, nodes, entries);
      if (!problem.empty()) {
        return problem;
      }
    }
    return "";
  }

  // At most one of the two is set: the trie holds networks of one family.
  std::unique_ptr<Node<V4CIDR>> root4_;
  std::unique_ptr<Node<V6CIDR>> root6_;
};

}  // namespace nerova::tovak::ip
