#pragma once
// tovak/labelindex/labelnamevalueindex: labelled items indexed by label name and value, and
// the strategies that enumerate the candidates for one label's restriction.
//
//   LabelNameValueIndex<ItemID, Item>  items by ID, indexed by their own labels
//   ScanStrategy                       one of five strategies (a variant: no allocation for a
//                                      look-up of up to four values)
//   NoMatchStrategy, FullScanStrategy, LabelNameStrategy, LabelNameSingleValueStrategy,
//   LabelNameMultiValueStrategy        the strategies themselves
//
//   LabelNameValueIndex<EndpointKey, EndpointData*> endpoints("endpoints");
//   endpoints.Add(key, data);
//   ScanStrategy best = endpoints.FullScanStrategy();
//   restrictions.All([&](Handle label, const selector::LabelRestriction& r) {
//     ScanStrategy s = endpoints.StrategyFor(label, r);
//     if (s.EstimatedItemsToScan() < best.EstimatedItemsToScan()) best = s;
//   });
//   best.Scan([&](const EndpointKey& key) { ...; return true; });
//
// An item (or what an Item pointer points to) offers OwnLabelHandles(fn), calling fn(name,
// value) with interned handles, each name once, until fn returns false. To change an item's
// labels the owner removes it, changes it and adds it again. Estimates are exact counts that
// cost nothing. A strategy views the index and is valid until the index next changes. No
// locks: the index belongs to one task.

#include "lib/selector/node.h"
#include "lib/set/adaptive.h"
#include "lib/set/iteration.h"
#include "lib/std/uniquestr/uniquestr.h"
#include "platform/log/log.h"
#include "tovak/labelindex/id_text.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace nerova::tovak::labelindex::labelnamevalueindex {

using Handle = stdx::uniquestr::Handle;

namespace internal {

template <class Item, class F>
void OwnLabels(const Item& item, F&& fn) {
  if constexpr (requires { item->OwnLabelHandles(fn); }) {
    item->OwnLabelHandles(fn);
  } else {
    item.OwnLabelHandles(fn);
  }
}

}  // namespace internal

/// The items carrying one label.
template <class ItemID>
struct LabelValues {
  absl::flat_hash_map<Handle, set::Adaptive<ItemID>> m;  // value -> items; never an empty set
  int64_t count = 0;                                      // items carrying the label
};

/// Visits nothing.
struct NoMatchStrategy {
  int64_t EstimatedItemsToScan() const { return 0; }
  std::string_view Name() const { return "no-match"; }
  template <class F>
  void Scan(F&&) const {}
  std::string String() const { return "no match"; }
};

/// Visits every item.
template <class ItemID, class Item>
struct FullScanStrategy {
  const absl::flat_hash_map<ItemID, Item>* allItems;

  int64_t EstimatedItemsToScan() const { return static_cast<int64_t>(allItems->size()); }
  std::string_view Name() const { return "full-scan"; }
  template <class F>
  void Scan(F&& fn) const {
    for (const auto& [id, item] : *allItems) {
      if (!fn(id)) {
        return;
      }
    }
  }
  std::string String() const { return "full-scan"; }
};

/// Visits every item carrying the label, whatever its value.
template <class ItemID>
struct LabelNameStrategy {
  Handle label;
  const LabelValues<ItemID>* values;

  int64_t EstimatedItemsToScan() const { return values->count; }
  std::string_view Name() const { return "label-name"; }
  template <class F>
  void Scan(F&& fn) const {
    for (const auto& [value, ids] : values->m) {
      bool stopped = false;
      ids.All([&](const ItemID& id) {
        stopped = !fn(id);
        return !stopped;
      });
      if (stopped) {
        return;
      }
    }
  }
  std::string String() const { return "scan all values of label " + std::string(label.Value()); }
};

/// Visits the items carrying the label with one value.
template <class ItemID>
struct LabelNameSingleValueStrategy {
  Handle label;
  Handle value;
  const set::Adaptive<ItemID>* idSet;

  int64_t EstimatedItemsToScan() const { return static_cast<int64_t>(idSet->Len()); }
  std::string_view Name() const { return "single-value"; }
  template <class F>
  void Scan(F&& fn) const {
    idSet->All([&](const ItemID& id) { return static_cast<bool>(fn(id)); });
  }
  std::string String() const {
    return "scan single label " + std::string(label.Value()) + "=" + std::string(value.Value());
  }
};

/// Visits the items carrying the label with any of several values, each once.
template <class ItemID>
struct LabelNameMultiValueStrategy {
  Handle label;
  absl::InlinedVector<Handle, 4> values;
  absl::InlinedVector<const set::Adaptive<ItemID>*, 4> idSets;  // one per value, same order

  int64_t EstimatedItemsToScan() const {
    int64_t n = 0;
    for (const auto* ids : idSets) {
      n += static_cast<int64_t>(ids->Len());
    }
    return n;
  }
  std::string_view Name() const { return "multi-value"; }
  template <class F>
  void Scan(F&& fn) const {
    auto sets = idSets;  // the union sorts its list
    set::IterUnion(sets, [&](const ItemID& id) { return static_cast<bool>(fn(id)); });
  }
  std::string String() const {
    return "scan multi label " + std::string(label.Value()) + "=" +
           stdx::uniquestr::HandleSliceStringer(std::span<const Handle>(values.data(), values.size())).String();
  }
};

/// One of the five strategies.
template <class ItemID, class Item>
class ScanStrategy {
 public:
  using Variant = std::variant<NoMatchStrategy, FullScanStrategy<ItemID, Item>, LabelNameStrategy<ItemID>,
                               LabelNameSingleValueStrategy<ItemID>, LabelNameMultiValueStrategy<ItemID>>;

  template <class S>
  ScanStrategy(S strategy) : v_(std::move(strategy)) {}  // NOLINT: implicit from each strategy

  int64_t EstimatedItemsToScan() const {
    return std::visit([](const auto& s) { return s.EstimatedItemsToScan(); }, v_);
  }
  std::string_view Name() const {
    return std::visit([](const auto& s) { return s.Name(); }, v_);
  }
  /// Calls fn(id) for each candidate until fn returns false.
  template <class F>
  void Scan(F&& fn) const {
    std::visit([&](const auto& s) { s.Scan(fn); }, v_);
  }
  std::string String() const {
    return std::visit([](const auto& s) { return s.String(); }, v_);
  }
  const Variant& Get() const { return v_; }

 private:
  Variant v_;
};

template <class ItemID, class Item>
class LabelNameValueIndex {
 public:
  using Strategy = ScanStrategy<ItemID, Item>;

  /// An empty index; nameOfTrackedItems ("endpoints", "parents") names the items in log lines.
  explicit LabelNameValueIndex(std::string nameOfTrackedItems) : nameOfTrackedItems_(std::move(nameOfTrackedItems)) {}

  /// Adds item under id, which must not be in the index (a Panic).
  void Add(const ItemID& id, Item item) {
    auto [it, inserted] = allItems_.try_emplace(id, std::move(item));
    namespace log = platform::log;
    if (!inserted) {
      log::WithFields({{"id", labelindex::internal::IDText(id)}, {"index", nameOfTrackedItems_}})
          .Panic("Add called for ID that is already in the index.");
    }
    internal::OwnLabels(it->second, [&](Handle name, Handle value) {
      LabelValues<ItemID>& values = labelNameToValueToIDs_[name];
      values.m[value].Add(id);
      ++values.count;
      return true;
    });
  }

  /// Removes the item under id, whose labels must be those it was added with; an unknown id
  /// changes nothing.
  void Remove(const ItemID& id) {
    auto it = allItems_.find(id);
    if (it == allItems_.end()) {
      return;
    }
    internal::OwnLabels(it->second, [&](Handle name, Handle value) {
      auto label = labelNameToValueToIDs_.find(name);
      if (label == labelNameToValueToIDs_.end()) {
        return true;
      }
      LabelValues<ItemID>& values = label->second;
      auto ids = values.m.find(value);
      if (ids != values.m.end()) {
        ids->second.Discard(id);
        if (ids->second.Len() == 0) {
          values.m.erase(ids);
          if (values.m.empty()) {
            labelNameToValueToIDs_.erase(label);
            return true;
          }
        }
      }
      --values.count;
      return true;
    });
    allItems_.erase(it);
  }

  /// The item under id, or nullptr.
  const Item* Get(const ItemID& id) const {
    auto it = allItems_.find(id);
    return it == allItems_.end() ? nullptr : &it->second;
  }
  size_t Len() const { return allItems_.size(); }

  Strategy FullScanStrategy() const { return labelnamevalueindex::FullScanStrategy<ItemID, Item>{&allItems_}; }

  /// The cheapest way to enumerate the items that might satisfy restriction on label.
  Strategy StrategyFor(Handle label, const selector::LabelRestriction& restriction) const {
    namespace log = platform::log;
    if (!restriction.mustBePresent) {
      return FullScanStrategy();
    }
    auto found = labelNameToValueToIDs_.find(label);
    const LabelValues<ItemID>* values = found == labelNameToValueToIDs_.end() ? nullptr : &found->second;
    if (restriction.mustHaveOneOfValues) {
      LabelNameMultiValueStrategy<ItemID> multi{label, {}, {}};
      if (values) {
        for (Handle value : *restriction.mustHaveOneOfValues) {
          auto ids = values->m.find(value);
          if (ids != values->m.end()) {
            multi.values.push_back(value);
            multi.idSets.push_back(&ids->second);
          }
        }
      }
      if (multi.values.empty()) {
        if (log::IsLevelEnabled(log::Level::kDebug)) {
          log::Debugf("No %s with %s=%v", nameOfTrackedItems_, std::string(label.Value()),
                      stdx::uniquestr::HandleSliceStringer(*restriction.mustHaveOneOfValues).String());
        }
        return NoMatchStrategy{};
      }
      if (multi.values.size() == 1) {
        return LabelNameSingleValueStrategy<ItemID>{label, multi.values[0], multi.idSets[0]};
      }
      return multi;
    }
    if (values) {
      if (log::IsLevelEnabled(log::Level::kDebug)) {
        log::Debugf("Found %d %s with %s=<any>", values->count, nameOfTrackedItems_, std::string(label.Value()));
      }
      return LabelNameStrategy<ItemID>{label, values};
    }
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::Debugf("Found no matches for %s with %s=<any>", nameOfTrackedItems_, std::string(label.Value()));
    }
    return NoMatchStrategy{};
  }

 private:
  std::string nameOfTrackedItems_;
  absl::flat_hash_map<ItemID, Item> allItems_;
  absl::flat_hash_map<Handle, LabelValues<ItemID>> labelNameToValueToIDs_;
};

}  // namespace nerova::tovak::labelindex::labelnamevalueindex
