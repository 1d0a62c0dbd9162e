/*
 * Chooses where the index files a selector. Each label's restriction is scored, the
 * highest-scoring label wins, and its restriction then settles the filing: nowhere, under its
 * values, under its wildcard, or unoptimised. No state is kept here; the index template acts on
 * the returned pair and stores it to undo the filing later.
 */
#include "tovak/labelindex/labelrestrictionindex/labelrestrictionindex.h"

#include <algorithm>

namespace nerova::tovak::labelindex::labelrestrictionindex {

namespace log = platform::log;

int64_t ScoreLabelRestriction(const selector::LabelRestriction& restriction) {
  if (restriction.mustBePresent && restriction.mustBeAbsent) {
    return kImpossibleScore;
  }
  int64_t score = 0;
  if (restriction.mustHaveOneOfValues) {
    const int64_t n = static_cast<int64_t>(restriction.mustHaveOneOfValues->size());
    if (n == 0) {
      return kImpossibleScore;
    }
    // The floor keeps even a huge value list above a label that only has to be present, which
    // scores 10: one value gives 9999, and 20000 values give 100 rather than -10000.
    score = std::max<int64_t>(100, 10000 - n);
  }
  if (restriction.mustBePresent) {
    score += 10;
  }
  return score;
}

std::optional<Handle> FindMostRestrictedLabel(const selector::LabelRestrictions& restrictions) {
  std::optional<Handle> best;
  int64_t bestScore = 0;
  restrictions.All([&](Handle label, const selector::LabelRestriction& restriction) {
    const int64_t score = ScoreLabelRestriction(restriction);
    // Without the !best test, a first label scoring 0 would never be taken, as 0 does not exceed
    // the initial bestScore.
    if (!best || score > bestScore || (score == bestScore && label.Value() > best->Value())) {
      best = label;
      bestScore = score;
    }
  });
  return best;
}

namespace internal {

std::pair<Filing, Handle> FileSelector(const selector::Selector& sel, const selector::LabelRestrictions& restrictions) {
  const bool debug = log::IsLevelEnabled(log::Level::kDebug);
  if (std::optional<Handle> label = FindMostRestrictedLabel(restrictions)) {
    const selector::LabelRestriction& restriction = *restrictions.Get(*label);
    // kImpossibleScore is the largest int64_t, so an unsatisfiable label wins over satisfiable
    // ones and testing the winner is enough.
    if (!restriction.PossibleToSatisfy()) {
      if (debug) {
        log::WithField("selector", sel.String()).Debug("Selector is not possible to satisfy.");
      }
      return {Filing::kNowhere, *label};
    }
    // Tested before mustBePresent because a == 'x' sets both, and the wildcard would offer the
    // selector for every value of a.
    if (restriction.mustHaveOneOfValues) {
      if (debug) {
        log::WithFields({{"selector", sel.String()},
                         {"label", std::string(label->Value())},
                         {"values", stdx::uniquestr::HandleSliceStringer(*restriction.mustHaveOneOfValues).String()}})
            .Debug("Optimising selector on must-have values.");
      }
      return {Filing::kValues, *label};
    }
    if (restriction.mustBePresent) {
      if (debug) {
        log::WithFields({{"selector", sel.String()}, {"label", std::string(label->Value())}})
            .Debug("Optimising selector on wildcard.");
      }
      return {Filing::kWildcard, *label};
    }
  }
  // Reached with no restrictions at all, or when the best label scored 0 and so demands at most
  // absence.
  if (debug) {
    log::Debugf("Unable to optimise selector: %q", sel.String());
  }
  return {Filing::kUnoptimised, Handle()};
}

}  // namespace internal

}  // namespace nerova::tovak::labelindex::labelrestrictionindex
