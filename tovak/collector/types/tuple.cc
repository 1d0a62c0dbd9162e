/*
 * Formats the flow tuple and implements the value rule of Set, where 0 counts as unset.
 */
#include "tovak/collector/types/tuple.h"

#include "lib/std/inet/inet.h"

namespace nerova::tovak::collector::types {

std::string Tuple::String() const {
  return "src=" + stdx::inet::AddressText(Src) + " dst=" + stdx::inet::AddressText(Dst) +
         " proto=" + std::to_string(Proto) + " sport=" + std::to_string(L4Src) + " dport=" + std::to_string(L4Dst);
}

void Set::AddWithValue(const Tuple& t, int value) {
  auto [it, inserted] = entries_.try_emplace(t, value);
  // try_emplace leaves an existing entry alone, so a held 0 has to be overwritten here.
  if (!inserted && it->second == 0) {
    it->second = value;
  }
}

int Set::Value(const Tuple& t) const {
  auto it = entries_.find(t);
  return it == entries_.end() ? 0 : it->second;
}

Set Set::Copy() const {
  Set copy;
  for (const auto& [t, v] : entries_) {
    // The target starts empty, so each value, 0 included, arrives unchanged.
    copy.AddWithValue(t, v);
  }
  return copy;
}

}  // namespace nerova::tovak::collector::types
