/*
 * Turns one fixed selector into two results: a cluster-wide IP set and a mark on matching workload
 * endpoints. New gives the parsed selector to the index, which fills the set, and to the active
 * rules calculator, which reports matches. Those reports come back through the two listener
 * methods, which pass the mark, or its removal, to the stored callback.
 */
#include "tovak/calc/istio_calculator.h"

#include "api/constants/constants.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/k8s/conversion/profile.h"
#include "lib/selector/selector.h"
#include "platform/log/log.h"
#include "tovak/calc/active_rules_calculator.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"
#include "tovak/labelindex/selector_index.h"

#include <fmt/format.h>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

const std::string& IstioEnrolmentSelector() {
  // The outer parentheses apply the orchestrator check to both alternatives; without them, &&
  // binding tighter than || would enrol an endpoint of another orchestrator by its own "ambient"
  // label.
  static const std::string text = fmt::format(
      "{} == '{}' && ({}{} == '{}' && {} != '{}' || {} == '{}')", api::constants::kLabelOrchestrator,
      apis::internalapi::kOrchestratorKubernetes, backend::k8s::conversion::kNamespaceLabelPrefix,
      kIstioDataplaneModeLabel, "ambient", kIstioDataplaneModeLabel, "none", kIstioDataplaneModeLabel, "ambient");
  return text;
}

std::unique_ptr<IstioCalculator> IstioCalculator::New(ActiveRulesCalculator* arc, IPSetUpdateCallbacks* ipSets,
                                                      labelindex::SelectorAndNamedPortIndex* index,
                                                      EndpointComputedDataUpdater onEndpointComputedData) {
  // Parsed once per process: every graph shares the one read-only selector.
  static const selector::SelectorConstPtr sel = [] {
    auto parsed = selector::Parse(IstioEnrolmentSelector());
    if (!parsed) {
      log::WithError(parsed.error()).Panicf("Failed to parse selector %q.", IstioEnrolmentSelector());
    }
    return selector::SelectorConstPtr(*std::move(parsed));
  }();
  std::unique_ptr<IstioCalculator> calc(new IstioCalculator(std::move(onEndpointComputedData)));
  const std::string id(kAllIstioWepsIPSetID);
  // The set is announced before the index learns the selector, so that the receiver knows the set
  // by the time its first member arrives.
  ipSets->OnIPSetAdded(id, pb::IPSetUpdate::IP);
  index->UpdateIPSet(id, sel, labelindex::ipsetmember::Protocol::kNone, "");
  arc->AddExtraComputedSelector(IstioEnrolmentSelector(), sel, calc.get());
  return calc;
}

void IstioCalculator::OnComputedSelectorMatch(const std::string&, const EndpointKey& endpoint) {
  if (const auto* key = std::get_if<model::WorkloadEndpointKey>(&endpoint)) {
    // The mark holds nothing specific to an endpoint, so one object is shared by every match.
    static const EndpointComputedDataPtr kEnrolled = std::make_shared<ComputedIstioEndpoint>();
    onEndpointComputedData_(*key, EndpointComputedDataKind(kComputedDataKindIstio), kEnrolled);
  }
}

void IstioCalculator::OnComputedSelectorMatchStopped(const std::string&, const EndpointKey& endpoint) {
  if (const auto* key = std::get_if<model::WorkloadEndpointKey>(&endpoint)) {
    // A null pointer under the same kind withdraws the mark.
    onEndpointComputedData_(*key, EndpointComputedDataKind(kComputedDataKindIstio), nullptr);
  }
}

}  // namespace nerova::tovak::calc
