/*
 * Keeps the running counters behind flow updates and renders updates, services and endpoints as
 * text. Counter turns the totals a source reports into a delta for the current period, while
 * Update::String assembles the log line from the String methods of its parts. The texts are built
 * afresh on each call.
 */
#include "tovak/collector/types/metric_update.h"

#include "lib/backend/model/endpoint_keys.h"

namespace nerova::tovak::collector::types {

bool Counter::Set(int64_t total) {
  if (total == absolute_) {
    return false;
  }
  // A negative difference means the source began again from zero, so the new total is itself the
  // amount gathered since. With a last total of 150 and a new one of 20, diff is -130 and delta_
  // grows by 20.
  int64_t diff = total - absolute_;
  delta_ += diff < 0 ? total : diff;
  absolute_ = total;
  return true;
}

// Takes an amount rather than a total, so both fields move by the same step and no restart check
// applies.
bool Counter::Increase(int64_t amount) {
  absolute_ += amount;
  delta_ += amount;
  return amount != 0;
}

std::string Counter::String() const {
  return "absolute=" + std::to_string(absolute_) + " delta=" + std::to_string(delta_);
}

std::string Value::String() const {
  return "delta=" + std::to_string(DeltaPackets) + " deltaBytes=" + std::to_string(DeltaBytes);
}

std::string_view String(UpdateType type) { return type == UpdateType::kReport ? "report" : "expire"; }

std::string ServiceInfo::String() const {
  std::string out = ServicePortName.namespaceName + "/" + ServicePortName.name;
  if (!ServicePortName.port.empty()) {
    out += ":" + ServicePortName.port;
  }
  return out;
}

std::string ServiceInfo::LogForm() const {
  return "{Name:" + ServicePortName.name + " Namespace:" + ServicePortName.namespaceName + "}";
}

// Returns a shared pointer, so the rule ID outlives the update if the caller keeps it.
RuleIDPtr Update::GetLastRuleID() const { return RuleIDs.empty() ? UnknownRuleID : RuleIDs.back(); }

std::string EndpointText(const calc::EndpointData* ep) {
  if (ep == nullptr) {
    return "<unknown>";
  }
  const auto& key = ep->Key();
  if (const auto* hep = key.Get<backend::model::HostEndpointKey>()) {
    return "HEP(" + hep->hostname + "/" + hep->endpointID + ")";
  }
  if (const auto* wep = key.Get<backend::model::WorkloadEndpointKey>()) {
    return "WEP(" + wep->hostname + "/" + wep->orchestratorID + "/" + wep->workloadID + "/" + wep->endpointID + ")";
  }
  return "";
}

namespace {
// Rule ID pointers may be null, UnknownRuleID by default, so null has its own text.
std::string RuleIDText(const RuleIDPtr& id) { return id ? id->String() : "<nil>"; }
}  // namespace

std::string Update::String() const {
  std::string rules = "[";
  for (size_t i = 0; i < RuleIDs.size(); ++i) {
    rules += (i ? " " : "") + RuleIDText(RuleIDs[i]);
  }
  rules += "]";
  return "MetricUpdate: type=" + std::string(types::String(UpdateType)) + " tuple={" + Tuple.String() + "}, srcEp={" +
         EndpointText(SrcEp.get()) + "} dstEp={" + EndpointText(DstEp.get()) + "} isConnection={" +
         (IsConnection ? "true" : "false") + "}, ruleID={" + rules + "}, unknownRuleID={" + RuleIDText(UnknownRuleID) +
         "} inMetric={" + InMetric.String() + "} outMetric={" + OutMetric.String() + "}";
}

}  // namespace nerova::tovak::collector::types
