#pragma once
// node/pkg/tunnelip/tunnelip.h: the tunnel address allocator.
//
//   Run(ctx, runOnce)        NODENAME, the agent's environment settings and the datastore
//                            client, then one reconcile, or reconciles driven by a syncer of the
//                            IP pools and this node until ctx ends
//   ReconcileTunnelAddrs     one pass over the five address kinds of one node
//   Reconciler               the continuous mode: syncer callbacks in, reconciles out (Loop)
//
//   auto reconciler = std::make_shared<Reconciler>("node-1", client, tovakConfig);
//   auto syncer = tunnelipsyncer::New(backend, reconciler, "node-1");
//   syncer->Start();
//   Result<void> ended = reconciler->Loop(ctx);   // Ok once ctx ends
//
// For each kind (kKinds, in that order) the node keeps a still-valid address, gets one from the
// pools that call for the kind on this node, or has its address released when no pool does.
// Every address assigned carries the kind's handle ("vxlan-tunnel-addr-<node>" and so on) and
// the owner attributes "node" and "type". The node is written once per reconcile, with a
// compare-and-swap on the revision it was read at; a reconcile that fails after assigning
// releases what it assigned.
//
// One exception keeps two writers from fighting over the IPv4 VXLAN address: on this platform a
// VXLAN node's address is the first address of its host block, which the engine holds under
// "windows-reserved-ipam-handle". Such an address, in a block affine to this node, is kept as
// valid whether or not a pool calls for VXLAN: nothing is assigned, released or written for it.

#include "lib/apis/internalapi/node.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/values.h"
#include "lib/clientv3/client.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/sortedmap/map.h"
#include "tovak/config/config.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nerova::node::tunnelip {

inline constexpr std::string_view kWireguardTunnelAddress = "wireguardTunnelAddress";
inline constexpr std::string_view kWireguardV6TunnelAddress = "wireguardV6TunnelAddress";
inline constexpr std::string_view kIPIPTunnelAddress = "ipipTunnelAddress";
inline constexpr std::string_view kVXLANTunnelAddress = "vxlanTunnelAddress";
inline constexpr std::string_view kVXLANV6TunnelAddress = "vxlanV6TunnelAddress";
/// The address kinds in the order every reconcile handles them.
inline constexpr std::array<std::string_view, 5> kKinds = {kWireguardTunnelAddress, kWireguardV6TunnelAddress,
                                                           kIPIPTunnelAddress, kVXLANTunnelAddress,
                                                           kVXLANV6TunnelAddress};

/// "node not in the datastore": what a reconcile wraps when the node does not exist.
const Error& ErrNodeNotFound();

/// The handle of a kind's address on node, and its owner attributes ("node", "type").
std::pair<std::string, ipam::OwnerAttributes> GenerateHandleAndAttributes(std::string_view node, std::string_view kind);

/// The CIDRs of the pools that call for kind on node, in pool order. A pool CIDR that does not
/// parse is fatal.
std::vector<net::IPNet> DetermineEnabledPoolCIDRs(const apis::internalapi::Node& node,
                                                  const std::vector<api::IPPool>& pools,
                                                  const tovak::config::Config& config, std::string_view kind);

/// Whether address (a plain address text) lies in one of cidrs.
bool IsIpInPool(std::string_view address, const std::vector<net::IPNet>& cidrs);

/// One reconcile of every kind for node, under a 120 s deadline of its own.
Result<void> ReconcileTunnelAddrs(const Context& ctx, std::string_view node, clientv3::Interface& client,
                                  const tovak::config::Config& config);

/// The part of this node's resource that can change a reconcile's outcome.
struct NodeData {
  std::string publicKey{};
  std::string publicKeyV6{};
  stdx::sortedmap::StringMap labels{};

  friend bool operator==(const NodeData&, const NodeData&) = default;
};

/// What the continuous mode waits with.
struct LoopOptions {
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
  /// Called before each reconcile, on the loop's task (tests hold a reconcile open with it).
  std::function<void()> beforeReconcile{};
};

/// The continuous mode: answers the syncer's callbacks (on the syncer's task) and runs the
/// reconciles (Loop, on the caller's). The first reconcile waits for the first in-sync, which
/// is handed over to the loop (the callback waits until the loop takes it). After that a
/// change offers one trigger to a queue of one, without waiting: a change during a reconcile
/// brings exactly one more, and further changes meanwhile add nothing.
class Reconciler : public backend::api::SyncerCallbacks {
 public:
  Reconciler(std::string nodename, std::shared_ptr<clientv3::Interface> client, tovak::config::Config config,
             LoopOptions options = {});

  void OnStatusUpdated(backend::api::SyncStatus status) override;
  void OnUpdates(std::vector<backend::api::Update>&& updates) override;

  /// Reconciles on each trigger until ctx ends (Ok). A missing node is retried after 5 s (or
  /// at the next trigger); any other failure ends the loop with "failed to reconcile tunnel
  /// address: %w".
  Result<void> Loop(const Context& ctx);

 private:
  using Cached = std::variant<NodeData, backend::model::IPPool>;

  std::string nodename_;
  std::shared_ptr<clientv3::Interface> client_;
  tovak::config::Config config_;
  LoopOptions options_;
  stdx::chans::Channel<bool> inSync_;   // capacity 0: the first in-sync is handed over
  stdx::chans::Channel<bool> changed_;  // capacity 1: later changes, offered without waiting
  // The syncer task's own.
  std::map<std::string, Cached> data_;
  bool initialSyncCompleted_ = false;
};

/// The allocator's body for the allocate-tunnel-addrs command and the node services.
Result<void> Run(const Context& ctx, bool runOnce);

}  // namespace nerova::node::tunnelip
