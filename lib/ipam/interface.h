#pragma once
// lib/ipam/interface.h: the address-management engine's one public interface, and the two
// sources it reads pools and reservations from.
//
//   Interface                the engine's 20 operations
//   PoolAccessorInterface    the IP pools (served by the resource client)
//   IPReservationInterface   the IP reservations (served by the resource client)
//   AutoAssignResult, ClaimAffinityResult, ReleaseIPsResult, EnsureBlockResult
//
//   ipam::AutoAssignResult got = engine.AutoAssign(ctx, args);
//   if (got.error) { ... }            // got.v4 still lists what was assigned before the failure
//   for (const net::IPNet& ip : got.v4->ips) { ... }
//
// The engine keeps no state of its own and no cache: every operation reads what it needs from
// the datastore and writes back with compare-and-swap on the stored revision. Any number of
// tasks may call one engine, or several engines, at once. Every operation takes a context
// first, which bounds each datastore call it makes.

#include "api/ippool.h"
#include "api/ipreservation.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/key.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nerova::ipam {

/// The IP pools address management may use. Safe from several tasks at once.
class PoolAccessorInterface {
 public:
  virtual ~PoolAccessorInterface() = default;
  /// Every pool, enabled or not, in the order listed; or the listing's error.
  virtual Result<std::vector<api::IPPool>> GetAllPools(const Context& ctx) = 0;
  /// The pools of ipVersion (4 or 6; any other gives none) that addresses may be taken from,
  /// with their defaults filled in; or the listing's error.
  virtual Result<std::vector<api::IPPool>> GetEnabledPools(const Context& ctx, int ipVersion) = 0;
};

/// The IP reservations. Safe from several tasks at once.
class IPReservationInterface {
 public:
  virtual ~IPReservationInterface() = default;
  /// Every reservation, or the listing's error.
  virtual Result<api::IPReservationList> List(const Context& ctx) = 0;
};

/// What AutoAssign assigned for each version (absent when none was asked for, or when it
/// failed before it started on that version), and the error that stopped it. Addresses listed
/// beside an error stay assigned.
struct [[nodiscard]] AutoAssignResult {
  std::optional<IPAMAssignments> v4{};
  std::optional<IPAMAssignments> v6{};
  std::optional<Error> error{};
};

/// The blocks ClaimAffinity claimed and those that another owner holds (or that have no
/// affinity), each in walk order, and the error that stopped the walk.
struct [[nodiscard]] ClaimAffinityResult {
  std::vector<net::IPNet> claimed{};
  std::vector<net::IPNet> failed{};
  std::optional<Error> error{};
};

/// The addresses ReleaseIPs found unallocated, the options it released, and the first error of
/// any block; an error of one block does not stop the others.
struct [[nodiscard]] ReleaseIPsResult {
  std::vector<net::IP> unallocated{};
  std::vector<ReleaseOptions> released{};
  std::optional<Error> error{};
};

/// The host's block of each version EnsureBlock was asked about.
struct EnsureBlockResult {
  std::optional<net::IPNet> v4{};
  std::optional<net::IPNet> v6{};
};

/// The address-management engine. Operations in the order of the engine's contract.
class Interface {
 public:
  virtual ~Interface() = default;

  /// Assigns args.ip; ResourceAlreadyExists when it is taken.
  virtual Result<void> AssignIP(const Context& ctx, const AssignIPArgs& args) = 0;
  /// Assigns up to num4 IPv4 and num6 IPv6 addresses from the host's blocks.
  virtual AutoAssignResult AutoAssign(const Context& ctx, const AutoAssignArgs& args) = 0;
  /// Claims for affinity every block of cidr.
  virtual ClaimAffinityResult ClaimAffinity(const Context& ctx, const net::IPNet& cidr,
                                            const AffinityConfig& affinity) = 0;
  /// Makes sure the host holds a block of each version whose reservation args give.
  virtual Result<EnsureBlockResult> EnsureBlock(const Context& ctx, const BlockArgs& args) = 0;
  /// Writes back block (as the caller read it) when a collection of its cooled addresses
  /// changes it; the caller's pair is not changed.
  virtual Result<void> GarbageCollectColdIPs(const Context& ctx, const IPAMConfig& config,
                                             const backend::model::KVPair& block) = 0;
  /// The handle and owner attributes of an assigned address.
  virtual Result<backend::model::AllocationAttribute> GetAssignmentAttributes(const Context& ctx, const net::IP& ip) = 0;
  /// The stored configuration with its defaults.
  virtual Result<IPAMConfig> GetIPAMConfig(const Context& ctx) = 0;
  /// The use of the pools args names (all when none).
  virtual Result<std::vector<PoolUtilization>> GetUtilization(const Context& ctx, const GetUtilizationArgs& args) = 0;
  /// The addresses recorded under handleID.
  virtual Result<std::vector<net::IP>> IPsByHandle(const Context& ctx, std::string_view handleID) = 0;
  /// Moves an assigned address to another handle.
  virtual Result<void> MoveIPToHandle(const Context& ctx, const net::IP& ip, const MoveOptions& options) = 0;
  /// Releases host's affinity to every block of cidr.
  virtual Result<void> ReleaseAffinity(const Context& ctx, const net::IPNet& cidr, std::string_view host,
                                       bool mustBeEmpty) = 0;
  /// Releases the affinity of one block, whoever holds it.
  virtual Result<void> ReleaseBlockAffinity(const Context& ctx, const backend::model::AllocationBlock& block,
                                            bool mustBeEmpty) = 0;
  /// Releases every address recorded under handleID.
  virtual Result<void> ReleaseByHandle(const Context& ctx, std::string_view handleID) = 0;
  /// Releases every affinity of the owner.
  virtual Result<void> ReleaseHostAffinities(const Context& ctx, const AffinityConfig& affinity,
                                             bool mustBeEmpty) = 0;
  /// Releases the given addresses.
  virtual ReleaseIPsResult ReleaseIPs(const Context& ctx, std::span<const ReleaseOptions> options) = 0;
  /// Releases the affinities of every block of the pool.
  virtual Result<void> ReleasePoolAffinities(const Context& ctx, const net::IPNet& pool) = 0;
  /// Releases the owner's affinities and deletes its IPAM host record.
  virtual Result<void> RemoveIPAMHost(const Context& ctx, const AffinityConfig& affinity) = 0;
  /// Replaces the stored configuration.
  virtual Result<void> SetIPAMConfig(const Context& ctx, const IPAMConfig& config) = 0;
  /// Changes the owner attributes of an address recorded under handleID.
  virtual Result<void> SetOwnerAttributes(const Context& ctx, const net::IP& ip, std::string_view handleID,
                                          const OwnerAttributeUpdates& updates,
                                          const std::optional<OwnerAttributePreconditions>& preconditions) = 0;
  /// Brings the node's block affinities written by older versions up to the current form.
  virtual Result<void> UpgradeHost(const Context& ctx, std::string_view nodeName) = 0;
};
using InterfacePtr = std::unique_ptr<Interface>;

}  // namespace nerova::ipam
