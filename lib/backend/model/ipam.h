#pragma once
// lib/backend/model/ipam.h: the stored IPAM values besides blocks, and the block-affinity labels.
//
//   BlockAffinity     the value of a block-affinity key: its state and deletion mark
//   IPAMHandle        the value of a handle key: addresses held per block, deletion mark
//   IPAMConfig        the value of the IPAM configuration key
//   IPAMHost          the value of an IPAM host key: an empty record
//   kLabelHostnameHash, kLabelAffinityType, kLabelIPVersion   the block-affinity label keys
//   HashHostnameForLabel, EnsureBlockAffinityLabels(V3), CalculateBlockAffinityLabelSelector
//
//   internalapi::BlockAffinity a{.spec = {.node = "node-1", .type = "host", .cidr = "10.0.0.0/26"}};
//   EnsureBlockAffinityLabels(a);
//   // labels: nerova.dev/affinity-type=host, nerova.dev/hostname-hash=<52 characters>,
//   //         nerova.dev/ip-version=4
//   CalculateBlockAffinityLabelSelector("node-1", "", 4);   // hostname-hash and ip-version
//
// IPAMHandle and IPAMConfig are the records of the served handle spec and of the internal
// configuration spec under the stored JSON keys: a stored handle does not write its ID (the
// key carries it), and the configuration's first two keys are in snake case and left out when
// false.

#include "api/ipam.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/label_selector.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::model {

/// The value of a block-affinity key (the key names the block, the host and the type).
struct BlockAffinity {
  /// "pending", "confirmed" or "pendingDeletion".
  nerova::api::BlockAffinityState state{};
  /// Readers treat a marked affinity as not existing.
  bool deleted = false;

  friend bool operator==(const BlockAffinity&, const BlockAffinity&) = default;
  NEROVA_JSON_CODEC(BlockAffinity);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BlockAffinity", json::Field("state", &BlockAffinity::state),
                        json::Field("deleted", &BlockAffinity::deleted));
  }
};

/// The value of a handle key. handleID is not written: with the etcd datastore it stays empty
/// after a read and the key carries the ID.
struct IPAMHandle : nerova::api::IPAMHandleSpec {
  IPAMHandle() = default;
  explicit IPAMHandle(nerova::api::IPAMHandleSpec spec) : nerova::api::IPAMHandleSpec(std::move(spec)) {}

  friend bool operator==(const IPAMHandle&, const IPAMHandle&) = default;
  NEROVA_JSON_CODEC(IPAMHandle);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPAMHandle", json::Field("block", &IPAMHandle::block),
                        json::Field("deleted", &IPAMHandle::deleted));
  }
};

/// The value of the IPAM configuration key.
struct IPAMConfig : apis::internalapi::IPAMConfigSpec {
  IPAMConfig() = default;
  explicit IPAMConfig(apis::internalapi::IPAMConfigSpec spec) : apis::internalapi::IPAMConfigSpec(std::move(spec)) {}

  friend bool operator==(const IPAMConfig&, const IPAMConfig&) = default;
  NEROVA_JSON_CODEC(IPAMConfig);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "IPAMConfig", json::Field("strict_affinity", &IPAMConfig::strictAffinity, json::kOmitEmpty),
        json::Field("auto_allocate_blocks", &IPAMConfig::autoAllocateBlocks, json::kOmitEmpty),
        json::Field("maxBlocksPerHost", &IPAMConfig::maxBlocksPerHost, json::kOmitEmpty),
        json::Field("kubeVirtVMAddressPersistence", &IPAMConfig::kubeVirtVMAddressPersistence, json::kOmitEmpty),
        json::Field("ipCooldownSeconds", &IPAMConfig::ipCooldownSeconds, json::kOmitEmpty));
  }
};

/// The value of an IPAM host key, written as {}: the key alone marks the host.
struct IPAMHost {
  friend bool operator==(const IPAMHost&, const IPAMHost&) = default;
  NEROVA_JSON_CODEC(IPAMHost);
  static constexpr auto JsonFields() { return stdx::json::Fields("IPAMHost"); }
};

/// The label keys every stored block affinity carries.
inline constexpr std::string_view kLabelHostnameHash = "nerova.dev/hostname-hash";
inline constexpr std::string_view kLabelAffinityType = "nerova.dev/affinity-type";
inline constexpr std::string_view kLabelIPVersion = "nerova.dev/ip-version";

/// The hostname-hash label value: the SHA3-256 digest of the name's bytes in base32 (RFC 4648
/// alphabet, no padding), 52 characters of A-Z and 2-7.
std::string HashHostnameForLabel(std::string_view hostname);

/// Sets the three labels from a's spec (host hash, type as stored, "6" when the CIDR text holds
/// ":" else "4"); other labels stay.
void EnsureBlockAffinityLabels(apis::internalapi::BlockAffinity& a);
/// The same on the served kind.
void EnsureBlockAffinityLabelsV3(nerova::api::BlockAffinity& a);

/// The selector of stored affinities with the given host (empty: any), type (empty: any) and IP
/// version (0: any): each given one must equal its label. Nothing when none is given.
std::optional<platform::k8s::meta::LabelSelector> CalculateBlockAffinityLabelSelector(std::string_view host,
                                                                                      std::string_view affinityType,
                                                                                      int ipVersion);

}  // namespace nerova::backend::model
