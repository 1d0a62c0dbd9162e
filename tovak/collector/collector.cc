/*
 * Keeps one entry per flow tuple and turns packet, conntrack and dataplane-stats input into metric
 * updates for the reporters. Run takes the inputs in turn on a single task; a handler finds or
 * creates the flow's entry, refreshes its endpoints, adds counters or rule hits and, where it can,
 * reports at once. The periodic CheckEpStats sweep sends what was held back and expires idle
 * flows. Readers and reporters have to be set before Start, because the tasks use them without a
 * lock.
 */
#include "app-policy/policystore/manager.h"
#include "lib/std/chans/select.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "tovak/collector/collector_internal.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/ip/addr.h"
#include "tovak/proto/messages.h"

#include <absl/container/flat_hash_set.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <algorithm>
#include <cctype>

namespace nerova::tovak::collector {

namespace log = platform::log;
using backend::model::NetworkSetKey;
using backend::model::WorkloadEndpointKey;
using stdx::chans::Channel;
using stdx::chans::Select;

std::unique_ptr<Collector> NewCollector(calc::LookupsCache& luc, Config config, const Metrics& metrics,
                                        stdx::clock::Clock& clock) {
  return std::make_unique<CollectorImpl>(luc, std::move(config), metrics, clock);
}

CollectorImpl::CollectorImpl(calc::LookupsCache& luc, Config config, const Metrics& metrics,
                             stdx::clock::Clock& clock)
    : luc_(luc),
      clock_(clock),
      metrics_(metrics),
      config_(std::move(config)),
      statsErrorLog_(logrusr::NewRateLimitedLogger({.interval = std::chrono::seconds(30), .burst = 10, .clock = clock})) {
  ticker_ = jitter::NewTicker(config_.ExportingInterval, config_.ExportingInterval / 10, clock_);
  policyStoreManager_ = config_.PolicyStoreManager;
  // A manager given in the configuration is shared with its owner; otherwise the collector makes
  // its own.
  if (policyStoreManager_ == nullptr) {
    policyStoreManager_ = app_policy::policystore::NewPolicyStoreManager();
  }
  displayDebugTraceLogs_ = config_.DisplayDebugTraceLogs;
  // The two labelled counters are looked up once here, so that counting an evaluation later needs
  // no search by label.
  if (metrics_.policyEvalFlows != nullptr) {
    evalInitial_ = &metrics_.policyEvalFlows->Add({{"reason", "initial"}});
    evalRecalc_ = &metrics_.policyEvalFlows->Add({{"reason", "recalc"}});
  }
  // Half of eight tenths of the flush interval: a flush every 300 s gives 240 s and then 120 s.
  // Multiplying before dividing loses less to integer truncation.
  policyEvalMinInterval_ = (config_.FlowLogsFlushInterval * 8 / 10) / 2;
  if (config_.PolicyEvaluationMode == kPolicyEvaluationContinuous) {
    log::Info("Pending policies enabled, initiating pending policy evaluation ticker");
    // With a flush every 300 s the two durations are 240 s and 30 s, and even their sum is shorter
    // than one flush interval.
    tickerPolicyEval_ =
        jitter::NewTicker(config_.FlowLogsFlushInterval * 8 / 10, config_.FlowLogsFlushInterval / 10, clock_);
  } else {
    log::Info("Pending policies disabled");
  }
}

// Assigning an empty jthread asks the running one to stop and joins it. Both tasks have therefore
// ended before any member they use is destroyed.
CollectorImpl::~CollectorImpl() {
  statsTask_ = {};
  dataplaneInfoTask_ = {};
}

void CollectorImpl::RegisterMetricsReporter(std::shared_ptr<types::Reporter> reporter) {
  metricReporters_.push_back(std::move(reporter));
}

void CollectorImpl::SetConntrackInfoReader(std::shared_ptr<types::ConntrackInfoReader> reader) {
  conntrackInfoReader_ = std::move(reader);
}

void CollectorImpl::SetDataplaneInfoReader(std::shared_ptr<DataplaneInfoReader> reader) {
  dataplaneInfoReader_ = std::move(reader);
}

void CollectorImpl::SetPacketInfoReader(std::shared_ptr<types::PacketInfoReader> reader) {
  packetInfoReader_ = std::move(reader);
}

// A missing reader only costs a warning and its input; a reader that fails to start ends Start
// with an error. The packet and conntrack readers are started before the stats task, which then
// takes their channels.
Result<void> CollectorImpl::Start() {
  if (packetInfoReader_ != nullptr) {
    if (auto r = packetInfoReader_->Start(); !r) {
      return stdx::errors::Error::Wrap(r.error(), "PacketInfoReader failed to start");
    }
  } else {
    log::Warn("missing PacketInfoReader");
  }
  if (conntrackInfoReader_ != nullptr) {
    if (auto r = conntrackInfoReader_->Start(); !r) {
      return stdx::errors::Error::Wrap(r.error(), "ConntrackInfoReader failed to start");
    }
  } else {
    log::Warn("missing ConntrackInfoReader");
  }
  statsTask_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  if (config_.PolicyEvaluationMode == kPolicyEvaluationContinuous) {
    if (dataplaneInfoReader_ != nullptr) {
      if (auto r = dataplaneInfoReader_->Start(); !r) {
        return stdx::errors::Error::Wrap(r.error(), "DataplaneInfoReader failed to start");
      }
      auto infoC = dataplaneInfoReader_->DataplaneInfoChan();
      // The task gets its own copies of the manager pointer and the channel and does not capture
      // this, so it touches no member of the collector.
      auto manager = policyStoreManager_;
      dataplaneInfoTask_ = std::jthread([manager, infoC](std::stop_token stop) {
        LoopProcessingDataplaneInfoUpdates(*manager, infoC, stop);
      });
    } else {
      log::Warn("missing DataplaneInfoReader");
    }
  }
  for (const auto& reporter : metricReporters_) {
    if (auto r = reporter->Start(); !r) {
      return r;
    }
  }
  return Ok();
}

void CollectorImpl::Run(std::stop_token stop) {
  // Without a reader the channel is a default-constructed one, which never becomes ready, so its
  // branch in the select below stays idle.
  auto packetC = packetInfoReader_ ? packetInfoReader_->PacketInfoChan() : Channel<types::PacketInfo>{};
  auto conntrackC =
      conntrackInfoReader_ ? conntrackInfoReader_->ConntrackInfoChan() : Channel<std::vector<types::ConntrackInfo>>{};
  jitter::TickChannel reportTick = ticker_->Channel();
  jitter::TickChannel policyTick = tickerPolicyEval_ ? tickerPolicyEval_->Channel() : jitter::TickChannel{};
  // Holds one token while a work list is being drained, so that batches take turns with the
  // other inputs.
  const auto recalcSignal = Channel<bool>::Make(1);
  // A local copy, so that the loop can drop the channel once it is closed and leave the member
  // alone.
  DataplaneStatsChannel ds = ds_;
  bool draining = false;
  bool stopped = false;
  while (!stopped) {
    // Each turn waits for one input and runs its handler to the end. As all the handlers share
    // this task, they change epStats_ without a lock.
    Select()
        .Recv(draining ? recalcSignal : Channel<bool>{},
              [&](std::optional<bool>) {
                // True means that the work list is finished. Otherwise the token goes back, and
                // the next batch competes with the other inputs for a turn.
                if (ProcessRecalcBatch(kRecalcBatchBudget)) {
                  draining = false;
                } else {
                  recalcSignal.TrySend(true);
                }
              })
        .Recv(draining ? jitter::TickChannel{} : policyTick,
              [&](std::optional<stdx::clock::MonoTime> tick) {
                // No value means that the channel is closed. A closed channel is always ready, so
                // it is swapped for an empty one to keep the loop from spinning; the other inputs
                // do the same.
                if (!tick) {
                  policyTick = {};
                  return;
                }
                // Starts a new pass. While draining is set, policy ticks are not received, so a
                // snapshot is worked off before the next one is taken.
                SnapshotFlowsForRecalc();
                draining = true;
                recalcSignal.TrySend(true);
              })
        .Recv(ds,
              [&](std::optional<DataplaneStatsPtr> stats) {
                if (!stats) {
                  ds = {};  // closed: nothing more comes
                  return;
                }
                if (*stats == nullptr) {
                  return;
                }
                const MonoTime start = clock_.Monotonic();
                ConvertDataplaneStatsAndApplyUpdate(**stats);
                ObserveSince(metrics_.dataplaneStatsLatency, start);
              })
        .Recv(reportTick,
              [&](std::optional<stdx::clock::MonoTime> tick) {
                if (!tick) {
                  reportTick = {};
                  return;
                }
                CheckEpStats();
              })
        .Recv(packetC,
              [&](std::optional<types::PacketInfo> info) {
                if (!info) {
                  packetC = {};
                  return;
                }
                if (log::IsLevelEnabled(log::Level::kTrace)) {
                  log::WithField("PacketInfo", info->String()).Trace("collector event");
                }
                ApplyPacketInfo(*info);
              })
        .Recv(conntrackC,
              [&](std::optional<std::vector<types::ConntrackInfo>> batch) {
                if (!batch) {
                  conntrackC = {};
                  return;
                }
                // The time covers the whole batch, not one conntrack entry.
                const MonoTime start = clock_.Monotonic();
                for (const types::ConntrackInfo& info : *batch) {
                  if (log::IsLevelEnabled(log::Level::kTrace)) {
                    log::Tracef("Collector event: %v", info.String());
                  }
                  HandleCtInfo(info);
                }
                ObserveSince(metrics_.conntrackProcessingLatency, start);
              })
        .Stopped(stop, [&] { stopped = true; })
        .Wait();
  }
}

void CollectorImpl::ObserveSince(::prometheus::Histogram* h, MonoTime start) {
  if (h != nullptr) {
    h->Observe(std::chrono::duration<double>(clock_.Monotonic() - start).count());
  }
}

// Called after entries are inserted or erased, so that the gauge follows the size of the map.
void CollectorImpl::SetEpStatsGauge() {
  if (metrics_.epStats != nullptr) {
    metrics_.epStats->Set(static_cast<double>(epStats_.size()));
  }
}

Data* CollectorImpl::Find(const types::Tuple& t) {
  auto it = epStats_.find(t);
  return it == epStats_.end() ? nullptr : &it->second;
}

Data& CollectorImpl::Insert(const types::Tuple& t, calc::EndpointDataPtr src, calc::EndpointDataPtr dst) {
  auto [it, inserted] =
      epStats_.try_emplace(t, t, std::move(src), std::move(dst), clock_.Monotonic());
  SetEpStatsGauge();
  return it->second;
}

void CollectorImpl::Remove(const types::Tuple& t) {
  epStats_.erase(t);
  SetEpStatsGauge();
}

// The part before the first slash of a workload ID or network set name: "prod/web" gives "prod". A
// name without a slash, another kind of key and a null endpoint give the empty string.
std::string EndpointNamespace(const calc::EndpointDataPtr& ep) {
  if (ep == nullptr) {
    return "";
  }
  std::string_view name;
  if (const auto* wep = ep->Key().Get<WorkloadEndpointKey>()) {
    name = wep->workloadID;
  } else if (const auto* ns = ep->Key().Get<NetworkSetKey>()) {
    name = ns->name;
  } else {
    return "";
  }
  const size_t slash = name.find('/');
  return slash == std::string_view::npos ? "" : std::string(name.substr(0, slash));
}

// Compares identity and not content: new data under the same key is no change, while gaining or
// losing an endpoint is one.
bool EndpointChanged(const calc::EndpointDataPtr& oldEp, const calc::EndpointDataPtr& newEp) {
  if (oldEp == newEp) {
    return false;
  }
  if (oldEp == nullptr || newEp == nullptr) {
    return true;
  }
  return !(oldEp->Key() == newEp->Key());
}

CollectorImpl::Endpoints CollectorImpl::FindEndpointBestMatch(const types::Tuple& t) const {
  Endpoints eps{luc_.GetEndpoint(t.Src).first, luc_.GetEndpoint(t.Dst).first};
  // Network sets only fill the sides that have no endpoint of their own. Each lookup passes the
  // other side's namespace. If both sides are unknown, the source is looked up with an empty
  // namespace, and the destination then uses that of the set just found for the source.
  if ((eps.src == nullptr || eps.dst == nullptr) && config_.EnableNetworkSets) {
    if (eps.src == nullptr) {
      eps.src = luc_.GetNetworkSetWithNamespace(t.Src, EndpointNamespace(eps.dst)).first;
    }
    if (eps.dst == nullptr) {
      eps.dst = luc_.GetNetworkSetWithNamespace(t.Dst, EndpointNamespace(eps.src)).first;
    }
  }
  return eps;
}

// Finds the flow's entry, creating it if the flow is to be tracked, and brings its endpoints up to
// date. Returns null for an untracked flow, so callers must check. An expired flow is never
// created and keeps the endpoints it has.
Data* CollectorImpl::GetDataAndUpdateEndpoints(const types::Tuple& t, bool expired, bool packetInfo) {
  Data* d = Find(t);
  if (expired) {
    return d;
  }
  Endpoints eps = FindEndpointBestMatch(t);
  const bool srcLocal = IsLocalEndpoint(eps.src);
  const bool dstLocal = IsLocalEndpoint(eps.dst);
  if (d == nullptr) {
    // A new flow is tracked only if one of its ends is local, and not if a local end is a host
    // endpoint.
    if (!srcLocal && !dstLocal) {
      return nullptr;
    }
    if ((srcLocal && eps.src->IsHostEndpoint()) || (dstLocal && eps.dst->IsHostEndpoint())) {
      return nullptr;
    }
    d = &Insert(t, std::move(eps.src), std::move(eps.dst));
    EvaluatePendingRuleTraceForLocalEp(*d, "initial");
  } else if (!d->Reported) {
    // Nothing has been reported yet, so better endpoints may simply be filled in. A lookup that
    // finds nothing does not wipe out an endpoint known from before.
    if (eps.src != nullptr) {
      d->SrcEp = std::move(eps.src);
    }
    if (eps.dst != nullptr) {
      d->DstEp = std::move(eps.dst);
    }
  } else {
    // Once reported, a flow keeps its endpoints until packet information arrives; conntrack
    // updates alone do not change them.
    if (!d->UnreportedPacketInfo && !packetInfo) {
      return d;
    }
    if (EndpointChanged(d->SrcEp, eps.src) || EndpointChanged(d->DstEp, eps.dst)) {
      // This has to come before the new endpoints are assigned: it closes the flow under the old
      // ones, to which the traffic counted so far belongs.
      HandleDataEndpointOrRulesChanged(*d);
      // With the new endpoints neither end is local any more, so the entry goes and the caller is
      // told that there is none.
      if (!srcLocal && !dstLocal) {
        Remove(t);
        return nullptr;
      }
    }
    d->SrcEp = std::move(eps.src);
    d->DstEp = std::move(eps.dst);
  }
  if (packetInfo) {
    d->UnreportedPacketInfo = true;
  }
  return d;
}

namespace {

// The tuple of a DataplaneStats, or the reason it has none.
Result<types::Tuple> ExtractTuple(const pb::DataplaneStats& stats) {
  types::Tuple t;
  if (stats.has_protocol()) {
    const pb::Protocol& p = stats.protocol();
    if (p.number_or_name_case() == pb::Protocol::kNumber) {
      t.Proto = p.number();
    } else if (p.number_or_name_case() == pb::Protocol::kName) {
      std::string name = p.name();
      // "TCP" and "tcp" are treated alike. The unsigned char matters because tolower is undefined
      // for negative values other than EOF.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == "tcp") {
        t.Proto = 6;
      } else if (name == "udp") {
        t.Proto = 17;
      } else {
        return stdx::errors::Error::New(stdx::gofmt::Sprintf("unhandled protocol: %q", p.name()));
      }
    }
  }
  // Both address families are brought to the 16-byte form, the one the tuple's address fields
  // hold.
  auto [src, srcOk] = ip::ParseIPAs16Byte(stats.src_ip());
  if (!srcOk) {
    return stdx::errors::Error::New("bad source IP: " + stats.src_ip());
  }
  auto [dst, dstOk] = ip::ParseIPAs16Byte(stats.dst_ip());
  if (!dstOk) {
    return stdx::errors::Error::New("bad destination IP: " + stats.dst_ip());
  }
  t.Src = src;
  t.Dst = dst;
  t.L4Src = stats.src_port();
  t.L4Dst = stats.dst_port();
  return t;
}

}  // namespace

void CollectorImpl::ConvertDataplaneStatsAndApplyUpdate(const pb::DataplaneStats& stats) {
  if (log::IsLevelEnabled(log::Level::kTrace)) {
    log::Tracef("Received dataplane stats update %+v", stats.ShortDebugString());
  }
  auto t = ExtractTuple(stats);
  if (!t) {
    // The log line is limited to bursts of ten within its 30 s interval, while the counter below
    // counts every failure.
    statsErrorLog_.Errorf("unable to extract 5-tuple from DataplaneStats: %v", t.error().Message());
    if (metrics_.dataplaneStatsErrors != nullptr) {
      metrics_.dataplaneStatsErrors->Increment();
    }
    return;
  }
  // Only the tuple counts: the message's statistics, rule traces and action are not applied.
  GetDataAndUpdateEndpoints(*t, false, false);
}

void CollectorImpl::CopyPreDNAT(Data& d, const types::Tuple& preDNAT, bool isDNAT) {
  // The first DNAT information wins; later updates do not replace the original destination.
  if (!d.IsDNAT && isDNAT) {
    d.IsDNAT = true;
    d.PreDNATAddr = preDNAT.Dst;
    d.PreDNATPort = preDNAT.L4Dst;
  }
}

// Applies one conntrack entry to its flow: endpoints, the destination before NAT, and the counters
// of both directions. An entry that has expired also tries to close the flow.
void CollectorImpl::HandleCtInfo(const types::ConntrackInfo& info) {
  Data* d = GetDataAndUpdateEndpoints(info.Tuple, info.Expired, false);
  if (d == nullptr) {
    return;
  }
  CopyPreDNAT(*d, info.PreDNATTuple, info.IsDNAT);
  d->NatOutgoingPort = info.NatOutgoingPort;
  const MonoTime now = clock_.Monotonic();
  d->SetConntrackCounters(info.Counters.Packets, info.Counters.Bytes, now);
  d->SetConntrackCountersReverse(info.ReplyCounters.Packets, info.ReplyCounters.Bytes, now);
  if (info.Expired) {
    // If the report goes out, the expiry follows and the entry is removed. If it is held back, for
    // instance because no verdict is known yet, the flow is only marked, and later packet
    // information or the sweep finishes it.
    if (ReportMetrics(*d, false)) {
      SendMetrics(*d, types::UpdateType::kExpire);
      Remove(info.Tuple);
    } else {
      d->SetExpired(now);
    }
  }
}

void CollectorImpl::ApplyPacketInfo(const types::PacketInfo& info) {
  Data* d = GetDataAndUpdateEndpoints(info.Tuple, false, true);
  if (d == nullptr) {
    return;
  }
  CopyPreDNAT(*d, info.PreDNATTuple, info.IsDNAT);
  // Rule hits are not applied to a flow whose endpoint is being deleted; all that remains is to
  // close it if conntrack has already expired it.
  if (d->SrcEp != nullptr && luc_.IsEndpointDeleted(*d->SrcEp)) {
    log::Debugf("Source endpoint: %s marked for deletion, skipping packet info update", d->SrcEp->GenerateName());
    TryReportAndExpire(*d);
    return;
  }
  if (d->DstEp != nullptr && luc_.IsEndpointDeleted(*d->DstEp)) {
    log::Debugf("Destination endpoint: %s marked for deletion, skipping packet info update",
                d->DstEp->GenerateName());
    TryReportAndExpire(*d);
    return;
  }
  calc::EndpointDataPtr ep;
  const calc::MatchData* md = nullptr;
  // Egress rules belong to the source endpoint and ingress rules to the destination, so the
  // direction decides whose match data gives the positions in the trace.
  if (info.Direction == rules::RuleDir::kEgress) {
    ep = d->SrcEp;
    md = ep ? ep->EgressMatchData() : nullptr;
  } else if (info.Direction == rules::RuleDir::kIngress) {
    ep = d->DstEp;
    md = ep ? ep->IngressMatchData() : nullptr;
  }
  if (!IsLocalEndpoint(ep) || md == nullptr) {
    return;
  }
  for (const types::RuleHit& hit : info.RuleHits) {
    if (hit.RuleID == nullptr) {
      continue;
    }
    const calc::RuleID& r = *hit.RuleID;
    RuleIDPtr rule = hit.RuleID;
    int matchIdx = 0;
    // Finds the rule's place in the trace. Profile rules share one index, a policy's rule takes
    // the index of its policy, and a rule without a name stands for the end of its tier. A hit
    // whose policy or tier is not in the endpoint's match data is skipped.
    if (r.IsProfile()) {
      matchIdx = md->ProfileMatchIndex;
    } else if (!r.Name.empty()) {
      auto it = md->PolicyMatches.find(static_cast<const calc::PolicyID&>(r));
      if (it == md->PolicyMatches.end()) {
        continue;
      }
      matchIdx = it->second;
    } else {
      auto it = md->TierData.find(r.Tier);
      if (it == md->TierData.end()) {
        continue;
      }
      const calc::TierData& tier = it->second;
      // The tier's default-action rule lives in the endpoint's match data: share its lifetime.
      RuleIDPtr tierDefault =
          tier.TierDefaultActionRuleID ? RuleIDPtr(ep, &*tier.TierDefaultActionRuleID) : RuleIDPtr{};
      // A deny at the end of a tier counts only if the tier has a default-action rule. A pass uses
      // that rule when there is one and its own otherwise, and other actions are skipped.
      if (r.Action == rules::RuleAction::kDeny) {
        if (tierDefault == nullptr) {
          continue;
        }
        rule = tierDefault;
      } else if (r.Action == rules::RuleAction::kPass) {
        if (tierDefault != nullptr) {
          rule = tierDefault;
        }
      } else {
        continue;
      }
      matchIdx = tier.EndOfTierMatchIndex;
    }
    if (matchIdx < 0) {
      // No position for it in the trace (an endpoint without profiles).
      continue;
    }
    // On a conflict the flow is first reported and expired with its old trace and only then is the
    // rule replaced; the other order would book the earlier traffic under the new rule.
    if (d->AddRuleID(rule, matchIdx, hit.Hits, hit.Bytes, clock_.Monotonic()) == RuleMatch::kConflict) {
      HandleDataEndpointOrRulesChanged(*d);
      d->ReplaceRuleID(rule, matchIdx, hit.Hits, hit.Bytes, clock_.Monotonic());
    }
  }
  // The hits may have completed the verdict that an expired flow was waiting for.
  TryReportAndExpire(*d);
}

// Closes a flow that conntrack has marked as expired, provided that its report can go out. The
// entry may be gone afterwards, so callers must not touch d again.
void CollectorImpl::TryReportAndExpire(Data& d) {
  if (!d.Expired) {
    return;
  }
  if (ReportMetrics(d, false)) {
    SendMetrics(d, types::UpdateType::kExpire);
    Remove(d.Tuple);
  }
}

// Ends the reported life of a flow and lets the same entry start over as unreported, with its
// conntrack counters reset. If the report is held back, the entry stays as it is.
void CollectorImpl::HandleDataEndpointOrRulesChanged(Data& d) {
  if (ReportMetrics(d, false)) {
    SendMetrics(d, types::UpdateType::kExpire);
    d.ResetConntrackCounters();
    d.Reported = false;
  }
}

// Sends the flow's metrics and marks it as reported, or returns false if a first report should
// wait. With force set it never waits.
bool CollectorImpl::ReportMetrics(Data& d, bool force) {
  // Starts as true because a flow that is neither DNATed nor sent to a node has no service to wait
  // for.
  bool foundService = true;
  if (!d.Reported && d.DstSvc.name.empty()) {
    // A DNATed flow is matched by the address and port it had before translation. Traffic to a
    // node's own address may instead be for a node port.
    if (d.IsDNAT) {
      auto [svc, found] = luc_.GetServiceFromPreDNATDest(d.PreDNATAddr, d.PreDNATPort, d.Tuple.Proto);
      d.DstSvc = std::move(svc);
      foundService = found;
    } else if (luc_.GetNode(d.Tuple.Dst).second) {
      auto [svc, found] = luc_.GetNodePortService(d.Tuple.L4Dst, d.Tuple.Proto);
      d.DstSvc = std::move(svc);
      foundService = found;
    }
  }
  if (!d.Reported && !force) {
    // An unforced first report needs the service, a verdict and a destination endpoint. Later
    // reports skip this test, so updates of a reported flow are not delayed.
    if (!foundService || !d.VerdictFound() || d.DstEp == nullptr) {
      log::Debug("Service not found - delay statistics reporting until normal flush processing");
      return false;
    }
  }
  SendMetrics(d, types::UpdateType::kReport);
  d.Reported = true;
  return true;
}

void CollectorImpl::SendMetrics(Data& d, types::UpdateType type) {
  const bool expire = type == types::UpdateType::kExpire;
  // Without connection counters each direction stands alone: it is sent if it has a verdict and
  // has changed or is expiring, and only its own flag is cleared.
  if (!d.IsConnection) {
    if ((expire || d.EgressRuleTrace.IsDirty()) && d.EgressRuleTrace.FoundVerdict()) {
      LogMetrics(d.MetricUpdateEgressNoConn(type));
      d.EgressRuleTrace.ClearDirtyFlag();
    }
    if ((expire || d.IngressRuleTrace.IsDirty()) && d.IngressRuleTrace.FoundVerdict()) {
      LogMetrics(d.MetricUpdateIngressNoConn(type));
      d.IngressRuleTrace.ClearDirtyFlag();
    }
  } else if (expire || d.IsDirty()) {
    if (d.EgressRuleTrace.FoundVerdict()) {
      LogMetrics(d.MetricUpdateEgressConn(type));
    }
    if (d.IngressRuleTrace.FoundVerdict()) {
      LogMetrics(d.MetricUpdateIngressConn(type));
    }
    // For a connection both directions are handled together, so all three flags are cleared at
    // once.
    d.ClearConnDirtyFlag();
    d.IngressRuleTrace.ClearDirtyFlag();
    d.EgressRuleTrace.ClearDirtyFlag();
  }
  // From here on a reported flow holds on to its endpoints again until the next packet
  // information.
  d.UnreportedPacketInfo = false;
}

void CollectorImpl::LogMetrics(const types::Update& update) {
  if (log::IsLevelEnabled(log::Level::kTrace)) {
    log::Tracef("Received metric update %v", update.String());
  }
  // Wrapped once and passed to every reporter. A reporter that fails is logged, and the next one
  // still gets the update.
  const std::any value(update);
  for (const auto& reporter : metricReporters_) {
    if (auto r = reporter->Report(value); !r) {
      log::WithField("error", r.error().Message()).Debug("failed to report metric update");
    }
  }
}

// The idle time after which the sweep drops a flow: one fixed value, or for the BPF dataplane a
// value by IP protocol, where 1 is ICMP, 58 ICMPv6, 6 TCP and 17 UDP.
Duration CollectorImpl::ExpiryFor(const types::Tuple& t) const {
  if (!config_.IsBPFDataplane) {
    return config_.AgeTimeout;
  }
  const types::Timeouts& to = config_.BPFConntrackTimeouts;
  Duration expiry;
  switch (t.Proto) {
    case 1:
    case 58:
      expiry = to.ICMPTimeout;
      break;
    case 6:
      expiry = to.TCPResetSeen;
      break;
    case 17:
      expiry = to.UDPTimeout;
      break;
    default:
      expiry = to.GenericTimeout;
  }
  // Sets a floor, so that a very short conntrack timeout cannot make a flow expire sooner than
  // kMinBPFExpiry.
  return std::max(expiry, kMinBPFExpiry);
}

// Looks for a second entry recorded under the tuple the connection had before DNAT and, if it is
// idle, reports and expires it.
void CollectorImpl::CheckPreDNATTuple(Data& d, std::vector<types::Tuple>& removed) {
  auto [preDNAT, err] = d.PreDNATTuple();
  if (err) {
    return;
  }
  Data* twin = Find(preDNAT);
  // The entry may be d itself, or one already expired in this sweep; neither must be reported a
  // second time here.
  if (twin == nullptr || twin == &d || std::find(removed.begin(), removed.end(), preDNAT) != removed.end()) {
    return;
  }
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Found data that resembles PreDNAT connection data->%+v, preDNATData->%+v", d.String(),
                twin->String());
  }
  // A twin with connection counters or unsent rule hits is still in use as a flow of its own and
  // is left alone.
  if (twin->IsConnection || twin->IngressRuleTrace.IsDirty() || twin->EgressRuleTrace.IsDirty()) {
    return;
  }
  ReportMetrics(*twin, true);
  SendMetrics(*twin, types::UpdateType::kExpire);
  // Only noted here, because the caller is walking the map and removes the noted entries
  // afterwards.
  removed.push_back(preDNAT);
}

void CollectorImpl::CheckEpStats() {
  const MonoTime now = clock_.Monotonic();
  const MonoTime minRuleTime = now - config_.InitialReportingDelay;
  // Twins expired during the sweep, removed after it so that the walk never steps on a
  // removed entry, and passed over when the walk reaches them.
  std::vector<types::Tuple> removedTwins;
  for (auto it = epStats_.begin(); it != epStats_.end();) {
    Data& d = it->second;
    if (!removedTwins.empty() && std::find(removedTwins.begin(), removedTwins.end(), it->first) != removedTwins.end()) {
      ++it;
      continue;
    }
    // A reported flow is sent whenever it has changed. A new one waits until its rules have been
    // quiet for the delay: with a delay of 5 s, a flow whose last rule change was 3 s ago is left
    // for a later sweep.
    if (d.IsDirty() && (d.Reported || d.RuleUpdatedAt() < minRuleTime)) {
      CheckPreDNATTuple(d, removedTwins);
      ReportMetrics(d, true);
    }
    if (d.UpdatedAt() < now - ExpiryFor(d.Tuple)) {
      // Reporters have never heard of an unreported flow, so it is dropped without an expiry
      // update.
      if (d.Reported) {
        SendMetrics(d, types::UpdateType::kExpire);
      }
      // The post-increment moves the iterator on before the entry is erased, since erasing
      // invalidates iterators to that entry.
      epStats_.erase(it++);
      SetEpStatsGauge();
      continue;
    }
    ++it;
  }
  for (const types::Tuple& t : removedTwins) {
    Remove(t);
  }
}

}  // namespace nerova::tovak::collector
