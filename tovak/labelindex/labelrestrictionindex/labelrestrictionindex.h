#pragma once
// tovak/labelindex/labelrestrictionindex: a candidate filter for selector matching.
//
//   LabelRestrictionIndex<SelectorID>  selectors by ID, each filed under the label that
//                                      restricts it most; AllPotentialMatches lists the
//                                      selectors an item's labels might satisfy
//   Gauge, IndexOptions                optional counts of optimised and unoptimised selectors
//   ScoreLabelRestriction              how restrictive one label's condition is
//   FindMostRestrictedLabel            the label a selector is filed under
//
//   LabelRestrictionIndex<std::string> index({.optimisedGauge = &optimised, .unoptimisedGauge = &unoptimised});
//   index.AddSelector("s:web", *selector::Parse("role == 'web' && has(zone)"));
//   index.AllPotentialMatches(endpoint, [&](const std::string& id, const selector::Selector& sel) {
//     if (sel.EvaluateLabels(endpointLabels)) { ... }
//     return true;  // false ends the walk
//   });
//
// A selector requiring one of some values of its best label is filed under each of those
// values; one only requiring the label to be present is filed under the label's wildcard; one
// no label restricts usefully (all(), or only absences) goes into the unoptimised set that
// every item walks; one that nothing can satisfy is filed nowhere (and counts as optimised).
// A candidate is only a candidate: the caller still evaluates the selector.
//
// An item is Labeled when it offers AllOwnAndParentLabelHandles(fn), calling fn(name, value)
// with interned handles, each name once, until fn returns false. No locks: the index belongs
// to one task, and a walk must end before the index next changes.

#include "lib/selector/node.h"
#include "lib/selector/selector.h"
#include "lib/std/uniquestr/uniquestr.h"
#include "platform/log/log.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace nerova::tovak::labelindex::labelrestrictionindex {

using Handle = stdx::uniquestr::Handle;

/// Receives a count.
class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Set(double value) = 0;
};

/// The score of a restriction that nothing can satisfy.
inline constexpr int64_t kImpossibleScore = INT64_MAX;

/// How restrictive one label's condition is; higher is more restrictive.
int64_t ScoreLabelRestriction(const selector::LabelRestriction& restriction);

/// The label with the highest score (the greater name between equal scores), or nullopt when
/// there are no restrictions. Independent of the map's walk order.
std::optional<Handle> FindMostRestrictedLabel(const selector::LabelRestrictions& restrictions);

namespace internal {

// Where a selector was filed.
enum class Filing { kNowhere, kValues, kWildcard, kUnoptimised };

// The filing of a selector's restrictions and its label (for kValues and kWildcard), with the
// debug lines that say so.
std::pair<Filing, Handle> FileSelector(const selector::Selector& sel, const selector::LabelRestrictions& restrictions);

}  // namespace internal

/// What an index reports to; both gauges may be left null, and each given one must outlive the
/// index.
struct IndexOptions {
  /// Set to the count of selectors filed under a label (or nowhere) after every change.
  Gauge* optimisedGauge = nullptr;
  /// Set to the count of selectors every item walks after every change.
  Gauge* unoptimisedGauge = nullptr;
};

template <class SelectorID>
class LabelRestrictionIndex {
 public:
  explicit LabelRestrictionIndex(IndexOptions options = {})
      : gaugeOptimizedSelectors_(options.optimisedGauge), gaugeUnoptimizedSelectors_(options.unoptimisedGauge) {}

  /// Adds sel under id, replacing any selector filed under id.
  void AddSelector(const SelectorID& id, selector::SelectorConstPtr sel) {
    DeleteSelectorWithoutGauges(id);
    std::shared_ptr<const selector::LabelRestrictions> restrictions = sel->LabelRestrictions();
    auto [filing, label] = internal::FileSelector(*sel, *restrictions);
    switch (filing) {
      case internal::Filing::kNowhere:
        break;
      case internal::Filing::kValues:
        for (Handle value : *restrictions->Get(label)->mustHaveOneOfValues) {
          labelToValueToIDs_[label].Add(value, id);
        }
        break;
      case internal::Filing::kWildcard:
        labelToValueToIDs_[label].AddWildcard(id);
        break;
      case internal::Filing::kUnoptimised:
        unoptimizedIDs_.insert(id);
        break;
    }
    selectorsByID_.insert_or_assign(id, Entry{std::move(sel), std::move(restrictions), filing, label});
    UpdateGauges();
  }

  /// Removes the selector under id; an unknown id changes nothing.
  void DeleteSelector(const SelectorID& id) {
    DeleteSelectorWithoutGauges(id);
    UpdateGauges();
  }

  /// Calls fn(id, selector) for each selector item might match, until fn returns false: for
  /// each of the item's labels its wildcard selectors, then those of its value; then the
  /// unoptimised ones. No selector is offered twice.
  template <class L, class F>
  void AllPotentialMatches(const L& item, F&& fn) const {
    bool stopped = false;
    auto offer = [&](const SelectorID& id) {
      stopped = !fn(id, *selectorsByID_.at(id).sel);
      return !stopped;
    };
    item.AllOwnAndParentLabelHandles([&](Handle name, Handle value) {
      auto sub = labelToValueToIDs_.find(name);
      if (sub == labelToValueToIDs_.end()) {
        return true;
      }
      const ValuesSubIndex& values = sub->second;
      if (values.selsMatchingWildcard) {
        for (const SelectorID& id : *values.selsMatchingWildcard) {
          if (!offer(id)) {
            return false;
          }
        }
      }
      if (values.selsMatchingSpecificValues) {
        auto ids = values.selsMatchingSpecificValues->find(value);
        if (ids != values.selsMatchingSpecificValues->end()) {
          for (const SelectorID& id : ids->second) {
            if (!offer(id)) {
              return false;
            }
          }
        }
      }
      return true;
    });
    if (stopped) {
      return;
    }
    for (const SelectorID& id : unoptimizedIDs_) {
      if (!offer(id)) {
        return;
      }
    }
  }

  size_t Len() const { return selectorsByID_.size(); }

 private:
  using IDSet = absl::flat_hash_set<SelectorID>;

  // The selectors filed under one label.
  struct ValuesSubIndex {
    std::optional<absl::flat_hash_map<Handle, IDSet>> selsMatchingSpecificValues;
    std::optional<IDSet> selsMatchingWildcard;

    void Add(Handle value, const SelectorID& id) {
      if (!selsMatchingSpecificValues) {
        selsMatchingSpecificValues.emplace();
      }
      (*selsMatchingSpecificValues)[value].insert(id);
    }
    void Remove(Handle value, const SelectorID& id) {
      if (!selsMatchingSpecificValues) {
        return;
      }
      auto it = selsMatchingSpecificValues->find(value);
      if (it == selsMatchingSpecificValues->end()) {
        return;
      }
      it->second.erase(id);
      if (it->second.empty()) {
        selsMatchingSpecificValues->erase(it);
        if (selsMatchingSpecificValues->empty()) {
          selsMatchingSpecificValues.reset();
        }
      }
    }
    void AddWildcard(const SelectorID& id) {
      if (!selsMatchingWildcard) {
        selsMatchingWildcard.emplace();
      }
      selsMatchingWildcard->insert(id);
    }
    void RemoveWildcard(const SelectorID& id) {
      if (!selsMatchingWildcard) {
        return;
      }
      selsMatchingWildcard->erase(id);
      if (selsMatchingWildcard->empty()) {
        selsMatchingWildcard.reset();
      }
    }
    bool Empty() const { return !selsMatchingSpecificValues && !selsMatchingWildcard; }
  };

  // A stored selector, with the restrictions it was filed by (the selector hands out only its
  // latest ones, so they are kept to undo the same filing).
  struct Entry {
    selector::SelectorConstPtr sel;
    std::shared_ptr<const selector::LabelRestrictions> restrictions;
    internal::Filing filing;
    Handle label;
  };

  void DeleteSelectorWithoutGauges(const SelectorID& id) {
    auto it = selectorsByID_.find(id);
    if (it == selectorsByID_.end()) {
      return;
    }
    const Entry& entry = it->second;
    switch (entry.filing) {
      case internal::Filing::kNowhere:
        break;
      case internal::Filing::kValues:
      case internal::Filing::kWildcard: {
        auto sub = labelToValueToIDs_.find(entry.label);
        if (sub == labelToValueToIDs_.end()) {
          break;
        }
        if (entry.filing == internal::Filing::kValues) {
          for (Handle value : *entry.restrictions->Get(entry.label)->mustHaveOneOfValues) {
            sub->second.Remove(value, id);
          }
        } else {
          sub->second.RemoveWildcard(id);
        }
        if (sub->second.Empty()) {
          labelToValueToIDs_.erase(sub);
        }
        break;
      }
      case internal::Filing::kUnoptimised:
        unoptimizedIDs_.erase(id);
        break;
    }
    selectorsByID_.erase(it);
  }

  void UpdateGauges() {
    if (gaugeOptimizedSelectors_) {
      gaugeOptimizedSelectors_->Set(static_cast<double>(selectorsByID_.size() - unoptimizedIDs_.size()));
    }
    if (gaugeUnoptimizedSelectors_) {
      gaugeUnoptimizedSelectors_->Set(static_cast<double>(unoptimizedIDs_.size()));
    }
  }

  absl::flat_hash_map<SelectorID, Entry> selectorsByID_;
  absl::flat_hash_map<Handle, ValuesSubIndex> labelToValueToIDs_;
  IDSet unoptimizedIDs_;
  Gauge* gaugeOptimizedSelectors_ = nullptr;
  Gauge* gaugeUnoptimizedSelectors_ = nullptr;
};

}  // namespace nerova::tovak::labelindex::labelrestrictionindex
