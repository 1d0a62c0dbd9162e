#pragma once
// tovak/collector/rule_trace.h: the rules one direction of a flow hit, indexed by match index.
//
//   RuleMatch   what recording a rule came to: unchanged, newly recorded, or a conflict
//   RuleTrace   slot i holds the rule hit at match index i (the position of its tier, policy
//               and rule in the endpoint's ordered lists); the verdict is the first Allow or
//               Deny rule that is not a staged policy's, and the trace counts packets and
//               bytes towards it
//
//   RuleTrace t;
//   t.AddRuleID(allowRule, 3, 1, 100);   // RuleMatch::kNew
//   t.AddRuleID(allowRule, 3, 2, 200);   // RuleMatch::kSame, the counters now hold 3 and 300
//   t.Path();                            // per tier the first enforced hit, the staged hits,
//                                        // and the verdict
//
// The first 10 slots live inside the trace; a higher index grows the path. A trace belongs to
// the collector's statistics task and is never shared.

#include "tovak/collector/types/metric_update.h"
#include "tovak/rules/rules.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nerova::tovak::collector {

using types::RuleIDPtr;

enum class RuleMatch : uint8_t {
  kSame = 0,      // the same rule was already recorded at that index
  kNew = 1,       // the rule was newly recorded
  kConflict = 2,  // the rule conflicts with what the trace holds
};

/// Whether the rule belongs to a staged policy.
bool IsStagedRule(const calc::RuleID& id);
/// Whether the rule decides the flow: not staged, and Allow or Deny.
bool IsVerdictRule(const calc::RuleID& id);

class RuleTrace {
 public:
  static constexpr int kInRecordSlots = 10;

  RuleTrace() = default;
  RuleTrace(const RuleTrace&) = delete;
  RuleTrace& operator=(const RuleTrace&) = delete;

  /// Back to a fresh trace: 10 empty slots, no verdict.
  void Init();
  /// The number of slots.
  int Len() const { return static_cast<int>(grown_.empty() ? kInRecordSlots : grown_.size()); }
  /// The rule in slot i (null when empty or out of range).
  const RuleIDPtr& Slot(int i) const;
  /// The reduced path, cached until the next change: per tier the first enforced rule hit, all
  /// staged rules hit on the way, and the verdict rule; empty without a verdict.
  const std::vector<RuleIDPtr>& Path();
  /// Whether the latest reduced path holds a Deny rule.
  bool HasDenyRule() const { return hasDenyRule_; }
  /// The verdict rule's action; Pass without a verdict.
  rules::RuleAction Action() const;
  bool IsDirty() const { return dirty_; }
  bool FoundVerdict() const { return verdictIdx_ >= 0; }
  /// The verdict rule, or null.
  RuleIDPtr VerdictRuleID() const;
  /// Clears the dirty flag and the deltas of both counters.
  void ClearDirtyFlag();
  const types::Counter& PacketsCounter() const { return pktsCtr_; }
  const types::Counter& BytesCounter() const { return bytesCtr_; }
  int VerdictIndex() const { return verdictIdx_; }
  int LastMatchIndex() const { return lastMatchIdx_; }

  /// Records rule at match index with its packets and bytes.
  RuleMatch AddRuleID(const RuleIDPtr& rule, int matchIdx, int64_t packets, int64_t bytes);
  /// Records rule at match index in place of what conflicted with it: the slots between the
  /// last match and it are emptied, a verdict rule restarts the counters.
  void ReplaceRuleID(const RuleIDPtr& rule, int matchIdx, int64_t packets, int64_t bytes);

  /// "path=[(rule), (rule)], action=Allow ctr={packets=%v bytes=%v}".
  std::string String();
  /// "tier/policy/index/action" of the verdict rule; empty without a verdict.
  std::string ToVerdictString() const;
  /// "( name , name )" over the policy names of every filled slot, not reduced.
  std::string ToRuleString() const;

 private:
  RuleIDPtr& MutableSlot(int i) { return grown_.empty() ? pathArray_[i] : grown_[i]; }
  void GrowFor(int matchIdx);

  std::vector<RuleIDPtr> rulesToReport_;
  bool reduced_ = false;  // rulesToReport_ holds the reduction of the current path
  bool hasDenyRule_ = false;
  types::Counter pktsCtr_;
  types::Counter bytesCtr_;
  bool dirty_ = false;
  int verdictIdx_ = -1;
  int lastMatchIdx_ = 0;
  std::array<RuleIDPtr, kInRecordSlots> pathArray_{};
  // The path once it outgrew the in-record slots (those copied into it).
  std::vector<RuleIDPtr> grown_;
};

}  // namespace nerova::tovak::collector
