#pragma once
// api/node_status.h: node status: a request for a node's routing status, and the node's answer.
//
//   NerovaNodeStatus, NerovaNodeStatusList   the kind (cluster-wide, status subresource)
//   NerovaNodeStatusSpec     which node, which classes of status, how often
//   NerovaNodeStatusStatus   when last written, and the agent, BGP and route status
//   NerovaNodeAgentStatus, BGPDaemonStatus                the node's BGP daemons
//   NerovaNodeBGPStatus, NerovaNodePeer                   its BGP peerings
//   NerovaNodeBGPRouteStatus, NerovaNodeRoute, NerovaNodeRouteLearnedFrom   its routes
//   the text enumerations and their value lists; kNerovaNodeStatusSpecChecks
//
//   NerovaNodeStatus request{.metadata = {.name = "node-1-status"},
//                            .spec = {.node = "node-1",
//                                     .classes = std::vector<NodeStatusClassType>{std::string(kNodeStatusClassTypeBGP)},
//                                     .updatePeriodSeconds = 60}};
//
// An administrator creates the object; the node it names fills in the status through the
// status subresource and refreshes it every updatePeriodSeconds seconds (0 stops refreshing).
// The status and each of its records are always written, so a status never written reads
// {"lastUpdated":null,"agent":{"birdV4":{},"birdV6":{}},"bgp":{<four zero counters>},"routes":{}}.
// The enumerations are held as text so that a value outside them reaches validation as written.

#include "api/crd_check.h"
#include "api/frame.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/time.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// A class of status a NerovaNodeStatus asks for.
using NodeStatusClassType = std::string;
inline constexpr std::string_view kNodeStatusClassTypeAgent = "Agent";
inline constexpr std::string_view kNodeStatusClassTypeBGP = "BGP";
inline constexpr std::string_view kNodeStatusClassTypeRoutes = "Routes";
inline constexpr std::string_view kNodeStatusClassTypes[] = {kNodeStatusClassTypeAgent, kNodeStatusClassTypeBGP,
                                                             kNodeStatusClassTypeRoutes};

/// The state of a BGP daemon.
using BGPDaemonState = std::string;
inline constexpr std::string_view kBGPDaemonStateReady = "Ready";
inline constexpr std::string_view kBGPDaemonStateNotReady = "NotReady";
inline constexpr std::string_view kBGPDaemonStates[] = {kBGPDaemonStateReady, kBGPDaemonStateNotReady};

/// The state of a BGP session with a peer.
using BGPSessionState = std::string;
inline constexpr std::string_view kBGPSessionStateIdle = "Idle";
inline constexpr std::string_view kBGPSessionStateConnect = "Connect";
inline constexpr std::string_view kBGPSessionStateActive = "Active";
inline constexpr std::string_view kBGPSessionStateOpenSent = "OpenSent";
inline constexpr std::string_view kBGPSessionStateOpenConfirm = "OpenConfirm";
inline constexpr std::string_view kBGPSessionStateEstablished = "Established";
inline constexpr std::string_view kBGPSessionStateClose = "Close";
inline constexpr std::string_view kBGPSessionStates[] = {
    kBGPSessionStateIdle,        kBGPSessionStateConnect,     kBGPSessionStateActive, kBGPSessionStateOpenSent,
    kBGPSessionStateOpenConfirm, kBGPSessionStateEstablished, kBGPSessionStateClose};

/// How a BGP peering is configured.
using BGPPeerType = std::string;
/// The node-to-node mesh.
inline constexpr std::string_view kBGPPeerTypeNodeMesh = "NodeMesh";
/// A BGPPeer resource for this node.
inline constexpr std::string_view kBGPPeerTypeNodePeer = "NodePeer";
/// A BGPPeer resource for all nodes.
inline constexpr std::string_view kBGPPeerTypeGlobalPeer = "GlobalPeer";
inline constexpr std::string_view kBGPPeerTypes[] = {kBGPPeerTypeNodeMesh, kBGPPeerTypeNodePeer, kBGPPeerTypeGlobalPeer};

/// Whether a route is used for forwarding ("FIB") or only known ("RIB").
using NerovaNodeRouteType = std::string;
inline constexpr std::string_view kRouteTypeFIB = "FIB";
inline constexpr std::string_view kRouteTypeRIB = "RIB";
inline constexpr std::string_view kRouteTypes[] = {kRouteTypeFIB, kRouteTypeRIB};

/// The kind of source a route was learned from.
using NerovaNodeRouteSourceType = std::string;
inline constexpr std::string_view kRouteSourceTypeKernel = "Kernel";
inline constexpr std::string_view kRouteSourceTypeStatic = "Static";
inline constexpr std::string_view kRouteSourceTypeDirect = "Direct";
inline constexpr std::string_view kRouteSourceTypeNodeMesh = "NodeMesh";
inline constexpr std::string_view kRouteSourceTypeBGPPeer = "BGPPeer";
inline constexpr std::string_view kRouteSourceTypes[] = {kRouteSourceTypeKernel, kRouteSourceTypeStatic,
                                                         kRouteSourceTypeDirect, kRouteSourceTypeNodeMesh,
                                                         kRouteSourceTypeBGPPeer};

/// The longest refresh period a NerovaNodeStatus may ask for: one day, in seconds.
inline constexpr uint32_t kMaxNodeStatusUpdatePeriodSeconds = 86400;

/// The desired state of a NerovaNodeStatus.
struct NerovaNodeStatusSpec {
  /// The node whose status is requested.
  std::string node{};
  /// Which parts of the status to report; each class at most once.
  std::optional<std::vector<NodeStatusClassType>> classes{};
  /// How often the status is refreshed, in seconds; 0 stops refreshing.
  std::optional<uint32_t> updatePeriodSeconds{};

  friend bool operator==(const NerovaNodeStatusSpec&, const NerovaNodeStatusSpec&) = default;
  NEROVA_JSON_CODEC(NerovaNodeStatusSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = NerovaNodeStatusSpec;
    return json::Fields("NerovaNodeStatusSpec", json::Field("node", &S::node, json::kOmitEmpty, "required,name"),
                        json::Field("classes", &S::classes, json::kOmitEmpty, "required,unique"),
                        json::Field("updatePeriodSeconds", &S::updatePeriodSeconds, json::kOmitEmpty,
                                    "required,gte=0,lte=86400"));
  }
};

/// The latest status of one BGP daemon; every key is left out when empty.
struct BGPDaemonStatus {
  BGPDaemonState state{};
  std::string version{};
  std::string routerID{};
  /// As the daemon's control client prints it.
  std::string lastBootTime{};
  /// As the daemon's control client prints it.
  std::string lastReconfigurationTime{};

  friend bool operator==(const BGPDaemonStatus&, const BGPDaemonStatus&) = default;
  NEROVA_JSON_CODEC(BGPDaemonStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using D = BGPDaemonStatus;
    return json::Fields("BGPDaemonStatus", json::Field("state", &D::state, json::kOmitEmpty),
                        json::Field("version", &D::version, json::kOmitEmpty),
                        json::Field("routerID", &D::routerID, json::kOmitEmpty),
                        json::Field("lastBootTime", &D::lastBootTime, json::kOmitEmpty),
                        json::Field("lastReconfigurationTime", &D::lastReconfigurationTime, json::kOmitEmpty));
  }
};

/// The status of the node's IPv4 and IPv6 BIRD daemons.
struct NerovaNodeAgentStatus {
  BGPDaemonStatus birdV4{};
  BGPDaemonStatus birdV6{};

  friend bool operator==(const NerovaNodeAgentStatus&, const NerovaNodeAgentStatus&) = default;
  NEROVA_JSON_CODEC(NerovaNodeAgentStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NerovaNodeAgentStatus", json::Field("birdV4", &NerovaNodeAgentStatus::birdV4),
                        json::Field("birdV6", &NerovaNodeAgentStatus::birdV6));
  }
};

/// One BGP peer of the node; every key is left out when empty.
struct NerovaNodePeer {
  std::string peerIP{};
  BGPPeerType type{};
  BGPSessionState state{};
  /// When the state last changed, as the daemon reports it.
  std::string since{};

  friend bool operator==(const NerovaNodePeer&, const NerovaNodePeer&) = default;
  NEROVA_JSON_CODEC(NerovaNodePeer);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using P = NerovaNodePeer;
    return json::Fields("NerovaNodePeer", json::Field("peerIP", &P::peerIP, json::kOmitEmpty, "omitempty,ip"),
                        json::Field("type", &P::type, json::kOmitEmpty), json::Field("state", &P::state, json::kOmitEmpty),
                        json::Field("since", &P::since, json::kOmitEmpty));
  }
};

/// The node's BGP peerings: counters (always written) and the peers of each family.
struct NerovaNodeBGPStatus {
  int64_t numberEstablishedV4 = 0;
  int64_t numberNotEstablishedV4 = 0;
  int64_t numberEstablishedV6 = 0;
  int64_t numberNotEstablishedV6 = 0;
  std::optional<std::vector<NerovaNodePeer>> peersV4{};
  std::optional<std::vector<NerovaNodePeer>> peersV6{};

  friend bool operator==(const NerovaNodeBGPStatus&, const NerovaNodeBGPStatus&) = default;
  NEROVA_JSON_CODEC(NerovaNodeBGPStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using B = NerovaNodeBGPStatus;
    return json::Fields("NerovaNodeBGPStatus", json::Field("numberEstablishedV4", &B::numberEstablishedV4),
                        json::Field("numberNotEstablishedV4", &B::numberNotEstablishedV4),
                        json::Field("numberEstablishedV6", &B::numberEstablishedV6),
                        json::Field("numberNotEstablishedV6", &B::numberNotEstablishedV6),
                        json::Field("peersV4", &B::peersV4, json::kOmitEmpty),
                        json::Field("peersV6", &B::peersV6, json::kOmitEmpty));
  }
};

/// Where a route came from; every key is left out when empty.
struct NerovaNodeRouteLearnedFrom {
  NerovaNodeRouteSourceType sourceType{};
  /// For the source types "NodeMesh" and "BGPPeer": the router that sent the route.
  std::string peerIP{};

  friend bool operator==(const NerovaNodeRouteLearnedFrom&, const NerovaNodeRouteLearnedFrom&) = default;
  NEROVA_JSON_CODEC(NerovaNodeRouteLearnedFrom);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using L = NerovaNodeRouteLearnedFrom;
    return json::Fields("NerovaNodeRouteLearnedFrom", json::Field("sourceType", &L::sourceType, json::kOmitEmpty),
                        json::Field("peerIP", &L::peerIP, json::kOmitEmpty, "omitempty,ip"));
  }
};

/// One route known to the node's BGP daemon.
struct NerovaNodeRoute {
  NerovaNodeRouteType type{};
  std::string destination{};
  std::string gateway{};
  /// The route's interface, under the key "interface".
  std::string interfaceName{};
  /// Always written, as {} when empty.
  NerovaNodeRouteLearnedFrom learnedFrom{};

  friend bool operator==(const NerovaNodeRoute&, const NerovaNodeRoute&) = default;
  NEROVA_JSON_CODEC(NerovaNodeRoute);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using R = NerovaNodeRoute;
    return json::Fields("NerovaNodeRoute", json::Field("type", &R::type, json::kOmitEmpty),
                        json::Field("destination", &R::destination, json::kOmitEmpty),
                        json::Field("gateway", &R::gateway, json::kOmitEmpty),
                        json::Field("interface", &R::interfaceName, json::kOmitEmpty),
                        json::Field("learnedFrom", &R::learnedFrom));
  }
};

/// The routes known to the node's BGP daemon, per family.
struct NerovaNodeBGPRouteStatus {
  std::optional<std::vector<NerovaNodeRoute>> routesV4{};
  std::optional<std::vector<NerovaNodeRoute>> routesV6{};

  friend bool operator==(const NerovaNodeBGPRouteStatus&, const NerovaNodeBGPRouteStatus&) = default;
  NEROVA_JSON_CODEC(NerovaNodeBGPRouteStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using R = NerovaNodeBGPRouteStatus;
    return json::Fields("NerovaNodeBGPRouteStatus", json::Field("routesV4", &R::routesV4, json::kOmitEmpty),
                        json::Field("routesV6", &R::routesV6, json::kOmitEmpty));
  }
};

/// The observed state of a NerovaNodeStatus, written by the node the resource spec names.
struct NerovaNodeStatusStatus {
  /// When the status was last written; the zero time is written as null.
  platform::k8s::meta::Time lastUpdated{};
  NerovaNodeAgentStatus agent{};
  NerovaNodeBGPStatus bgp{};
  NerovaNodeBGPRouteStatus routes{};

  friend bool operator==(const NerovaNodeStatusStatus&, const NerovaNodeStatusStatus&) = default;
  NEROVA_JSON_CODEC(NerovaNodeStatusStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = NerovaNodeStatusStatus;
    return json::Fields("NerovaNodeStatusStatus", json::Field("lastUpdated", &S::lastUpdated),
                        json::Field("agent", &S::agent), json::Field("bgp", &S::bgp),
                        json::Field("routes", &S::routes));
  }
};

/// NerovaNodeStatus: a request for a node's routing status and the node's answer; its status is
/// held by value and always written.
NEROVA_API_KIND_WITH_STATUS(NerovaNodeStatus, NerovaNodeStatusStatus, ::nerova::stdx::json::Omit::kNever);

/// The resource definition's bound on a NerovaNodeStatusSpec (its enumeration of classes is
/// kNodeStatusClassTypes).
inline constexpr CrdCheck<NerovaNodeStatusSpec> kNerovaNodeStatusSpecChecks[] = {
    {"updatePeriodSeconds at most a day", FieldErrorReason::kInvalid,
     "updatePeriodSeconds should be less than or equal to 86400",
     [](const NerovaNodeStatusSpec& s) {
       return !s.updatePeriodSeconds || *s.updatePeriodSeconds <= kMaxNodeStatusUpdatePeriodSeconds;
     }},
};

}  // namespace nerova::api
