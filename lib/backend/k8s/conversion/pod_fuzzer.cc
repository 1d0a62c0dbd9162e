// Fuzz entry point of the pod conversion, over pods as the API server hands them over and the
// annotations their users write. The input up to its first NUL byte is a pod's JSON; the text
// after it is put, as the value of every annotation the conversion reads, onto a small
// scheduled pod. Checked for each pod that decodes: the conversion gives exactly one pair or
// an error; the pair's name parses back to the pod's node and name; every network, allowed
// source prefix and NAT address parses; the system's labels hold the pod's namespace and the
// orchestrator; the QoS annotations alone never fail it.

#include "api/constants/constants.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/k8s/conversion/pod.h"
#include "lib/backend/k8s/conversion/pod_annotations.h"
#include "lib/backend/k8s/conversion/workload_endpoint.h"
#include "lib/backend/model/resource.h"
#include "lib/net/ip.h"
#include "lib/std/json/json.h"
#include "tests/support/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace conversion = nerova::backend::k8s::conversion;
namespace constants = nerova::api::constants;
namespace core = nerova::platform::k8s::core;
namespace internalapi = nerova::apis::internalapi;
namespace model = nerova::backend::model;
namespace net = nerova::net;
using nerova::tests::FuzzCheck;

bool ParsesAsNetwork(const std::string& text) { return static_cast<bool>(net::ParseCIDROrIP(text)); }

void CheckConversion(const core::Pod& pod) {
  auto pairs = conversion::DefaultWorkloadEndpointConverter().PodToWorkloadEndpoints(pod);
  if (!pairs) {
    return;
  }
  FuzzCheck(pairs->size() == 1);
  const model::KVPair& pair = pairs->front();
  const auto* key = pair.key.Get<model::ResourceKey>();
  const auto* wep = pair.value.Get<internalapi::WorkloadEndpoint>();
  FuzzCheck(key != nullptr && wep != nullptr && key->namespaceName == pod.metadata.namespaceName);
  auto ids = conversion::ParseWorkloadEndpointName(key->name);
  FuzzCheck(ids && ids->node == pod.spec.nodeName && ids->pod == pod.metadata.name && ids->endpoint == "eth0");
  for (const std::string& network : wep->spec.ipNetworks.value_or(std::vector<std::string>{})) {
    FuzzCheck(ParsesAsNetwork(network));
  }
  for (const std::string& prefix : wep->spec.allowSpoofedSourcePrefixes.value_or(std::vector<std::string>{})) {
    FuzzCheck(static_cast<bool>(net::ParseCIDR(prefix)));
  }
  for (const internalapi::IPNAT& nat : wep->spec.ipNATs.value_or(std::vector<internalapi::IPNAT>{})) {
    FuzzCheck(static_cast<bool>(net::ParseIP(nat.internalIP)));
  }
  const auto& labels = wep->metadata.labels;
  const auto ns = labels.find(std::string(constants::kLabelNamespace));
  const auto orchestrator = labels.find(std::string(constants::kLabelOrchestrator));
  FuzzCheck(ns != labels.end() && ns->second == pod.metadata.namespaceName);
  FuzzCheck(orchestrator != labels.end() && orchestrator->second == "k8s");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nerova::tests::QuietLogsForFuzzing();
  const auto [podJson, value] = nerova::tests::SplitAtNul(nerova::tests::FuzzText(data, size));

  if (auto pod = nerova::stdx::json::Decode<core::Pod>(podJson)) {
    CheckConversion(*pod);
  }

  core::Pod annotated;
  annotated.metadata.name = "p";
  annotated.metadata.namespaceName = "ns";
  annotated.spec.nodeName = "n";
  auto& annotations = annotated.metadata.annotations;
  for (std::string_view key :
       {conversion::kAnnotationPodIPs, conversion::kAnnotationFloatingIPs, conversion::kAnnotationAllowedSourcePrefixes,
        conversion::kAnnotationIngressBandwidth, conversion::kAnnotationEgressPeakrate, conversion::kAnnotationDSCP}) {
    annotations[std::string(key)] = std::string(value);
  }
  CheckConversion(annotated);
  // The QoS annotations alone never fail a pod.
  core::Pod qosOnly = annotated;
  qosOnly.metadata.annotations.erase(std::string(conversion::kAnnotationPodIPs));
  qosOnly.metadata.annotations.erase(std::string(conversion::kAnnotationFloatingIPs));
  qosOnly.metadata.annotations.erase(std::string(conversion::kAnnotationAllowedSourcePrefixes));
  FuzzCheck(static_cast<bool>(conversion::DefaultWorkloadEndpointConverter().PodToWorkloadEndpoints(qosOnly)));
  return 0;
}
