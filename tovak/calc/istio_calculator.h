#pragma once
// tovak/calc/istio_calculator.h: the workload endpoints enrolled in Istio's ambient mode.
//
//   IstioCalculator          marks enrolled local workload endpoints (computed data "Istio")
//                            and keeps the IP set "all-istio-weps" of every enrolled
//                            endpoint of the cluster
//   ComputedIstioEndpoint    the computed data: sets is_istio_ambient
//   IPSetUpdateCallbacks     receives IP sets and their members (the event sequencer);
//                            declared in policy_callbacks.h
//   IstioEnrolmentSelector   the fixed selector text of enrolment
//
//   auto istio = calc::IstioCalculator::New(&arc, &sequencer, &selectorIndex,
//       [&](const auto& key, const auto& kind, auto data) {
//         resolver.OnEndpointComputedDataUpdate(key, kind, std::move(data));
//       });
//
// An endpoint of the Kubernetes orchestrator is enrolled when its namespace carries the label
// "istio.io/dataplane-mode" with "ambient" and the endpoint does not carry it with "none", or
// when the endpoint itself carries it with "ambient". The set is announced (type IP) and
// filled when the calculator is made, and lasts as long as the graph. No locks: the
// calculator runs on the calculation graph's one task.

#include "tovak/calc/pipeline/active_rules_callbacks.h"
#include "tovak/calc/pipeline/policy_callbacks.h"
#include "tovak/proto/messages.h"

#include <memory>
#include <string>
#include <string_view>

namespace nerova::tovak::labelindex {
class SelectorAndNamedPortIndex;
}  // namespace nerova::tovak::labelindex

namespace nerova::tovak::calc {

class ActiveRulesCalculator;

/// Istio's label naming an endpoint's or a namespace's dataplane mode.
inline constexpr std::string_view kIstioDataplaneModeLabel = "istio.io/dataplane-mode";
/// The IP set of every enrolled endpoint.
inline constexpr std::string_view kAllIstioWepsIPSetID = "all-istio-weps";

/// The selector text of enrolment.
const std::string& IstioEnrolmentSelector();

/// The computed data "Istio".
class ComputedIstioEndpoint final : public EndpointComputedData {
 public:
  /// Sets is_istio_ambient.
  void ApplyTo(pb::WorkloadEndpoint& endpoint) const override { endpoint.set_is_istio_ambient(true); }
};

class IstioCalculator final : public ComputedSelectorListener {
 public:
  /// Announces the set to ipSets, starts its members in index and registers the selector with
  /// arc; the calculator then marks local endpoints through onEndpointComputedData. None of
  /// the three is owned; each must outlive the calculator.
  static std::unique_ptr<IstioCalculator> New(ActiveRulesCalculator* arc, IPSetUpdateCallbacks* ipSets,
                                              labelindex::SelectorAndNamedPortIndex* index,
                                              EndpointComputedDataUpdater onEndpointComputedData);
  IstioCalculator(const IstioCalculator&) = delete;
  IstioCalculator& operator=(const IstioCalculator&) = delete;

  // ComputedSelectorListener: host endpoints are ignored.
  void OnComputedSelectorMatch(const std::string& selector, const EndpointKey& endpoint) override;
  void OnComputedSelectorMatchStopped(const std::string& selector, const EndpointKey& endpoint) override;

 private:
  explicit IstioCalculator(EndpointComputedDataUpdater onEndpointComputedData)
      : onEndpointComputedData_(std::move(onEndpointComputedData)) {}

  EndpointComputedDataUpdater onEndpointComputedData_;
};

}  // namespace nerova::tovak::calc
