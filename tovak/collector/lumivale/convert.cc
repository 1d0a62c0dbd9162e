/*
 * Turns flow logs into flow records and hands them to a push function given by the caller.
 * DispatchFlowLogs unwraps the batch and converts one log at a time; the conversion settles
 * reporter and action first, then builds the key from both ends and the policy hits, then fills in
 * times, labels and counters. A bad reporter or action costs the whole log, while a bad policy
 * text or endpoint type costs only that detail. Between calls nothing is kept here but the two
 * rate-limited loggers.
 */
#include "tovak/collector/lumivale/convert.h"

#include "lib/logrusr/rate_limited_logger.h"
#include "lib/std/gofmt/quote.h"
#include "lumivale/pkg/types/policy_hit.h"
#include "platform/log/log.h"
#include "tovak/collector/types/metadata.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::collector::lumivale {

namespace pb = ::lumivale;
namespace ltypes = ::nerova::lumivale::types;
namespace log = platform::log;

namespace {

const logrusr::RateLimitedLogger& HitLogger() {
  // Built on the first call, which C++ makes safe across threads, and never deleted, so it stays
  // usable while other statics are destroyed at exit.
  static const auto* logger =
      new logrusr::RateLimitedLogger(logrusr::NewRateLimitedLogger({.interval = std::chrono::seconds(30), .burst = 10}));
  return *logger;
}

const logrusr::RateLimitedLogger& TypeLogger() {
  // An instance apart from HitLogger's, so the two kinds of warning do not share one limiter.
  static const auto* logger =
      new logrusr::RateLimitedLogger(logrusr::NewRateLimitedLogger({.interval = std::chrono::seconds(30), .burst = 10}));
  return *logger;
}

pb::EndpointType EndpointType(const std::string& type) {
  if (type == types::kEndpointTypeWep) {
    return pb::WorkloadEndpoint;
  }
  if (type == types::kEndpointTypeHep) {
    return pb::HostEndpoint;
  }
  if (type == types::kEndpointTypeNs) {
    return pb::NetworkSet;
  }
  if (type == types::kEndpointTypeNet) {
    return pb::Network;
  }
  TypeLogger().WithField("type", type).Warn("Unexpected endpoint type");
  // An unknown type does not fail the conversion: "bogus" becomes EndpointTypeUnspecified and the
  // flow is kept.
  return pb::EndpointTypeUnspecified;
}

// Appends to hits in the set's own order. An absent set and an empty one both leave the list as it
// was.
void ToPolicyHits(const std::optional<flowlog::FlowPolicySet>& set,
                  google::protobuf::RepeatedPtrField<pb::PolicyHit>* hits) {
  if (!set) {
    return;
  }
  for (const std::string& text : *set) {
    auto hit = ltypes::HitFromString(text);
    if (!hit) {
      HitLogger().WithField("error", hit.error()).WithField("label", text).Warn("Failed to parse policy hit");
      // Only the text that failed is lost; the hits after it are still read.
      continue;
    }
    *hits->Add() = std::move(*hit);
  }
}

// Nil labels skip the flattening and give the default handle. A map that cannot be recomputed is
// treated as an empty one.
ltypes::LabelsHandle EnsureLabels(const stdx::uniquelabels::Map& labels) {
  if (labels.IsNil()) {
    return ltypes::LabelsHandle();
  }
  std::vector<std::string> flat = types::FlattenLabels(labels.RecomputeOriginalMap().value_or(stdx::uniquelabels::StringMap{}));
  return ltypes::ToHandles(flat);
}

int64_t UnixSeconds(flowlog::Time t) {
  // floor rounds towards the past on both sides of the epoch: 10.7 s gives 10 and -0.5 s gives -1,
  // where a plain duration_cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<ltypes::FlowPtr> ConvertFlowlogToLumivale(const flowlog::FlowLog& fl) {
  pb::Reporter reporter;
  // Reporter and action are settled before anything else is converted, so a refused log causes no
  // endpoint or policy warnings. When both are bad, the error names the reporter.
  if (fl.Reporter == flowlog::kReporterSrc) {
    reporter = pb::Src;
  } else if (fl.Reporter == flowlog::kReporterDst) {
    reporter = pb::Dst;
  } else {
    return Error::New("unexpected reporter " + stdx::gofmt::Quote(fl.Reporter));
  }
  pb::Action action;
  if (fl.Action == flowlog::kActionAllow) {
    action = pb::Allow;
  } else if (fl.Action == flowlog::kActionDeny) {
    action = pb::Deny;
  } else {
    return Error::New("unexpected action " + stdx::gofmt::Quote(fl.Action));
  }

  // Both hit lists must be filled before NewFlowKey is called, because the trace is one of the
  // inputs of the key.
  pb::PolicyTrace trace;
  ToPolicyHits(fl.FlowEnforcedPolicySet, trace.mutable_enforced_policies());
  ToPolicyHits(fl.FlowPendingPolicySet, trace.mutable_pending_policies());
  ltypes::FlowKeyPtr key = ltypes::NewFlowKey(
      ltypes::FlowKeySource{fl.SrcMeta.AggregatedName, fl.SrcMeta.Namespace, EndpointType(fl.SrcMeta.Type)},
      ltypes::FlowKeyDestination{fl.DstMeta.AggregatedName, fl.DstMeta.Namespace, EndpointType(fl.DstMeta.Type),
                                 fl.Tuple.L4Dst, fl.DstService.Name, fl.DstService.Namespace,
                                 fl.DstService.PortName, fl.DstService.PortNum},
      ltypes::FlowKeyMeta{types::ProtoToString(fl.Tuple.Proto), reporter, action}, &trace);

  auto flow = std::make_shared<ltypes::Flow>();
  flow->Key = std::move(key);
  flow->StartTime = UnixSeconds(fl.StartTime);
  flow->EndTime = UnixSeconds(fl.EndTime);
  flow->SourceLabels = EnsureLabels(fl.SrcLabels);
  flow->DestLabels = EnsureLabels(fl.DstLabels);
  flow->PacketsIn = fl.PacketsIn;
  flow->PacketsOut = fl.PacketsOut;
  flow->BytesIn = fl.BytesIn;
  flow->BytesOut = fl.BytesOut;
  // What the log counts as flows the record counts as connections; the plain NumFlows is the live
  // count, not a total.
  flow->NumConnectionsStarted = fl.NumFlowsStarted;
  flow->NumConnectionsCompleted = fl.NumFlowsCompleted;
  flow->NumConnectionsLive = fl.NumFlows;
  return ltypes::FlowPtr(std::move(flow));
}

void DispatchFlowLogs(const std::any& value, std::string_view dispatchLine,
                      const std::function<void(ltypes::FlowPtr)>& push) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The held type
  // must be exactly FlowLogsPtr: a bare FlowLogs would not match. A null FlowLogsPtr is refused as
  // well.
  const auto* logs = std::any_cast<flowlog::FlowLogsPtr>(&value);
  if (logs == nullptr || *logs == nullptr) {
    log::Panic("Unexpected kind of log dispatcher");
  }
  // Tested first so that the string and the field are not built when debug logging is off.
  if (log::DebugOn()) {
    log::WithField("num", static_cast<int64_t>((*logs)->size())).Debug(std::string(dispatchLine));
  }
  for (const flowlog::FlowLog& fl : **logs) {
    auto flow = ConvertFlowlogToLumivale(fl);
    if (!flow) {
      log::WithField("error", flow.error()).WithField("flowLog", fl.String()).Warn("Dropping invalid flow log");
      continue;
    }
    push(std::move(*flow));
  }
}

}  // namespace nerova::tovak::collector::lumivale
