#pragma once
// api/ipam.h: the served IPAM kinds: blocks, handles, the IPAM configuration and block affinities.
//
//   IPAMBlock, IPAMBlockList                   an allocation block and its list
//   IPAMBlockSpec, AllocationAttribute         the block's ordinals, free list, attributes and
//                                              sequence numbers
//   IPAMHandle, IPAMHandleList, IPAMHandleSpec the addresses one owner holds, per block
//   IPAMConfiguration, IPAMConfigurationList, IPAMConfigurationSpec   the cluster's IPAM settings
//   BlockAffinity, BlockAffinityList, BlockAffinitySpec               a host's claim on a block
//   IPAMConfigurationDefinitionDefaults        the definition's defaults, to decode into
//   kIPAMBlockChecks, kIPAMHandleChecks, kIPAMConfigurationChecks, kBlockAffinityChecks
//
//   api::IPAMBlockSpec block{.cidr = "10.0.0.0/30",
//                            .allocations = std::vector<std::optional<int64_t>>{std::nullopt, 0, std::nullopt,
//                                                                               std::nullopt},
//                            .unallocated = std::vector<int64_t>{0, 2, 3},
//                            .attributes = std::vector<api::AllocationAttribute>{{.handleID = "h1"}}};
//   json::Encode(block);   // ..."allocations":[null,0,null,null],"unallocated":[0,2,3],...
//
// One record serves every form of a block, a handle and an attribute: the served kind here,
// the custom-resource kind of the internal API (the same keys) and the stored datastore value,
// which describes the same members under its own keys (lib/backend/model). The stored value's
// "hostAffinity" is carried in IPAMBlockSpec but is no part of the served JSON; the served
// "strictAffinity" is no part of the stored JSON.
//
// Blocks, handles and affinities are written only by address management; the configuration
// ("default", the one object) by administrators.

#include "api/crd_check.h"
#include "api/frame.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/time.h"
#include "lib/std/sortedmap/map.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// The state of a host's affinity towards a block: empty, or one of the three below.
using BlockAffinityState = std::string;
/// The host owns the block.
inline constexpr std::string_view kBlockAffinityStateConfirmed = "confirmed";
/// The host claimed the block, which is not yet confirmed.
inline constexpr std::string_view kBlockAffinityStatePending = "pending";
/// The affinity is being released.
inline constexpr std::string_view kBlockAffinityStatePendingDeletion = "pendingDeletion";

/// Whether KubeVirt virtual machines keep their addresses: "Enabled" (also when unset) or
/// "Disabled".
using VMAddressPersistence = std::string;
inline constexpr std::string_view kVMAddressPersistenceEnabled = "Enabled";
inline constexpr std::string_view kVMAddressPersistenceDisabled = "Disabled";

/// The one IPAMConfiguration object's name.
inline constexpr std::string_view kIPAMConfigurationName = "default";

/// The attributes of one or more allocations of a block.
struct AllocationAttribute {
  /// The IPAM handle that owns the allocation.
  std::optional<std::string> handleID{};
  /// The current owner's attributes ("node", "timestamp", "pod", "namespace"); written under
  /// "secondary".
  std::optional<stdx::sortedmap::StringMap> activeOwnerAttrs{};
  /// A second owner's attributes while the address moves from one owner to another.
  std::optional<stdx::sortedmap::StringMap> alternateOwnerAttrs{};
  /// When the allocation was released; set while the address cools down.
  std::optional<platform::k8s::meta::Time> releasedAt{};

  friend bool operator==(const AllocationAttribute&, const AllocationAttribute&) = default;
  NEROVA_JSON_CODEC(AllocationAttribute);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("AllocationAttribute",
                        json::Field("handle_id", &AllocationAttribute::handleID, json::kOmitEmpty),
                        json::Field("secondary", &AllocationAttribute::activeOwnerAttrs, json::kOmitEmpty),
                        json::Field("alternateOwnerAttrs", &AllocationAttribute::alternateOwnerAttrs, json::kOmitEmpty),
                        json::Field("releasedAt", &AllocationAttribute::releasedAt, json::kOmitEmpty));
  }
};

/// The desired state of an IPAMBlock: one entry per address of the block (its ordinal).
struct IPAMBlockSpec {
  /// The block's network; its address is ordinal 0.
  std::string cidr{};
  /// "host:<name>" or "virtual:<name>": the host the block belongs to; absent for none.
  std::optional<std::string> affinity{};
  /// When the affinity was claimed.
  std::optional<platform::k8s::meta::Time> affinityClaimTime{};
  /// Per ordinal: absent for a free address, else the index in attributes of its attributes.
  std::optional<std::vector<std::optional<int64_t>>> allocations{};
  /// The free ordinals in the order in which they are to be reused.
  std::optional<std::vector<int64_t>> unallocated{};
  /// The attribute records allocations refer to; several allocations may share one.
  std::optional<std::vector<AllocationAttribute>> attributes{};
  /// Raised each time the block is written.
  uint64_t sequenceNumber = 0;
  /// Per allocated ordinal (in decimal), the block's sequence number when it was allocated.
  std::optional<stdx::sortedmap::Map<uint64_t>> sequenceNumberForAllocation{};
  /// Marks a block being deleted; readers treat it as gone.
  bool deleted = false;
  /// No longer used: strict affinity is read from the IPAM configuration.
  bool deprecatedStrictAffinity = false;
  /// Carried with the stored value only (never set or read by the system's own operations).
  std::optional<std::string> hostAffinity{};

  friend bool operator==(const IPAMBlockSpec&, const IPAMBlockSpec&) = default;
  NEROVA_JSON_CODEC(IPAMBlockSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPAMBlockSpec", json::Field("cidr", &IPAMBlockSpec::cidr),
                        json::Field("affinity", &IPAMBlockSpec::affinity, json::kOmitEmpty),
                        json::Field("affinityClaimTime", &IPAMBlockSpec::affinityClaimTime, json::kOmitEmpty),
                        json::Field("allocations", &IPAMBlockSpec::allocations),
                        json::Field("unallocated", &IPAMBlockSpec::unallocated),
                        json::Field("attributes", &IPAMBlockSpec::attributes),
                        json::Field("sequenceNumber", &IPAMBlockSpec::sequenceNumber),
                        json::Field("sequenceNumberForAllocation", &IPAMBlockSpec::sequenceNumberForAllocation),
                        json::Field("deleted", &IPAMBlockSpec::deleted),
                        json::Field("strictAffinity", &IPAMBlockSpec::deprecatedStrictAffinity));
  }
};

/// IPAMBlock: an allocation block of addresses, named after its network.
NEROVA_API_KIND(IPAMBlock);

/// The desired state of an IPAMHandle.
struct IPAMHandleSpec {
  /// The handle's identifier with its case kept.
  std::string handleID{};
  /// Per block network text, the number of the handle's addresses in that block.
  std::optional<stdx::sortedmap::Map<int64_t>> block{};
  /// Marks a handle being cleaned up.
  bool deleted = false;

  friend bool operator==(const IPAMHandleSpec&, const IPAMHandleSpec&) = default;
  NEROVA_JSON_CODEC(IPAMHandleSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPAMHandleSpec", json::Field("handleID", &IPAMHandleSpec::handleID),
                        json::Field("block", &IPAMHandleSpec::block), json::Field("deleted", &IPAMHandleSpec::deleted));
  }
};

/// IPAMHandle: a handle holding addresses of one owner.
NEROVA_API_KIND(IPAMHandle);

/// The desired state of an IPAMConfiguration.
struct IPAMConfigurationSpec {
  /// A host may not borrow addresses from blocks affine to other hosts.
  bool strictAffinity = false;
  /// When not 0, the most blocks that may be affine to one host.
  int32_t maxBlocksPerHost = 0;
  /// Hosts are given new blocks automatically. The definition defaults it to true.
  bool autoAllocateBlocks = false;
  /// Whether KubeVirt virtual machines keep their addresses; absent counts as "Enabled".
  std::optional<VMAddressPersistence> kubeVirtVMAddressPersistence{};
  /// The least time in seconds a released address waits before it is reused.
  int32_t ipCooldownSeconds = 0;

  friend bool operator==(const IPAMConfigurationSpec&, const IPAMConfigurationSpec&) = default;
  NEROVA_JSON_CODEC(IPAMConfigurationSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPAMConfigurationSpec", json::Field("strictAffinity", &IPAMConfigurationSpec::strictAffinity),
                        json::Field("maxBlocksPerHost", &IPAMConfigurationSpec::maxBlocksPerHost, json::kOmitEmpty),
                        json::Field("autoAllocateBlocks", &IPAMConfigurationSpec::autoAllocateBlocks),
                        json::Field("kubeVirtVMAddressPersistence",
                                    &IPAMConfigurationSpec::kubeVirtVMAddressPersistence, json::kOmitEmpty),
                        json::Field("ipCooldownSeconds", &IPAMConfigurationSpec::ipCooldownSeconds, json::kOmitEmpty));
  }
};

/// IPAMConfiguration: the cluster's IPAM settings.
NEROVA_API_KIND(IPAMConfiguration);

/// The desired state of a BlockAffinity.
struct BlockAffinitySpec {
  /// Empty, "confirmed", "pending" or "pendingDeletion".
  BlockAffinityState state{};
  /// The host the block is affine to.
  std::string node{};
  /// "host" or "virtual", as in the block's affinity.
  std::string type{};
  /// The block's network.
  std::string cidr{};
  /// The affinity is treated as not existing.
  bool deleted = false;

  friend bool operator==(const BlockAffinitySpec&, const BlockAffinitySpec&) = default;
  NEROVA_JSON_CODEC(BlockAffinitySpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "BlockAffinitySpec", json::Field("state", &BlockAffinitySpec::state),
        json::Field("node", &BlockAffinitySpec::node), json::Field("type", &BlockAffinitySpec::type, json::kOmitEmpty),
        json::Field("cidr", &BlockAffinitySpec::cidr), json::Field("deleted", &BlockAffinitySpec::deleted));
  }
};

/// BlockAffinity: the tie of an allocation block to a host.
NEROVA_API_KIND(BlockAffinity);

/// A spec holding the definition's defaults (strictAffinity false, autoAllocateBlocks true,
/// maxBlocksPerHost 0): decoding an object into it (json::DecodeInto) leaves the defaults where
/// the object has no value, as the definition does.
IPAMConfigurationSpec IPAMConfigurationDefinitionDefaults();

namespace internal {

// "host:" or "virtual:" followed by one or more of [a-zA-Z0-9._-].
bool IsAffinityText(std::string_view text);
// An address, "/" and a prefix length of the CIDR format.
bool IsCIDRText(std::string_view text);

}  // namespace internal

/// The checks of the IPAMBlock definition on a spec: required lists, the CIDR format and the
/// affinity pattern.
inline constexpr CrdCheck<IPAMBlockSpec> kIPAMBlockChecks[] = {
    {"allocations present", FieldErrorReason::kRequired, "spec.allocations in body is required",
     [](const IPAMBlockSpec& s) { return s.allocations.has_value(); }},
    {"attributes present", FieldErrorReason::kRequired, "spec.attributes in body is required",
     [](const IPAMBlockSpec& s) { return s.attributes.has_value(); }},
    {"unallocated present", FieldErrorReason::kRequired, "spec.unallocated in body is required",
     [](const IPAMBlockSpec& s) { return s.unallocated.has_value(); }},
    {"cidr has the CIDR format", FieldErrorReason::kInvalid, "spec.cidr in body must be of type cidr",
     [](const IPAMBlockSpec& s) { return internal::IsCIDRText(s.cidr); }},
    {"affinity is host: or virtual: and a name", FieldErrorReason::kInvalid,
     "spec.affinity in body should match '^(host|virtual):[a-zA-Z0-9\\.\\-_]+$'",
     [](const IPAMBlockSpec& s) { return !s.affinity || internal::IsAffinityText(*s.affinity); }},
};

/// The checks of the IPAMHandle definition on a spec.
inline constexpr CrdCheck<IPAMHandleSpec> kIPAMHandleChecks[] = {
    {"block present", FieldErrorReason::kRequired, "spec.block in body is required",
     [](const IPAMHandleSpec& s) { return s.block.has_value(); }},
};

/// The checks of the IPAMConfiguration definition on a spec: its bounds and enumeration.
inline constexpr CrdCheck<IPAMConfigurationSpec> kIPAMConfigurationChecks[] = {
    {"maxBlocksPerHost at least 0", FieldErrorReason::kInvalid,
     "spec.maxBlocksPerHost in body should be greater than or equal to 0",
     [](const IPAMConfigurationSpec& s) { return s.maxBlocksPerHost >= 0; }},
    {"maxBlocksPerHost at most 1000000", FieldErrorReason::kInvalid,
     "spec.maxBlocksPerHost in body should be less than or equal to 1000000",
     [](const IPAMConfigurationSpec& s) { return s.maxBlocksPerHost <= 1000000; }},
    {"ipCooldownSeconds at least 0", FieldErrorReason::kInvalid,
     "spec.ipCooldownSeconds in body should be greater than or equal to 0",
     [](const IPAMConfigurationSpec& s) { return s.ipCooldownSeconds >= 0; }},
    {"ipCooldownSeconds at most 1200", FieldErrorReason::kInvalid,
     "spec.ipCooldownSeconds in body should be less than or equal to 1200",
     [](const IPAMConfigurationSpec& s) { return s.ipCooldownSeconds <= 1200; }},
    {"kubeVirtVMAddressPersistence is Enabled or Disabled", FieldErrorReason::kInvalid,
     "spec.kubeVirtVMAddressPersistence in body should be one of [Enabled Disabled]",
     [](const IPAMConfigurationSpec& s) {
       return !s.kubeVirtVMAddressPersistence || *s.kubeVirtVMAddressPersistence == kVMAddressPersistenceEnabled ||
              *s.kubeVirtVMAddressPersistence == kVMAddressPersistenceDisabled;
     }},
};

/// The checks of the BlockAffinity definition on a spec: the state enumeration and the CIDR
/// format.
inline constexpr CrdCheck<BlockAffinitySpec> kBlockAffinityChecks[] = {
    {"state is a known state", FieldErrorReason::kInvalid,
     "spec.state in body should be one of [ confirmed pending pendingDeletion]",
     [](const BlockAffinitySpec& s) {
       return s.state.empty() || s.state == kBlockAffinityStateConfirmed || s.state == kBlockAffinityStatePending ||
              s.state == kBlockAffinityStatePendingDeletion;
     }},
    {"cidr has the CIDR format", FieldErrorReason::kInvalid, "spec.cidr in body must be of type cidr",
     [](const BlockAffinitySpec& s) { return internal::IsCIDRText(s.cidr); }},
};

}  // namespace nerova::api
