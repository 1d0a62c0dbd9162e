#pragma once
// lib/ipam/ipam_client.h: the address-management engine over the backend Client.
//
//   IPAMClient          the engine, the one implementation of Interface
//   IPAMClientOptions   what it is built from; NewIPAMClient
//   kWindowsHostKey     the request value naming the host's operating system ("windowsHost")
//   DefaultIPAMConfig   the configuration in force when none is stored
//   kMaxRetries, MaxRetriesError   the bound of every compare-and-swap loop and its error
//
//   ipam::InterfacePtr engine = ipam::NewIPAMClient({.client = backend, .pools = pools,
//                                                    .reservations = reservations});
//   NEROVA_TRY(ipam::IPAMConfig config, engine->GetIPAMConfig(ctx));
//
// The engine keeps no state of its own and no cache: every operation reads what it needs
// through the backend Client and writes back with compare-and-swap on the stored revision,
// repeating the whole read-change-write on an update conflict up to kMaxRetries times. Nearly
// every operation starts with GetIPAMConfig, whose check refuses a configuration without strict
// affinity on Windows hosts; the request's context names the host's operating system under
// kWindowsHostKey, and without it the host is taken to be a Windows one.
//
// The engine's fields are set when it is built and never change, so any number of tasks may
// call one engine, or several engines over one datastore, at once. The backend, the pool and
// reservation sources are shared with whoever built the engine; the clock and the host-name
// source must outlive it.

#include "api/ippool.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/api/client.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/key.h"
#include "lib/ipam/block_store.h"
#include "lib/ipam/interface.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/ipam/addr_filter.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/os/hostname.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::ipam {

/// The request value naming the operating system of the host the request acts for; absent
/// means "windows". Nothing in the system sets it; tests use it to act for another system.
inline constexpr stdx::context::ValueKey<std::string> kWindowsHostKey{"windowsHost"};

/// The operating system name the Windows check applies to.
inline constexpr std::string_view kWindowsOS = "windows";

/// How many times a compare-and-swap loop reads, changes and writes before it gives up.
inline constexpr int kMaxRetries = 100;

/// "Max retries hit - excessive concurrent IPAM requests": a loop spent kMaxRetries attempts.
Error MaxRetriesError();

/// The configuration used, never written, when none is stored: no strict affinity, automatic
/// block allocation, no block limit, KubeVirt address persistence "Enabled", no cooldown.
IPAMConfig DefaultIPAMConfig();

/// What an engine is built from.
struct IPAMClientOptions {
  /// Reads and writes the configuration, blocks, handles, affinities and nodes.
  backend::api::ClientSharedPtr client{};
  /// Lists the IP pools.
  std::shared_ptr<PoolAccessorInterface> pools{};
  /// Lists the IP reservations.
  std::shared_ptr<IPReservationInterface> reservations{};
  /// Claim, release and sequence-number times, cooldowns, clean-up deadlines; the real clock
  /// when null.
  stdx::clock::Clock* clock = nullptr;
  /// This machine's host name, for requests that name no host; the system's when null.
  const platform::os::HostNameSource* hostNames = nullptr;
  /// How many blocks ReleaseIPs releases at once; the processors the process may use when 0.
  int releaseTasks = 0;
};

/// The pools a request may use (in their order) and every enabled pool of its IP version.
struct DeterminedPools {
  std::vector<api::IPPool> selected{};
  std::vector<api::IPPool> enabled{};
};

/// The pools a request may use, after the narrowing by intended use, and the host's affine
/// blocks inside them, in listing order.
struct HostAffinityBlocks {
  std::vector<api::IPPool> pools{};
  std::vector<net::IPNet> affineBlocks{};
};

/// What automatic assignment of one IP version gave: the result so far, absent when it failed
/// before the result was made, and the error that stopped it.
struct [[nodiscard]] VersionAssignment {
  std::optional<IPAMAssignments> assignments{};
  std::optional<Error> error{};
};

/// What one request has seen of a handle record that counts more addresses than its blocks
/// hold: the record's revision and when that was first seen. See IPAMClient::RecountHandle.
struct HandleRecount {
  std::string revision{};
  stdx::clock::MonoTime firstSeen{};
};

/// The engine.
class IPAMClient final : public Interface {
 public:
  explicit IPAMClient(IPAMClientOptions options);

  // Interface
  Result<void> AssignIP(const Context& ctx, const AssignIPArgs& args) override;
  AutoAssignResult AutoAssign(const Context& ctx, const AutoAssignArgs& args) override;
  ClaimAffinityResult ClaimAffinity(const Context& ctx, const net::IPNet& cidr, const AffinityConfig& affinity) override;
  Result<EnsureBlockResult> EnsureBlock(const Context& ctx, const BlockArgs& args) override;
  Result<void> GarbageCollectColdIPs(const Context& ctx, const IPAMConfig& config,
                                     const backend::model::KVPair& block) override;
  Result<backend::model::AllocationAttribute> GetAssignmentAttributes(const Context& ctx, const net::IP& ip) override;
  /// The stored configuration, or DefaultIPAMConfig when none is stored; on a Windows host
  /// (see kWindowsHostKey) a configuration without strict affinity fails with "global strict
  /// affinity should not be false for Windows node".
  Result<IPAMConfig> GetIPAMConfig(const Context& ctx) override;
  Result<std::vector<PoolUtilization>> GetUtilization(const Context& ctx, const GetUtilizationArgs& args) override;
  /// The addresses, in ordinal order per block, held under the handle (matched by its handle
  /// part) in the blocks its record names; blocks that cannot be read are passed over, cooling
  /// addresses are not listed. ResourceDoesNotExist when the handle has no record.
  Result<std::vector<net::IP>> IPsByHandle(const Context& ctx, std::string_view handleID) override;
  Result<void> MoveIPToHandle(const Context& ctx, const net::IP& ip, const MoveOptions& options) override;
  Result<void> ReleaseAffinity(const Context& ctx, const net::IPNet& cidr, std::string_view host,
                               bool mustBeEmpty) override;
  Result<void> ReleaseBlockAffinity(const Context& ctx, const backend::model::AllocationBlock& block,
                                    bool mustBeEmpty) override;
  Result<void> ReleaseByHandle(const Context& ctx, std::string_view handleID) override;
  Result<void> ReleaseHostAffinities(const Context& ctx, const AffinityConfig& affinity, bool mustBeEmpty) override;
  ReleaseIPsResult ReleaseIPs(const Context& ctx, std::span<const ReleaseOptions> options) override;
  Result<void> ReleasePoolAffinities(const Context& ctx, const net::IPNet& pool) override;
  Result<void> RemoveIPAMHost(const Context& ctx, const AffinityConfig& affinity) override;
  /// Replaces the stored configuration with config. Nothing is written when config equals the
  /// current one. Refused, writing nothing: both strict affinity and automatic block allocation
  /// off; a block limit without strict affinity; and on a Windows host strict affinity off, so
  /// that no write can lock the engine out. The current configuration must itself pass
  /// GetIPAMConfig.
  Result<void> SetIPAMConfig(const Context& ctx, const IPAMConfig& config) override;
  Result<void> SetOwnerAttributes(const Context& ctx, const net::IP& ip, std::string_view handleID,
                                  const OwnerAttributeUpdates& updates,
                                  const std::optional<OwnerAttributePreconditions>& preconditions) override;
  Result<void> UpgradeHost(const Context& ctx, std::string_view nodeName) override;

  // Steps the engine's operations share.
  /// requested when not empty, else this machine's host name, trimmed and in lower case
  /// ("Failed to acquire hostname: ..." when it cannot be had).
  Result<std::string> DecideHostname(std::string_view requested) const;
  /// After addresses left block: when the pool holding the block no longer selects the node
  /// its affinity names, releases that affinity if the block is empty. A node or pool that no
  /// longer exists, a block that is not empty or has changed owner count as success. A block
  /// without affinity text fails with "could not parse affinity config".
  Result<void> EnsureConsistentAffinity(const Context& ctx, const IPAMConfig& config,
                                        const backend::model::AllocationBlock& block) const;
  /// Counts num more of the handle's addresses in block, creating its record when there is
  /// none. With maxAllocPerIPVersion above 0, refuses with ErrMaxAllocReached (writing
  /// nothing) when the handle would hold more addresses of block's IP version. Any write
  /// failure is retried from a fresh read, up to kMaxRetries attempts; an ended context ends
  /// it at once with its error. A write whose outcome the failure leaves open is settled first
  /// (internal::SettleWrite); when it applied but the context has ended, the count is taken
  /// off again.
  Result<void> IncrementHandle(const Context& ctx, std::string_view handleID, const net::IPNet& block, int64_t num,
                               int64_t maxAllocPerIPVersion) const;
  /// Counts num fewer of the handle's addresses in block, deleting the record with its last
  /// entry. The first attempt works on stored (the record as the caller read it) when given,
  /// and never changes it; update conflicts are retried from a fresh read, and a write whose
  /// outcome is open is settled before any retry, so that the count never comes off twice.
  /// ResourceDoesNotExist when there is no record.
  Result<void> DecrementHandle(const Context& ctx, std::string_view handleID, const net::IPNet& block, int64_t num,
                               const backend::model::KVPair* stored) const;
  /// The context an undo runs under once the caller's work failed: when the caller's deadline
  /// is less than 30 seconds away, one with the caller's values, without its cancellation,
  /// ending 30 seconds from now by the engine's clock; otherwise a cancellable child of ctx.
  /// The caller cancels it when the undo is done.
  stdx::context::CancelableContext ContextForCleanup(const Context& ctx) const;

  // Assignment steps (pool_selection.cc, block_acquire.cc, assign.cc).
  /// The enabled pools of ipVersion whose block size is at most maxPrefixLen, keyed by their
  /// masked CIDR text (a later pool replacing an earlier one of the same text): exactly those
  /// requested, in request order, when requested is not empty ("the given pool (<cidr>) does
  /// not exist, or is not enabled" for one missing); else those in mode "Automatic" whose node
  /// and namespace selectors take node and ns, in the accessor's order. ErrNoQualifiedPool
  /// when no enabled pool fits maxPrefixLen.
  Result<DeterminedPools> DeterminePools(const Context& ctx, std::span<const net::IPNet> requested, int ipVersion,
                                         const apis::internalapi::Node& node,
                                         const std::optional<platform::k8s::core::Namespace>& ns,
                                         int maxPrefixLen) const;
  /// The request's pools (DeterminePools, then PoolsForUse) and host's affine blocks in them.
  /// Reads the host's node, or for the use "LoadBalancer" takes the synthetic "load-balancer"
  /// node without labels and the affinity type "virtual". An affine block whose pool no longer
  /// selects the node loses its affinity when it is empty; failures there are only logged.
  Result<HostAffinityBlocks> PrepareAffinityBlocksForHost(const Context& ctx, const IPAMConfig& config,
                                                          std::span<const net::IPNet> requested, int ipVersion,
                                                          std::string_view host,
                                                          const std::optional<HostReservedAttr>& reserved,
                                                          const api::IPPoolAllowedUse& use,
                                                          const std::optional<platform::k8s::core::Namespace>& ns) const;
  /// The first num addresses of ipVersion the handle holds, each as a host network, once it
  /// holds that many; ErrInsufficientIPsByHandle otherwise (after RecountHandle when recount
  /// is given).
  Result<std::vector<net::IPNet>> HandleMaxAllocReached(const Context& ctx, std::string_view handleID, int64_t num,
                                                        int ipVersion, HandleRecount* recount);
  const BlockReaderWriter& BlockStore() const { return blockReaderWriter_; }
  backend::api::Client& Client() const { return *client_; }
  stdx::clock::Clock& Clock() const { return *clock_; }

 private:
  // The block search works on the engine's blocks through GetBlockFromAffinity.
  friend struct BlockAssignState;

  // The block behind affinity, held by affinity's owner: created through a claim when it does
  // not exist; ErrStaleAffinity (the affinity deleted) when it carries another owner or none;
  // a pending or pending-deletion affinity confirmed, the block rewritten in between.
  Result<backend::model::KVPair> GetBlockFromAffinity(const Context& ctx, const backend::model::KVPair& affinity,
                                                      const std::optional<HostReservedAttr>& reserved,
                                                      const AffinityConfig& owner);
  // Up to num free addresses of block (as read), counted on handleID first and written with
  // compare-and-swap. A write whose outcome is open is settled: applied, the addresses are
  // given; known not applied, the count is undone and the write's error returned; still
  // unknown, the count stays and the error is returned. An empty list, writing nothing, when
  // the block has none to give.
  Result<std::vector<net::IPNet>> AssignFromExistingBlock(const Context& ctx, const IPAMConfig& config,
                                                          const backend::model::KVPair& block, int64_t num,
                                                          const std::optional<std::string>& handleID,
                                                          const std::optional<OwnerAttributes>& attrs,
                                                          bool affinityCheck, int64_t maxAllocPerIPVersion,
                                                          const AffinityConfig& affinity, const AddrFilter& reserved) const;
  // Whether the handle's record counts more addresses in some block than the block holds
  // under the handle, as left by a process that stopped between counting and writing the
  // block. The first such sight is noted in recount; when the record, unchanged since (same
  // revision), still counts too many a second later by the engine's clock, it is written back
  // with the true counts at that revision (deleted when nothing is left) and true is given.
  // A request in flight finishes its block write well within that second.
  Result<bool> RecountHandle(const Context& ctx, std::string_view handleID, HandleRecount& recount);
  // Automatic assignment of args' addresses of one IP version for host (see AutoAssign): the
  // result so far (absent on failures before it was made) and the error that stopped it.
  VersionAssignment AutoAssignVersion(const Context& ctx, const AutoAssignArgs& args, int ipVersion,
                                      std::string_view host);
  // The host's block of ipVersion for EnsureBlock: its first affine block, full or not, else a
  // new claim with reserved's ordinals; no block limit applies.
  Result<net::IPNet> EnsureBlock(const Context& ctx, const HostReservedAttr& reserved,
                                 std::span<const net::IPNet> pools, int ipVersion, const AffinityConfig& affinity);
  // The handle's record: under its handle part, or, when the ID has a carriage return and
  // nothing is stored under the part, under the whole ID.
  Result<backend::model::KVPair> GetHandle(const Context& ctx, std::string_view handleID) const;
  // After a write of intended (null: a deletion) made from the record read failed without
  // telling whether it applied: whether the record holds it, settled under a fresh context.
  Result<bool> SettleHandleWrite(const Context& ctx, const backend::model::KVPair& read,
                                 const backend::model::KVPair* intended) const;

  backend::api::ClientSharedPtr client_;
  std::shared_ptr<PoolAccessorInterface> pools_;
  BlockReaderWriter blockReaderWriter_;
  std::shared_ptr<IPReservationInterface> reservations_;
  stdx::clock::Clock* clock_;
  const platform::os::HostNameSource* hostNames_;
  int releaseTasks_;
};

/// A new engine over options; builds nothing else and reads nothing.
InterfacePtr NewIPAMClient(IPAMClientOptions options);

}  // namespace nerova::ipam
