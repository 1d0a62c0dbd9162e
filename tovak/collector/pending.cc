// Pending evaluation: each flow's rules with staged policies counted, from the collector's own
// policy store, and the time-boxed re-evaluation of every flow.

#include "app-policy/checker/checker.h"
#include "app-policy/policystore/manager.h"
#include "lib/std/chans/select.h"
#include "platform/log/log.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/collector/collector_internal.h"
#include "tovak/proto/messages.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>

namespace nerova::tovak::collector {

namespace log = platform::log;
using app_policy::policystore::PolicyStore;
using app_policy::policystore::WorkloadEndpointID;

namespace {

std::string_view DirectionText(rules::RuleDir dir) { return dir == rules::RuleDir::kEgress ? "Egress" : "Ingress"; }

// Compares by position, so the same rules in another order count as a change; a null held entry
// never matches.
bool SameRules(const std::vector<calc::RuleID>& got, const std::vector<RuleIDPtr>& held) {
  if (got.size() != held.size()) {
    return false;
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (held[i] == nullptr || !got[i].Equals(*held[i])) {
      return false;
    }
  }
  return true;
}

std::string RulesText(const std::vector<RuleIDPtr>& rules) {
  std::string out = "[";
  for (size_t i = 0; i < rules.size(); ++i) {
    out += (i ? " " : "") + rules[i]->String();
  }
  return out + "]";
}

}  // namespace

size_t RuleInterner::Hash::operator()(const calc::RuleID& r) const {
  return absl::HashOf(r.Kind, r.Namespace, r.Name, r.Tier, static_cast<char>(r.Direction), r.Index,
                      static_cast<char>(r.Action));
}

// Returns one shared copy of a rule for as long as something holds it. The table keeps weak
// pointers and so does not itself keep rules alive; an expired entry is refilled under its
// existing key.
RuleIDPtr RuleInterner::Intern(calc::RuleID rule) {
  auto it = table_.find(rule);
  if (it != table_.end()) {
    if (RuleIDPtr held = it->second.lock()) {
      return held;
    }
  }
  // Copied, not moved, because rule may still be moved into the table as the key further down.
  auto fresh = std::make_shared<const calc::RuleID>(rule);
  if (it != table_.end()) {
    it->second = fresh;
    return fresh;
  }
  table_.emplace(std::move(rule), fresh);
  // Dropping expired entries only at a threshold spreads the cost of the full scan over many
  // inserts. With 300 survivors the next sweep comes at 1024 entries, with 900 at 1800. The new
  // entry survives because fresh still holds it.
  if (table_.size() >= sweepAt_) {
    absl::erase_if(table_, [](const auto& entry) { return entry.second.expired(); });
    sweepAt_ = std::max<size_t>(1024, 2 * table_.size());
  }
  return fresh;
}

// An untracked endpoint or a failed evaluation returns early and leaves pending as it was. The
// caller holds the store's read lock for the whole call, which covers both the lookup and the
// evaluation.
void EvaluatePendingRuleTrace(rules::RuleDir dir, const PolicyStore& store, const calc::EndpointData& ep,
                              std::vector<RuleIDPtr>& pending, const types::Tuple& tuple, RuleInterner& rules) {
  const TupleAsFlow flow(tuple);
  WorkloadEndpointID id;
  if (const auto* wep = ep.Key().Get<backend::model::WorkloadEndpointKey>()) {
    id = {wep->orchestratorID, wep->workloadID, wep->endpointID};
  }
  auto it = store.Endpoints.find(id);
  if (it == store.Endpoints.end()) {
    if (log::IsLevelEnabled(log::Level::kTrace)) {
      log::WithField("endpoint", ep.Key().String()).Trace("The endpoint is not yet tracked by the PolicyStore");
    }
    return;
  }
  auto trace = app_policy::checker::Evaluate(true, dir, store, it->second.get(), flow);
  if (!trace) {
    if (log::IsLevelEnabled(log::Level::kTrace)) {
      log::WithField("error", trace.error().Message())
          .Tracef("Pending %s evaluation failed, tuple: %v", DirectionText(dir), tuple.String());
    }
    return;
  }
  if (SameRules(*trace, pending)) {
    return;
  }
  std::vector<RuleIDPtr> updated;
  updated.reserve(trace->size());
  for (calc::RuleID& rule : *trace) {
    updated.push_back(rules.Intern(std::move(rule)));
  }
  pending = std::move(updated);
  if (log::IsLevelEnabled(log::Level::kTrace)) {
    log::Tracef("Updated pending %s, tuple: %v, rule trace: %v", DirectionText(dir), tuple.String(),
                RulesText(pending));
  }
}

void CollectorImpl::EvaluatePendingRuleTraceForLocalEp(Data& d, std::string_view reason) {
  const Endpoints eps = FindEndpointBestMatch(d.Tuple);
  if (EndpointChanged(d.SrcEp, eps.src) || EndpointChanged(d.DstEp, eps.dst)) {
    // The collector's own path replaces the record's endpoints.
    return;
  }
  // Stamped before the evaluation and whatever its outcome, so a record whose evaluation fails
  // waits out the minimum interval too. The return above comes before the stamp and leaves its
  // record due.
  d.SetLastPolicyEvalAt(clock_.Monotonic());
  if (reason == "initial" && evalInitial_ != nullptr) {
    evalInitial_->Increment();
  } else if (reason == "recalc" && evalRecalc_ != nullptr) {
    evalRecalc_->Increment();
  } else if (metrics_.policyEvalFlows != nullptr) {
    metrics_.policyEvalFlows->Add({{"reason", std::string(reason)}}).Increment();
  }
  // One read lock covers both directions, so they see the same store state, and it is released
  // between records to let updates in. A flow between two local workloads is evaluated twice,
  // ingress first.
  policyStoreManager_->DoWithReadLock([&d, this](const PolicyStore& s) {
    if (d.DstEp != nullptr && !d.DstEp->IsHostEndpoint() && d.DstEp->IsLocal()) {
      EvaluatePendingRuleTrace(rules::RuleDir::kIngress, s, *d.DstEp, d.IngressPendingRuleIDs, d.Tuple,
                               pendingRules_);
    }
    if (d.SrcEp != nullptr && !d.SrcEp->IsHostEndpoint() && d.SrcEp->IsLocal()) {
      EvaluatePendingRuleTrace(rules::RuleDir::kEgress, s, *d.SrcEp, d.EgressPendingRuleIDs, d.Tuple,
                               pendingRules_);
    }
  });
}

void CollectorImpl::SnapshotFlowsForRecalc() {
  recalcSweepStart_ = clock_.Now();
  recalcSnapshot_.clear();
  const size_t n = epStats_.size();
  // Reallocates only when the capacity is too small or above twice the need. From 150, 180 records
  // give 270; 140 records then keep 270, which is not above 280; 50 records shrink it to 75.
  if (recalcSnapshot_.capacity() < n || recalcSnapshot_.capacity() > 2 * n) {
    std::vector<std::pair<types::Tuple, Data*>> fresh;
    fresh.reserve(n * 3 / 2);
    recalcSnapshot_ = std::move(fresh);
  }
  for (auto& [tuple, data] : epStats_) {
    recalcSnapshot_.emplace_back(tuple, &data);
  }
}

// Returns true once the work list is empty, even if it was empty from the start, and false when
// the budget ran out with records left for the next call.
bool CollectorImpl::ProcessRecalcBatch(Duration budget) {
  if (metrics_.policyEvalBatches != nullptr) {
    metrics_.policyEvalBatches->Increment();
  }
  const MonoTime start = clock_.Monotonic();
  size_t taken = 0;
  while (!recalcSnapshot_.empty()) {
    // Records skipped below read no clock, so this periodic check is what bounds a long run of
    // them.
    if (taken > 0 && taken % kRecalcCheckEvery == 0 && clock_.Monotonic() - start >= budget) {
      break;
    }
    // The pair is copied because pop_back destroys the element.
    const auto [tuple, held] = recalcSnapshot_.back();
    recalcSnapshot_.pop_back();
    ++taken;
    // Compared by identity only: a record removed meanwhile is never touched.
    auto it = epStats_.find(tuple);
    if (it == epStats_.end() || &it->second != held) {
      continue;
    }
    Data& d = it->second;
    const auto last = d.LastPolicyEvalAt();
    if (last && start - *last < policyEvalMinInterval_) {
      continue;
    }
    EvaluatePendingRuleTraceForLocalEp(d, "recalc");
    // Checked after each evaluation, so an evaluation is not cut short but no further one starts
    // once the budget is spent. If that was the last record, the list still counts as drained
    // below.
    if (clock_.Monotonic() - start >= budget) {
      break;
    }
  }
  if (!recalcSnapshot_.empty()) {
    return false;
  }
  if (metrics_.policyEvalSweepDuration != nullptr) {
    metrics_.policyEvalSweepDuration->Observe(std::chrono::duration<double>(clock_.Now() - recalcSweepStart_).count());
  }
  return true;
}

void LoopProcessingDataplaneInfoUpdates(app_policy::policystore::PolicyStoreManager& manager,
                                        stdx::chans::Channel<EnvelopePtr> infoC, std::stop_token stop) {
  for (;;) {
    std::optional<EnvelopePtr> envelope;
    bool stopped = false;
    stdx::chans::Select()
        .Recv(infoC, [&envelope](std::optional<EnvelopePtr> e) { envelope = std::move(e); })
        .Stopped(stop, [&stopped] { stopped = true; })
        .Wait();
    // A missing envelope means the channel is closed and ends the loop, while a null pointer
    // inside one is merely skipped below.
    if (stopped || !envelope) {
      return;
    }
    const EnvelopePtr& msg = *envelope;
    if (msg == nullptr) {
      continue;
    }
    // The write lock is taken per message, so evaluations can read the store between two updates.
    manager.DoWithLock([&msg](PolicyStore& s) {
      if (log::IsLevelEnabled(log::Level::kDebug)) {
        log::Debugf("Dataplane payload: %+v and sequenceNumber: %d, ", msg->ShortDebugString(),
                    msg->sequence_number());
      }
      s.ProcessUpdate("per-host-policies", msg);
    });
    // Signalled only after the message has been processed and DoWithLock has returned.
    if (msg->payload_case() == pb::ToDataplane::kInSync) {
      manager.OnInSync();
    }
  }
}

}  // namespace nerova::tovak::collector
