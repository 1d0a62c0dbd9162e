/*
 * Holds the members of an IP set and answers whether a text or an address is among them. NewIPSet
 * picks the form: exact texts in a hash set, or CIDRs in two binary tries, one per address family.
 * In the trie form, AddString and RemoveString parse the CIDR, choose the trie and walk it one
 * address bit at a time; a lookup walks the same path and stops at the first member that covers
 * the address. A full-length address gets no node of its own but one bit in a bitmap eight levels
 * above the bottom, and insert, remove and lookup must agree on that depth.
 */
#include "app-policy/policystore/ipset.h"

#include "lib/logrusr/rate_limited_logger.h"
#include "lib/std/inet/inet.h"
#include "platform/log/log.h"

#include <unordered_set>

#include <charconv>
#include <cstring>

namespace nerova::app_policy::policystore {

namespace log = platform::log;

namespace {

constexpr int kV4BitmapDepth = 24;
constexpr int kV6BitmapDepth = 120;

/// The members as texts, compared exactly.
class TextSet final : public IPSet {
 public:
  explicit TextSet(std::string_view debugMessage, std::string_view debugField)
      : debugMessage_(debugMessage), debugField_(debugField) {}
  void AddString(std::string_view member) override { members_.emplace(member); }
  bool Contains(std::string_view text) const override {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithField(debugField_, std::string(text)).Debug(debugMessage_);
    }
    return members_.contains(text);
  }
  std::vector<std::string> Members() const override { return {members_.begin(), members_.end()}; }
  void RemoveString(std::string_view member) override {
    if (auto it = members_.find(member); it != members_.end()) {
      members_.erase(it);
    }
  }

 private:
  // Views, not copies: the texts passed in must outlive the set, as the literals in NewIPSet do.
  std::string_view debugMessage_;
  std::string_view debugField_;
  // With is_transparent here and in std::equal_to<>, find and contains take a string_view without
  // building a std::string for each lookup.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> members_;
};

int getBitAt(std::span<const uint8_t> address, int bit) { return (address[bit / 8] >> (7 - bit % 8)) & 1; }

const logrusr::RateLimitedLogger& StoreLogger() {
  // Allocated once and never deleted, so the logger stays usable while other statics are being
  // destroyed.
  static const auto* logger = new logrusr::RateLimitedLogger(
      logrusr::NewRateLimitedLogger({.interval = std::chrono::seconds(30), .burst = 10}));
  return *logger;
}

struct ParsedCIDR {
  std::array<uint8_t, 16> bytes;
  unsigned prefix;
};

/// "address/length"; anything else is a broken invariant of the calculation graph.
ParsedCIDR parseCIDR(std::string_view member) {
  size_t slash = member.find('/');
  if (slash == std::string_view::npos) {
    log::WithField("network", std::string(member)).Panic("bad CIDR");
  }
  std::string_view length = member.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), prefix);
  if (length.empty() || ec != std::errc() || end != length.data() + length.size()) {
    log::WithField("network", std::string(member)).Panic("bad CIDR");
  }
  auto address = stdx::inet::ParseAddress(member.substr(0, slash));
  if (!address) {
    log::WithField("network", std::string(member)).Panic("bad CIDR IP");
  }
  return {address->bytes, prefix};
}

bool IsIPv4Mapped(std::span<const uint8_t, 16> bytes) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

// A node stands for the prefix spelled by the path from the root, and its depth is the prefix
// length. member marks that this very prefix was added; nodes without it are only there to lead to
// others.
struct IPNetSet::Node {
  /// 256 bits, bit n for the full-length address whose last byte is n.
  struct NetworkBitmap {
    std::array<uint64_t, 4> words{};
    // For n = 200 this is word 3 (200 / 64), bit 8 (200 % 64).
    void setAt(uint8_t n) { words[n / 64] |= uint64_t{1} << (n % 64); }
    void clearAt(uint8_t n) { words[n / 64] &= ~(uint64_t{1} << (n % 64)); }
    bool contains(uint8_t n) const { return (words[n / 64] >> (n % 64)) & 1; }
    bool isEmpty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
  };

  bool member = false;
  std::unique_ptr<NetworkBitmap> bitmap;
  std::unique_ptr<Node> children[2];

  // A node may go only when nothing hangs on it: no member mark, no child and no bit left in its
  // bitmap.
  bool okToRemove() const { return !member && !children[0] && !children[1] && (!bitmap || bitmap->isEmpty()); }
};

namespace {

using Node = IPNetSet::Node;

// Walks down from node, creating missing children, until it can mark the prefix. Adding a member
// twice leaves one mark, so a single remove takes it out again.
void insert(Node& node, std::span<const uint8_t> address, int depth, int prefix, int bitmapDepth) {
  Node* n = &node;
  for (;; ++depth) {
    if (depth == prefix) {
      n->member = true;
      return;
    }
    if (depth == bitmapDepth && prefix == bitmapDepth + 8) {
      n->bitmap->setAt(address.back());
      return;
    }
    auto& child = n->children[getBitAt(address, depth)];
    if (!child) {
      child = std::make_unique<Node>();
      // Each node at the bitmap depth gets its bitmap at creation, even on the way to a longer
      // prefix; the setAt above dereferences it without a check.
      if (depth + 1 == bitmapDepth) {
        child->bitmap = std::make_unique<Node::NetworkBitmap>();
      }
    }
    n = child.get();
  }
}

// Clears the mark of exactly this prefix; wider or narrower members that overlap it stay.
// Recursion lets each level prune its child on the way back up, and the root itself is never
// freed.
void remove(Node& node, std::span<const uint8_t> address, int depth, int prefix) {
  if (depth == prefix) {
    node.member = false;
    return;
  }
  // Only nodes at the bitmap depth have a bitmap, so this matches full-length addresses without
  // being told the family's depth.
  if (node.bitmap && prefix == depth + 8) {
    node.bitmap->clearAt(address.back());
    return;
  }
  auto& child = node.children[getBitAt(address, depth)];
  if (!child) {
    return;
  }
  remove(*child, address, depth + 1, prefix);
  // Checked after the recursive call, since pruning the grandchild may be what leaves this child
  // empty.
  if (child->okToRemove()) {
    child.reset();
  }
}

bool containsIP(const Node* node, std::span<const uint8_t> address) {
  const int bits = static_cast<int>(address.size()) * 8;
  for (int depth = 0; node != nullptr; ++depth) {
    if (node->member) {
      return true;
    }
    // The path so far has matched all but the last byte, so that byte alone selects the bit.
    if (node->bitmap && node->bitmap->contains(address.back())) {
      return true;
    }
    // Keeps getBitAt from reading past the last byte of the address.
    if (depth >= bits) {
      return false;
    }
    node = node->children[getBitAt(address, depth)].get();
  }
  return false;
}

void count(const Node* node, size_t& nodes, size_t& bitmaps) {
  if (node == nullptr) {
    return;
  }
  ++nodes;
  bitmaps += node->bitmap != nullptr;
  count(node->children[0].get(), nodes, bitmaps);
  count(node->children[1].get(), nodes, bitmaps);
}

/// Frees a deep trie without deep recursion of the destructors.
void destroy(std::unique_ptr<Node> root) {
  std::vector<std::unique_ptr<Node>> stack;
  if (root) {
    stack.push_back(std::move(root));
  }
  while (!stack.empty()) {
    std::unique_ptr<Node> n = std::move(stack.back());
    stack.pop_back();
    // The children move to the stack before n is freed, so each node's destructor finds none left
    // to recurse into.
    for (auto& child : n->children) {
      if (child) {
        stack.push_back(std::move(child));
      }
    }
  }
}

}  // namespace

IPNetSet::IPNetSet() : v4_(std::make_unique<Node>()), v6_(std::make_unique<Node>()) {}

IPNetSet::~IPNetSet() {
  destroy(std::move(v4_));
  destroy(std::move(v6_));
}

void IPNetSet::AddString(std::string_view member) {
  ParsedCIDR cidr = parseCIDR(member);
  std::span<const uint8_t, 16> bytes(cidr.bytes);
  // An IPv4 address occupies the last four of the sixteen bytes; its trie is keyed by those alone,
  // with lengths counted from 0 to 32.
  if (IsIPv4Mapped(bytes) && cidr.prefix <= 32) {
    insert(*v4_, bytes.subspan<12>(), 0, static_cast<int>(cidr.prefix), kV4BitmapDepth);
  } else if (cidr.prefix <= 128) {
    insert(*v6_, bytes, 0, static_cast<int>(cidr.prefix), kV6BitmapDepth);
  } else {
    log::WithField("network", std::string(member)).Panic("invalid CIDR mask length");
  }
}

void IPNetSet::RemoveString(std::string_view member) {
  ParsedCIDR cidr = parseCIDR(member);
  std::span<const uint8_t, 16> bytes(cidr.bytes);
  if (IsIPv4Mapped(bytes) && cidr.prefix <= 32) {
    remove(*v4_, bytes.subspan<12>(), 0, static_cast<int>(cidr.prefix));
  } else if (cidr.prefix <= 128) {
    remove(*v6_, bytes, 0, static_cast<int>(cidr.prefix));
  } else {
    log::WithField("network", std::string(member)).Panic("invalid CIDR mask length");
  }
}

bool IPNetSet::ContainsAddress(std::span<const uint8_t> address) const {
  if (address.size() == 4) {
    return containsIP(v4_.get(), address);
  }
  if (address.size() != 16) {
    return false;
  }
  std::span<const uint8_t, 16> bytes(address.data(), 16);
  // Sixteen mapped bytes must be sent to the IPv4 trie, because AddString files IPv4 members
  // there. Contains relies on this, as it passes on the parsed sixteen-byte form.
  if (IsIPv4Mapped(bytes)) {
    return containsIP(v4_.get(), bytes.subspan<12>());
  }
  return containsIP(v6_.get(), address);
}

bool IPNetSet::Contains(std::string_view text) const {
  auto address = stdx::inet::ParseAddress(text);
  if (!address) {
    StoreLogger().Warningf("could not parse IP: %s", text);
    return false;
  }
  return ContainsAddress(address->bytes);
}

std::pair<size_t, size_t> IPNetSet::Counts() const {
  size_t nodes = 0;
  size_t bitmaps = 0;
  count(v4_.get(), nodes, bitmaps);
  count(v6_.get(), nodes, bitmaps);
  return {nodes, bitmaps};
}

std::unique_ptr<IPSet> NewIPSet(pb::IPSetUpdate_IPSetType type) {
  // Switching on the int lets a value outside the enum's names reach the default branch and its
  // null result.
  switch (static_cast<int>(type)) {
    case pb::IPSetUpdate::IP:
      return std::make_unique<TextSet>("Finding address in ipMapSet", "address");
    case pb::IPSetUpdate::IP_AND_PORT:
      return std::make_unique<TextSet>("Finding address in ipPortMapSet", "protocol");
    case pb::IPSetUpdate::NET:
      return std::make_unique<IPNetSet>();
    default:
      log::Warningf("Unrecognized IPSet type %v", static_cast<int>(type));
      return nullptr;
  }
}

}  // namespace nerova::app_policy::policystore
