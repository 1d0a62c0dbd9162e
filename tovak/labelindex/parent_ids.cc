#include "tovak/labelindex/parent_ids.h"

namespace nerova::tovak::labelindex {

std::vector<std::string> DedupeParentIDs(std::span<const std::string> parentIDs) {
  std::vector<std::string> out;
  out.reserve(parentIDs.size());
  for (const std::string& id : parentIDs) {
    // Parent lists are short (a namespace and a service account), so a linear search is the
    // cheapest test.
    bool seen = false;
    for (const std::string& kept : out) {
      if (kept == id) {
        seen = true;
        break;
      }
    }
    if (!seen) {
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace nerova::tovak::labelindex
