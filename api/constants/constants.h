#pragma once
// api/constants/constants.h: the fixed texts of the resource API, each defined once.
//
//   kGroup, kVersion, kGroupVersion        the primary API group "nerova.dev", "v3", "nerova.dev/v3"
//   kCRDGroup, kCRDVersion                 the custom-resource group "crd.nerova.dev", "v1"
//   kAnnotationDomain, kLabelOrchestrator  "nerova.dev" and "nerova.dev/orchestrator"
//   kInstallerAnnotationDomain             "installer.nerova.io", the installer's own keys
//   kLabelNamespace, kLabelServiceAccount  the endpoint labels of a pod's namespace and account
//   kLabelTier                             the label naming a policy's tier
//   kCNIAnnotationPrefix, ...              the annotation prefixes of the CNI, QoS and config keys
//   kIngressBandwidthAnnotation, ...       pod annotations of other systems that pods carry
//   kOpenAPIModelPrefix, ...               the OpenAPI model-name prefixes
//
//   std::string apiVersion(constants::kGroupVersion);  // "nerova.dev/v3"

#include <string_view>

namespace nerova::api::constants {

/// The primary API group: every served kind and every internal kind lives in it.
inline constexpr std::string_view kGroup = "nerova.dev";
/// The one version of the primary API group.
inline constexpr std::string_view kVersion = "v3";
/// The API version text written into objects: the group, a slash and the version.
inline constexpr std::string_view kGroupVersion = "nerova.dev/v3";

/// The group of the custom-resource forms of the internal kinds: "crd." followed by the primary group.
inline constexpr std::string_view kCRDGroup = "crd.nerova.dev";
/// The version of the custom-resource group.
inline constexpr std::string_view kCRDVersion = "v1";
/// The API version text of the custom-resource group.
inline constexpr std::string_view kCRDGroupVersion = "crd.nerova.dev/v1";

/// The domain of the system's own labels and annotations.
inline constexpr std::string_view kAnnotationDomain = "nerova.dev";
/// The domain of the labels and annotations the cluster installer puts on the system's
/// resources; such keys count as the system's own.
inline constexpr std::string_view kInstallerAnnotationDomain = "installer.nerova.io";
/// The label naming the orchestrator of an endpoint.
inline constexpr std::string_view kLabelOrchestrator = "nerova.dev/orchestrator";

/// The endpoint label holding the namespace of the pod an endpoint was made from.
inline constexpr std::string_view kLabelNamespace = "nerova.dev/namespace";
/// The endpoint label holding the service account of the pod an endpoint was made from.
inline constexpr std::string_view kLabelServiceAccount = "nerova.dev/serviceaccount";
/// The label holding the name of a tiered policy's tier ("default" when its tier is empty).
inline constexpr std::string_view kLabelTier = "nerova.dev/tier";

/// Pod and namespace annotations read by the CNI plugin begin with this.
inline constexpr std::string_view kCNIAnnotationPrefix = "cni.nerova.dev/";
/// Quality-of-service annotations begin with this.
inline constexpr std::string_view kQoSAnnotationPrefix = "qos.nerova.dev/";
/// Configuration annotations begin with this.
inline constexpr std::string_view kConfigAnnotationPrefix = "config.nerova.dev/";

/// Kubernetes' own bandwidth limits of a pod, as resource quantities.
inline constexpr std::string_view kIngressBandwidthAnnotation = "kubernetes.io/ingress-bandwidth";
inline constexpr std::string_view kEgressBandwidthAnnotation = "kubernetes.io/egress-bandwidth";
/// The networks a multi-network CNI plugin attached to a pod, as it reports them (JSON).
inline constexpr std::string_view kNetworkStatusAnnotation = "k8s.v1.cni.cncf.io/network-status";
/// The addresses the AWS VPC CNI plugin gave a pod: comma-separated, empty once released.
inline constexpr std::string_view kAWSPodIPsAnnotation = "vpc.amazonaws.com/pod-ips";

/// The OpenAPI model-name prefix of the v3 API records ("<prefix>.<TypeName>").
inline constexpr std::string_view kOpenAPIModelPrefix = "dev.nerova.api.v3";
/// The OpenAPI model-name prefix of the number-or-string values.
inline constexpr std::string_view kNumOrStringOpenAPIModelPrefix = "dev.nerova.api.numorstring";

}  // namespace nerova::api::constants
