// tovak/ip/cidr_trie.cc: the common prefix of two networks and the trie's programming-error
// reports.

#include "tovak/ip/cidr_trie.h"

#include "lib/std/errors/panic.h"

#include <fmt/format.h>

namespace nerova::tovak::ip {

CIDR CommonPrefix(const CIDR& a, const CIDR& b) {
  if (const V4CIDR* a4 = a.V4()) {
    if (const V4CIDR* b4 = b.V4()) {
      return V4CommonPrefix(*a4, *b4);
    }
  } else if (const V6CIDR* b6 = b.V6()) {
    return V6CommonPrefix(*a.V6(), *b6);
  }
  internal::PanicMismatchedVersions("a", a, "b", b);
}

namespace internal {

void PanicMismatchedVersions(std::string_view key1, const CIDR& value1, std::string_view key2, const CIDR& value2) {
  // The fields in name order, as a log line would show them.
  if (key2 < key1) {
    std::swap(key1, key2);
    throw Panic(fmt::format("Mismatched CIDR IP versions {}={} {}={}", key1, value2.String(), key2, value1.String()));
  }
  throw Panic(fmt::format("Mismatched CIDR IP versions {}={} {}={}", key1, value1.String(), key2, value2.String()));
}

void PanicStoreNil() { throw Panic("Can't store nil in a CIDRTrie"); }

}  // namespace internal

}  // namespace nerova::tovak::ip
