#pragma once
// cni-plugin/pkg/k8s/k8s.h: the CNI add and delete of a Kubernetes pod sandbox, and what they
// ask of IPAM and of the Kubernetes API.
//
//   CmdAddK8s / CmdDelK8s   the pod's add (addresses, HNS, workload endpoint, result) and delete
//   PodHost                 what both reach on the host: dataplane, registry, clock, environment
//   AssignPodIPs            the IPAM step, reusing a previous sandbox's addresses when it can
//   AssignRequestedIPs      exactly the addresses an annotation asks for, one IPAM call each
//   OverrideIPAMResult      a result straight from the "ipAddrsNoIpam" annotation
//   NewK8sClient / NewKubeVirtClient   the clients of the configuration's Kubernetes access
//
//   NEROVA_TRY(platform::cni::ResultCurrent result, CmdAddK8s(ctx, args, conf, ids, client, stored));
//   NEROVA_CHECK(CmdDelK8s(ctx, client, ids, args, conf, logger));
//
// IPAM runs through the process-wide delegation executor (utils::DelegationExec). The
// annotations read are the CNI annotation prefix followed by ipv4pools, ipv6pools,
// ipFamilies (pod over namespace), ipAddrs, ipAddrsNoIpam, floatingIPs and
// allowedSourcePrefixes. Every failure is an error value; nothing here ends the process.

#include "cni-plugin/internal/pkg/utils/workload.h"
#include "cni-plugin/pkg/dataplane/get_dataplane.h"
#include "cni-plugin/pkg/types/types.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/clientv3/client.h"
#include "lib/net/ip.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/result.h"
#include "platform/log/log.h"
#include "platform/os/env.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::client {
class Clientset;
}
namespace nerova::platform::k8s::core {
struct Namespace;
struct Pod;
}  // namespace nerova::platform::k8s::core
namespace nerova::platform::k8s::rest {
struct RestConfig;
}
namespace nerova::platform::windows {
class Registry;
}
namespace nerova::kubevirt {
class VirtClientInterface;
}

namespace nerova::cni_plugin::k8s {

/// The CNI error code of an address a newer sandbox of the same pod claimed meanwhile.
inline constexpr uint32_t kErrAddressClaimed = 101;

/// What the pod's add and delete reach on the host. The pointed-to objects must outlive the call.
struct PodHost {
  /// The dataplane of the configuration.
  std::function<Result<dataplane::DataplanePtr>(const types::NetConf&, const platform::log::Entry&)> dataplane =
      dataplane::GetDataplane;
  /// The deleted-pod record's registry; null: the one the environment names.
  platform::windows::Registry* registry = nullptr;
  /// The clock of the deleted-pod record and of the pause between tunnel-address attempts.
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
  /// CNI_ARGS and CNI_COMMAND of the IPAM calls, and where the host's services are found.
  platform::os::Env* env = &platform::os::ProcessEnv();
};

/// The add of one pod sandbox: the result the plugin prints, or the first failure (with what it
/// undoes as the pod add's failure table says). args' configuration bytes may be rewritten.
Result<platform::cni::ResultCurrent> CmdAddK8s(const Context& ctx, platform::cni::CmdArgs& args,
                                               const types::NetConf& conf, const utils::WEPIdentifiers& ids,
                                               std::shared_ptr<clientv3::Interface> client,
                                               const apis::internalapi::WorkloadEndpoint* endpoint,
                                               const PodHost& host = {});

/// The delete of one pod sandbox: the deletion recorded for docker-style namespaces, the
/// workload endpoint deleted unless a newer sandbox owns it (6 attempts against conflicts),
/// the dataplane cleaned up and the addresses released; the first failure is returned.
Result<void> CmdDelK8s(const Context& ctx, clientv3::Interface& client, const utils::WEPIdentifiers& ids,
                       platform::cni::CmdArgs& args, const types::NetConf& conf, const platform::log::Entry& logger,
                       const PodHost& host = {});

/// What the IPAM step gives: the result and whether its addresses came from a previous sandbox.
struct Assigned {
  platform::cni::ResultCurrent result;
  bool reused = false;
};

/// The previous sandbox's addresses again when PriorSandboxIPs gives some, else (or when that
/// fails with any error but code 101, after releasing) new ones through AddIPAM.
Result<Assigned> AssignPodIPs(const Context& ctx, platform::cni::CmdArgs& args,
                              const apis::internalapi::WorkloadEndpoint* endpoint, const platform::log::Entry& logger,
                              const types::NetConf& conf, const utils::WEPIdentifiers& ids,
                              platform::os::Env& env = platform::os::ProcessEnv());

/// The addresses of endpoint's ipNetworks when it is given, the IPAM type is "nerova-ipam" and
/// the pod is no "virt-launcher-" pod; nothing when any entry does not parse.
std::vector<net::IP> PriorSandboxIPs(const apis::internalapi::WorkloadEndpoint* endpoint,
                                     const platform::log::Entry& logger, const types::NetConf& conf,
                                     const utils::WEPIdentifiers& ids);

/// The addresses of the "ipAddrs" annotation text, each assigned by IPAM.
Result<platform::cni::ResultCurrent> IPAddrsResult(const Context& ctx, std::string_view annotation,
                                                   platform::cni::CmdArgs& args, const platform::log::Entry& logger,
                                                   const types::NetConf& conf,
                                                   platform::os::Env& env = platform::os::ProcessEnv());

/// One IPAM call per address in order (CallIPAMWithIP), their first addresses and all routes
/// joined; "error getting IP from IPAM: %w" keeps the addresses already taken.
Result<platform::cni::ResultCurrent> AssignRequestedIPs(const Context& ctx, const std::vector<net::IP>& ips,
                                                        platform::cni::CmdArgs& args,
                                                        const platform::log::Entry& logger, const types::NetConf& conf,
                                                        platform::os::Env& env = platform::os::ProcessEnv());

/// The IPAM plugin's ADD with ";IP=<ip>" appended to CNI_ARGS for the call only (restored on
/// every path), its result in the current form.
Result<platform::cni::ResultCurrent> CallIPAMWithIP(const Context& ctx, const net::IP& ip, platform::cni::CmdArgs& args,
                                                    const platform::log::Entry& logger, const types::NetConf& conf,
                                                    platform::os::Env& env = platform::os::ProcessEnv());

/// A result of the "ipAddrsNoIpam" annotation text's addresses as host prefixes, without routes.
Result<platform::cni::ResultCurrent> OverrideIPAMResult(std::string_view annotation,
                                                        const platform::log::Entry& logger);

/// The addresses of an address-list annotation: at most one per family, at least one.
Result<std::vector<net::IP>> ValidateAndExtractIPs(std::string_view annotation, std::string_view key,
                                                   const platform::log::Entry& logger);

/// The JSON list of texts in annotation.
Result<std::vector<std::string>> ParseIPAddrs(std::string_view annotation, const platform::log::Entry& logger);

/// The client configuration of conf's Kubernetes access: the "policy" credentials and server
/// (cut before "/api/"), "kubernetes"."k8s_api_root" over it, the kubeconfig "kubernetes" names.
Result<platform::k8s::rest::RestConfig> GetK8sRestConfig(const types::NetConf& conf,
                                                         platform::os::Env& env = platform::os::ProcessEnv());

/// The Kubernetes client of GetK8sRestConfig.
Result<std::shared_ptr<platform::k8s::client::Clientset>> NewK8sClient(
    const types::NetConf& conf, platform::os::Env& env = platform::os::ProcessEnv());

/// The KubeVirt client of GetK8sRestConfig.
Result<std::shared_ptr<kubevirt::VirtClientInterface>> NewKubeVirtClient(
    const types::NetConf& conf, platform::os::Env& env = platform::os::ProcessEnv());

/// The namespace of that name (a debug line either way).
Result<platform::k8s::core::Namespace> GetK8sNamespace(const Context& ctx,
                                                       const platform::k8s::client::Clientset& client,
                                                       std::string_view namespaceName);

/// The pod of that name and namespace (a debug line either way).
Result<platform::k8s::core::Pod> GetK8sPod(const Context& ctx, const platform::k8s::client::Clientset& client,
                                           std::string_view name, std::string_view namespaceName);

/// What the workload endpoint takes from its pod; the annotations are the pod's own.
struct PodInfo {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<apis::internalapi::WorkloadEndpointPort> ports;
  std::vector<std::string> profiles;
  std::string generateName;
  std::string serviceAccount;
};

/// The pod converted as the Kubernetes datastore converts it.
Result<PodInfo> K8sPodInfo(const platform::k8s::core::Pod& pod);

/// The pod CIDRs of the node ("kubernetes"."node_name" over nodeName), read under a context
/// of its own; "no podCidr for node %s" when there is none.
Result<std::vector<std::string>> GetPodCidrs(const platform::k8s::client::Clientset& client, std::string_view nodeName,
                                             const types::NetConf& conf);

/// The last IPv4 and the last IPv6 CIDR of cidrs as written; two of one family are refused.
struct CIDRsByFamily {
  std::string v4;
  std::string v6;
};
Result<CIDRsByFamily> GetIPsByFamily(const std::vector<std::string>& cidrs);

}  // namespace nerova::cni_plugin::k8s
