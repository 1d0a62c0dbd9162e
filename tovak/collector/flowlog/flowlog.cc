/*
 * Turns metric updates into aggregation keys and gathers, per key, what becomes flow logs at the
 * end of an interval. NewFlowMetaWithPrefixNameAggregation gives the key; NewFlowSpec starts an
 * entry from its first update and AggregateMetricUpdate folds in later ones. ToFlowLogs reads the
 * entry without changing it, after which GarbageCollect drops statistics with no active connection
 * and Reset prepares the rest for the next interval. Connection counts come from sets of tuples,
 * so repeated updates of one connection count once, while packets and bytes are summed.
 */
#include "tovak/collector/flowlog/flowlog.h"

#include "lib/logrusr/rate_limited_logger.h"
#include "platform/log/log.h"
#include "tovak/calc/lookups/rule_id.h"

#include <fmt/format.h>

#include <algorithm>

namespace nerova::tovak::collector::flowlog {

namespace log = platform::log;

namespace {

std::string MetadataText(const types::Metadata& m) {
  return fmt::format("{{Type:{} Namespace:{} Name:{} AggregatedName:{}}}", m.Type, m.Namespace, m.Name,
                     m.AggregatedName);
}

// An absent set and an empty one give the same text, "map[]". The texts are sorted because a
// flat_hash_set has no stable iteration order, and the same set should read the same in every log
// line.
std::string PolicySetText(const std::optional<FlowPolicySet>& set) {
  if (!set) {
    return "map[]";
  }
  std::vector<std::string> texts(set->begin(), set->end());
  std::sort(texts.begin(), texts.end());
  std::string out = "map[";
  for (size_t i = 0; i < texts.size(); ++i) {
    out += (i == 0 ? "" : " ") + texts[i] + ":{}";
  }
  return out + "]";
}

// One logger for the whole process, so the rate limit is shared by all specs rather than applied
// per key. It is allocated once and not destroyed, which keeps it usable during shutdown.
const logrusr::RateLimitedLogger& SplitLogger() {
  static const auto* logger = new logrusr::RateLimitedLogger(logrusr::NewRateLimitedLogger());
  return *logger;
}

const std::string& NoProcessName() {
  static const std::string* name = new std::string(kNoProcess);
  return *name;
}

// Returns null when the entry is missing, as after GarbageCollect has erased it. The pointer goes
// stale when the map rehashes or the entry is erased, so don't hold it across an insertion.
FlowStats* DefaultProcess(FlowStatsByProcess& s) {
  auto it = s.statsByProcessName.find(NoProcessName());
  return it == s.statsByProcessName.end() ? nullptr : &it->second;
}

const FlowStats* DefaultProcess(const FlowStatsByProcess& s) {
  auto it = s.statsByProcessName.find(NoProcessName());
  return it == s.statsByProcessName.end() ? nullptr : &it->second;
}

// Derives the three connection counters from the set sizes. Call it after the sets have changed,
// or the counters lag behind them.
void Recount(FlowStats& s) {
  s.NumFlows = static_cast<int64_t>(s.refs.flowsRefs.Len());
  s.NumFlowsStarted = static_cast<int64_t>(s.refs.flowsStartedRefs.Len());
  s.NumFlowsCompleted = static_cast<int64_t>(s.refs.flowsCompletedRefs.Len());
}

}  // namespace

std::string FlowService::String() const {
  return fmt::format("{{Namespace:{} Name:{} PortName:{} PortNum:{}}}", Namespace, Name, PortName, PortNum);
}

FlowService NoService() { return FlowService{"-", "-", "-", 0}; }

std::string FlowMeta::String() const {
  return fmt::format("{{Tuple:{{{}}} SrcMeta:{} DstMeta:{} DstService:{} Action:{} Reporter:{}}}", Tuple.String(),
                     MetadataText(SrcMeta), MetadataText(DstMeta), DstService.String(), Action, Reporter);
}

// Adds plain numbers and knows nothing of the tuples behind them, so a connection counted on both
// sides counts twice in the sum.
void FlowReportedStats::Add(const FlowReportedStats& o) {
  PacketsIn += o.PacketsIn;
  PacketsOut += o.PacketsOut;
  BytesIn += o.BytesIn;
  BytesOut += o.BytesOut;
  NumFlows += o.NumFlows;
  NumFlowsStarted += o.NumFlowsStarted;
  NumFlowsCompleted += o.NumFlowsCompleted;
}

std::string FlowReportedStats::String() const {
  return fmt::format(
      "{{PacketsIn:{} PacketsOut:{} BytesIn:{} BytesOut:{} NumFlows:{} NumFlowsStarted:{} NumFlowsCompleted:{}}}",
      PacketsIn, PacketsOut, BytesIn, BytesOut, NumFlows, NumFlowsStarted, NumFlowsCompleted);
}

std::string FlowLog::String() const {
  return fmt::format("{{FlowMeta:{} FlowReportedStats:{} FlowEnforcedPolicySet:{} FlowPendingPolicySet:{}}}",
                     FlowMeta::String(), FlowReportedStats::String(), PolicySetText(FlowEnforcedPolicySet),
                     PolicySetText(FlowPendingPolicySet));
}

// A first update that is not a report gives a completed connection that is neither started nor
// active: NumFlows 1, NumFlowsCompleted 1, NumFlowsStarted 0. Such an entry has no active
// connection to keep it alive after the flush.
FlowStats NewFlowStats(const types::Update& u) {
  FlowStats s;
  s.refs.flowsRefs.AddWithValue(u.Tuple, u.NatOutgoingPort);
  if (u.UpdateType == types::UpdateType::kReport) {
    s.refs.flowsStartedRefs.AddWithValue(u.Tuple, u.NatOutgoingPort);
    s.refs.flowsRefsActive.AddWithValue(u.Tuple, u.NatOutgoingPort);
  } else {
    s.refs.flowsCompletedRefs.AddWithValue(u.Tuple, u.NatOutgoingPort);
  }
  Recount(s);
  s.PacketsIn = u.InMetric.DeltaPackets;
  s.BytesIn = u.InMetric.DeltaBytes;
  s.PacketsOut = u.OutMetric.DeltaPackets;
  s.BytesOut = u.OutMetric.DeltaBytes;
  return s;
}

void FlowStats::AggregateFlowStats(const types::Update& u, bool displayDebugTraceLogs) {
  if (u.UpdateType == types::UpdateType::kReport) {
    // A connection active since an earlier interval is not counted as started again; one already
    // in the started set is written once more, which leaves the count as it is.
    if (!refs.flowsRefsActive.Contains(u.Tuple) || refs.flowsStartedRefs.Contains(u.Tuple)) {
      refs.flowsStartedRefs.AddWithValue(u.Tuple, u.NatOutgoingPort);
    }
    refs.flowsRefsActive.AddWithValue(u.Tuple, u.NatOutgoingPort);
  } else {
    refs.flowsCompletedRefs.AddWithValue(u.Tuple, u.NatOutgoingPort);
    // Taken from the active set but kept among the seen ones, so a connection that ends in this
    // interval still counts in NumFlows until the reset.
    refs.flowsRefsActive.Discard(u.Tuple);
  }
  refs.flowsRefs.AddWithValue(u.Tuple, u.NatOutgoingPort);
  Recount(*this);
  PacketsIn += u.InMetric.DeltaPackets;
  BytesIn += u.InMetric.DeltaBytes;
  PacketsOut += u.OutMetric.DeltaPackets;
  BytesOut += u.OutMetric.DeltaBytes;
  if (displayDebugTraceLogs) {
    log::Tracef("Aggregated stats %s after processing metric update %s", FlowReportedStats::String(), u.String());
  }
}

void FlowStats::Reset() {
  refs.flowsStartedRefs = types::Set();
  refs.flowsCompletedRefs = types::Set();
  // The connections still active are the seen ones of the new interval. It is a copy because the
  // two sets part again: an expire removes from the active set and not from this one.
  refs.flowsRefs = refs.flowsRefsActive.Copy();
  // Assigns the counter base alone, which leaves refs untouched. NumFlows is cleared here too, so
  // it must be set again afterwards.
  static_cast<FlowReportedStats&>(*this) = FlowReportedStats{};
  NumFlows = static_cast<int64_t>(refs.flowsRefs.Len());
}

FlowLabels NewFlowLabels(const types::Update& u) {
  return FlowLabels{types::GetLabels(u.SrcEp.get()), types::GetLabels(u.DstEp.get())};
}

// The index is the position in ids, less the staged policies skipped so far when enforced. For
// staged, b, staged, d the enforced indexes are b = 1 - 1 = 0 and d = 3 - 2 = 1; the pending ones
// are 0 to 3. A null entry is skipped without being counted, so b, null, d gives 0 and 2.
FlowPolicySet NewPolicySet(const std::vector<types::RuleIDPtr>& ids, bool enforced) {
  FlowPolicySet set;
  int64_t staged = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const types::RuleIDPtr& id = ids[i];
    if (id == nullptr) {
      continue;
    }
    if (enforced && calc::IsStagedPolicyKind(id->Kind)) {
      ++staged;
      continue;
    }
    const int64_t index = static_cast<int64_t>(i) - (enforced ? staged : 0);
    set.insert(fmt::format("{}|{}|{}", index, id->GetFlowLogPolicyName(),
                           id->IndexStr.empty() ? std::to_string(id->Index) : id->IndexStr));
  }
  return set;
}

FlowSpec NewFlowSpec(const types::Update& u, bool displayDebugTraceLogs) {
  FlowSpec spec;
  static_cast<FlowLabels&>(spec) = NewFlowLabels(u);
  spec.displayDebugTraceLogs = displayDebugTraceLogs;
  spec.enforcedPolicySets.push_back(NewPolicySet(u.RuleIDs, true));
  spec.pendingPolicySet = NewPolicySet(u.PendingRuleIDs, false);
  spec.statsByProcessName.emplace(NoProcessName(), NewFlowStats(u));
  return spec;
}

void FlowSpec::AggregateMetricUpdate(const types::Update& u) {
  // Cleared here and not in Reset, so that an idle entry can still be exported with its last
  // labels and policy sets.
  if (resetAggrData) {
    enforcedPolicySets.clear();
    pendingPolicySet.clear();
    SrcLabels = stdx::uniquelabels::Map();
    DstLabels = stdx::uniquelabels::Map();
    resetAggrData = false;
  }
  auto merge = [](stdx::uniquelabels::Map& held, const calc::EndpointData* ep) {
    // A nil map means that no labels are held yet, so the endpoint's labels are taken as they are,
    // without the filter that an intersection applies.
    if (held.IsNil()) {
      held = types::GetLabels(ep);
      return;
    }
    held = types::IntersectAndFilterLabels(held, types::GetLabels(ep));
    if (held.IsNil()) {
      // An intersection with nothing left must not stay nil, or the next update would pass for the
      // first one and bring back labels that the endpoints do not share.
      held = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{});
    }
  };
  merge(SrcLabels, u.SrcEp.get());
  merge(DstLabels, u.DstEp.get());

  FlowPolicySet enforced = NewPolicySet(u.RuleIDs, true);
  // Sets are compared by content, so a rule list that comes back within the interval adds nothing:
  // b, d, b leaves two sets.
  if (std::find(enforcedPolicySets.begin(), enforcedPolicySets.end(), enforced) == enforcedPolicySets.end()) {
    enforcedPolicySets.push_back(std::move(enforced));
  }

  if (FlowStats* stats = DefaultProcess(*this)) {
    if (displayDebugTraceLogs) {
      log::Tracef("Process stats found %s for metric update %s", stats->FlowReportedStats::String(), u.String());
    }
    stats->AggregateFlowStats(u, displayDebugTraceLogs);
  } else {
    if (displayDebugTraceLogs) {
      log::Tracef("Process stats not found for metric update %s", u.String());
    }
    statsByProcessName.emplace(NoProcessName(), NewFlowStats(u));
  }
  // The latest update wins: pending sets are neither merged nor kept side by side, so they never
  // split a flow log.
  pendingPolicySet = NewPolicySet(u.PendingRuleIDs, false);
}

std::vector<FlowLog> FlowSpec::ToFlowLogs(const FlowMeta& key, Time start, Time end, bool includeLabels,
                                          bool includePolicies) const {
  std::vector<FlowLog> out;
  const FlowStats* stats = DefaultProcess(*this);
  if (stats == nullptr) {
    log::Warnf("No flow log status recorded %s", key.String());
    return out;
  }
  FlowLog base;
  static_cast<FlowMeta&>(base) = key;
  if (includeLabels) {
    static_cast<FlowLabels&>(base) = static_cast<const FlowLabels&>(*this);
  }
  // Copies the counters only; the tuple sets in refs stay with the spec.
  static_cast<FlowReportedStats&>(base) = static_cast<const FlowReportedStats&>(*stats);
  base.StartTime = start;
  base.EndTime = end;
  if (!includePolicies) {
    out.push_back(std::move(base));
    return out;
  }
  out.reserve(enforcedPolicySets.size());
  for (const FlowPolicySet& set : enforcedPolicySets) {
    // Each enforced set gets a full copy of the counters. Three packets seen under two sets give
    // two flow logs with 3 packets each, so adding up split logs overstates the traffic.
    FlowLog fl = base;
    fl.FlowEnforcedPolicySet = set;
    fl.FlowPendingPolicySet = pendingPolicySet;
    out.push_back(std::move(fl));
  }
  // More than one set means out has at least two logs, so front() is valid. The warning shows the
  // first of them as a sample.
  if (enforcedPolicySets.size() > 1) {
    SplitLogger()
        .WithField("FlowLog", out.front().String())
        .Warn("Flow was split into multiple flow logs since multiple policy sets were observed for the same flow. "
              "Possible causes: policy updates during log aggregation or NFLOG buffer overruns.");
  }
  return out;
}

void FlowSpec::Reset() {
  for (auto& [name, stats] : statsByProcessName) {
    stats.Reset();
  }
  resetAggrData = true;
}

// Call this after ToFlowLogs: once the statistics are erased, ToFlowLogs logs a warning and
// returns nothing. A result of 0 means that no active connection is left under "-", whether the
// entry was just erased or was not there.
int64_t FlowSpec::GarbageCollect() {
  auto it = statsByProcessName.find(NoProcessName());
  if (it == statsByProcessName.end()) {
    return 0;
  }
  const int64_t active = it->second.ActiveCount();
  if (active == 0) {
    statsByProcessName.erase(it);
  }
  return active;
}

int64_t FlowSpec::GetActiveFlowsCount() const {
  int64_t n = 0;
  for (const auto& [name, stats] : statsByProcessName) {
    n += stats.ActiveCount();
  }
  return n;
}

bool FlowSpec::ContainsActiveRefs(const types::Update& u) const {
  const FlowStats* stats = DefaultProcess(*this);
  return stats != nullptr && stats->refs.flowsRefsActive.Contains(u.Tuple);
}

// Carries over connections but no traffic, and leaves the started set alone, so a later report of
// a merged tuple does not count as a new start. The ports held by other are replaced by the one
// from u.
void FlowSpec::MergeWith(const types::Update& u, const FlowSpec& other) {
  const FlowStats* theirs = DefaultProcess(other);
  if (theirs == nullptr) {
    return;
  }
  FlowStats& mine = statsByProcessName[NoProcessName()];
  for (const auto& [tuple, port] : theirs->refs.flowsRefsActive.Entries()) {
    mine.refs.flowsRefsActive.AddWithValue(tuple, u.NatOutgoingPort);
    mine.refs.flowsRefs.AddWithValue(tuple, u.NatOutgoingPort);
  }
  mine.NumFlows = static_cast<int64_t>(mine.refs.flowsRefs.Len());
}

// The checks run in a fixed order: source, destination, then rule. An update that fails several of
// them reports the first.
Result<FlowMeta> NewFlowMeta(const types::Update& u, bool includeService) {
  FlowMeta m;
  m.Tuple = u.Tuple;
  auto src = types::GetMetadata(u.SrcEp.get(), u.Tuple.Src);
  if (!src) {
    return Error::New("could not extract metadata for source " + types::EndpointText(u.SrcEp.get()));
  }
  m.SrcMeta = std::move(*src);
  auto dst = types::GetMetadata(u.DstEp.get(), u.Tuple.Dst);
  if (!dst) {
    return Error::New("could not extract metadata for destination " + types::EndpointText(u.DstEp.get()));
  }
  m.DstMeta = std::move(*dst);
  const calc::ServicePortName& svc = u.DstService.ServicePortName;
  // A service without a name is treated as no service, even when services are included.
  if (includeService && !svc.name.empty()) {
    m.DstService = FlowService{svc.namespaceName, svc.name, svc.port.empty() ? "-" : svc.port, u.DstService.PortNum};
  } else {
    m.DstService = NoService();
  }
  const types::RuleIDPtr last = u.GetLastRuleID();
  if (last == nullptr) {
    log::WithField("metric update", u.String()).Error("no rule id present");
    return Error::New("invalid metric update");
  }
  switch (last->Action) {
    case rules::RuleAction::kAllow:
      m.Action = kActionAllow;
      break;
    case rules::RuleAction::kDeny:
      m.Action = kActionDeny;
      break;
    // Other actions, such as pass, leave Action empty; this is not an error and the key stays
    // usable.
    default:
      break;
  }
  switch (last->Direction) {
    case rules::RuleDir::kEgress:
      m.Reporter = kReporterSrc;
      break;
    case rules::RuleDir::kIngress:
      m.Reporter = kReporterDst;
      break;
    default:
      break;
  }
  return m;
}

// Clears what differs between pods of one deployment, so that their updates compare equal.
// AggregatedName, the destination port and the protocol stay: web-7d9-* to port 5432 is one key
// whatever the pod or source port, while another destination port is another key.
Result<FlowMeta> NewFlowMetaWithPrefixNameAggregation(const types::Update& u, bool includeService) {
  NEROVA_TRY(FlowMeta m, NewFlowMeta(u, includeService));
  m.Tuple.Src = types::Address16{};
  m.Tuple.Dst = types::Address16{};
  m.Tuple.L4Src = -1;
  m.SrcMeta.Name = "-";
  m.DstMeta.Name = "-";
  return m;
}

}  // namespace nerova::tovak::collector::flowlog
