#pragma once
// lib/backend/k8s/conversion/pod.h: which pods are workload endpoints, and their addresses.
//
//   IsScheduled, IsHostNetworked       the pod's node name is set; it uses the node's network
//   IsValidNerovaWorkloadEndpoint      scheduled and not host-networked: the pod gets an endpoint
//   HasIPAddress, IsReadyNerovaPod     the pod has its first address (status or annotations)
//   IsFinished                         the pod no longer owns its addresses
//   GetPodIPs                          the pod's addresses, from its status or its annotations
//   ParseWorkloadEndpointName          a workload-endpoint name back into its parts
//
//   if (!IsValidNerovaWorkloadEndpoint(pod)) return;      // no endpoint for this pod
//   NEROVA_TRY(std::vector<net::IPNet> nets, GetPodIPs(pod));
//   if (IsFinished(pod)) nets.clear();                     // its addresses are being released
//
// Addresses are read from the first of these sources that has any: status podIPs, status
// podIP, the CNI "podIPs" annotation (comma-separated), the CNI "podIP" annotation, the AWS
// pod-IPs annotation (comma-separated). An annotation is present when the pod carries it and
// set when its value is not empty. Items of a comma-separated value are not trimmed, so
// "10.0.0.1, 10.0.0.2" fails on " 10.0.0.2"; an empty item (a trailing comma, two in a row) is
// skipped with a debug line. Each text is an address or a CIDR; a CIDR gives its network (host
// bits cleared), an address its single-address network (/32 for IPv4, IPv4-mapped text
// included, /128 for IPv6).
//
// Pure functions of the pod they are given: safe from any thread. Their debug lines name the
// pod by namespace and name only.

#include "lib/names/names.h"
#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/core/pod.h"

#include <string_view>
#include <vector>

namespace nerova::backend::k8s::conversion {

/// Annotations under the CNI annotation prefix that the CNI plugin writes on a pod.
inline constexpr std::string_view kAnnotationPodIP = "cni.nerova.dev/podIP";
inline constexpr std::string_view kAnnotationPodIPs = "cni.nerova.dev/podIPs";
inline constexpr std::string_view kAnnotationContainerID = "cni.nerova.dev/containerID";
/// Addresses outside the cluster that map onto the pod's own, as a JSON list of texts.
inline constexpr std::string_view kAnnotationFloatingIPs = "cni.nerova.dev/floatingIPs";

/// Whether the pod has a node: spec nodeName is not empty.
bool IsScheduled(const platform::k8s::core::Pod& pod);
/// Whether the pod uses its node's network namespace.
bool IsHostNetworked(const platform::k8s::core::Pod& pod);
/// Whether the pod gets a workload endpoint: not host-networked and scheduled.
bool IsValidNerovaWorkloadEndpoint(const platform::k8s::core::Pod& pod);
/// Whether status podIP, the CNI podIP annotation or the AWS pod-IPs annotation is set (the
/// plural sources are not consulted).
bool HasIPAddress(const platform::k8s::core::Pod& pod);
/// IsValidNerovaWorkloadEndpoint and HasIPAddress.
bool IsReadyNerovaPod(const platform::k8s::core::Pod& pod);
/// Whether the pod no longer owns its addresses: it is being deleted and the CNI podIP or the
/// AWS pod-IPs annotation is present with the empty value (released), or its phase is exactly
/// "Failed", "Succeeded" or "Completed".
bool IsFinished(const platform::k8s::core::Pod& pod);
/// The pod's networks in the order of their source (see the file comment), duplicates kept;
/// none when no source has any. The address parser's error on the first text that does not
/// parse (logged at error level), texts after it unread.
Result<std::vector<net::IPNet>> GetPodIPs(const platform::k8s::core::Pod& pod);
/// names::ParseWorkloadEndpointName, its identifiers and errors unchanged.
Result<names::WorkloadEndpointIdentifiers> ParseWorkloadEndpointName(std::string_view name);

}  // namespace nerova::backend::k8s::conversion
