#pragma once
// api/bgp_configuration.h: BGP configuration: cluster-wide and per-node BGP settings.
//
//   BGPConfiguration, BGPConfigurationList   the kind ("default" or "node.<name>") and its list
//   BGPConfigurationSpec                      mesh, AS number, listen port, advertised service
//                                             addresses, communities, route priorities
//   ServiceClusterIPBlock, ServiceExternalIPBlock, ServiceLoadBalancerIPBlock   one CIDR each
//   Community, PrefixAdvertisement            named community values and per-CIDR properties
//   BGPPassword                               a password kept in a Secret, by reference
//   kBGPConfigurationChecks                   the resource definition's checks on the resource spec
//
//   api::BGPConfiguration config{.metadata = {.name = "default"}};
//   config.spec.nodeToNodeMeshEnabled = false;
//   config.spec.asNumber = numorstring::ASNumber(64512);
//
// Absent optional values are left out of the JSON; a present false or 0 is written. AS numbers
// are written as JSON numbers and read from numbers or plain or dotted texts ("1.10" is 65546);
// durations are written as Go writes them ("2m0s"). Lists and maps are std::optional so that an
// absent one stays absent through copies.

#include "api/crd_check.h"
#include "api/frame.h"
#include "api/numorstring/asnumber.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/duration.h"
#include "platform/k8s/meta/secret_key_selector.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// Whether BGP listens on every address ("None") or only on the node's own BGP addresses.
using BindMode = std::string;
inline constexpr std::string_view kBindModeNone = "None";
inline constexpr std::string_view kBindModeNodeIP = "NodeIP";

/// Whether load-balancer addresses are advertised as whole CIDRs ("Enabled") or one /32 each.
using ServiceLoadBalancerAggregation = std::string;
inline constexpr std::string_view kServiceLoadBalancerAggregationEnabled = "Enabled";
inline constexpr std::string_view kServiceLoadBalancerAggregationDisabled = "Disabled";

/// The values of BGPConfigurationSpec::programClusterRoutes.
inline constexpr std::string_view kProgramClusterRoutesEnabled = "Enabled";
inline constexpr std::string_view kProgramClusterRoutesDisabled = "Disabled";
inline constexpr std::string_view kProgramClusterRoutesEnabledIPIPOnly = "EnabledIPIPOnly";
inline constexpr std::string_view kProgramClusterRoutesEnabledNoEncapOnly = "EnabledNoEncapOnly";

/// A block from which service cluster addresses are allocated.
struct ServiceClusterIPBlock {
  std::string cidr{};

  friend bool operator==(const ServiceClusterIPBlock&, const ServiceClusterIPBlock&) = default;
  NEROVA_JSON_CODEC(ServiceClusterIPBlock);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ServiceClusterIPBlock",
                        json::Field("cidr", &ServiceClusterIPBlock::cidr, json::kOmitEmpty, "omitempty,net"));
  }
};

/// A block of service external addresses that may be advertised.
struct ServiceExternalIPBlock {
  std::string cidr{};

  friend bool operator==(const ServiceExternalIPBlock&, const ServiceExternalIPBlock&) = default;
  NEROVA_JSON_CODEC(ServiceExternalIPBlock);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ServiceExternalIPBlock",
                        json::Field("cidr", &ServiceExternalIPBlock::cidr, json::kOmitEmpty, "omitempty,net"));
  }
};

/// A block of load-balancer service addresses that may be advertised.
struct ServiceLoadBalancerIPBlock {
  std::string cidr{};

  friend bool operator==(const ServiceLoadBalancerIPBlock&, const ServiceLoadBalancerIPBlock&) = default;
  NEROVA_JSON_CODEC(ServiceLoadBalancerIPBlock);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ServiceLoadBalancerIPBlock",
                        json::Field("cidr", &ServiceLoadBalancerIPBlock::cidr, json::kOmitEmpty, "omitempty,net"));
  }
};

/// A named BGP community: "aa:nn" (standard) or "aa:nn:mm" (large).
struct Community {
  std::string name{};
  std::string value{};

  friend bool operator==(const Community&, const Community&) = default;
  NEROVA_JSON_CODEC(Community);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Community", json::Field("name", &Community::name, json::kOmitEmpty, "required,name"),
                        json::Field("value", &Community::value, json::kOmitEmpty, "required"));
  }
};

/// The communities attached to one prefix when it is advertised: names from the resource spec's
/// communities or literal values.
struct PrefixAdvertisement {
  std::string cidr{};
  std::optional<std::vector<std::string>> communities{};

  friend bool operator==(const PrefixAdvertisement&, const PrefixAdvertisement&) = default;
  NEROVA_JSON_CODEC(PrefixAdvertisement);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PrefixAdvertisement",
                        json::Field("cidr", &PrefixAdvertisement::cidr, json::kOmitEmpty, "required,net"),
                        json::Field("communities", &PrefixAdvertisement::communities, json::kOmitEmpty, "required"));
  }
};

/// A BGP password, by reference to a key of a Secret in the namespace of the node's pod. The
/// password text itself is never held in a resource.
struct BGPPassword {
  std::optional<platform::k8s::meta::SecretKeySelector> secretKeyRef{};

  friend bool operator==(const BGPPassword&, const BGPPassword&) = default;
  NEROVA_JSON_CODEC(BGPPassword);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BGPPassword", json::Field("secretKeyRef", &BGPPassword::secretKeyRef, json::kOmitEmpty));
  }
};

/// The desired state of a BGPConfiguration.
struct BGPConfigurationSpec {
  /// Severity from which the BGP daemon logs to standard output (default "Info").
  std::string logSeverityScreen{};
  /// Whether every node peers with every other node; absent counts as true.
  std::optional<bool> nodeToNodeMeshEnabled{};
  /// AS number of nodes that set none of their own; absent counts as 64512.
  std::optional<numorstring::ASNumber> asNumber{};
  std::optional<std::vector<ServiceLoadBalancerIPBlock>> serviceLoadBalancerIPs{};
  std::optional<std::vector<ServiceExternalIPBlock>> serviceExternalIPs{};
  std::optional<std::vector<ServiceClusterIPBlock>> serviceClusterIPs{};
  std::optional<ServiceLoadBalancerAggregation> serviceLoadBalancerAggregation{};
  std::optional<std::vector<Community>> communities{};
  std::optional<std::vector<PrefixAdvertisement>> prefixAdvertisements{};
  /// TCP port BGP listens on; 0 counts as 179.
  uint16_t listenPort = 0;
  /// Password of the mesh peerings (the "default" instance only, with the mesh enabled).
  std::optional<BGPPassword> nodeMeshPassword{};
  /// Graceful-restart time of the mesh peerings.
  std::optional<platform::k8s::meta::Duration> nodeMeshMaxRestartTime{};
  std::optional<BindMode> bindMode{};
  std::optional<std::vector<std::string>> ignoredInterfaces{};
  std::string localWorkloadPeeringIPV4{};
  std::string localWorkloadPeeringIPV6{};
  /// One of the kProgramClusterRoutes* values; readers treat anything else as the default.
  std::optional<std::string> programClusterRoutes{};
  std::optional<int64_t> ipv4NormalRoutePriority{};
  std::optional<int64_t> ipv6NormalRoutePriority{};

  friend bool operator==(const BGPConfigurationSpec&, const BGPConfigurationSpec&) = default;
  NEROVA_JSON_CODEC(BGPConfigurationSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = BGPConfigurationSpec;
    return json::Fields(
        "BGPConfigurationSpec", json::Field("logSeverityScreen", &S::logSeverityScreen, json::kOmitEmpty),
        json::Field("nodeToNodeMeshEnabled", &S::nodeToNodeMeshEnabled, json::kOmitEmpty, "omitempty"),
        json::Field("asNumber", &S::asNumber, json::kOmitEmpty, "omitempty"),
        json::Field("serviceLoadBalancerIPs", &S::serviceLoadBalancerIPs, json::kOmitEmpty, "omitempty,dive"),
        json::Field("serviceExternalIPs", &S::serviceExternalIPs, json::kOmitEmpty, "omitempty,dive"),
        json::Field("serviceClusterIPs", &S::serviceClusterIPs, json::kOmitEmpty, "omitempty,dive"),
        json::Field("serviceLoadBalancerAggregation", &S::serviceLoadBalancerAggregation, json::kOmitEmpty,
                    "omitempty"),
        json::Field("communities", &S::communities, json::kOmitEmpty, "omitempty,dive"),
        json::Field("prefixAdvertisements", &S::prefixAdvertisements, json::kOmitEmpty, "omitempty,dive"),
        json::Field("listenPort", &S::listenPort, json::kOmitEmpty, "omitempty,gt=0"),
        json::Field("nodeMeshPassword", &S::nodeMeshPassword, json::kOmitEmpty, "omitempty"),
        json::Field("nodeMeshMaxRestartTime", &S::nodeMeshMaxRestartTime, json::kOmitEmpty),
        json::Field("bindMode", &S::bindMode, json::kOmitEmpty),
        json::Field("ignoredInterfaces", &S::ignoredInterfaces, json::kOmitEmpty, "omitempty,dive,ignoredInterface"),
        json::Field("localWorkloadPeeringIPV4", &S::localWorkloadPeeringIPV4, json::kOmitEmpty, "omitempty,ipv4"),
        json::Field("localWorkloadPeeringIPV6", &S::localWorkloadPeeringIPV6, json::kOmitEmpty, "omitempty,ipv6"),
        json::Field("programClusterRoutes", &S::programClusterRoutes, json::kOmitEmpty),
        json::Field("ipv4NormalRoutePriority", &S::ipv4NormalRoutePriority, json::kOmitEmpty,
                    "omitempty,gte=1,lte=2147483646"),
        json::Field("ipv6NormalRoutePriority", &S::ipv6NormalRoutePriority, json::kOmitEmpty,
                    "omitempty,gte=1,lte=2147483646"));
  }
};

/// BGPConfiguration: cluster-wide ("default") or per-node ("node.<name>") BGP settings.
NEROVA_API_KIND(BGPConfiguration);

/// True for the log severities the definition accepts: Trace, Debug, Info, Warning, Error or
/// Fatal in any letter case, or the empty text.
bool IsBGPLogSeverity(std::string_view text);

/// True when text is two or three runs of ASCII digits joined by ":" ("65000:100",
/// "65000:100:1"); the width of each number is left to resource validation.
bool MatchesCommunityPattern(std::string_view text);

namespace internal {

// The mesh counts as disabled only when the flag is present and false.
constexpr bool MeshDisabled(const BGPConfigurationSpec& s) {
  return s.nodeToNodeMeshEnabled.has_value() && !*s.nodeToNodeMeshEnabled;
}

bool CommunityValuesMatchPattern(const BGPConfigurationSpec& s);

}  // namespace internal

/// The checks of the BGPConfiguration definition on a spec: its three rules on the resource spec as a
/// whole, then the patterns of logSeverityScreen and of each community value, then the values
/// the definition lists for each enumeration (a present value must be one of them).
inline constexpr CrdCheck<BGPConfigurationSpec> kBGPConfigurationChecks[] = {
    {"nodeMeshPassword only with the mesh enabled", FieldErrorReason::kForbidden,
     "nodeMeshPassword cannot be set when nodeToNodeMeshEnabled is false",
     [](const BGPConfigurationSpec& s) { return !s.nodeMeshPassword.has_value() || !internal::MeshDisabled(s); }},
    {"nodeMeshMaxRestartTime only with the mesh enabled", FieldErrorReason::kForbidden,
     "nodeMeshMaxRestartTime cannot be set when nodeToNodeMeshEnabled is false",
     [](const BGPConfigurationSpec& s) { return !s.nodeMeshMaxRestartTime.has_value() || !internal::MeshDisabled(s); }},
    {"communities are used by prefixAdvertisements", FieldErrorReason::kInvalid,
     "communities are defined but not used in prefixAdvertisements",
     [](const BGPConfigurationSpec& s) {
       const bool haveCommunities = s.communities.has_value() && !s.communities->empty();
       const bool haveAdvertisements = s.prefixAdvertisements.has_value() && !s.prefixAdvertisements->empty();
       return !haveCommunities || haveAdvertisements;
     }},
    {"logSeverityScreen is a known severity", FieldErrorReason::kInvalid,
     "spec.logSeverityScreen in body should match '^(?i)(Trace|Debug|Info|Warning|Error|Fatal)?$'",
     [](const BGPConfigurationSpec& s) { return IsBGPLogSeverity(s.logSeverityScreen); }},
    {"community values match the community pattern", FieldErrorReason::kInvalid,
     "spec.communities.value in body should match '^(\\d+):(\\d+)$|^(\\d+):(\\d+):(\\d+)$'",
     internal::CommunityValuesMatchPattern},
    {"serviceLoadBalancerAggregation is Enabled or Disabled", FieldErrorReason::kInvalid,
     "spec.serviceLoadBalancerAggregation in body should be one of [Enabled Disabled]",
     [](const BGPConfigurationSpec& s) {
       return !s.serviceLoadBalancerAggregation.has_value() ||
              *s.serviceLoadBalancerAggregation == kServiceLoadBalancerAggregationEnabled ||
              *s.serviceLoadBalancerAggregation == kServiceLoadBalancerAggregationDisabled;
     }},
    {"bindMode is None or NodeIP", FieldErrorReason::kInvalid, "spec.bindMode in body should be one of [None NodeIP]",
     [](const BGPConfigurationSpec& s) {
       return !s.bindMode.has_value() || *s.bindMode == kBindModeNone || *s.bindMode == kBindModeNodeIP;
     }},
    {"programClusterRoutes is a known mode", FieldErrorReason::kInvalid,
     "spec.programClusterRoutes in body should be one of [Enabled Disabled EnabledIPIPOnly EnabledNoEncapOnly]",
     [](const BGPConfigurationSpec& s) {
       return !s.programClusterRoutes.has_value() || *s.programClusterRoutes == kProgramClusterRoutesEnabled ||
              *s.programClusterRoutes == kProgramClusterRoutesDisabled ||
              *s.programClusterRoutes == kProgramClusterRoutesEnabledIPIPOnly ||
              *s.programClusterRoutes == kProgramClusterRoutesEnabledNoEncapOnly;
     }},
};

}  // namespace nerova::api
