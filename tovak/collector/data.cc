/*
 * Gathers what is known of one flow and turns it into the updates that reporters receive. The
 * setters and rule calls raise the dirty flag when something worth reporting changes and move the
 * stamps that the caller's idle checks measure from. The four builders share BaseUpdate and then
 * add the packet and byte deltas of their direction. Building clears nothing, so an update has to
 * be taken before ClearConnDirtyFlag drops the deltas it carries.
 */
#include "tovak/collector/data.h"

#include "lib/std/gofmt/duration.h"

#include <fmt/format.h>

namespace nerova::tovak::collector {

const stdx::errors::Error& ErrNotDNATTuple() {
  static const stdx::errors::Error kErr = stdx::errors::Error::New("tuple is not a DNAT connection");
  return kErr;
}

Data::Data(const types::Tuple& tuple, calc::EndpointDataPtr srcEp, calc::EndpointDataPtr dstEp, MonoTime now)
    : Tuple(tuple), SrcEp(std::move(srcEp)), DstEp(std::move(dstEp)), updatedAt_(now), ruleUpdatedAt_(now) {
  IngressRuleTrace.Init();
  EgressRuleTrace.Init();
}

// Both counters are set before either result is tested; folding the calls into one || would skip
// the byte counter whenever the packets had changed. The stamp moves even when neither total did,
// so a quiet connection that is still being read does not look idle.
void Data::SetConntrackCounters(int64_t packets, int64_t bytes, MonoTime now) {
  const bool pktsChanged = conntrackPktsCtr_.Set(packets);
  const bool bytesChanged = conntrackBytesCtr_.Set(bytes);
  if (pktsChanged || bytesChanged) {
    dirty_ = true;
  }
  IsConnection = true;
  updatedAt_ = now;
}

void Data::SetConntrackCountersReverse(int64_t packets, int64_t bytes, MonoTime now) {
  const bool pktsChanged = conntrackPktsCtrReverse_.Set(packets);
  const bool bytesChanged = conntrackBytesCtrReverse_.Set(bytes);
  if (pktsChanged || bytesChanged) {
    dirty_ = true;
  }
  IsConnection = true;
  updatedAt_ = now;
}

// Leaves the dirty flag, the stamps and both rule traces as they are; only the connection side
// starts again.
void Data::ResetConntrackCounters() {
  IsConnection = false;
  Expired = false;
  conntrackPktsCtr_.Reset();
  conntrackBytesCtr_.Reset();
  conntrackPktsCtrReverse_.Reset();
  conntrackBytesCtrReverse_.Reset();
}

// Moving updatedAt_ restarts the idle time at the moment of expiry, and the dirty flag keeps the
// ended flow marked as having something to report.
void Data::SetExpired(MonoTime now) {
  Expired = true;
  dirty_ = true;
  updatedAt_ = now;
}

// The counters inside the two rule traces are not touched here, so the deltas of the NoConn
// builders survive this call.
void Data::ClearConnDirtyFlag() {
  dirty_ = false;
  conntrackPktsCtr_.ResetDelta();
  conntrackBytesCtr_.ResetDelta();
  conntrackPktsCtrReverse_.ResetDelta();
  conntrackBytesCtrReverse_.ResetDelta();
}

// The source end is judged by egress and the destination end by ingress. A missing or remote
// endpoint asks for nothing: a local pod calling a public address needs only the egress verdict,
// and a flow with no local end passes at once.
bool Data::VerdictFound() const {
  if (IsLocalEndpoint(SrcEp) && !EgressRuleTrace.FoundVerdict()) {
    return false;
  }
  if (IsLocalEndpoint(DstEp) && !IngressRuleTrace.FoundVerdict()) {
    return false;
  }
  return true;
}

// Null for a value outside the two directions, so callers test the result before using it.
RuleTrace* Data::TraceFor(rules::RuleDir dir) {
  switch (dir) {
    case rules::RuleDir::kEgress:
      return &EgressRuleTrace;
    case rules::RuleDir::kIngress:
      return &IngressRuleTrace;
  }
  return nullptr;
}

// The rule must not be null, since its direction picks the trace. Only kNew moves the stamps and
// the dirty flag; the result goes back to the caller, who can follow a conflict with
// ReplaceRuleID. An unknown direction also answers kSame.
RuleMatch Data::AddRuleID(const RuleIDPtr& rule, int matchIdx, int64_t packets, int64_t bytes, MonoTime now) {
  RuleTrace* trace = TraceFor(rule->Direction);
  if (trace == nullptr) {
    return RuleMatch::kSame;
  }
  const RuleMatch result = trace->AddRuleID(rule, matchIdx, packets, bytes);
  if (result == RuleMatch::kNew) {
    ruleUpdatedAt_ = updatedAt_ = now;
    dirty_ = true;
  }
  return result;
}

void Data::ReplaceRuleID(const RuleIDPtr& rule, int matchIdx, int64_t packets, int64_t bytes, MonoTime now) {
  if (RuleTrace* trace = TraceFor(rule->Direction)) {
    trace->ReplaceRuleID(rule, matchIdx, packets, bytes);
  }
  // Unlike AddRuleID, this runs whatever the trace did, even when the direction has no trace.
  ruleUpdatedAt_ = updatedAt_ = now;
  dirty_ = true;
}

std::pair<types::Tuple, std::optional<stdx::errors::Error>> Data::PreDNATTuple() const {
  if (!IsDNAT) {
    return {Tuple, ErrNotDNATTuple()};
  }
  // Works on a copy, as Tuple is const and identifies the record; only the destination address and
  // port differ from it.
  types::Tuple t = Tuple;
  t.Dst = PreDNATAddr;
  t.L4Dst = PreDNATPort;
  return {t, std::nullopt};
}

namespace {

std::string RuleListText(const std::vector<RuleIDPtr>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    out += (i ? " " : "") + (ids[i] ? ids[i]->String() : std::string("<nil>"));
  }
  return out + "]";
}

std::string AddressNumbers(const types::Address16& addr) {
  std::string out = "[";
  for (size_t i = 0; i < addr.size(); ++i) {
    // std::to_string prints each byte as a decimal number; appending the byte itself would add a
    // raw character.
    out += (i ? " " : "") + std::to_string(addr[i]);
  }
  return out + "]";
}

}  // namespace

std::string Data::String() {
  const std::string svc =
      DstSvc.name.empty() ? "<unknown>" : DstSvc.namespaceName + "." + DstSvc.name + "." + DstSvc.port;
  // In the format text a doubled brace is a literal one, so {{{}}} prints a value inside braces.
  // The arguments are matched by position and must keep the order of the text. updatedAt is a time
  // since the monotonic clock's epoch, not a time of day.
  return fmt::format(
      "tuple={{{}}}, srcEp={{{}}} dstEp={{{}}}, dstSvc={{{}}}, connTrackCtr={{packets={} bytes={}}}, "
      "connTrackCtrReverse={{packets={} bytes={}}}, updatedAt={} ingressRuleTrace={{{}}} egressRuleTrace={{{}}}, "
      "ingressPendingRuleIDs={{{}}} egressPendingRuleIDs={{{}}},expired={}, reported={} isDNAT={} preDNATAddr={} "
      "preDNATPort={} isConnection={}",
      Tuple.String(), types::EndpointText(SrcEp.get()), types::EndpointText(DstEp.get()), svc,
      conntrackPktsCtr_.Absolute(), conntrackBytesCtr_.Absolute(), conntrackPktsCtrReverse_.Absolute(),
      conntrackBytesCtrReverse_.Absolute(), stdx::gofmt::FormatDuration(updatedAt_.time_since_epoch()),
      IngressRuleTrace.String(), EgressRuleTrace.String(), RuleListText(IngressPendingRuleIDs),
      RuleListText(EgressPendingRuleIDs), Expired, Reported, IsDNAT, AddressNumbers(PreDNATAddr), PreDNATPort,
      IsConnection);
}

// Leaves InMetric and OutMetric for the caller to fill. The service is paired with PreDNATPort,
// which is 0 unless it was set.
types::Update Data::BaseUpdate(types::UpdateType type, RuleTrace& trace,
                               const std::vector<RuleIDPtr>& pending) const {
  types::Update u;
  u.UpdateType = type;
  u.Tuple = Tuple;
  u.NatOutgoingPort = NatOutgoingPort;
  u.SrcEp = SrcEp;
  u.DstEp = DstEp;
  u.DstService = types::ServiceInfo{DstSvc, PreDNATPort};
  u.IsConnection = IsConnection;
  u.RuleIDs = trace.Path();
  u.HasDenyRule = trace.HasDenyRule();
  u.PendingRuleIDs = pending;
  return u;
}

types::Update Data::MetricUpdateIngressConn(types::UpdateType type) {
  types::Update u = BaseUpdate(type, IngressRuleTrace, IngressPendingRuleIDs);
  u.InMetric = {conntrackPktsCtr_.Delta(), conntrackBytesCtr_.Delta()};
  u.OutMetric = {conntrackPktsCtrReverse_.Delta(), conntrackBytesCtrReverse_.Delta()};
  return u;
}

// Mirrors the ingress builder, because the initiator's packets leave the source and enter the
// destination. With deltas of 10 packets sent and 7 replied, ingress reports 10 in and 7 out,
// egress 7 in and 10 out.
types::Update Data::MetricUpdateEgressConn(types::UpdateType type) {
  types::Update u = BaseUpdate(type, EgressRuleTrace, EgressPendingRuleIDs);
  u.InMetric = {conntrackPktsCtrReverse_.Delta(), conntrackBytesCtrReverse_.Delta()};
  u.OutMetric = {conntrackPktsCtr_.Delta(), conntrackBytesCtr_.Delta()};
  return u;
}

// Without a connection the numbers come from the rule trace, which has no reply counters, so only
// InMetric is filled; the egress twin fills only OutMetric.
types::Update Data::MetricUpdateIngressNoConn(types::UpdateType type) {
  types::Update u = BaseUpdate(type, IngressRuleTrace, IngressPendingRuleIDs);
  u.InMetric = {IngressRuleTrace.PacketsCounter().Delta(), IngressRuleTrace.BytesCounter().Delta()};
  return u;
}

types::Update Data::MetricUpdateEgressNoConn(types::UpdateType type) {
  types::Update u = BaseUpdate(type, EgressRuleTrace, EgressPendingRuleIDs);
  u.OutMetric = {EgressRuleTrace.PacketsCounter().Delta(), EgressRuleTrace.BytesCounter().Delta()};
  return u;
}

}  // namespace nerova::tovak::collector
