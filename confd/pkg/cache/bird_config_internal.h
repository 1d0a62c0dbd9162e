#pragma once
// confd/pkg/cache/bird_config_internal.h: the steps that build a node's BIRD BGP set-up, shared
// by the builder's two files, its tests and its benchmark. Included only by confd/pkg/cache.
//
//   BuildContext ctx{.client = client, .env = &env, .global = config.get(), .ipVersion = 4};
//   ProcessCommunityRules(ctx, record);
//   ProcessIPPools(ctx, record);
//   ProcessWireguardPeerFilter(ctx, record);

#include "api/bgp_configuration.h"
#include "confd/pkg/cache/client.h"
#include "confd/pkg/store/store.h"
#include "lib/backend/model/values.h"
#include "platform/log/log.h"
#include "platform/os/env.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::confd::cache::internal {

/// One computation of GetBirdBGPConfig: what it reads and for which IP version.
struct BuildContext {
  Client& client;
  /// Where NEROVA_ROUTER_ID is read, at every computation.
  const platform::os::Env* env = &platform::os::ProcessEnv();
  /// The BGP configuration "default" as the cache last saw it; null when there is none.
  const api::BGPConfiguration* global = nullptr;
  /// 4 or 6.
  int ipVersion = 4;
  /// Every line of the computation carries ipVersion.
  platform::log::Entry Log() const;
};

/// The statements of the advertised prefixes of this node, or else of the cluster.
void ProcessCommunityRules(const BuildContext& ctx, store::BirdBGPConfig& config);
/// The tunnel-interface lines and the per-pool export and kernel statements.
void ProcessIPPools(const BuildContext& ctx, store::BirdBGPConfig& config);
/// The lines that keep routes towards WireGuard-enabled nodes out of the kernel.
void ProcessWireguardPeerFilter(const BuildContext& ctx, store::BirdBGPConfig& config);

/// Which kinds of pool routes BIRD programs into the kernel itself.
struct ClusterRoutePolicy {
  bool ipip = false;
  bool noEncap = true;
};
ClusterRoutePolicy ClusterRoutePolicyFromBGPConfig(const api::BGPConfiguration* global,
                                                   const platform::log::Entry& log);

/// One pool's statement (empty when the filter action leaves it out). filterAction empty lets
/// every action through; subnet is this node's own subnet, when known.
std::string ProcessIPPool(const backend::model::IPPool& pool, bool ipip, bool noEncap, bool forKernel,
                          std::string_view filterAction, const std::optional<std::string>& subnet, int ipVersion);
std::string EmitFilterStatementForIPPools(std::string_view cidr, std::string_view extraStatement,
                                          std::string_view action, std::string_view filterAction,
                                          std::string_view comment);
std::string ExtraStatementForKernelProgrammingIPIPNoEncap(std::string_view ipipMode,
                                                          const std::optional<std::string>& subnet);

/// Whether text may stand between double quotes in a BIRD file: no '"', no '\', no control
/// character.
bool SafeInBirdString(std::string_view text);

}  // namespace nerova::confd::cache::internal
