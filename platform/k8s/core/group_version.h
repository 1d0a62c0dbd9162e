#pragma once
// platform/k8s/core/group_version.h: the API version text and kind names of the core API
// (the group with the empty name, version v1).

#include <string_view>

namespace nerova::platform::k8s::core {

/// The API version text of core objects: the core group has no name, so only the version.
inline constexpr std::string_view kGroupVersion = "v1";

inline constexpr std::string_view kPodKind = "Pod";
inline constexpr std::string_view kPodListKind = "PodList";
inline constexpr std::string_view kNodeKind = "Node";
inline constexpr std::string_view kNodeListKind = "NodeList";
inline constexpr std::string_view kNamespaceKind = "Namespace";
inline constexpr std::string_view kNamespaceListKind = "NamespaceList";
inline constexpr std::string_view kServiceAccountKind = "ServiceAccount";
inline constexpr std::string_view kServiceAccountListKind = "ServiceAccountList";
inline constexpr std::string_view kServiceKind = "Service";
inline constexpr std::string_view kServiceListKind = "ServiceList";
inline constexpr std::string_view kConfigMapKind = "ConfigMap";
inline constexpr std::string_view kConfigMapListKind = "ConfigMapList";
inline constexpr std::string_view kSecretKind = "Secret";
inline constexpr std::string_view kSecretListKind = "SecretList";

/// Protocols of ports: "TCP" is what an absent protocol means.
inline constexpr std::string_view kProtocolTCP = "TCP";
inline constexpr std::string_view kProtocolUDP = "UDP";
inline constexpr std::string_view kProtocolSCTP = "SCTP";

}  // namespace nerova::platform::k8s::core
