#pragma once
// api/tovak_configuration.h: the agent configuration kind.
//
//   TovakConfiguration, TovakConfigurationList   the kind (cluster-wide) and its list
//   TovakConfigurationSpec      the policy agent's 190 settings, in JSON order
//   ProtoPort, HealthTimeoutOverride, BPFConntrackTimeouts, RouteTableRange, RouteTableIDRange,
//   RouteTableRanges            the records the settings use; NumDesignatedTables
//   IptablesBackend ... WindowsManageFirewallRulesMode   the 18 enumeration types (EnumText)
//   OptionalContainer, OptionalList, OptionalMap         lists and maps that are absent until set
//   kTovakConfigurationFields   per field: name, JSON key, meaning and v1 conversion
//
//   TovakConfiguration config{.metadata = {.name = "default"}};
//   config.spec.ipv6Support = false;
//   config.spec.failsafeInboundHostPorts = std::vector<ProtoPort>{};   // open no port
//   config.spec.bpfConntrackCleanupMode = BPFConntrackMode::kBPFProgram;
//   json::Encode(config.spec);
//   // {"ipv6Support":false,"failsafeInboundHostPorts":[],"bpfConntrackMode":"BPFProgram"}
//
// The name of a TovakConfiguration says where it applies: "default" to every node, "node."
// followed by a node name to that node, any other name to the nodes its nodeSelector matches.
//
// JSON of the resource spec: every field is left out when empty; an optional one (std::optional,
// OptionalContainer) is left out only when absent, and once set it is written even as false,
// 0, "" or an empty list or map. Durations are Go's duration text ("1m30s", "500ms").
//
// Every field, its meaning and its v1 conversion come from one table,
// api/tovak_configuration_fields.inc, which declares the members, builds the JSON description
// and fills kTovakConfigurationFields, so the three always agree.

#include "api/frame.h"
#include "api/numorstring/dscp.h"
#include "api/numorstring/port.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/document.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/reader.h"
#include "lib/std/json/writer.h"
#include "lib/std/sortedmap/map.h"
#include "platform/k8s/meta/duration.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::api {

/// A list or map that is absent until set and, once set, is written even when empty (a
/// pointer to a slice or map in Go's terms): std::optional<C> with JSON hooks that leave it out
/// only when absent. Absent and present-but-empty stay apart through copies, equality and a
/// JSON round trip: for the failsafe port lists an empty list means that no port is opened.
template <class C>
struct OptionalContainer : std::optional<C> {
  using std::optional<C>::optional;
  using std::optional<C>::operator=;

  friend bool operator==(const OptionalContainer& a, const OptionalContainer& b) {
    return static_cast<const std::optional<C>&>(a) == static_cast<const std::optional<C>&>(b);
  }
};

template <class T>
using OptionalList = OptionalContainer<std::vector<T>>;
template <class V>
using OptionalMap = OptionalContainer<stdx::sortedmap::Map<V>>;

// JSON hooks (lib/std/json) of OptionalContainer.
/// The container, or null when absent (never written under omitempty then).
template <class C>
void JsonEncode(stdx::json::Writer& w, const OptionalContainer<C>& value) {
  if (value.has_value()) {
    w.Write(*value);
  } else {
    w.Null();
  }
}
/// Empty for omitempty only when absent.
template <class C>
bool JsonIsEmpty(const OptionalContainer<C>& value) {
  return !value.has_value();
}
/// null makes it absent; anything else is decoded into the (then present) container.
template <class C>
Result<void> JsonDecode(const stdx::json::Value& node, OptionalContainer<C>& value) {
  if (node.IsNull()) {
    value.reset();
    return Ok();
  }
  if (!value.has_value()) {
    value.emplace();
  }
  return stdx::json::DecodeValue(node, *value);
}

/// A text that the resource definition limits to a fixed set of words (Derived::kValues).
/// Any text read is kept as it was, so that a stored value outside the set survives a round
/// trip and validation can name it; the empty text is the unset value.
template <class Derived>
struct EnumText {
  std::string value{};

  EnumText() = default;
  EnumText(std::string_view text) : value(text) {}  // implicit: spec.x = IptablesBackend::kNFT

  friend bool operator==(const EnumText&, const EnumText&) = default;
  friend bool operator==(const EnumText& a, std::string_view b) { return a.value == b; }
};

// JSON hooks (lib/std/json) of the enumeration types: a JSON string.
template <class D>
void JsonEncode(stdx::json::Writer& w, const EnumText<D>& e) {
  w.String(e.value);
}
template <class D>
bool JsonIsEmpty(const EnumText<D>& e) {
  return e.value.empty();
}
/// A JSON string, kept as read; null changes nothing.
template <class D>
Result<void> JsonDecode(const stdx::json::Value& node, EnumText<D>& e) {
  if (node.IsNull()) {
    return Ok();
  }
  return stdx::json::DecodeValue(node, e.value);
}

/// Iptables backend the agent programs.
struct IptablesBackend : EnumText<IptablesBackend> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "IptablesBackend";
  static constexpr std::string_view kLegacy = "Legacy";
  static constexpr std::string_view kNFT = "NFT";
  static constexpr std::string_view kAuto = "Auto";
  static constexpr std::array<std::string_view, 3> kValues{kLegacy, kNFT, kAuto};
};

/// Whether a logged connection also logs its first response.
struct LogConnectionTransitionsMode : EnumText<LogConnectionTransitionsMode> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "LogConnectionTransitionsMode";
  static constexpr std::string_view kDisabled = "Disabled";
  static constexpr std::string_view kFirstResponseAfterLog = "FirstResponseAfterLog";
  static constexpr std::array<std::string_view, 2> kValues{kDisabled, kFirstResponseAfterLog};
};

/// How the metrics endpoint checks client certificates.
struct PrometheusMetricsClientAuthType : EnumText<PrometheusMetricsClientAuthType> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "PrometheusMetricsClientAuthType";
  static constexpr std::string_view kRequireAndVerifyClientCert = "RequireAndVerifyClientCert";
  static constexpr std::string_view kRequireAnyClientCert = "RequireAnyClientCert";
  static constexpr std::string_view kVerifyClientCertIfGiven = "VerifyClientCertIfGiven";
  static constexpr std::string_view kNoClientCert = "NoClientCert";
  static constexpr std::array<std::string_view, 4> kValues{kRequireAndVerifyClientCert, kRequireAnyClientCert, kVerifyClientCertIfGiven, kNoClientCert};
};

/// Destinations exempt from outgoing NAT.
struct NATOutgoingExclusionsType : EnumText<NATOutgoingExclusionsType> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "NATOutgoingExclusionsType";
  static constexpr std::string_view kIPPoolsOnly = "IPPoolsOnly";
  static constexpr std::string_view kIPPoolsAndHostIPs = "IPPoolsAndHostIPs";
  static constexpr std::array<std::string_view, 2> kValues{kIPPoolsOnly, kIPPoolsAndHostIPs};
};

/// Whether the nftables dataplane is used.
struct NFTablesMode : EnumText<NFTablesMode> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "NFTablesMode";
  static constexpr std::string_view kDisabled = "Disabled";
  static constexpr std::string_view kEnabled = "Enabled";
  static constexpr std::string_view kAuto = "Auto";
  static constexpr std::array<std::string_view, 3> kValues{kDisabled, kEnabled, kAuto};
};

/// Whether established connections are offloaded to the flow table.
struct NFTablesFlowTableOffload : EnumText<NFTablesFlowTableOffload> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "NFTablesFlowTableOffload";
  static constexpr std::string_view kAll = "All";
  static constexpr std::string_view kDisabled = "Disabled";
  static constexpr std::array<std::string_view, 2> kValues{kAll, kDisabled};
};

/// Source address of node-originated overlay traffic in eBPF mode.
struct BPFOverlayHostSourceIPType : EnumText<BPFOverlayHostSourceIPType> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "BPFOverlayHostSourceIPType";
  static constexpr std::string_view kTunnelAddress = "TunnelAddress";
  static constexpr std::string_view kHostAddress = "HostAddress";
  static constexpr std::array<std::string_view, 2> kValues{kTunnelAddress, kHostAddress};
};

/// How the kernel's eBPF JIT hardening is treated.
struct BPFJITHardeningType : EnumText<BPFJITHardeningType> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "BPFJITHardeningType";
  static constexpr std::string_view kAuto = "Auto";
  static constexpr std::string_view kStrict = "Strict";
  static constexpr std::array<std::string_view, 2> kValues{kAuto, kStrict};
};

/// How expired eBPF connection-tracking entries are cleaned up.
struct BPFConntrackMode : EnumText<BPFConntrackMode> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "BPFConntrackMode";
  static constexpr std::string_view kAuto = "Auto";
  static constexpr std::string_view kUserspace = "Userspace";
  static constexpr std::string_view kBPFProgram = "BPFProgram";
  static constexpr std::array<std::string_view, 3> kValues{kAuto, kUserspace, kBPFProgram};
};

/// Connect-time load balancing.
struct BPFConnectTimeLBType : EnumText<BPFConnectTimeLBType> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "BPFConnectTimeLBType";
  static constexpr std::string_view kTCP = "TCP";
  static constexpr std::string_view kEnabled = "Enabled";
  static constexpr std::string_view kDisabled = "Disabled";
  static constexpr std::array<std::string_view, 3> kValues{kTCP, kEnabled, kDisabled};
};

/// Host-networked NAT without the connect-time load balancer.
struct BPFHostNetworkedNATType : EnumText<BPFHostNetworkedNATType> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "BPFHostNetworkedNATType";
  static constexpr std::string_view kEnabled = "Enabled";
  static constexpr std::string_view kDisabled = "Disabled";
  static constexpr std::array<std::string_view, 2> kValues{kEnabled, kDisabled};
};

/// Cooperation with Istio ambient mode.
struct IstioAmbientMode : EnumText<IstioAmbientMode> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "IstioAmbientMode";
  static constexpr std::string_view kEnabled = "Enabled";
  static constexpr std::string_view kDisabled = "Disabled";
  static constexpr std::array<std::string_view, 2> kValues{kEnabled, kDisabled};
};

/// Whether active flows are re-evaluated against policy.
struct FlowLogsPolicyEvaluationModeType : EnumText<FlowLogsPolicyEvaluationModeType> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "FlowLogsPolicyEvaluationModeType";
  static constexpr std::string_view kNone = "None";
  static constexpr std::string_view kContinuous = "Continuous";
  static constexpr std::array<std::string_view, 2> kValues{kNone, kContinuous};
};

/// How eBPF programs are attached to interfaces.
struct BPFAttachOption : EnumText<BPFAttachOption> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "BPFAttachOption";
  static constexpr std::string_view kTC = "TC";
  static constexpr std::string_view kTCX = "TCX";
  static constexpr std::string_view kNetkit = "Netkit";
  static constexpr std::array<std::string_view, 3> kValues{kTC, kTCX, kNetkit};
};

/// What the agent does with the AWS source/destination check.
struct AWSSrcDstCheckOption : EnumText<AWSSrcDstCheckOption> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "AWSSrcDstCheckOption";
  static constexpr std::string_view kDoNothing = "DoNothing";
  static constexpr std::string_view kEnable = "Enable";
  static constexpr std::string_view kDisable = "Disable";
  static constexpr std::array<std::string_view, 3> kValues{kDoNothing, kEnable, kDisable};
};

/// Whether non-OpenStack floating addresses are programmed.
struct FloatingIPType : EnumText<FloatingIPType> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "FloatingIPType";
  static constexpr std::string_view kEnabled = "Enabled";
  static constexpr std::string_view kDisabled = "Disabled";
  static constexpr std::array<std::string_view, 2> kValues{kEnabled, kDisabled};
};

/// Whether local addresses are answered for on host interfaces.
struct LocalSubnetL2ReachabilityMode : EnumText<LocalSubnetL2ReachabilityMode> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "LocalSubnetL2ReachabilityMode";
  static constexpr std::string_view kDisabled = "Disabled";
  static constexpr std::string_view kPodsAndLoadBalancers = "PodsAndLoadBalancers";
  static constexpr std::array<std::string_view, 2> kValues{kDisabled, kPodsAndLoadBalancers};
};

/// Whether the agent adds Windows Firewall rules for its metrics ports.
struct WindowsManageFirewallRulesMode : EnumText<WindowsManageFirewallRulesMode> {
  using EnumText::EnumText;
  static constexpr std::string_view kJsonTypeName = "WindowsManageFirewallRulesMode";
  static constexpr std::string_view kEnabled = "Enabled";
  static constexpr std::string_view kDisabled = "Disabled";
  static constexpr std::array<std::string_view, 2> kValues{kEnabled, kDisabled};
};
/// One element of the failsafe port lists: a port always open whatever the policy.
struct ProtoPort {
  /// Protocol name such as tcp, udp or sctp; empty means tcp.
  std::string protocol{};
  uint16_t port = 0;
  /// CIDR the port is limited to; empty means every address.
  std::string net{};

  friend bool operator==(const ProtoPort&, const ProtoPort&) = default;
  NEROVA_JSON_CODEC(ProtoPort);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ProtoPort", json::Field("protocol", &ProtoPort::protocol, json::kOmitEmpty),
                        json::Field("port", &ProtoPort::port, "required"),
                        json::Field("net", &ProtoPort::net, json::kOmitEmpty));
  }
};

/// The timeout of one health reporter of the agent.
struct HealthTimeoutOverride {
  std::string name{};
  platform::k8s::meta::Duration timeout{};

  friend bool operator==(const HealthTimeoutOverride&, const HealthTimeoutOverride&) = default;
  NEROVA_JSON_CODEC(HealthTimeoutOverride);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HealthTimeoutOverride", json::Field("name", &HealthTimeoutOverride::name),
                        json::Field("timeout", &HealthTimeoutOverride::timeout));
  }
};

/// Route-table indexes from min to max, both included (the older single-range setting).
struct RouteTableRange {
  int64_t min = 0;
  int64_t max = 0;

  friend bool operator==(const RouteTableRange&, const RouteTableRange&) = default;
  NEROVA_JSON_CODEC(RouteTableRange);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("RouteTableRange", json::Field("min", &RouteTableRange::min),
                        json::Field("max", &RouteTableRange::max));
  }
};

/// One range of a RouteTableRanges: route-table indexes from min to max, both included.
struct RouteTableIDRange {
  int64_t min = 0;
  int64_t max = 0;

  friend bool operator==(const RouteTableIDRange&, const RouteTableIDRange&) = default;
  NEROVA_JSON_CODEC(RouteTableIDRange);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("RouteTableIDRange", json::Field("min", &RouteTableIDRange::min),
                        json::Field("max", &RouteTableIDRange::max));
  }
};

/// The ranges of route-table indexes the agent may use.
using RouteTableRanges = std::vector<RouteTableIDRange>;

/// The number of route-table indexes that ranges designate: the sum of max - min + 1 over the
/// ranges (0 for none). Overlaps are counted twice and a range whose max is below its min adds
/// zero or a negative number: callers validate the ranges first. Bounds whose difference does
/// not fit in 64 bits wrap around instead of overflowing.
int64_t NumDesignatedTables(const RouteTableRanges& ranges);

/// A connection-tracking timeout: a duration such as 90s or 1h30m (units ms, s, m, h, us), or
/// the word Auto (take the kernel's matching timeout).
using BPFConntrackTimeout = std::string;

/// Per-timer overrides of the eBPF connection-tracking timeouts; an absent one means the
/// agent's own default.
struct BPFConntrackTimeouts {
  /// Grace period of a new connection before clean-up considers it (documented default 10s).
  std::optional<BPFConntrackTimeout> creationGracePeriod{};
  /// After the last unanswered SYN (20s).
  std::optional<BPFConntrackTimeout> tcpSynSent{};
  /// An idle established TCP connection (1h).
  std::optional<BPFConntrackTimeout> tcpEstablished{};
  /// After a graceful close (Auto).
  std::optional<BPFConntrackTimeout> tcpFinsSeen{};
  /// After a reset (40s).
  std::optional<BPFConntrackTimeout> tcpResetSeen{};
  /// An idle UDP flow (60s).
  std::optional<BPFConntrackTimeout> udpTimeout{};
  /// An idle flow of another protocol (10m).
  std::optional<BPFConntrackTimeout> genericTimeout{};
  /// An idle ICMP flow (5s).
  std::optional<BPFConntrackTimeout> icmpTimeout{};

  friend bool operator==(const BPFConntrackTimeouts&, const BPFConntrackTimeouts&) = default;
  NEROVA_JSON_CODEC(BPFConntrackTimeouts);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using T = BPFConntrackTimeouts;
    return json::Fields("BPFConntrackTimeouts",
                        json::Field("creationGracePeriod", &T::creationGracePeriod, json::kOmitEmpty),
                        json::Field("tcpSynSent", &T::tcpSynSent, json::kOmitEmpty),
                        json::Field("tcpEstablished", &T::tcpEstablished, json::kOmitEmpty),
                        json::Field("tcpFinsSeen", &T::tcpFinsSeen, json::kOmitEmpty),
                        json::Field("tcpResetSeen", &T::tcpResetSeen, json::kOmitEmpty),
                        json::Field("udpTimeout", &T::udpTimeout, json::kOmitEmpty),
                        json::Field("genericTimeout", &T::genericTimeout, json::kOmitEmpty),
                        json::Field("icmpTimeout", &T::icmpTimeout, json::kOmitEmpty));
  }
};

/// The desired state of a TovakConfiguration: the policy agent's settings. Members, JSON keys
/// and order come from api/tovak_configuration_fields.inc, whose rows say what each is for.
struct TovakConfigurationSpec {
  // The spellings the field table uses.
  using Duration = platform::k8s::meta::Duration;
  using Port = numorstring::Port;
  using DSCP = numorstring::DSCP;

#define NEROVA_TOVAK_FIELD(group, name, member, key, type, tags, v1Name, v1Unit, meaning, ...) type member{};
#include "api/tovak_configuration_fields.inc"
#undef NEROVA_TOVAK_FIELD

  friend bool operator==(const TovakConfigurationSpec&, const TovakConfigurationSpec&) = default;
  NEROVA_JSON_CODEC(TovakConfigurationSpec);
  static constexpr auto JsonFields() {
    return stdx::json::Fields("TovakConfigurationSpec"
#define NEROVA_TOVAK_FIELD(group, name, member, key, type, tags, v1Name, v1Unit, meaning, ...) \
  , stdx::json::Field(key, &TovakConfigurationSpec::member, stdx::json::kOmitEmpty, tags).Named(name)
#include "api/tovak_configuration_fields.inc"
#undef NEROVA_TOVAK_FIELD
    );
  }
};

/// TovakConfiguration: the policy agent's configuration (no status).
NEROVA_API_KIND(TovakConfiguration);

/// Which block of settings a spec field belongs to.
enum class TovakFieldGroup {
  /// General, iptables, logging, tunnel, health, metrics, failsafe, NAT, debug and nftables.
  kGeneral,
  /// eBPF, Istio, flow logs, routes, WireGuard, cloud and host integration, runtime tuning.
  kBPFRoutingRuntime,
};

/// The unit of the number a duration field becomes in the agent's v1 parameters.
enum class DurationUnit {
  /// Not a duration.
  kNone,
  kSeconds,
  kMilliseconds,
};

/// What the field table says of one spec field.
struct TovakConfigurationField {
  TovakFieldGroup group;
  /// The field's name ("BPFConntrackCleanupMode").
  std::string_view name;
  /// Its JSON key ("bpfConntrackMode").
  std::string_view key;
  /// What the setting is for.
  std::string_view meaning;
  /// The agent's v1 parameter it becomes ("IptablesLockProbeIntervalMillis"); empty when the
  /// field is never converted (nodeSelector).
  std::string_view v1Name;
  /// For a duration, the unit of its v1 number; kNone otherwise.
  DurationUnit v1Unit;
};

/// Every spec field in JSON order: entry I describes entry I of the resource spec's JSON description.
inline constexpr std::array kTovakConfigurationFields = {
#define NEROVA_TOVAK_FIELD(group, name, member, key, type, tags, v1Name, v1Unit, meaning, ...) \
  TovakConfigurationField{TovakFieldGroup::group, name, key, meaning, v1Name, DurationUnit::v1Unit},
#include "api/tovak_configuration_fields.inc"
#undef NEROVA_TOVAK_FIELD
};

}  // namespace nerova::api
