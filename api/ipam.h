#pragma once
// api/ipam.h: the served IPAM kinds: blocks, handles, the IPAM configuration and block affinities.
//
//   IPAMBlock, IPAMBlockList
//   IPAMHandle, IPAMHandleList
//   IPAMConfiguration, IPAMConfigurationList
//   BlockAffinity, BlockAffinityList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of an IPAMBlock.
struct IPAMBlockSpec {
  friend bool operator==(const IPAMBlockSpec&, const IPAMBlockSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("IPAMBlockSpec"); }
};

/// IPAMBlock: an allocation block of addresses.
NEROVA_API_KIND(IPAMBlock);

/// The desired state of an IPAMHandle.
struct IPAMHandleSpec {
  friend bool operator==(const IPAMHandleSpec&, const IPAMHandleSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("IPAMHandleSpec"); }
};

/// IPAMHandle: a handle holding addresses of one owner.
NEROVA_API_KIND(IPAMHandle);

/// The desired state of an IPAMConfiguration.
struct IPAMConfigurationSpec {
  friend bool operator==(const IPAMConfigurationSpec&, const IPAMConfigurationSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("IPAMConfigurationSpec"); }
};

/// IPAMConfiguration: the cluster's IPAM settings.
NEROVA_API_KIND(IPAMConfiguration);

/// The desired state of a BlockAffinity.
struct BlockAffinitySpec {
  friend bool operator==(const BlockAffinitySpec&, const BlockAffinitySpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("BlockAffinitySpec"); }
};

/// BlockAffinity: the tie of an allocation block to a host.
NEROVA_API_KIND(BlockAffinity);

}  // namespace nerova::api
