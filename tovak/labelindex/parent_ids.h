#pragma once
// tovak/labelindex/parent_ids.h: the parent lists of labelled items, whose parents are named by
// text (profile names) in the order their labels are inherited.

#include <span>
#include <string>
#include <vector>

namespace nerova::tovak::labelindex {

/// parentIDs without repeats, each kept where it first appears.
std::vector<std::string> DedupeParentIDs(std::span<const std::string> parentIDs);

}  // namespace nerova::tovak::labelindex
