#pragma once
// lib/ipam/records.h: the requests, results and settings that address management takes and
// gives.
//
//   AffinityConfig, AffinityType      whose blocks an affinity binds ("host" or "virtual")
//   IPAMConfig                        the engine's view of the stored IPAM configuration
//   HostReservedAttr                  addresses reserved at both ends of every new block
//   AutoAssignArgs, IPAMAssignments   automatic assignment and its per-version result
//   AssignIPArgs                      assignment of one given address
//   ReleaseOptions                    one address to release, optionally guarded
//   AttributeOwner                    the pod named by owner attributes; Matches
//   OwnerAttributeUpdates, OwnerAttributePreconditions, MoveOptions   owner changes and moves
//   BlockArgs                         the blocks a host must hold
//   GetUtilizationArgs, PoolUtilization, BlockUtilization             the utilization report
//   OwnerAttributes                   the string map of owner attributes, as blocks store it
//   HandlePart                        the part of a handle ID that identifies the handle
//
//   ipam::AutoAssignArgs args{.num4 = 1, .handleID = "k8s-pod-network.abc",
//                             .attrs = ipam::OwnerAttributes{{"namespace", "default"}, {"pod", "web-0"}},
//                             .hostname = "node-1",
//                             .hostReservedAttrIPv4s = ipam::WindowsHostReservedAttr(),
//                             .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)};
//
// Absent and empty differ wherever a member is optional: an attribute recorded with no owner
// map is another attribute than one recorded with an empty map.

#include "api/ippool.h"
#include "lib/backend/model/block.h"
#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/core/namespace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nerova::ipam {

/// The owner attributes of an allocation ("namespace", "pod", "node", "note", ...), in the map
/// type blocks store them in.
using OwnerAttributes = std::remove_cvref_t<decltype(*std::declval<backend::model::AllocationAttribute>().activeOwnerAttrs)>;

/// The handle under which the addresses reserved at the ends of a Windows host's blocks are
/// recorded, and the note recorded with them.
inline constexpr std::string_view kWindowsReservedHandle = "windows-reserved-ipam-handle";
inline constexpr std::string_view kWindowsReservedNote = "windows host rsvd";

/// The text of handleID before its first carriage return: the part that identifies the handle.
/// A handle without a carriage return is its own part.
std::string_view HandlePart(std::string_view handleID);

/// The kind of owner an affinity binds a block to.
using AffinityType = std::string;
/// The owner is a node; its name is the node name.
inline constexpr std::string_view kAffinityTypeHost = "host";
/// An owner that is not a node, such as the load-balancer addresses.
inline constexpr std::string_view kAffinityTypeVirtual = "virtual";

/// Whose blocks an affinity binds. A block records it as "<type>:<host>".
struct AffinityConfig {
  AffinityType affinityType{};
  std::string host{};

  /// "<type>:<host>", the block's form.
  std::string String() const { return affinityType + ":" + host; }
  friend bool operator==(const AffinityConfig&, const AffinityConfig&) = default;
};

/// The engine's view of the stored IPAM configuration.
struct IPAMConfig {
  /// Addresses come only from blocks affine to the requesting host.
  bool strictAffinity = false;
  /// New blocks may be claimed when the host's blocks are full.
  bool autoAllocateBlocks = false;
  /// The most blocks one host may hold; 0 for no limit.
  int64_t maxBlocksPerHost = 0;
  /// Whether KubeVirt virtual machines keep their addresses; absent when not configured.
  std::optional<api::VMAddressPersistence> kubeVirtVMAddressPersistence{};
  /// How long a released address stays unassignable: 0 for no wait, negative to free every
  /// cooling address at the next collection.
  int64_t ipCooldownSeconds = 0;

  friend bool operator==(const IPAMConfig&, const IPAMConfig&) = default;
};

/// Addresses reserved in every block that a request creates: the first startOfBlock and the
/// last endOfBlock ordinals, recorded under handle with the owner attribute "note" = note.
struct HostReservedAttr {
  int64_t startOfBlock = 0;
  int64_t endOfBlock = 0;
  std::string handle{};
  std::string note{};

  friend bool operator==(const HostReservedAttr&, const HostReservedAttr&) = default;
};

/// The reservation node start-up and the CNI plugin pass for IPv4 blocks on Windows hosts: the
/// network address, the next two and the last address.
inline HostReservedAttr WindowsHostReservedAttr() {
  return {.startOfBlock = 3,
          .endOfBlock = 1,
          .handle = std::string(kWindowsReservedHandle),
          .note = std::string(kWindowsReservedNote)};
}

/// A request for automatic assignment.
struct AutoAssignArgs {
  /// How many IPv4 and IPv6 addresses are wanted.
  int64_t num4 = 0;
  int64_t num6 = 0;
  /// The handle under which the addresses are recorded and counted.
  std::optional<std::string> handleID{};
  /// The active-owner attributes recorded with the addresses.
  std::optional<OwnerAttributes> attrs{};
  /// The host whose blocks are used; empty for this machine's host name.
  std::string hostname{};
  /// The pools to take addresses from; empty leaves the choice to the engine.
  std::vector<net::IPNet> ipv4Pools{};
  std::vector<net::IPNet> ipv6Pools{};
  /// The request's own block limit; 0 when not given.
  int64_t maxBlocksPerHost = 0;
  /// Reservations for the blocks created for each IP version.
  std::optional<HostReservedAttr> hostReservedAttrIPv4s{};
  std::optional<HostReservedAttr> hostReservedAttrIPv6s{};
  /// "Workload", "Tunnel" or "LoadBalancer": only pools allowing it serve the request.
  api::IPPoolAllowedUse intendedUse{};
  /// The most addresses of one IP version the handle may hold; 0 or less for no limit.
  int64_t maxAllocToHandlePerIPVersion = 0;
  /// The pod's namespace, matched against the pools' namespace selectors.
  std::optional<platform::k8s::core::Namespace> namespaceObject{};
};

/// The result of automatic assignment for one IP version.
struct IPAMAssignments {
  /// The assigned addresses, each with its block's prefix length.
  std::vector<net::IPNet> ips{};
  int ipVersion = 0;
  int64_t numRequested = 0;
  /// The reservation the request carried.
  std::optional<HostReservedAttr> hostReservedAttr{};
  /// Distinct notes on why fewer addresses were assigned than asked for.
  std::vector<std::string> msgs{};

  /// Appends msg unless an equal note is there already.
  void AddMsg(std::string msg);
  /// Nothing when at least numRequested addresses were assigned; otherwise "Assigned <n> out
  /// of <requested> requested IPv<version> addresses", then "; <note>" for each note and, with
  /// a reservation, "; HostReservedAttr: <its handle>".
  std::optional<Error> PartialFulfillmentError() const;

  friend bool operator==(const IPAMAssignments&, const IPAMAssignments&) = default;
};

/// A request to assign one given address.
struct AssignIPArgs {
  net::IP ip{};
  std::optional<std::string> handleID{};
  std::optional<OwnerAttributes> attrs{};
  std::string hostname{};
  std::optional<HostReservedAttr> hostReservedAttr{};
  api::IPPoolAllowedUse intendedUse{};
  int64_t maxAllocToHandlePerIPVersion = 0;
};

/// One address to release.
struct ReleaseOptions {
  /// The address in text form; required.
  std::string address{};
  /// When not empty, the address must still be recorded under this handle.
  std::string handle{};
  /// When given, it must equal the sequence number recorded for the address's allocation.
  std::optional<uint64_t> sequenceNumber{};

  /// The address; "failed to parse IP: <address>" when the text is not one.
  Result<net::IP> AsNetIP() const;
  friend bool operator==(const ReleaseOptions&, const ReleaseOptions&) = default;
};

/// The pod that owns an address, as owner attributes record it ("namespace" and "pod").
struct AttributeOwner {
  std::string namespaceName{};
  std::string name{};

  /// Whether attrs name owner. An owner with an empty namespace and name matches exactly an
  /// empty or absent map; any other owner needs both keys with its values. A null owner is a
  /// programming error: a panic-level line "Matches called on nil AttributeOwner".
  static bool Matches(const AttributeOwner* owner, const std::optional<OwnerAttributes>& attrs);
  friend bool operator==(const AttributeOwner&, const AttributeOwner&) = default;
};

/// How SetOwnerAttributes changes an allocation's owner attributes.
struct OwnerAttributeUpdates {
  std::optional<OwnerAttributes> activeOwnerAttrs{};
  bool clearActiveOwner = false;
  std::optional<OwnerAttributes> alternateOwnerAttrs{};
  bool clearAlternateOwner = false;
};

/// What must hold before SetOwnerAttributes changes anything.
struct OwnerAttributePreconditions {
  std::optional<AttributeOwner> expectedActiveOwner{};
  bool verifyActiveOwnerEmpty = false;
  std::optional<AttributeOwner> expectedAlternateOwner{};
  bool verifyAlternateOwnerEmpty = false;
};

/// Moving an allocated address to another handle.
struct MoveOptions {
  std::string toHandle{};
  /// The new active-owner attributes; absent clears them.
  std::optional<OwnerAttributes> attrs{};
  /// The owner the address must name now.
  std::optional<AttributeOwner> expectedOwner{};
  /// When not empty, the handle the address must be recorded under now.
  std::string expectedHandle{};
};

/// A request to make sure a host holds a block of each version whose reservation is given.
struct BlockArgs {
  std::string hostname{};
  std::vector<net::IPNet> ipv4Pools{};
  std::vector<net::IPNet> ipv6Pools{};
  std::optional<HostReservedAttr> hostReservedAttrIPv4s{};
  std::optional<HostReservedAttr> hostReservedAttrIPv6s{};
};

/// The pools to report, by name or CIDR; empty for all.
struct GetUtilizationArgs {
  std::vector<std::string> pools{};
};

/// The use of one block.
struct BlockUtilization {
  net::IPNet cidr{};
  int64_t capacity = 0;
  int64_t inUse = 0;
  int64_t reserved = 0;
  int64_t available = 0;

  friend bool operator==(const BlockUtilization&, const BlockUtilization&) = default;
};

/// The use of one pool: addresses in it, assigned, covered by reservations and free.
struct PoolUtilization {
  std::string name{};
  net::IPNet cidr{};
  int64_t capacity = 0;
  int64_t inUse = 0;
  int64_t reserved = 0;
  int64_t available = 0;
  std::vector<BlockUtilization> blocks{};

  friend bool operator==(const PoolUtilization&, const PoolUtilization&) = default;
};

}  // namespace nerova::ipam
