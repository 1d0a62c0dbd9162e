#pragma once
// api/ippool.h: IP pools: the address ranges workloads are given addresses from.
//
//   IPPool, IPPoolList                 the kind (with an optional status) and its list
//   IPPoolSpec, IPPoolStatus           the pool's network, encapsulation, NAT, placement, uses
//   SetIPPoolDefinitionDefaults        what the resource definition fills in when missing
//   SetIPPoolDefaults                  what the resource client fills in before writing
//   kIPPoolChecks, kIPPoolUpdateChecks the resource definition's checks on a spec and an update
//
//   api::IPPool pool{.metadata = {.name = "default-ipv4"}, .spec = {.cidr = "10.0.0.0/16"}};
//   api::SetIPPoolDefaults(pool.spec);       // blockSize 26, modes "Never", nodeSelector "all()"
//   json::Encode(pool.spec);
//   // {"cidr":"10.0.0.0/16","vxlanMode":"Never","ipipMode":"Never","blockSize":26,
//   //  "nodeSelector":"all()","allowedUses":["Workload","Tunnel"],"assignmentMode":"Automatic"}
//
// A pool without status is written without "status"; a present status without conditions is
// written as "status":{}. The checks read a spec as the definition sees it after its defaults:
// an empty mode counts as "Never" and an empty node selector as "all()".

#include "api/crd_check.h"
#include "api/frame.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/condition.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// IP-in-IP encapsulation of a pool's traffic: kEncapNever, kEncapAlways or kEncapCrossSubnet.
using IPIPMode = std::string;
/// VXLAN encapsulation of a pool's traffic, with the same three values as IPIPMode.
using VXLANMode = std::string;
/// Never encapsulate.
inline constexpr std::string_view kEncapNever = "Never";
/// Always encapsulate.
inline constexpr std::string_view kEncapAlways = "Always";
/// Encapsulate only traffic that crosses a subnet boundary.
inline constexpr std::string_view kEncapCrossSubnet = "CrossSubnet";

/// What a pool's addresses are for.
using IPPoolAllowedUse = std::string;
inline constexpr std::string_view kIPPoolAllowedUseWorkload = "Workload";
inline constexpr std::string_view kIPPoolAllowedUseTunnel = "Tunnel";
inline constexpr std::string_view kIPPoolAllowedUseLoadBalancer = "LoadBalancer";

/// Whether a pool serves requests that name no pool.
using AssignmentMode = std::string;
/// The pool is a candidate when a request names no pools.
inline constexpr std::string_view kAssignmentModeAutomatic = "Automatic";
/// Addresses come from the pool only when a request names it.
inline constexpr std::string_view kAssignmentModeManual = "Manual";

/// The node selector that selects every node, the definition's default.
inline constexpr std::string_view kSelectAll = "all()";
/// The default block prefix lengths of IPv4 and IPv6 pools.
inline constexpr int64_t kDefaultIPv4BlockSize = 26;
inline constexpr int64_t kDefaultIPv6BlockSize = 122;

/// The condition type of a pool that may serve allocations, and its healthy reason and message.
inline constexpr std::string_view kIPPoolConditionAllocatable = "Allocatable";
inline constexpr std::string_view kIPPoolAllocatableReason = "OK";
inline constexpr std::string_view kIPPoolAllocatableMessage = "IPPool is available for IP allocation.";

/// The desired state of an IPPool.
struct IPPoolSpec {
  /// The pool's network in CIDR notation, IPv4 or IPv6.
  std::string cidr{};
  /// VXLAN encapsulation; empty means the definition's default, "Never".
  VXLANMode vxlanMode{};
  /// IP-in-IP encapsulation; empty means "Never".
  IPIPMode ipipMode{};
  /// Masquerade traffic from the pool's workloads to destinations outside the pool.
  bool natOutgoing = false;
  /// No new addresses are assigned from the pool.
  bool disabled = false;
  /// Routes for the pool's network are not exported over BGP.
  bool disableBGPExport = false;
  /// Prefix length of the blocks carved from the pool; 0 means 26 (IPv4) or 122 (IPv6).
  int64_t blockSize = 0;
  /// Selector of the nodes that may take addresses from the pool.
  std::string nodeSelector{};
  /// Selector of the namespaces whose workloads may take addresses from the pool.
  std::string namespaceSelector{};
  /// What the addresses are for; empty means "Workload" and "Tunnel".
  std::optional<std::vector<IPPoolAllowedUse>> allowedUses{};
  /// "Automatic" or "Manual"; written only when present.
  std::optional<AssignmentMode> assignmentMode{};

  friend bool operator==(const IPPoolSpec&, const IPPoolSpec&) = default;
  NEROVA_JSON_CODEC(IPPoolSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "IPPoolSpec", json::Field("cidr", &IPPoolSpec::cidr, "net"),
        json::Field("vxlanMode", &IPPoolSpec::vxlanMode, json::kOmitEmpty),
        json::Field("ipipMode", &IPPoolSpec::ipipMode, json::kOmitEmpty),
        json::Field("natOutgoing", &IPPoolSpec::natOutgoing, json::kOmitEmpty),
        json::Field("disabled", &IPPoolSpec::disabled, json::kOmitEmpty),
        json::Field("disableBGPExport", &IPPoolSpec::disableBGPExport, json::kOmitEmpty, "omitempty"),
        json::Field("blockSize", &IPPoolSpec::blockSize, json::kOmitEmpty),
        json::Field("nodeSelector", &IPPoolSpec::nodeSelector, json::kOmitEmpty, "omitempty,selector"),
        json::Field("namespaceSelector", &IPPoolSpec::namespaceSelector, json::kOmitEmpty, "omitempty,selector"),
        json::Field("allowedUses", &IPPoolSpec::allowedUses, json::kOmitEmpty, "omitempty"),
        json::Field("assignmentMode", &IPPoolSpec::assignmentMode, json::kOmitEmpty));
  }
};

/// The observed state of an IPPool, written by the system through the status subresource.
struct IPPoolStatus {
  /// At most one condition per type; "Allocatable" is the one in use.
  std::optional<std::vector<platform::k8s::meta::Condition>> conditions{};

  friend bool operator==(const IPPoolStatus&, const IPPoolStatus&) = default;
  NEROVA_JSON_CODEC(IPPoolStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPPoolStatus", json::Field("conditions", &IPPoolStatus::conditions, json::kOmitEmpty));
  }
};

/// IPPool: an address range that workloads are given addresses from; its status is optional and
/// left out when absent.
NEROVA_API_KIND_WITH_STATUS(IPPool, std::optional<IPPoolStatus>, ::nerova::stdx::json::kOmitEmpty);

/// Fills what the resource definition defaults when missing: "Never" for both modes, "all()"
/// for the node selector and "Automatic" for the assignment mode. Set values stay.
void SetIPPoolDefinitionDefaults(IPPoolSpec& spec);

/// The defaults the resource client gives a pool it reads: when the block size is 0 and the
/// CIDR does not parse, nothing at all; otherwise a block size of 26 (IPv4) or 122 (IPv6) when
/// it is 0, the uses "Workload", "Tunnel" when none are listed, "all()" for an empty node
/// selector, "Never" for empty modes and "Automatic" for an absent assignment mode. The CIDR is
/// never rewritten.
void SetIPPoolDefaults(IPPoolSpec& spec);

/// Whether the first "Allocatable" condition of the pool has the status "True".
bool IPPoolMarkedAllocatable(const IPPool& pool);
/// Whether some "Allocatable" condition of the pool has the status "False".
bool IPPoolMarkedNotAllocatable(const IPPool& pool);

namespace internal {

// A pool network as the definition's rules read it.
struct PoolNet {
  bool ipv6 = false;
  // The address as written, in 16 bytes (IPv4 in the last four).
  uint8_t bytes[16] = {};
  int prefix = 0;
};

// "address/prefix" with a dotted IPv4 address (no leading zeros) or an IPv6 address (no zone)
// and a decimal prefix (no leading zeros) within the family's width; nothing otherwise.
std::optional<PoolNet> ParsePoolNet(std::string_view text);

// Whether the cidr parses as above.
bool PoolCIDRHasFormat(const IPPoolSpec& s);
// Each of these holds when the cidr does not parse: the format check reports that on its own.
bool PoolIPIPOffForIPv6(const IPPoolSpec& s);
bool PoolStrictlyMasked(const IPPoolSpec& s);
bool PoolOutsideIPv4LinkLocal(const IPPoolSpec& s);
bool PoolOutsideIPv6LinkLocal(const IPPoolSpec& s);
bool PoolBlockSizeInRange(const IPPoolSpec& s);
bool PoolHoldsABlock(const IPPoolSpec& s);

bool ModeOff(const std::string& mode);
bool HasUse(const IPPoolSpec& s, std::string_view use);
bool UsesAreKnownAndDistinct(const IPPoolSpec& s);

}  // namespace internal

/// The checks of the IPPool definition on a spec: its field formats and bounds, then its rules
/// on the resource spec as a whole in the order the definition lists them.
inline constexpr CrdCheck<IPPoolSpec> kIPPoolChecks[] = {
    {"cidr has the CIDR format", FieldErrorReason::kInvalid, "spec.cidr in body must be of type cidr",
     internal::PoolCIDRHasFormat},
    {"cidr at most 49 characters", FieldErrorReason::kInvalid, "spec.cidr in body should be at most 49 chars long",
     [](const IPPoolSpec& s) { return s.cidr.size() <= 49; }},
    {"vxlanMode is a mode", FieldErrorReason::kInvalid,
     "spec.vxlanMode in body should be one of [Never Always CrossSubnet]",
     [](const IPPoolSpec& s) {
       return s.vxlanMode.empty() || s.vxlanMode == kEncapNever || s.vxlanMode == kEncapAlways ||
              s.vxlanMode == kEncapCrossSubnet;
     }},
    {"ipipMode is a mode", FieldErrorReason::kInvalid,
     "spec.ipipMode in body should be one of [Never Always CrossSubnet]",
     [](const IPPoolSpec& s) {
       return s.ipipMode.empty() || s.ipipMode == kEncapNever || s.ipipMode == kEncapAlways ||
              s.ipipMode == kEncapCrossSubnet;
     }},
    {"blockSize at least 0", FieldErrorReason::kInvalid, "spec.blockSize in body should be greater than or equal to 0",
     [](const IPPoolSpec& s) { return s.blockSize >= 0; }},
    {"blockSize at most 128", FieldErrorReason::kInvalid, "spec.blockSize in body should be less than or equal to 128",
     [](const IPPoolSpec& s) { return s.blockSize <= 128; }},
    {"nodeSelector at most 1024 characters", FieldErrorReason::kInvalid,
     "spec.nodeSelector in body should be at most 1024 chars long",
     [](const IPPoolSpec& s) { return s.nodeSelector.size() <= 1024; }},
    {"namespaceSelector at most 1024 characters", FieldErrorReason::kInvalid,
     "spec.namespaceSelector in body should be at most 1024 chars long",
     [](const IPPoolSpec& s) { return s.namespaceSelector.size() <= 1024; }},
    {"allowedUses at most 10 entries", FieldErrorReason::kInvalid,
     "spec.allowedUses in body should have at most 10 items",
     [](const IPPoolSpec& s) { return !s.allowedUses || s.allowedUses->size() <= 10; }},
    {"allowedUses are known uses without repeats", FieldErrorReason::kInvalid,
     "spec.allowedUses in body should hold distinct values of [Workload Tunnel LoadBalancer]",
     internal::UsesAreKnownAndDistinct},
    {"assignmentMode is a mode", FieldErrorReason::kInvalid,
     "spec.assignmentMode in body should be one of [Automatic Manual]",
     [](const IPPoolSpec& s) {
       return !s.assignmentMode || *s.assignmentMode == kAssignmentModeAutomatic ||
              *s.assignmentMode == kAssignmentModeManual;
     }},
    {"not both encapsulations on", FieldErrorReason::kForbidden, "ipipMode and vxlanMode cannot both be enabled",
     [](const IPPoolSpec& s) { return internal::ModeOff(s.ipipMode) || internal::ModeOff(s.vxlanMode); }},
    {"no encapsulation with LoadBalancer", FieldErrorReason::kForbidden,
     "LoadBalancer IP pool cannot have IPIP or VXLAN enabled",
     [](const IPPoolSpec& s) {
       return !internal::HasUse(s, kIPPoolAllowedUseLoadBalancer) ||
              (internal::ModeOff(s.ipipMode) && internal::ModeOff(s.vxlanMode));
     }},
    {"LoadBalancer alone", FieldErrorReason::kForbidden,
     "LoadBalancer cannot be combined with Workload or Tunnel allowed uses",
     [](const IPPoolSpec& s) {
       return !internal::HasUse(s, kIPPoolAllowedUseLoadBalancer) ||
              (!internal::HasUse(s, kIPPoolAllowedUseWorkload) && !internal::HasUse(s, kIPPoolAllowedUseTunnel));
     }},
    {"no IPIP on IPv6", FieldErrorReason::kForbidden, "IPIP is not supported on IPv6 pools",
     internal::PoolIPIPOffForIPv6},
    {"LoadBalancer keeps BGP export", FieldErrorReason::kForbidden, "LoadBalancer IP pools cannot disable BGP export",
     [](const IPPoolSpec& s) { return !internal::HasUse(s, kIPPoolAllowedUseLoadBalancer) || !s.disableBGPExport; }},
    {"LoadBalancer selects all nodes", FieldErrorReason::kInvalid,
     "IP Pool with AllowedUse LoadBalancer must have nodeSelector set to all()",
     [](const IPPoolSpec& s) {
       return !internal::HasUse(s, kIPPoolAllowedUseLoadBalancer) || s.nodeSelector.empty() ||
              s.nodeSelector == kSelectAll;
     }},
    {"no namespaceSelector with Tunnel", FieldErrorReason::kForbidden,
     "IP Pool with AllowedUse Tunnel cannot have namespaceSelector",
     [](const IPPoolSpec& s) { return !internal::HasUse(s, kIPPoolAllowedUseTunnel) || s.namespaceSelector.empty(); }},
    {"no global() in nodeSelector", FieldErrorReason::kInvalid,
     "global() selector is not valid for IPPool nodeSelector",
     [](const IPPoolSpec& s) { return s.nodeSelector.find("global(") == std::string::npos; }},
    {"no global() in namespaceSelector", FieldErrorReason::kInvalid,
     "global() selector is not valid for IPPool namespaceSelector",
     [](const IPPoolSpec& s) { return s.namespaceSelector.find("global(") == std::string::npos; }},
    {"cidr strictly masked", FieldErrorReason::kInvalid, "IPPool CIDR must be strictly masked",
     internal::PoolStrictlyMasked},
    {"clear of IPv4 link local", FieldErrorReason::kInvalid,
     "IPPool CIDR overlaps with IPv4 link local range 169.254.0.0/16", internal::PoolOutsideIPv4LinkLocal},
    {"clear of IPv6 link local", FieldErrorReason::kInvalid,
     "IPPool CIDR overlaps with IPv6 link local range fe80::/10", internal::PoolOutsideIPv6LinkLocal},
    {"blockSize in the family's range", FieldErrorReason::kInvalid,
     "blockSize must be between 20 and 32 for IPv4 pools, and between 116 and 128 for IPv6 pools",
     internal::PoolBlockSizeInRange},
    {"pool holds a whole block", FieldErrorReason::kInvalid,
     "IP pool size is too small for use with Nerova IPAM. It must be equal to or greater than the block size.",
     internal::PoolHoldsABlock},
};

/// The checks of the IPPool definition on an update of a stored spec.
inline constexpr CrdTransitionCheck<IPPoolSpec> kIPPoolUpdateChecks[] = {
    {"cidr unchanged", FieldErrorReason::kInvalid,
     "CIDR cannot be changed; follow IP pool migration guide to avoid corruption.",
     [](const IPPoolSpec& stored, const IPPoolSpec& updated) { return stored.cidr == updated.cidr; }},
    {"blockSize unchanged", FieldErrorReason::kInvalid,
     "Block size cannot be changed; follow IP pool migration guide to avoid corruption.",
     [](const IPPoolSpec& stored, const IPPoolSpec& updated) { return stored.blockSize == updated.blockSize; }},
};

}  // namespace nerova::api
