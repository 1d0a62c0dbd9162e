#pragma once
// lib/backend/model/values.h: the v1 stored values of endpoints, pools, profiles, network sets,
// BGP peers, tiers, WireGuard, host metadata and the agent's status records.
//
//   HostEndpoint, WorkloadEndpoint   the v1 endpoints (with EndpointPort and IPNAT)
//   Endpoint                         a view of either endpoint: labels, ports, profile IDs
//   IPPool, Profile, ProfileRules, NetworkSet, Wireguard, BGPPeer, Tier, HostMetadata
//   StatusReport, HostEndpointStatus, WorkloadEndpointStatus
//   ProfileLabels                    the value of a profile-labels key (absent for JSON null)
//
//   WorkloadEndpoint wep{.state = "active", .name = "cali1234",
//                        .ipv4Nets = std::vector{net::MustParseCIDR("10.0.0.5/32")},
//                        .labels = stdx::uniquelabels::Make({{"app", "web"}})};
//   json::Encode(wep);   // {"state":"active","name":"cali1234",...}
//   Endpoint ep = wep;   // ep.GetLabels() is wep.labels itself
//
// These are the forms in which v3 resources reach the policy agent and in which the agent stores
// its status; they are not the v3 kinds of the same names (api/). Each record's descriptor gives
// its JSON keys in member order, when a member is left out, and the validator rules of each
// member in the tag slot. Lists and maps that may be absent are optional, so that absent (null,
// or left out) and empty ([] or {}) survive copies, comparisons and the round trip.

#include "api/ippool.h"
#include "api/numorstring/asnumber.h"
#include "api/numorstring/protocol.h"
#include "api/rule.h"
#include "lib/apis/internalapi/qos_controls.h"
#include "lib/backend/model/policy.h"
#include "lib/net/ip.h"
#include "lib/net/mac.h"
#include "lib/std/compactstr/text.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/writer.h"
#include "lib/std/uniquelabels/map.h"
#include "lib/std/sortedmap/map.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace nerova::backend::model {

class Value;

namespace internal {

// Label maps compare by content, and a nil map differs from an empty one (they are written null
// and {}); every other member compares with ==.
template <class T>
bool MemberEqual(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, stdx::uniquelabels::Map>) {
    return a.IsNil() == b.IsNil() && a.Equals(b);
  } else {
    return a == b;
  }
}

// Member-wise equality over a record's descriptor, so no member can be forgotten.
template <stdx::json::Record T>
bool RecordsEqual(const T& a, const T& b) {
  bool equal = true;
  stdx::json::ForEachField<T>(
      [&](const auto& entry) { equal = equal && MemberEqual(a.*(entry.member), b.*(entry.member)); });
  return equal;
}

}  // namespace internal

/// An AS number written as a JSON string of its decimal form ("64512"), and read by the
/// ASNumber reader: a JSON number, or a string holding a decimal or dotted number.
class QuotedASNumber : public nerova::api::numorstring::ASNumber {
 public:
  constexpr QuotedASNumber() = default;
  constexpr QuotedASNumber(nerova::api::numorstring::ASNumber as)  // NOLINT: implicit, the same number
      : ASNumber(as) {}
  constexpr explicit QuotedASNumber(uint32_t value) : ASNumber(value) {}
};

// JSON hooks (lib/std/json): see QuotedASNumber.
void JsonEncode(stdx::json::Writer& w, const QuotedASNumber& as);
Result<void> JsonDecode(const stdx::json::Value& node, QuotedASNumber& as);

/// A named port of an endpoint.
struct EndpointPort {
  std::string name{};
  nerova::api::numorstring::Protocol protocol{};
  uint16_t port = 0;

  friend bool operator==(const EndpointPort&, const EndpointPort&) = default;
  NEROVA_JSON_CODEC(EndpointPort);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("EndpointPort", json::Field("name", &EndpointPort::name, "name"),
                        json::Field("protocol", &EndpointPort::protocol),
                        json::Field("port", &EndpointPort::port, "gt=0"));
  }
};

/// A one-to-one NAT pair: the workload's own address and the address mapped onto it.
struct IPNAT {
  net::IP intIP{};
  net::IP extIP{};

  friend bool operator==(const IPNAT&, const IPNAT&) = default;
  NEROVA_JSON_CODEC(IPNAT);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPNAT", json::Field("int_ip", &IPNAT::intIP, "ip"),
                        json::Field("ext_ip", &IPNAT::extIP, "ip"));
  }
};

/// A v1 host endpoint: a host interface (or all of the host's traffic, name "*") and the
/// policy inputs that govern it.
struct HostEndpoint {
  /// "*", an interface name, or empty for the interface that holds an expected address.
  std::string name{};
  std::optional<std::vector<net::IP>> expectedIPv4Addrs{};
  std::optional<std::vector<net::IP>> expectedIPv6Addrs{};
  /// Always written: null when nil, {} when empty.
  stdx::uniquelabels::Map labels{};
  std::optional<std::vector<std::string>> profileIDs{};
  std::optional<std::vector<EndpointPort>> ports{};
  std::optional<apis::internalapi::QoSControls> qosControls{};

  // The Endpoint operations: the stored members themselves.
  const stdx::uniquelabels::Map& GetLabels() const { return labels; }
  const std::optional<std::vector<EndpointPort>>& GetPorts() const { return ports; }
  const std::optional<std::vector<std::string>>& GetProfileIDs() const { return profileIDs; }
  void WorkloadOrHostEndpoint() const {}

  friend bool operator==(const HostEndpoint& a, const HostEndpoint& b);
  NEROVA_JSON_CODEC(HostEndpoint);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using H = HostEndpoint;
    constexpr auto e = json::kOmitEmpty;
    return json::Fields("HostEndpoint", json::Field("name", &H::name, e, "omitempty,interface"),
                        json::Field("expected_ipv4_addrs", &H::expectedIPv4Addrs, e, "omitempty,dive,ipv4"),
                        json::Field("expected_ipv6_addrs", &H::expectedIPv6Addrs, e, "omitempty,dive,ipv6"),
                        json::Field("labels", &H::labels, "omitempty,labels"),
                        json::Field("profile_ids", &H::profileIDs, e, "omitempty,dive,name"),
                        json::Field("ports", &H::ports, e, "dive"), json::Field("qosControls", &H::qosControls, e));
  }
};

inline bool operator==(const HostEndpoint& a, const HostEndpoint& b) { return internal::RecordsEqual(a, b); }

/// A v1 workload endpoint: one interface of a workload on this host. Its own texts are compact
/// texts (read like const std::strings): a node holds one record per local and remote endpoint.
struct WorkloadEndpoint {
  /// "active" for endpoints converted from the datastore.
  stdx::compactstr::Text state{};
  /// The host-side interface name.
  stdx::compactstr::Text name{};
  /// Left empty by the conversions.
  stdx::compactstr::Text activeInstanceID{};
  /// Written null when absent.
  std::optional<net::MAC> mac{};
  std::optional<std::vector<std::string>> profileIDs{};
  std::optional<std::vector<net::IPNet>> ipv4Nets{};
  std::optional<std::vector<net::IPNet>> ipv6Nets{};
  std::optional<std::vector<IPNAT>> ipv4NAT{};
  std::optional<std::vector<IPNAT>> ipv6NAT{};
  /// Always written: null when nil, {} when empty.
  stdx::uniquelabels::Map labels{};
  std::optional<net::IP> ipv4Gateway{};
  std::optional<net::IP> ipv6Gateway{};
  std::optional<std::vector<EndpointPort>> ports{};
  stdx::compactstr::Text generateName{};
  std::optional<std::vector<net::IPNet>> allowSpoofedSourcePrefixes{};
  std::optional<stdx::sortedmap::StringMap> annotations{};
  std::optional<apis::internalapi::QoSControls> qosControls{};

  // The Endpoint operations: the stored members themselves.
  const stdx::uniquelabels::Map& GetLabels() const { return labels; }
  const std::optional<std::vector<EndpointPort>>& GetPorts() const { return ports; }
  const std::optional<std::vector<std::string>>& GetProfileIDs() const { return profileIDs; }
  void WorkloadOrHostEndpoint() const {}

  friend bool operator==(const WorkloadEndpoint& a, const WorkloadEndpoint& b);
  NEROVA_JSON_CODEC(WorkloadEndpoint);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using W = WorkloadEndpoint;
    constexpr auto e = json::kOmitEmpty;
    return json::Fields("WorkloadEndpoint", json::Field("state", &W::state), json::Field("name", &W::name),
                        json::Field("active_instance_id", &W::activeInstanceID), json::Field("mac", &W::mac),
                        json::Field("profile_ids", &W::profileIDs), json::Field("ipv4_nets", &W::ipv4Nets),
                        json::Field("ipv6_nets", &W::ipv6Nets), json::Field("ipv4_nat", &W::ipv4NAT, e),
                        json::Field("ipv6_nat", &W::ipv6NAT, e), json::Field("labels", &W::labels),
                        json::Field("ipv4_gateway", &W::ipv4Gateway, e, "omitempty,ipv4"),
                        json::Field("ipv6_gateway", &W::ipv6Gateway, e, "omitempty,ipv6"),
                        json::Field("ports", &W::ports, e, "dive"), json::Field("generate_name", &W::generateName, e),
                        json::Field("allow_spoofed_source_ips", &W::allowSpoofedSourcePrefixes, e),
                        json::Field("annotations", &W::annotations, e), json::Field("qosControls", &W::qosControls, e));
  }
};

inline bool operator==(const WorkloadEndpoint& a, const WorkloadEndpoint& b) { return internal::RecordsEqual(a, b); }

/// What the two endpoint records share, as a view of one of them: every accessor gives the
/// viewed record's member itself, so the record must outlive the view.
///
///   if (auto ep = Endpoint::Of(kv.value)) { Use(ep->GetLabels()); }
class Endpoint {
 public:
  Endpoint(const HostEndpoint& endpoint) : endpoint_(&endpoint) {}      // NOLINT: implicit
  Endpoint(const WorkloadEndpoint& endpoint) : endpoint_(&endpoint) {}  // NOLINT: implicit
  // A view of a temporary would dangle at once.
  Endpoint(HostEndpoint&&) = delete;
  Endpoint(WorkloadEndpoint&&) = delete;

  /// The view of an endpoint value; nothing for any other value (or none).
  static std::optional<Endpoint> Of(const Value& value);
  // A temporary Value may be the last holder of the record.
  static std::optional<Endpoint> Of(Value&&) = delete;

  /// The labels member (possibly nil).
  const stdx::uniquelabels::Map& GetLabels() const {
    return std::visit([](const auto* e) -> const stdx::uniquelabels::Map& { return e->labels; }, endpoint_);
  }
  /// The ports member.
  const std::optional<std::vector<EndpointPort>>& GetPorts() const {
    return std::visit([](const auto* e) -> const std::optional<std::vector<EndpointPort>>& { return e->ports; },
                      endpoint_);
  }
  /// The profile IDs member.
  const std::optional<std::vector<std::string>>& GetProfileIDs() const {
    return std::visit([](const auto* e) -> const std::optional<std::vector<std::string>>& { return e->profileIDs; },
                      endpoint_);
  }
  /// A marker with no effect: only endpoint records have it.
  void WorkloadOrHostEndpoint() const {}

  /// The viewed host endpoint, or nullptr when it is a workload endpoint.
  const HostEndpoint* Host() const {
    const auto* const* host = std::get_if<const HostEndpoint*>(&endpoint_);
    return host ? *host : nullptr;
  }
  /// The viewed workload endpoint, or nullptr when it is a host endpoint.
  const WorkloadEndpoint* Workload() const {
    const auto* const* workload = std::get_if<const WorkloadEndpoint*>(&endpoint_);
    return workload ? *workload : nullptr;
  }

 private:
  std::variant<const HostEndpoint*, const WorkloadEndpoint*> endpoint_;
};

/// The value of a host-metadata key: no members, written {}; the key alone records the host.
struct HostMetadata {
  friend bool operator==(const HostMetadata&, const HostMetadata&) = default;
  NEROVA_JSON_CODEC(HostMetadata);
  static constexpr auto JsonFields() { return stdx::json::Fields("HostMetadata"); }
};

/// A v1 IP pool.
struct IPPool {
  net::IPNet cidr{};
  /// The IPIP tunnel device when IPIP is enabled, else empty.
  std::string ipipInterface{};
  /// "always", "cross-subnet", or empty for never.
  std::string ipipMode{};
  /// As ipipMode, for VXLAN.
  std::string vxlanMode{};
  bool masquerade = false;
  /// Addresses may be assigned from the pool (the opposite of disabled).
  bool ipam = false;
  bool disabled = false;
  bool disableBGPExport = false;
  /// "Automatic" or "Manual".
  nerova::api::AssignmentMode assignmentMode{};
  std::optional<std::vector<nerova::api::IPPoolAllowedUse>> allowedUses{};
  std::string nodeSelector{};
  bool deleting = false;

  friend bool operator==(const IPPool&, const IPPool&) = default;
  NEROVA_JSON_CODEC(IPPool);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    constexpr auto e = json::kOmitEmpty;
    return json::Fields(
        "IPPool", json::Field("cidr", &IPPool::cidr), json::Field("ipip", &IPPool::ipipInterface),
        json::Field("ipip_mode", &IPPool::ipipMode), json::Field("vxlan_mode", &IPPool::vxlanMode),
        json::Field("masquerade", &IPPool::masquerade), json::Field("ipam", &IPPool::ipam),
        json::Field("disabled", &IPPool::disabled), json::Field("disableBGPExport", &IPPool::disableBGPExport),
        json::Field("assignment_mode", &IPPool::assignmentMode), json::Field("allowed_uses", &IPPool::allowedUses, e),
        json::Field("node_selector", &IPPool::nodeSelector, e), json::Field("deleting", &IPPool::deleting, e));
  }
};

/// A profile's rules (also the value of a profile-rules key).
struct ProfileRules {
  std::optional<std::vector<Rule>> inboundRules{};
  std::optional<std::vector<Rule>> outboundRules{};

  friend bool operator==(const ProfileRules&, const ProfileRules&) = default;
  NEROVA_JSON_CODEC(ProfileRules);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    constexpr auto e = json::kOmitEmpty;
    return json::Fields("ProfileRules", json::Field("inbound_rules", &ProfileRules::inboundRules, e, "omitempty,dive"),
                        json::Field("outbound_rules", &ProfileRules::outboundRules, e, "omitempty,dive"));
  }
};

/// A v1 profile. Its JSON keys are the capitalised member names.
struct Profile {
  ProfileRules rules{};
  std::optional<std::vector<std::string>> tags{};
  /// The labels the profile applies to its endpoints.
  std::optional<stdx::sortedmap::StringMap> labels{};

  friend bool operator==(const Profile&, const Profile&) = default;
  NEROVA_JSON_CODEC(Profile);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Profile", json::Field("Rules", &Profile::rules), json::Field("Tags", &Profile::tags),
                        json::Field("Labels", &Profile::labels));
  }
};

/// The value of a profile-labels key: the labels, absent for JSON null.
using ProfileLabels = std::optional<stdx::sortedmap::StringMap>;

/// A v1 network set.
struct NetworkSet {
  std::optional<std::vector<net::IPNet>> nets{};
  /// Always written: null when nil, {} when empty.
  stdx::uniquelabels::Map labels{};
  std::optional<std::vector<std::string>> profileIDs{};

  friend bool operator==(const NetworkSet& a, const NetworkSet& b);
  NEROVA_JSON_CODEC(NetworkSet);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    constexpr auto e = json::kOmitEmpty;
    return json::Fields("NetworkSet", json::Field("nets", &NetworkSet::nets, e, "omitempty,dive,cidr"),
                        json::Field("labels", &NetworkSet::labels, "omitempty,labels"),
                        json::Field("profile_ids", &NetworkSet::profileIDs, e, "omitempty,dive,name"));
  }
};

inline bool operator==(const NetworkSet& a, const NetworkSet& b) { return internal::RecordsEqual(a, b); }

/// A node's WireGuard devices: their addresses and public keys.
struct Wireguard {
  std::optional<net::IP> interfaceIPv4Addr{};
  std::string publicKey{};
  std::optional<net::IP> interfaceIPv6Addr{};
  std::string publicKeyV6{};

  friend bool operator==(const Wireguard&, const Wireguard&) = default;
  NEROVA_JSON_CODEC(Wireguard);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    constexpr auto e = json::kOmitEmpty;
    return json::Fields("Wireguard", json::Field("interfaceIPv4Addr", &Wireguard::interfaceIPv4Addr, e),
                        json::Field("publicKey", &Wireguard::publicKey, e),
                        json::Field("interfaceIPv6Addr", &Wireguard::interfaceIPv6Addr, e),
                        json::Field("publicKeyV6", &Wireguard::publicKeyV6, e));
  }
};

/// A v1 BGP peer. The AS number is written as a JSON string ("as_num":"64512").
struct BGPPeer {
  net::IP peerIP{};
  QuotedASNumber asNum{};

  friend bool operator==(const BGPPeer&, const BGPPeer&) = default;
  NEROVA_JSON_CODEC(BGPPeer);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BGPPeer", json::Field("ip", &BGPPeer::peerIP), json::Field("as_num", &BGPPeer::asNum));
  }
};

/// A v1 tier.
struct Tier {
  /// Lower first; absent means applied last.
  std::optional<double> order{};
  /// For traffic a policy of the tier selects but no rule of that policy matches.
  nerova::api::Action defaultAction{};

  friend bool operator==(const Tier&, const Tier&) = default;
  NEROVA_JSON_CODEC(Tier);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    constexpr auto e = json::kOmitEmpty;
    return json::Fields("Tier", json::Field("order", &Tier::order, e),
                        json::Field("defaultAction", &Tier::defaultAction, e));
  }
};

/// The policy agent's status report.
struct StatusReport {
  /// As the dataplane gave it.
  std::string timestamp{};
  double uptimeSeconds = 0;
  /// True for the first report after the agent started.
  bool firstUpdate = false;

  friend bool operator==(const StatusReport&, const StatusReport&) = default;
  NEROVA_JSON_CODEC(StatusReport);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("StatusReport", json::Field("time", &StatusReport::timestamp),
                        json::Field("uptime", &StatusReport::uptimeSeconds),
                        json::Field("first_update", &StatusReport::firstUpdate));
  }
};

/// A host endpoint's status as the dataplane reports it.
struct HostEndpointStatus {
  std::string status{};

  friend bool operator==(const HostEndpointStatus&, const HostEndpointStatus&) = default;
  NEROVA_JSON_CODEC(HostEndpointStatus);
  static constexpr auto JsonFields() {
    return stdx::json::Fields("HostEndpointStatus", stdx::json::Field("status", &HostEndpointStatus::status));
  }
};

/// A workload endpoint's status as the dataplane reports it.
struct WorkloadEndpointStatus {
  std::string status{};

  friend bool operator==(const WorkloadEndpointStatus&, const WorkloadEndpointStatus&) = default;
  NEROVA_JSON_CODEC(WorkloadEndpointStatus);
  static constexpr auto JsonFields() {
    return stdx::json::Fields("WorkloadEndpointStatus", stdx::json::Field("status", &WorkloadEndpointStatus::status));
  }
};

}  // namespace nerova::backend::model
