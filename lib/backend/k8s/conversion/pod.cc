/*
 * Answers from a pod's spec, status and annotations whether it is a workload endpoint, whether it
 * is ready or finished, and which networks it has. Annotation lookups keep a missing annotation
 * apart from an empty one, because an empty value on a pod being deleted means its addresses were
 * released. GetPodIPs works in two stages: a helper picks one source and returns its texts as
 * views, then each text is parsed into a network. No state is kept between calls.
 */
#include "lib/backend/k8s/conversion/pod.h"

#include "api/constants/constants.h"
#include "lib/std/gofmt/excerpt.h"
#include "platform/log/log.h"

#include <algorithm>
#include <optional>
#include <string>

namespace nerova::backend::k8s::conversion {
namespace {

namespace constants = api::constants;
namespace core = platform::k8s::core;
namespace log = platform::log;

// Checked at compile time: changing one of these keys, or the prefix, without the other breaks the
// build.
static_assert(kAnnotationPodIP.starts_with(constants::kCNIAnnotationPrefix));
static_assert(kAnnotationPodIPs.starts_with(constants::kCNIAnnotationPrefix));
static_assert(kAnnotationContainerID.starts_with(constants::kCNIAnnotationPrefix));
static_assert(kAnnotationFloatingIPs.starts_with(constants::kCNIAnnotationPrefix));

// The annotation's value when the pod carries it, empty or not.
const stdx::compactstr::Text* Annotation(const core::Pod& pod, std::string_view key) {
  const auto& annotations = pod.metadata.annotations;
  const auto found = annotations.find(std::string(key));
  // Null means the pod does not carry the annotation. Otherwise the pointer refers into the pod's
  // own map, so it must not outlive the pod or a change to its annotations.
  return found == annotations.end() ? nullptr : &found->second;
}

// Whether the annotation is present with a non-empty value.
bool AnnotationSet(const core::Pod& pod, std::string_view key) {
  const auto* value = Annotation(pod, key);
  return value != nullptr && !value->empty();
}

// Whether the annotation is present with the empty value.
bool AnnotationCleared(const core::Pod& pod, std::string_view key) {
  const auto* value = Annotation(pod, key);
  // A missing annotation must not count as cleared, or a deleted pod that never had one would look
  // released.
  return value != nullptr && value->empty();
}

log::Entry PodLog(const core::Pod& pod) {
  return log::WithFields({{"pod", pod.metadata.name}, {"namespace", pod.metadata.namespaceName}});
}

// The address texts of the first source that has any, each a view into the pod.
std::vector<std::string_view> PodIPTexts(const core::Pod& pod) {
  // Holding views avoids copying the addresses, but the pod must stay alive and unchanged while
  // the result is in use.
  std::vector<std::string_view> texts;
  // The number of entries decides, not their content: a list holding one empty text is still
  // chosen, and GetPodIPs then refuses that entry.
  if (!pod.status.podIPs.empty()) {
    texts.reserve(pod.status.podIPs.size());
    for (const core::PodIP& ip : pod.status.podIPs) {
      texts.push_back(ip.ip);
    }
    // The strings are copied only for the log line, so the copy is made only when debug logging is
    // on.
    if (log::DebugOn()) {
      const std::vector<std::string> ips(texts.begin(), texts.end());
      PodLog(pod).WithField("ips", log::Stringer{stdx::gofmt::Sprintf("%v", ips)}).Debug("PodIPs field filled in");
    }
    return texts;
  }
  if (!pod.status.podIP.empty()) {
    if (log::DebugOn()) {
      PodLog(pod).WithField("ip", pod.status.podIP).Debug("PodIP field filled in");
    }
    return {pod.status.podIP};
  }
  // The comma-separated annotations: an empty item would read as a network without an
  // address, so it is left out.
  const auto split = [&](std::string_view value, std::string_view line) {
    if (log::DebugOn()) {
      PodLog(pod).WithField("ips", value).Debug(line);
    }
    for (size_t start = 0; start <= value.size();) {
      // Without a further comma, find gives npos; capping it at the size ends the last item there.
      // Uncapped, adding 1 below would wrap start to 0 and the loop would never end.
      const size_t comma = std::min(value.find(',', start), value.size());
      if (comma > start) {
        texts.push_back(value.substr(start, comma - start));
      } else if (log::DebugOn()) {
        PodLog(pod).WithField("ips", value).Debug("Skipping empty item in pod IP annotation");
      }
      start = comma + 1;
    }
  };
  if (const auto* ips = Annotation(pod, kAnnotationPodIPs); ips != nullptr && !ips->empty()) {
    split(*ips, "No PodStatus IPs, use Nerova plural annotation");
    return texts;
  }
  if (const auto* ip = Annotation(pod, kAnnotationPodIP); ip != nullptr && !ip->empty()) {
    if (log::DebugOn()) {
      PodLog(pod).WithField("ip", ip->view()).Debug("No PodStatus IPs, use Nerova singular annotation");
    }
    return {*ip};
  }
  if (const auto* ips = Annotation(pod, constants::kAWSPodIPsAnnotation); ips != nullptr && !ips->empty()) {
    split(*ips, "No PodStatus IPs, use AWS VPC annotation");
    return texts;
  }
  if (log::DebugOn()) {
    PodLog(pod).Debug("Pod has no IP");
  }
  return texts;
}

}  // namespace

bool IsScheduled(const core::Pod& pod) { return !pod.spec.nodeName.empty(); }

bool IsHostNetworked(const core::Pod& pod) { return pod.spec.hostNetwork; }

bool IsValidNerovaWorkloadEndpoint(const core::Pod& pod) {
  // Tested before scheduling, so a host-networked pod without a node is logged as host networked.
  if (IsHostNetworked(pod)) {
    if (log::DebugOn()) {
      log::WithField("pod", pod.metadata.name).Debug("Pod is host networked.");
    }
    return false;
  }
  if (!IsScheduled(pod)) {
    if (log::DebugOn()) {
      log::WithField("pod", pod.metadata.name).Debug("Pod is not scheduled.");
    }
    return false;
  }
  return true;
}

bool HasIPAddress(const core::Pod& pod) {
  // A pod whose only address is in the plural CNI annotation gives false here, although GetPodIPs
  // would read it.
  return !pod.status.podIP.empty() || AnnotationSet(pod, kAnnotationPodIP) ||
         AnnotationSet(pod, constants::kAWSPodIPsAnnotation);
}

bool IsReadyNerovaPod(const core::Pod& pod) {
  if (!IsValidNerovaWorkloadEndpoint(pod)) {
    return false;
  }
  if (HasIPAddress(pod)) {
    return true;
  }
  if (log::DebugOn()) {
    log::WithField("pod", pod.metadata.name).Debug("Pod does not have an IP address.");
  }
  return false;
}

bool IsFinished(const core::Pod& pod) {
  // Cleared annotations count only during deletion; a live pod with an empty one is judged by its
  // phase alone.
  if (pod.metadata.deletionTimestamp) {
    if (AnnotationCleared(pod, kAnnotationPodIP)) {
      log::Debug("Pod is being deleted and IPs have been removed by Nerova CNI.");
      return true;
    }
    if (AnnotationCleared(pod, constants::kAWSPodIPsAnnotation)) {
      log::Debug("Pod is being deleted and IPs have been removed by AWS CNI.");
      return true;
    }
  }
  const std::string& phase = pod.status.phase;
  // The comparison is exact, so "completed" would not match. It applies whether or not the pod is
  // being deleted.
  if (phase == core::kPodFailed || phase == core::kPodSucceeded || phase == "Completed") {
    log::Debug("Pod phase is failed/succeeded/completed.");
    return true;
  }
  return false;
}

// All or nothing: one bad text discards the networks already parsed and returns its error.
Result<std::vector<net::IPNet>> GetPodIPs(const core::Pod& pod) {
  const std::vector<std::string_view> texts = PodIPTexts(pod);
  std::vector<net::IPNet> nets;
  nets.reserve(texts.size());
  for (std::string_view text : texts) {
    // The address parser reads an empty text as the empty address; a pod's address list holds
    // no such thing, so an empty entry is refused as the network parser refuses it, rather than
    // stored as a network without an address.
    auto parsed = text.empty() ? net::ParseCIDR(text) : net::ParseCIDROrIP(text);
    if (!parsed) {
      // Logged before the return below, which moves the error out of the result.
      PodLog(pod).WithField("ip", stdx::gofmt::Excerpt(text)).WithError(parsed.error()).Error("Failed to parse pod IP");
      return std::move(parsed).error();
    }
    nets.push_back(parsed->net);
  }
  return nets;
}

Result<names::WorkloadEndpointIdentifiers> ParseWorkloadEndpointName(std::string_view name) {
  return names::ParseWorkloadEndpointName(name);
}

}  // namespace nerova::backend::k8s::conversion
