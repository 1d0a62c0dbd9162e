#pragma once
// tovak/labelindex/inherit_index.h: selectors matched against labelled items whose effective
// labels include those inherited from an ordered list of parents.
//
//   InheritIndex<SelectorID, ItemID>   the index; reports each match that starts or stops
//   DedupeParentIDs                    a parent list with repeats dropped, first kept
//
//   labelindex::InheritIndex<std::string, EndpointKey> index(
//       [&](const std::string& sel, const EndpointKey& ep) { started(sel, ep); },
//       [&](const std::string& sel, const EndpointKey& ep) { stopped(sel, ep); });
//   index.UpdateParentLabels("kns.prod", {{{"pnns.env", "prod"}}});
//   index.UpdateLabels(ep, uniquelabels::Make({{"app", "web"}}), {"kns.prod"});
//   index.UpdateSelector("prod-web", *selector::Parse("app == 'web' && pnns.env == 'prod'"));
//   // started("prod-web", ep) has been called before UpdateSelector returns.
//
// An item's effective label is its own value when it has one, otherwise that of the first
// parent, in list order, that has the label. Parents are named by text (profile names); a
// parent may be named before its labels are known and keeps a record while any item names it
// or it has labels. A parent named twice in one list counts once, where it first appears, so
// the effective labels are unchanged and every parent record is released exactly once.
//
// Every operation does all its matching and calls all its callbacks before it returns; a
// pair of a selector and an item is reported started exactly when both are stored and the
// selector matches, and stopped exactly when that ends. The order among callbacks of one
// operation is that of hash maps and must not be relied on.
//
// SelectorID and ItemID are values with == and a hash absl::Hash understands. No selector
// pruning is done: a changed item is evaluated against every selector and a changed selector
// against every item. No locks: the index belongs to one task, and its callbacks must not call
// back into it (checked in debug builds).

#include "api/profile.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/selector/node.h"
#include "lib/selector/selector.h"
#include "lib/std/errors/panic.h"
#include "lib/std/sortedmap/map.h"
#include "lib/std/uniquelabels/map.h"
#include "lib/std/uniquestr/uniquestr.h"
#include "platform/log/log.h"
#include "tovak/labelindex/id_text.h"
#include "tovak/labelindex/parent_ids.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cassert>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nerova::tovak::labelindex {

namespace internal {

// Sets a flag for the length of one operation; the index must not be entered from its own
// callbacks.
class BusyGuard {
 public:
  explicit BusyGuard(bool& busy) : busy_(busy) {
    assert(!busy_ && "InheritIndex entered from one of its own callbacks");
    busy_ = true;
  }
  ~BusyGuard() { busy_ = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  bool& busy_;
};

}  // namespace internal

template <class SelectorID, class ItemID>
class InheritIndex {
 public:
  /// Called with a selector ID and an item ID when the pair starts or stops matching.
  using MatchCallback = std::function<void(const SelectorID&, const ItemID&)>;

  InheritIndex(MatchCallback onMatchStarted, MatchCallback onMatchStopped)
      : onMatchStarted_(std::move(onMatchStarted)), onMatchStopped_(std::move(onMatchStopped)) {}
  InheritIndex(const InheritIndex&) = delete;
  InheritIndex& operator=(const InheritIndex&) = delete;

  /// Adds a selector or replaces the one stored under id. A selector with the same unique ID as
  /// the stored one changes nothing; otherwise only the matches that differ are reported. A
  /// null selector is a programming error (panic-level line, Panic).
  void UpdateSelector(const SelectorID& id, selector::SelectorConstPtr sel);
  /// Removes a selector, stopping each of its matches; nothing for an unknown id.
  void DeleteSelector(const SelectorID& id);

  /// Adds an item or replaces its own labels and its parents (repeats dropped). The same
  /// labels and parents in the same order change nothing.
  void UpdateLabels(const ItemID& id, const stdx::uniquelabels::Map& labels, std::span<const std::string> parentIDs);
  /// Removes an item, stopping each of its matches; nothing for an unknown id.
  void DeleteLabels(const ItemID& id);

  /// Sets a parent's labels (nullopt: absent labels) and re-evaluates the items naming it.
  void UpdateParentLabels(const std::string& parentID, const std::optional<stdx::sortedmap::StringMap>& labels);
  /// Clears a parent's labels and re-evaluates the items naming it; nothing for an unknown one.
  void DeleteParentLabels(const std::string& parentID);

  /// The update handler for the graph's dispatchers: workload and host endpoints become items
  /// (the key is the item ID; labels and profile IDs from the value), Profile resources become
  /// parents (labelsToApply). Other keys are ignored. A value of another type under one of
  /// those keys is a programming error (Panic). Always false.
  bool OnUpdate(const backend::api::Update& update)
    requires(std::constructible_from<ItemID, const backend::model::WorkloadEndpointKey&> &&
             std::constructible_from<ItemID, const backend::model::HostEndpointKey&>);

  // Read-only views, for owners and tests.

  /// Whether the pair is currently reported as matching.
  bool Matches(const SelectorID& sel, const ItemID& item) const {
    auto it = labelIdsBySelId_.find(sel);
    return it != labelIdsBySelId_.end() && it->second.contains(item);
  }
  /// Calls fn(selector ID, item ID) for each current match, in no particular order.
  template <class Fn>
  void ForEachMatch(Fn&& fn) const {
    for (const auto& [sel, items] : labelIdsBySelId_) {
      for (const ItemID& item : items) {
        fn(sel, item);
      }
    }
  }
  size_t NumItems() const { return itemDataByID_.size(); }
  size_t NumSelectors() const { return selectorsById_.size(); }
  /// The number of parent records (parents named by an item or with labels).
  size_t NumParents() const { return parentDataByParentID_.size(); }
  bool HasParent(const std::string& parentID) const { return parentDataByParentID_.contains(parentID); }
  /// Checks the index's own invariants: the two match maps mirror each other, hold no empty
  /// set and name only stored selectors and items; every parent an item holds is the stored
  /// record and lists exactly the items naming it. An error names the first broken one.
  Result<void> CheckInvariants() const;

 private:
  struct ParentData {
    std::string id;
    // Nil while the labels are absent.
    stdx::uniquelabels::Map labels;
    // Absent, rather than empty, while no item names the parent.
    std::optional<absl::flat_hash_set<ItemID>> itemIDs;
  };
  using ParentPtr = std::shared_ptr<ParentData>;

  // One item as a label source for selector evaluation: own labels, then parents in order.
  class ItemData final : public selector::Labels {
   public:
    // Nil unless the item has at least one label of its own.
    stdx::uniquelabels::Map labels;
    std::vector<ParentPtr> parents;

    // selector::Labels
    std::optional<selector::Handle> GetHandle(selector::Handle name) const override {
      if (auto own = labels.GetHandle(name)) {
        return own;
      }
      for (const ParentPtr& parent : parents) {
        if (auto inherited = parent->labels.GetHandle(name)) {
          return inherited;
        }
      }
      return std::nullopt;
    }
  };

  ParentPtr GetOrCreateParent(const std::string& id);
  void DiscardParentIfEmpty(const std::string& id);
  void OnItemParentsUpdate(const ItemID& id, const std::vector<ParentPtr>& oldParents,
                           const std::vector<ParentPtr>& newParents);
  void FlushChildren(const std::string& parentID);
  void FlushUpdates();
  void ScanAllSelectors(const ItemID& id, const ItemData& item);
  void ScanAllLabels(const SelectorID& selID, const selector::Selector& sel);
  void StoreMatch(const SelectorID& selID, const ItemID& id);
  void DeleteMatch(const SelectorID& selID, const ItemID& id);

  absl::flat_hash_map<ItemID, std::unique_ptr<ItemData>> itemDataByID_;
  absl::flat_hash_map<std::string, ParentPtr> parentDataByParentID_;
  absl::flat_hash_map<SelectorID, selector::SelectorConstPtr> selectorsById_;
  absl::flat_hash_map<ItemID, absl::flat_hash_set<SelectorID>> selIdsByLabelId_;
  absl::flat_hash_map<SelectorID, absl::flat_hash_set<ItemID>> labelIdsBySelId_;
  MatchCallback onMatchStarted_;
  MatchCallback onMatchStopped_;
  absl::flat_hash_set<ItemID> dirtyItemIDs_;
  bool busy_ = false;
};

// Implementation.

template <class S, class I>
void InheritIndex<S, I>::UpdateSelector(const S& id, selector::SelectorConstPtr sel) {
  namespace log = platform::log;
  internal::BusyGuard guard(busy_);
  if (sel == nullptr) {
    log::WithField("id", internal::IDText(id)).Panic("Selector should not be nil");
  }
  if (auto old = selectorsById_.find(id); old != selectorsById_.end() && old->second->UniqueID() == sel->UniqueID()) {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithField("selID", internal::IDText(id)).Debug("Skipping unchanged selector");
    }
    return;
  }
  log::WithFields({{"id", internal::IDText(id)}, {"selector", sel->String()}}).Info("Updating selector");
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Scanning all (%v) labels against selector %v", itemDataByID_.size(), sel->String());
  }
  // Matches are keyed by selector ID, so those the new selector still makes stay without a
  // callback; the stored selector is replaced only afterwards.
  ScanAllLabels(id, *sel);
  selectorsById_.insert_or_assign(id, std::move(sel));
}

template <class S, class I>
void InheritIndex<S, I>::DeleteSelector(const S& id) {
  namespace log = platform::log;
  internal::BusyGuard guard(busy_);
  log::Infof("Deleting selector %v", internal::IDText(id));
  if (auto it = labelIdsBySelId_.find(id); it != labelIdsBySelId_.end()) {
    // Each step removes its item from the set, so walk a copy.
    const std::vector<I> items(it->second.begin(), it->second.end());
    for (const I& item : items) {
      DeleteMatch(id, item);
    }
  }
  selectorsById_.erase(id);
}

template <class S, class I>
void InheritIndex<S, I>::UpdateLabels(const I& id, const stdx::uniquelabels::Map& labels,
                                      std::span<const std::string> parentIDs) {
  namespace log = platform::log;
  internal::BusyGuard guard(busy_);
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debug("Inherit index updating labels for ", internal::IDText(id));
    log::Debug("Num dirty items ", dirtyItemIDs_.size());
  }
  const std::vector<std::string> parents = DedupeParentIDs(parentIDs);
  std::unique_ptr<ItemData>* slot = nullptr;
  if (auto it = itemDataByID_.find(id); it != itemDataByID_.end()) {
    const ItemData& old = *it->second;
    bool sameParents = old.parents.size() == parents.size();
    for (size_t i = 0; sameParents && i < parents.size(); ++i) {
      sameParents = old.parents[i]->id == parents[i];
    }
    if (sameParents && old.labels.Equals(labels)) {
      log::Debug("No change to labels or parentIDs, ignoring.");
      return;
    }
    slot = &it->second;
  }
  auto item = std::make_unique<ItemData>();
  if (labels.Len() > 0) {
    item->labels = labels;
  }
  item->parents.reserve(parents.size());
  for (const std::string& parentID : parents) {
    item->parents.push_back(GetOrCreateParent(parentID));
  }
  // The old record stays alive until its parents have been released.
  std::unique_ptr<ItemData> old;
  const std::vector<ParentPtr>* newParents = &item->parents;
  if (slot != nullptr) {
    old = std::exchange(*slot, std::move(item));
  } else {
    itemDataByID_.emplace(id, std::move(item));
  }
  OnItemParentsUpdate(id, old ? old->parents : std::vector<ParentPtr>{}, *newParents);
  dirtyItemIDs_.insert(id);
  FlushUpdates();
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debug("Num ending dirty items ", dirtyItemIDs_.size());
  }
}

template <class S, class I>
void InheritIndex<S, I>::DeleteLabels(const I& id) {
  namespace log = platform::log;
  internal::BusyGuard guard(busy_);
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debug("Inherit index deleting labels for ", internal::IDText(id));
  }
  std::vector<ParentPtr> oldParents;
  if (auto it = itemDataByID_.find(id); it != itemDataByID_.end()) {
    oldParents = std::move(it->second->parents);
    itemDataByID_.erase(it);
  }
  OnItemParentsUpdate(id, oldParents, {});
  dirtyItemIDs_.insert(id);
  FlushUpdates();
}

template <class S, class I>
void InheritIndex<S, I>::UpdateParentLabels(const std::string& parentID,
                                            const std::optional<stdx::sortedmap::StringMap>& labels) {
  internal::BusyGuard guard(busy_);
  ParentPtr parent = GetOrCreateParent(parentID);
  parent->labels = labels ? stdx::uniquelabels::Make(labels->ToStdMap()) : stdx::uniquelabels::Map();
  FlushChildren(parentID);
}

template <class S, class I>
void InheritIndex<S, I>::DeleteParentLabels(const std::string& parentID) {
  internal::BusyGuard guard(busy_);
  auto it = parentDataByParentID_.find(parentID);
  if (it == parentDataByParentID_.end()) {
    return;
  }
  it->second->labels = stdx::uniquelabels::Map();
  DiscardParentIfEmpty(parentID);
  FlushChildren(parentID);
}

template <class S, class I>
bool InheritIndex<S, I>::OnUpdate(const backend::api::Update& update)
  requires(std::constructible_from<I, const backend::model::WorkloadEndpointKey&> &&
           std::constructible_from<I, const backend::model::HostEndpointKey&>)
{
  namespace log = platform::log;
  namespace model = backend::model;
  const bool debug = log::IsLevelEnabled(log::Level::kDebug);
  auto endpoint = [&](const auto& key, const auto* value, const char* updating, const char* deleting) {
    const I id(key);
    if (!update.value.HasValue()) {
      if (debug) {
        log::Debugf(deleting, key.String());
      }
      DeleteLabels(id);
      return;
    }
    if (value == nullptr) {
      throw Panic("InheritIndex: unexpected value type " + std::string(update.value.TypeName()) + " for " +
                  key.String());
    }
    if (debug) {
      log::Debugf(updating, key.String());
    }
    static const std::vector<std::string> kNoParents;
    UpdateLabels(id, value->labels, value->profileIDs ? *value->profileIDs : kNoParents);
  };
  if (const auto* wep = update.key.Get<model::WorkloadEndpointKey>()) {
    endpoint(*wep, update.value.Get<model::WorkloadEndpoint>(), "Updating InheritIndex with endpoint %v",
             "Deleting endpoint %v from InheritIndex");
  } else if (const auto* hep = update.key.Get<model::HostEndpointKey>()) {
    endpoint(*hep, update.value.Get<model::HostEndpoint>(), "Updating InheritIndex for host endpoint %v",
             "Deleting host endpoint %v from InheritIndex");
  } else if (const auto* res = update.key.Get<model::ResourceKey>(); res != nullptr && res->kind == model::kKindProfile) {
    if (!update.value.HasValue()) {
      if (debug) {
        log::Debugf("Removing profile labels %v from InheritIndex", res->String());
      }
      DeleteParentLabels(res->name);
    } else {
      const auto* profile = update.value.Get<api::Profile>();
      if (profile == nullptr) {
        throw Panic("InheritIndex: unexpected value type " + std::string(update.value.TypeName()) + " for " +
                    res->String());
      }
      if (debug) {
        log::Debugf("Updating InheritIndex for profile labels %v", res->String());
      }
      UpdateParentLabels(res->name, profile->spec.labelsToApply);
    }
  }
  return false;
}

template <class S, class I>
auto InheritIndex<S, I>::GetOrCreateParent(const std::string& id) -> ParentPtr {
  auto [it, added] = parentDataByParentID_.try_emplace(id);
  if (added) {
    it->second = std::make_shared<ParentData>();
    it->second->id = id;
  }
  return it->second;
}

template <class S, class I>
void InheritIndex<S, I>::DiscardParentIfEmpty(const std::string& id) {
  auto it = parentDataByParentID_.find(id);
  if (it != parentDataByParentID_.end() && it->second->labels.IsNil() && !it->second->itemIDs.has_value()) {
    parentDataByParentID_.erase(it);
  }
}

template <class S, class I>
void InheritIndex<S, I>::OnItemParentsUpdate(const I& id, const std::vector<ParentPtr>& oldParents,
                                             const std::vector<ParentPtr>& newParents) {
  namespace log = platform::log;
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    std::string oldText, newText;
    for (const ParentPtr& p : oldParents) {
      oldText += (oldText.empty() ? "" : " ") + p->id;
    }
    for (const ParentPtr& p : newParents) {
      newText += (newText.empty() ? "" : " ") + p->id;
    }
    log::WithFields({{"oldParents", "[" + oldText + "]"}, {"newParents", "[" + newText + "]"}, {"id", internal::IDText(id)}})
        .Debug("Updating parents");
  }
  absl::flat_hash_set<std::string_view> newIDs;
  for (const ParentPtr& parent : newParents) {
    newIDs.insert(parent->id);
  }
  for (const ParentPtr& parent : oldParents) {
    if (newIDs.contains(parent->id)) {
      continue;
    }
    if (parent->itemIDs) {
      parent->itemIDs->erase(id);
      if (parent->itemIDs->empty()) {
        parent->itemIDs.reset();
      }
    }
    DiscardParentIfEmpty(parent->id);
  }
  for (const ParentPtr& parent : newParents) {
    if (!parent->itemIDs) {
      parent->itemIDs.emplace();
    }
    parent->itemIDs->insert(id);
  }
}

template <class S, class I>
void InheritIndex<S, I>::FlushChildren(const std::string& parentID) {
  namespace log = platform::log;
  if (auto it = parentDataByParentID_.find(parentID); it != parentDataByParentID_.end() && it->second->itemIDs) {
    for (const I& item : *it->second->itemIDs) {
      if (log::IsLevelEnabled(log::Level::kDebug)) {
        log::Debug("Marking child ", internal::IDText(item), " dirty");
      }
      dirtyItemIDs_.insert(item);
    }
  }
  FlushUpdates();
}

template <class S, class I>
void InheritIndex<S, I>::FlushUpdates() {
  namespace log = platform::log;
  const bool debug = log::IsLevelEnabled(log::Level::kDebug);
  while (!dirtyItemIDs_.empty()) {
    const I id = *dirtyItemIDs_.begin();
    dirtyItemIDs_.erase(dirtyItemIDs_.begin());
    if (debug) {
      log::Debugf("Flushing %#v", internal::IDText(id));
    }
    if (auto it = itemDataByID_.find(id); it != itemDataByID_.end()) {
      if (debug) {
        log::Debugf("Flushing update of item %v", internal::IDText(id));
      }
      ScanAllSelectors(id, *it->second);
    } else {
      if (debug) {
        log::Debugf("Flushing delete of item %v", internal::IDText(id));
      }
      if (auto sels = selIdsByLabelId_.find(id); sels != selIdsByLabelId_.end()) {
        // Each step removes its selector from the set, so walk a copy.
        const std::vector<S> selIDs(sels->second.begin(), sels->second.end());
        for (const S& selID : selIDs) {
          DeleteMatch(selID, id);
        }
      }
    }
  }
}

template <class S, class I>
void InheritIndex<S, I>::ScanAllSelectors(const I& id, const ItemData& item) {
  namespace log = platform::log;
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Scanning all (%v) selectors against labels %v", selectorsById_.size(), internal::IDText(id));
  }
  // The item's current matches, found once: most selectors keep their answer, and this spares
  // hashing the item for each of them. Found again after a change, which may move the table.
  const absl::flat_hash_set<S>* current = nullptr;
  bool stale = true;
  for (const auto& [selID, sel] : selectorsById_) {
    if (stale) {
      auto it = selIdsByLabelId_.find(id);
      current = it == selIdsByLabelId_.end() ? nullptr : &it->second;
      stale = false;
    }
    const bool matched = current != nullptr && current->contains(selID);
    if (const bool matches = sel->EvaluateLabels(item); matches != matched) {
      matches ? StoreMatch(selID, id) : DeleteMatch(selID, id);
      stale = true;
    }
  }
}

template <class S, class I>
void InheritIndex<S, I>::ScanAllLabels(const S& selID, const selector::Selector& sel) {
  // As ScanAllSelectors, with the selector's current matches found once.
  const absl::flat_hash_set<I>* current = nullptr;
  bool stale = true;
  for (const auto& [itemID, item] : itemDataByID_) {
    if (stale) {
      auto it = labelIdsBySelId_.find(selID);
      current = it == labelIdsBySelId_.end() ? nullptr : &it->second;
      stale = false;
    }
    const bool matched = current != nullptr && current->contains(itemID);
    if (const bool matches = sel.EvaluateLabels(*item); matches != matched) {
      matches ? StoreMatch(selID, itemID) : DeleteMatch(selID, itemID);
      stale = true;
    }
  }
}

template <class S, class I>
void InheritIndex<S, I>::StoreMatch(const S& selID, const I& id) {
  namespace log = platform::log;
  auto& items = labelIdsBySelId_[selID];
  if (!items.insert(id).second) {
    return;
  }
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Selector %v now matches labels %v", internal::IDText(selID), internal::IDText(id));
  }
  selIdsByLabelId_[id].insert(selID);
  onMatchStarted_(selID, id);
}

template <class S, class I>
void InheritIndex<S, I>::DeleteMatch(const S& selID, const I& id) {
  namespace log = platform::log;
  auto items = labelIdsBySelId_.find(selID);
  if (items == labelIdsBySelId_.end() || !items->second.contains(id)) {
    return;
  }
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Selector %v no longer matches labels %v", internal::IDText(selID), internal::IDText(id));
  }
  items->second.erase(id);
  if (items->second.empty()) {
    labelIdsBySelId_.erase(items);
  }
  if (auto sels = selIdsByLabelId_.find(id); sels != selIdsByLabelId_.end()) {
    sels->second.erase(selID);
    if (sels->second.empty()) {
      selIdsByLabelId_.erase(sels);
    }
  }
  onMatchStopped_(selID, id);
}

template <class S, class I>
Result<void> InheritIndex<S, I>::CheckInvariants() const {
  for (const auto& [selID, items] : labelIdsBySelId_) {
    if (items.empty()) {
      return Error::New("empty item set for selector " + internal::IDText(selID));
    }
    if (!selectorsById_.contains(selID)) {
      return Error::New("match of unknown selector " + internal::IDText(selID));
    }
    for (const I& item : items) {
      auto back = selIdsByLabelId_.find(item);
      if (back == selIdsByLabelId_.end() || !back->second.contains(selID)) {
        return Error::New("one-sided match " + internal::IDText(selID) + " -> " + internal::IDText(item));
      }
      if (!itemDataByID_.contains(item)) {
        return Error::New("match of unknown item " + internal::IDText(item));
      }
    }
  }
  for (const auto& [item, sels] : selIdsByLabelId_) {
    if (sels.empty()) {
      return Error::New("empty selector set for item " + internal::IDText(item));
    }
    for (const S& selID : sels) {
      auto back = labelIdsBySelId_.find(selID);
      if (back == labelIdsBySelId_.end() || !back->second.contains(item)) {
        return Error::New("one-sided match " + internal::IDText(item) + " <- " + internal::IDText(selID));
      }
    }
  }
  absl::flat_hash_map<std::string, absl::flat_hash_set<I>> named;
  for (const auto& [itemID, item] : itemDataByID_) {
    for (const ParentPtr& parent : item->parents) {
      auto stored = parentDataByParentID_.find(parent->id);
      if (stored == parentDataByParentID_.end() || stored->second != parent) {
        return Error::New("item " + internal::IDText(itemID) + " holds a released parent " + parent->id);
      }
      named[parent->id].insert(itemID);
    }
  }
  for (const auto& [id, parent] : parentDataByParentID_) {
    auto it = named.find(id);
    if (it == named.end()) {
      if (parent->itemIDs.has_value()) {
        return Error::New("parent " + id + " lists items that do not name it");
      }
    } else if (!parent->itemIDs || *parent->itemIDs != it->second) {
      return Error::New("parent " + id + " lists other items than those naming it");
    }
  }
  if (!dirtyItemIDs_.empty()) {
    return Error::New("dirty items left between operations");
  }
  return Ok();
}

}  // namespace nerova::tovak::labelindex
