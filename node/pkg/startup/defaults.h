#pragma once
// node/pkg/startup/defaults.h: what a first node gives the cluster: a default IPv4 pool and the
// default configuration resources.
//
//   ConfigureIPPools        the default IPv4 pool when no IPv4 pool exists (from the
//                           NEROVA_IPV4POOL_* variables and the kubeadm pod subnet); the IPv6
//                           variables are only validated
//   EnsureDefaultConfig     cluster information and tiers, the global and per-node agent
//                           configurations, the default BGP and IPAM configurations
//   ExtractKubeadmCIDRs     the IPv4 and IPv6 pod subnets of the kubeadm configuration map
//   GenerateIPv6ULAPrefix   a random unique local /48
//
// Only what is missing is created (and empty agent fields filled in), so any number of nodes
// may run this at once: a create that finds the resource there, and an update that finds a
// newer revision, are logged and taken as success. A bad variable ends the process
// (node::state::Terminate; under a test's exit hook a TerminatedError comes back).

#include "lib/apiconfig/config.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "node/pkg/startup/addresses.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::platform::k8s::core {
struct ConfigMap;
}  // namespace nerova::platform::k8s::core

namespace nerova::node::startup {

Result<void> ConfigureIPPools(const Context& ctx, clientv3::Interface& client, const platform::k8s::core::ConfigMap* kubeadm,
                              const platform::os::Env& env);

/// The pool settings of CreateIPPool.
struct PoolSettings {
  std::string cidr{};
  std::string name{};
  std::string ipipMode{};
  std::string vxlanMode{};
  bool natOutgoing = false;
  int blockSize = 0;
  std::string nodeSelector{};
  bool disableBGPExport = false;
};

/// Creates the pool (its CIDR masked to the network); another node having made it is success.
Result<void> CreateIPPool(const Context& ctx, clientv3::Interface& client, const PoolSettings& settings);

Result<void> EnsureDefaultConfig(const Context& ctx, const apiconfig::NerovaAPIConfig& config,
                                 clientv3::Interface& client, const Node& node, std::string_view osType,
                                 const platform::k8s::core::ConfigMap* kubeadm,
                                 const platform::k8s::core::ConfigMap* rancher, const platform::os::Env& env);

Result<void> EnsureDefaultBGPConfigExists(const Context& ctx, clientv3::Interface& client);
Result<void> EnsureDefaultIPAMConfigExists(const Context& ctx, clientv3::Interface& client);

struct KubeadmCIDRs {
  std::string v4;
  std::string v6;
};
/// "invalid config map" without a map.
Result<KubeadmCIDRs> ExtractKubeadmCIDRs(const platform::k8s::core::ConfigMap* map);

/// fdXX:XXXX:XXXX::/48 from the cryptographic random source.
Result<std::string> GenerateIPv6ULAPrefix();

/// Always fails on this platform.
Result<std::string> GetDefaultIPv4Pool(std::string_view fallback);

/// Absent: fallback; present: false for "0", "f", "n", "no", "false" in any letter case, else
/// true.
bool EvaluateENVBool(std::string_view name, bool fallback, const platform::os::Env& env);

/// The cluster type text: CLUSTER_TYPE, "kubeadm", "rancher" and osType (unless "lin"), the
/// present ones joined by ",".
std::string ClusterType(const platform::os::Env& env, bool kubeadm, bool rancher, std::string_view osType);

}  // namespace nerova::node::startup
