/*
 * Records the policy rules a flow hit and derives from them its verdict, its counters and a
 * shortened path. AddRuleID either records a hit or reports a conflict, in which case the recorded
 * rules, the verdict and the counters stay as they were; ReplaceRuleID overwrites without that
 * check. Both grow the slots first and then move verdictIdx_ and lastMatchIdx_, which steer later
 * conflict checks and the readers. Path builds its result on demand and keeps it until a changed
 * slot or Init clears reduced_.
 */
#include "tovak/collector/rule_trace.h"

#include "tovak/calc/lookups/rule_id.h"

#include <fmt/format.h>

namespace nerova::tovak::collector {

bool IsStagedRule(const calc::RuleID& id) { return calc::IsStagedPolicyKind(id.Kind); }

bool IsVerdictRule(const calc::RuleID& id) {
  return !IsStagedRule(id) && (id.Action == rules::RuleAction::kAllow || id.Action == rules::RuleAction::kDeny);
}

void RuleTrace::Init() {
  rulesToReport_.clear();
  reduced_ = false;
  hasDenyRule_ = false;
  pktsCtr_.Reset();
  bytesCtr_.Reset();
  dirty_ = false;
  verdictIdx_ = -1;
  lastMatchIdx_ = 0;
  pathArray_.fill(nullptr);
  // Len and Slot pick the store by whether grown_ is empty, so emptying it is what takes the trace
  // back to 10 slots.
  grown_.clear();
  grown_.shrink_to_fit();
}

const RuleIDPtr& RuleTrace::Slot(int i) const {
  static const RuleIDPtr kNone;
  if (i < 0 || i >= Len()) {
    return kNone;
  }
  return grown_.empty() ? pathArray_[i] : grown_[i];
}

void RuleTrace::GrowFor(int matchIdx) {
  const int len = Len();
  if (matchIdx < len) {
    return;
  }
  // The whole tens of matchIdx are added to the present length, which is at least 10, so the index
  // fits: from 10 slots, index 25 gives 10 + 20 = 30.
  std::vector<RuleIDPtr> grown(static_cast<size_t>(len + (matchIdx / 10) * 10));
  // MutableSlot must still read the old store here, so grown_ is assigned only after the loop.
  for (int i = 0; i < len; ++i) {
    grown[i] = std::move(MutableSlot(i));
  }
  pathArray_.fill(nullptr);
  grown_ = std::move(grown);
}

rules::RuleAction RuleTrace::Action() const {
  return verdictIdx_ >= 0 ? Slot(verdictIdx_)->Action : rules::RuleAction::kPass;
}

RuleIDPtr RuleTrace::VerdictRuleID() const { return verdictIdx_ >= 0 ? Slot(verdictIdx_) : nullptr; }

void RuleTrace::ClearDirtyFlag() {
  dirty_ = false;
  pktsCtr_.ResetDelta();
  bytesCtr_.ResetDelta();
}

RuleMatch RuleTrace::AddRuleID(const RuleIDPtr& rule, int matchIdx, int64_t packets, int64_t bytes) {
  GrowFor(matchIdx);
  // With the last match at 1 and a new index of 5, slots 2 to 4 must be empty. An index at or
  // below the last match skips this check.
  for (int i = lastMatchIdx_ + 1; i < matchIdx; ++i) {
    if (Slot(i) != nullptr) {
      return RuleMatch::kConflict;
    }
  }
  const bool verdict = IsVerdictRule(*rule);
  if (verdict && verdictIdx_ >= 0 && verdictIdx_ != matchIdx) {
    return RuleMatch::kConflict;
  }
  RuleMatch result = RuleMatch::kNew;
  RuleIDPtr& slot = MutableSlot(matchIdx);
  if (slot != nullptr) {
    if (!slot->Equals(*rule)) {
      return RuleMatch::kConflict;
    }
    // The slot keeps the rule it has, so the cached path stays valid and reduced_ is left alone.
    result = RuleMatch::kSame;
  } else {
    slot = rule;
    reduced_ = false;
  }
  dirty_ = true;
  if (verdict) {
    pktsCtr_.Increase(packets);
    bytesCtr_.Increase(bytes);
    verdictIdx_ = matchIdx;
  }
  lastMatchIdx_ = matchIdx;
  return result;
}

void RuleTrace::ReplaceRuleID(const RuleIDPtr& rule, int matchIdx, int64_t packets, int64_t bytes) {
  GrowFor(matchIdx);
  for (int i = lastMatchIdx_ + 1; i < matchIdx; ++i) {
    MutableSlot(i) = nullptr;
  }
  MutableSlot(matchIdx) = rule;
  lastMatchIdx_ = matchIdx;
  dirty_ = true;
  reduced_ = false;
  if (IsVerdictRule(*rule)) {
    pktsCtr_.ResetAndSet(packets);
    bytesCtr_.ResetAndSet(bytes);
    verdictIdx_ = matchIdx;
    // Kept as the flows already recorded have it: the next hit's gap check starts at slot 1.
    lastMatchIdx_ = 0;
    return;
  }
  // The loop above may have emptied the verdict's slot, or this rule may have overwritten it. A
  // verdict in any other slot survives with its counters.
  if (verdictIdx_ >= 0) {
    const RuleIDPtr& held = Slot(verdictIdx_);
    if (held == nullptr || !IsVerdictRule(*held)) {
      pktsCtr_.Reset();
      bytesCtr_.Reset();
      verdictIdx_ = -1;
    }
  }
}

const std::vector<RuleIDPtr>& RuleTrace::Path() {
  static const std::vector<RuleIDPtr> kEmpty;
  if (reduced_) {
    return rulesToReport_;
  }
  if (verdictIdx_ < 0) {
    return kEmpty;
  }
  rulesToReport_.clear();
  rulesToReport_.reserve(static_cast<size_t>(verdictIdx_));
  hasDenyRule_ = false;
  auto append = [&](const RuleIDPtr& r) {
    rulesToReport_.push_back(r);
    if (r->Action == rules::RuleAction::kDeny) {
      hasDenyRule_ = true;
    }
  };
  for (int i = 0; i <= verdictIdx_;) {
    const RuleIDPtr& r = Slot(i);
    if (r == nullptr || r->IsEndOfTierPass()) {
      ++i;
      continue;
    }
    if (IsStagedRule(*r)) {
      if (r->Index == -1) {
        // The staged policy's end-of-policy entry counts only where its tier ended in a pass.
        int last = verdictIdx_;
        // Looks for the last slot of r's tier. With r at 0, its tier's pass at 1 and another tier
        // at 2, last becomes 1; if no other tier follows, it stays at the verdict.
        for (int j = i + 1; j <= verdictIdx_; ++j) {
          const RuleIDPtr& next = Slot(j);
          if (next != nullptr && next->Tier != r->Tier) {
            last = j - 1;
            break;
          }
        }
        const RuleIDPtr& end = Slot(last);
        if (end != nullptr && end->IsEndOfTierPass()) {
          append(r);
        }
      } else {
        append(r);
      }
      ++i;
      continue;
    }
    append(r);
    // The first enforced hit stands for its tier, so the tier's following slots are jumped over,
    // staged hits included.
    int next = i + 1;
    while (next <= verdictIdx_ && (Slot(next) == nullptr || Slot(next)->Tier == r->Tier)) {
      ++next;
    }
    i = next;
  }
  reduced_ = true;
  return rulesToReport_;
}

std::string RuleTrace::String() {
  std::string path;
  for (const RuleIDPtr& r : Path()) {
    if (!path.empty()) {
      path += ", ";
    }
    path += "(" + r->String() + ")";
  }
  return fmt::format("path=[{}], action={} ctr={{packets={} bytes={}}}", path, rules::String(Action()),
                     pktsCtr_.Absolute(), bytesCtr_.Absolute());
}

std::string RuleTrace::ToVerdictString() const {
  const RuleIDPtr verdict = VerdictRuleID();
  if (verdict == nullptr) {
    return "";
  }
  return fmt::format("{}/{}/{}/{}", verdict->Tier, verdict->Name, verdict->Index, rules::String(verdict->Action));
}

std::string RuleTrace::ToRuleString() const {
  std::string names;
  for (int i = 0; i < Len(); ++i) {
    if (const RuleIDPtr& r = Slot(i)) {
      if (!names.empty()) {
        names += " , ";
      }
      names += r->Name;
    }
  }
  return "( " + names + " )";
}

}  // namespace nerova::tovak::collector
