/*
 * Builds and queries sorted, duplicate-free handle lists. The StringSet constructor normalizes its
 * list once; SortedContains depends on that order, and StringSlice copies the texts out in it.
 */
#include "lib/selector/string_set.h"

#include <algorithm>

namespace nerova::selector {

void ConvertToStringSetInPlace(std::vector<Handle>& handles) {
  if (handles.size() < 2) {
    return;
  }
  // Equal texts are one handle, so neither the sort's stability nor the kept copy matters.
  std::sort(handles.begin(), handles.end(), [](Handle a, Handle b) { return a.Value() < b.Value(); });
  // std::unique drops only adjacent duplicates, so the sort must come first.
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
}

bool SortedContains(std::span<const Handle> sorted, Handle handle) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), handle.Value(),
                                   [](Handle element, std::string_view text) { return element.Value() < text; });
  // lower_bound may stop at the end or at a greater text; both mean absent.
  return it != sorted.end() && *it == handle;
}

StringSet::StringSet(std::vector<Handle> handles) : handles_(std::move(handles)) {
  ConvertToStringSetInPlace(*handles_);
}

std::optional<std::vector<std::string>> StringSet::StringSlice() const {
  if (!handles_) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(handles_->size());
  for (Handle h : *handles_) {
    out.emplace_back(h.Value());
  }
  return out;
}

}  // namespace nerova::selector
