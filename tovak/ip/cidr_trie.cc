// tovak/ip/cidr_trie.cc: the common prefix of two networks and the trie's programming-error
// reports.

#include "tovak/ip/cidr_trie.h"

#include "lib/std/errors/panic.h"
#include "platform/log/log.h"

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

// Both are programming errors: logged at panic level, which raises Panic after the line is
// written. The throw after each only tells the compiler that nothing returns.

void PanicMismatchedVersions(std::string_view key1, const CIDR& value1, std::string_view key2, const CIDR& value2) {
  platform::log::WithFields({{std::string(key1), value1}, {std::string(key2), value2}})
      .Panic("Mismatched CIDR IP versions");
  throw Panic("Mismatched CIDR IP versions");
}

void PanicStoreNil() {
  platform::log::StandardLogger().NewEntry().Panic("Can't store nil in a CIDRTrie");
  throw Panic("Can't store nil in a CIDRTrie");
}

}  // namespace internal

}  // namespace nerova::tovak::ip
