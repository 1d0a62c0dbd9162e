/*
 * Builds one workload endpoint from a pod and wraps it in a key-value pair. PodToWorkloadEndpoints
 * drives the work: small helpers derive the profiles, labels, ports and NAT pairs from the pod,
 * and the results are held in locals until the steps that return an error have passed; only then
 * is the endpoint filled. The address list decides more than the networks, since clearing it for a
 * finished pod also turns off the floating addresses. Nothing is kept between calls; the one
 * outside input is the environment variable that VethNameForWorkload reads.
 */
#include "lib/backend/k8s/conversion/workload_endpoint.h"

#include "api/constants/constants.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/k8s/conversion/pod.h"
#include "lib/backend/k8s/conversion/pod_annotations.h"
#include "lib/backend/k8s/conversion/profile.h"
#include "lib/backend/model/resource.h"
#include "lib/names/names.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/hash/digest.h"
#include "lib/std/hash/encoding.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"
#include "platform/os/env.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace nerova::backend::k8s::conversion {
namespace {

namespace constants = api::constants;
namespace core = platform::k8s::core;
namespace internalapi = apis::internalapi;
namespace log = platform::log;

// The interface name keeps this many hexadecimal digits of the digest: with the default prefix
// the name is 15 characters, the longest an interface name may be.
constexpr size_t kVethHashDigits = 11;
// A service-account label value is at most this long; longer names get no label.
constexpr size_t kMaxServiceAccountLabelLength = 62;

log::Entry PodLog(const core::Pod& pod) {
  return log::WithFields({{"pod", pod.metadata.name}, {"namespace", pod.metadata.namespaceName}});
}

// The namespace profile comes first, then the service account's if there is one: namespace "shop"
// with account "web-sa" gives "kns.shop" and "ksa.shop.web-sa". An empty namespace becomes
// "default" in the second only, so account "sa" then gives "kns." and "ksa.default.sa".
std::vector<std::string> Profiles(const core::Pod& pod) {
  std::vector<std::string> profiles{std::string(kNamespaceProfileNamePrefix) + pod.metadata.namespaceName};
  if (!pod.spec.serviceAccountName.empty()) {
    // One branch is a temporary, so the conditional yields a temporary string either way; binding
    // it to a const reference keeps it alive to the end of the block.
    const std::string& ns = pod.metadata.namespaceName.empty() ? std::string("default") : pod.metadata.namespaceName;
    profiles.push_back(fmt::format("{}{}.{}", kServiceAccountProfileNamePrefix, ns, pod.spec.serviceAccountName));
  }
  return profiles;
}

auto Labels(const core::Pod& pod) {
  auto labels = pod.metadata.labels;
  // The system sets these itself; a pod must not choose them, the service-account label above
  // all, which policies match on.
  for (std::string_view owned :
       {constants::kLabelNamespace, constants::kLabelOrchestrator, constants::kLabelServiceAccount}) {
    // The namespace and orchestrator keys are overwritten below in any case, but the
    // service-account key is set only under a condition. Without the erase, a pod with no account,
    // or with one of 63 characters, would keep the value it wrote itself.
    labels.erase(std::string(owned));
  }
  labels[std::string(constants::kLabelNamespace)] = pod.metadata.namespaceName;
  labels[std::string(constants::kLabelOrchestrator)] = std::string(names::kOrchestratorKubernetes);
  const size_t accountLength = pod.spec.serviceAccountName.size();
  if (accountLength > 0 && accountLength <= kMaxServiceAccountLabelLength) {
    labels[std::string(constants::kLabelServiceAccount)] = pod.spec.serviceAccountName;
  }
  return labels;
}

// The Kubernetes protocol as the endpoint writes it, or nothing for one it does not know.
std::optional<std::string_view> PortProtocol(std::string_view protocol) {
  // Kubernetes treats a port without a protocol as TCP, so empty text is not an unknown protocol.
  if (protocol.empty() || protocol == "TCP") {
    return "TCP";
  }
  if (protocol == "UDP" || protocol == "SCTP") {
    // This view points into the caller's text, so it must not outlive the port it came from;
    // AppendPorts copies it into a string at once.
    return protocol;
  }
  return std::nullopt;
}

// Adds to the end of ports and leaves what is there, so the order of the calls is the order in the
// endpoint. A port that cannot be used is skipped and does not fail the conversion.
void AppendPorts(const core::Pod& pod, const std::vector<core::Container>& containers,
                 std::vector<internalapi::WorkloadEndpointPort>& ports) {
  for (const core::Container& container : containers) {
    for (const core::ContainerPort& port : container.ports) {
      // A port with neither a name nor a host port is dropped here without a log line, before its
      // protocol or range is looked at. Port 9090 alone is skipped, while an unnamed 9091 with
      // host port 80 goes on.
      if (port.containerPort == 0 || (port.hostPort == 0 && port.name.empty())) {
        continue;
      }
      const std::optional<std::string_view> protocol = PortProtocol(port.protocol);
      if (!protocol) {
        if (log::DebugOn()) {
          PodLog(pod)
              .WithField("protocol", stdx::gofmt::Excerpt(port.protocol))
              .WithField("port", port.containerPort)
              .Debug("Ignoring named port with unknown protocol");
        }
        continue;
      }
      // Must come before the casts to uint16_t below, which would wrap: 65616 would become port
      // 80. Zero is already gone for the container port, so the lower bound catches negative
      // numbers; a host port of 0 passes and means none was set.
      if (port.containerPort < 1 || port.containerPort > UINT16_MAX || port.hostPort < 0 ||
          port.hostPort > UINT16_MAX) {
        if (log::DebugOn()) {
          PodLog(pod)
              .WithField("port", port.containerPort)
              .WithField("hostPort", port.hostPort)
              .Debug("Ignoring port with a number out of range");
        }
        continue;
      }
      ports.push_back({.name = port.name,
                       .protocol = api::numorstring::Protocol::FromName(std::string(*protocol)),
                       .port = static_cast<uint16_t>(port.containerPort),
                       .hostPort = static_cast<uint16_t>(port.hostPort),
                       .hostIP = port.hostIP});
    }
  }
}

bool IsIPv4(const net::IP& ip) { return !ip.To4().IsEmpty(); }

// The NAT pairs of the floating addresses onto the pod's networks.
Result<std::vector<internalapi::IPNAT>> FloatingIPNATs(const std::string& annotation,
                                                       const std::vector<net::IPNet>& nets) {
  auto floating = stdx::json::Decode<std::vector<std::string>>(annotation);
  if (!floating) {
    return Error::New(
        fmt::format("failed to parse '{}' as JSON: {}", stdx::gofmt::Excerpt(annotation), floating.error().Message()));
  }
  std::optional<net::IP> ipv4;
  std::optional<net::IP> ipv6;
  for (const net::IPNet& n : nets) {
    const int ones = n.mask.PrefixSize().first;
    if (IsIPv4(n.ip)) {
      // The check covers each network, whether or not a floating address will use it: a /26 fails
      // the conversion even when the decoded list is empty.
      if (ones != 32) {
        return Error::New(fmt::format("PodIP {} is not a valid IPv4: Mask size is {}, not 32", n.String(), ones));
      }
      ipv4 = n.ip;
    } else {
      if (ones != 128) {
        return Error::New(fmt::format("PodIP {} is not a valid IPv6: Mask size is {}, not 128", n.String(), ones));
      }
      ipv6 = n.ip;
    }
  }
  std::vector<internalapi::IPNAT> nats;
  for (std::string& external : *floating) {
    // The family is told by the colon alone; the external text is not parsed and goes into the
    // pair as it was written.
    const std::optional<net::IP>& internal = external.find(':') != std::string::npos ? ipv6 : ipv4;
    if (internal) {
      nats.push_back({.internalIP = internal->String(), .externalIP = std::move(external)});
    }
  }
  return nats;
}

// Turns an empty list into an absent one, so that the endpoint's optional list fields hold either
// nothing or at least one item.
template <class T>
std::optional<std::vector<T>> UnlessEmpty(std::vector<T>&& list) {
  if (list.empty()) {
    return std::nullopt;
  }
  return std::move(list);
}

}  // namespace

// The same namespace, pod name and prefix give the same name each time, so it can be worked out
// again without being stored. For "default" and "nginx" the digest starts with c440f455693, and
// the default prefix makes that "nevoc440f455693".
std::string DefaultWorkloadEndpointConverter::VethNameForWorkload(std::string_view namespaceName,
                                                                  std::string_view podName) const {
  std::string input;
  input.reserve(namespaceName.size() + 1 + podName.size());
  input.append(namespaceName).append(".").append(podName);
  const std::string digest = stdx::hash::HexEncode(stdx::hash::Sha1(input));

  std::string prefix(kDefaultInterfacePrefix);
  if (const std::string variable = platform::os::ProcessEnv().Get(kInterfacePrefixVariable); !variable.empty()) {
    // Without a comma, find gives npos and substr takes the whole text. "tap,nevo" gives "tap";
    // ",nevo" gives an empty prefix, not the default, because the test above is on the whole
    // variable.
    prefix = variable.substr(0, variable.find(','));
  }
  if (log::DebugOn()) {
    log::WithField("prefix", prefix).Debug("Using prefix to create a WorkloadEndpoint veth name");
  }
  return prefix + digest.substr(0, kVethHashDigits);
}

// NEROVA_TRY hands a failed step's error straight to the caller, so the order of the steps decides
// which error is seen when a pod has several problems: name, addresses, floating addresses, then
// source prefixes.
Result<std::vector<model::KVPair>> DefaultWorkloadEndpointConverter::PodToWorkloadEndpoints(
    const core::Pod& pod) const {
  if (log::DebugOn()) {
    PodLog(pod).Debug("Converting pod to WorkloadEndpoint");
  }
  std::vector<std::string> profiles = Profiles(pod);

  const names::WorkloadEndpointIdentifiers ids{.node = pod.spec.nodeName,
                                               .orchestrator = std::string(names::kOrchestratorKubernetes),
                                               .endpoint = std::string(kPodEndpointName),
                                               .pod = pod.metadata.name};
  NEROVA_TRY(std::string name, ids.CalculateWorkloadEndpointName(false));

  // The addresses are parsed before the pod's phase is considered, so a finished pod with an
  // address that does not parse still fails.
  NEROVA_TRY(std::vector<net::IPNet> nets, GetPodIPs(pod));
  if (IsFinished(pod)) {
    log::Debug("Pod is in a 'finished' state so no longer owns its IP(s).");
    nets.clear();
  }
  std::vector<std::string> ipNetworks;
  ipNetworks.reserve(nets.size());
  for (const net::IPNet& n : nets) {
    ipNetworks.push_back(n.String());
  }

  std::string interfaceName = VethNameForWorkload(pod.metadata.namespaceName, pod.metadata.name);
  auto labels = Labels(pod);

  const AnnotationMap& annotations = pod.metadata.annotations;
  std::vector<internalapi::IPNAT> nats;
  // With no networks left, the annotation is not even decoded, so malformed text in it cannot fail
  // a finished pod.
  if (const auto floating = annotations.find(std::string(kAnnotationFloatingIPs));
      floating != annotations.end() && !nets.empty()) {
    NEROVA_TRY(nats, FloatingIPNATs(floating->second, nets));
  }

  // Unlike the floating addresses, this annotation is read for a finished pod too, and malformed
  // text there fails the conversion.
  NEROVA_TRY(std::vector<std::string> spoofPrefixes, HandleSourceIPSpoofingAnnotation(annotations));

  std::vector<internalapi::WorkloadEndpointPort> ports;
  // The containers are optional in the pod type and must be tested before they are dereferenced;
  // the init containers are a plain list that may be empty.
  if (pod.spec.containers) {
    AppendPorts(pod, *pod.spec.containers, ports);
  }
  AppendPorts(pod, pod.spec.initContainers, ports);

  std::string containerID;
  if (const auto found = annotations.find(std::string(kAnnotationContainerID)); found != annotations.end()) {
    containerID = found->second;
  }

  QoSAnnotations qos = HandleQoSControlsAnnotations(annotations);
  // An error here does not end the conversion: it is logged, and whatever controls came back with
  // it still go into the endpoint below.
  if (qos.error) {
    PodLog(pod).WithError(*qos.error).Warn("Error parsing QoSControl annotations");
  }

  internalapi::WorkloadEndpoint wep;
  wep.typeMeta = {.kind = std::string(internalapi::kKindWorkloadEndpoint),
                  .apiVersion = std::string(constants::kGroupVersion)};
  // Copied, not moved, because the same name is moved into the key at the end.
  wep.metadata.name = name;
  wep.metadata.namespaceName = pod.metadata.namespaceName;
  wep.metadata.creationTimestamp = pod.metadata.creationTimestamp;
  wep.metadata.uid = pod.metadata.uid;
  wep.metadata.labels = std::move(labels);
  wep.metadata.generateName = pod.metadata.generateName;
  // The one annotation carried over; it is copied even when its value is empty, since only its
  // presence is tested.
  if (const auto status = annotations.find(std::string(constants::kNetworkStatusAnnotation));
      status != annotations.end()) {
    wep.metadata.annotations.emplace(status->first, status->second);
  }
  internalapi::WorkloadEndpointSpec& spec = wep.spec;
  spec.orchestrator = std::string(names::kOrchestratorKubernetes);
  spec.node = pod.spec.nodeName;
  spec.containerID = std::move(containerID);
  spec.pod = pod.metadata.name;
  spec.endpoint = std::string(kPodEndpointName);
  spec.serviceAccountName = pod.spec.serviceAccountName;
  spec.ipNetworks = UnlessEmpty(std::move(ipNetworks));
  spec.ipNATs = UnlessEmpty(std::move(nats));
  spec.profiles = std::move(profiles);
  spec.interfaceName = std::move(interfaceName);
  spec.ports = UnlessEmpty(std::move(ports));
  spec.allowSpoofedSourcePrefixes = UnlessEmpty(std::move(spoofPrefixes));
  spec.qosControls = std::move(qos.controls);

  std::vector<model::KVPair> pairs;
  pairs.push_back({.key = model::ResourceKey{.name = std::move(name),
                                             .namespaceName = pod.metadata.namespaceName,
                                             .kind = std::string(internalapi::kKindWorkloadEndpoint)},
                   .value = model::Value::Make(std::move(wep)),
                   .revision = pod.metadata.resourceVersion});
  return pairs;
}

}  // namespace nerova::backend::k8s::conversion
