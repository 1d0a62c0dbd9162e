#pragma once
// lib/apis/internalapi/ipam.h: the custom-resource forms of the stored IPAM values, as the
// Kubernetes datastore keeps them (group "crd.nerova.dev", version v1).
//
//   IPAMBlock, IPAMBlockList           spec: api::IPAMBlockSpec (the served record, same keys)
//   IPAMHandle, IPAMHandleList         spec: api::IPAMHandleSpec
//   IPAMConfig, IPAMConfigList         spec: IPAMConfigSpec (64-bit limits)
//   BlockAffinity, BlockAffinityList   spec: BlockAffinitySpec (deletion mark as text)
//   ParseDeletedMark / DeletedMarkText the text form of a block affinity's deletion mark
//   IPAMHandleObjectName               the object name of a handle (its ID in lower case)
//
//   BlockAffinity a{.typeMeta = {.kind = std::string(kKindBlockAffinity),
//                                .apiVersion = std::string(api::constants::kCRDGroupVersion)},
//                   .spec = {.state = "confirmed", .node = "node-1", .cidr = "10.0.0.0/26",
//                            .deleted = DeletedMarkText(false)}};
//   NEROVA_TRY(bool gone, ParseDeletedMark(a.spec.deleted));   // false
//
// Each kind mirrors a stored value of the datastore model field by field: the block, handle and
// attribute records are the very records of the served kinds (api/ipam.h); IPAMConfigSpec is
// also the record of the stored configuration value. All four kinds are cluster-wide. An
// IPAMBlock writes no "affinity" when it has none. Every BlockAffinity carries the three
// block-affinity labels, which the datastore model sets before the object is written.

#include "api/constants/constants.h"
#include "api/frame.h"
#include "api/ipam.h"
#include "lib/apis/internalapi/vm_address_persistence.h"
#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::apis::internalapi {

/// The kind names of the custom-resource forms.
inline constexpr std::string_view kKindIPAMBlock = "IPAMBlock";
inline constexpr std::string_view kKindIPAMHandle = "IPAMHandle";
inline constexpr std::string_view kKindIPAMConfig = "IPAMConfig";
inline constexpr std::string_view kKindBlockAffinity = "BlockAffinity";

/// The one IPAM configuration object's name.
inline constexpr std::string_view kIPAMConfigName = "default";

/// The affinity types of a block affinity.
inline constexpr std::string_view kAffinityTypeHost = "host";
inline constexpr std::string_view kAffinityTypeVirtual = "virtual";

/// The attributes of one or more allocations of a block (the served and stored record).
using AllocationAttribute = api::AllocationAttribute;

/// The block's spec: the served record, whose keys this form shares. "strictAffinity" has no
/// counterpart in the stored value: a block made from a spec drops it (model::AllocationBlock),
/// so a spec taken from a stored block writes it false.
using IPAMBlockSpec = api::IPAMBlockSpec;
/// IPAMBlock: an allocation block; the object's name is the block's network in name form.
NEROVA_API_KIND(IPAMBlock);

/// The handle's spec: the served record. The object name is the ID in lower case, so the exact
/// ID lives in handleID.
using IPAMHandleSpec = api::IPAMHandleSpec;
/// IPAMHandle: the addresses one owner holds.
NEROVA_API_KIND(IPAMHandle);

/// The object name of the handle handleID: the ID in lower case.
std::string IPAMHandleObjectName(std::string_view handleID);

/// The cluster's IPAM settings, with 64-bit limits.
struct IPAMConfigSpec {
  /// No borrowing of addresses from other hosts' blocks.
  bool strictAffinity = false;
  /// Blocks are allocated to hosts automatically.
  bool autoAllocateBlocks = false;
  /// When not 0, the most blocks affine to one host.
  int64_t maxBlocksPerHost = 0;
  /// Whether KubeVirt virtual machines keep their addresses; absent counts as "Enabled".
  std::optional<VMAddressPersistence> kubeVirtVMAddressPersistence{};
  /// The least age in seconds of a released address before it is reused.
  int64_t ipCooldownSeconds = 0;

  friend bool operator==(const IPAMConfigSpec&, const IPAMConfigSpec&) = default;
  NEROVA_JSON_CODEC(IPAMConfigSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "IPAMConfigSpec", json::Field("strictAffinity", &IPAMConfigSpec::strictAffinity),
        json::Field("autoAllocateBlocks", &IPAMConfigSpec::autoAllocateBlocks),
        json::Field("maxBlocksPerHost", &IPAMConfigSpec::maxBlocksPerHost, json::kOmitEmpty),
        json::Field("kubeVirtVMAddressPersistence", &IPAMConfigSpec::kubeVirtVMAddressPersistence, json::kOmitEmpty),
        json::Field("ipCooldownSeconds", &IPAMConfigSpec::ipCooldownSeconds, json::kOmitEmpty));
  }
};

/// IPAMConfig: the one IPAM configuration object, named "default".
NEROVA_API_KIND(IPAMConfig);

/// A host's claim on a block, as stored in the custom resource.
struct BlockAffinitySpec {
  /// "pending", "confirmed" or "pendingDeletion".
  std::string state{};
  /// The host that owns the block.
  std::string node{};
  /// "host" or "virtual"; an object without type is a host affinity.
  std::string type{};
  /// The block's network.
  std::string cidr{};
  /// The deletion mark as text: "true" or "false" (see ParseDeletedMark).
  std::string deleted{};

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

/// BlockAffinity: the tie of a block to a host.
NEROVA_API_KIND(BlockAffinity);

/// The affinity type of spec, "host" when none is stored.
inline std::string_view AffinityTypeOf(const BlockAffinitySpec& spec) {
  return spec.type.empty() ? kAffinityTypeHost : std::string_view(spec.type);
}

/// The text form of a deletion mark: "true" or "false".
inline std::string DeletedMarkText(bool deleted) { return deleted ? "true" : "false"; }

/// The deletion mark of a stored text: empty text is false, the boolean texts of
/// stdx::gofmt::ParseBool are read as such, and any other text fails with "Failed to parse
/// deleted value as bool: <the parser's error>".
inline Result<bool> ParseDeletedMark(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  Result<bool> parsed = stdx::gofmt::ParseBool(text);
  if (!parsed) {
    return Error::New("Failed to parse deleted value as bool: " + parsed.error().Message());
  }
  return *parsed;
}

}  // namespace nerova::apis::internalapi
