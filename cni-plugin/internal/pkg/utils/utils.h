#pragma once
// cni-plugin/internal/pkg/utils/utils.h: what both plugin entries share.
//
//   ValidateNetworkName  the datastore client's check of the network name
//   CreateClient         the configuration's datastore settings exported, then the resource client
//   ConfigureLogging     level and log file from the configuration
//   DelegationExec       the one executor every delegation to an IPAM plugin goes through
//   FixedPaths / Paths   the host paths of the plugins, at their fixed values
//   DetermineNodename    the node name: configuration, node name file, deprecated hostname, OS
//   MTUFromFile          the MTU the node wrote for the plugins
//
//   NEROVA_TRY(clientv3::InterfacePtr client, utils::CreateClient(conf));
//   utils::SetDelegationExec(std::make_unique<ipamplugin::InProcessExec>());
//
// Every environment change goes through the Env given (the process's by default), so that a
// delegated child started afterwards sees it.

#include "cni-plugin/pkg/types/types.h"
#include "lib/clientv3/client.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/invoke/invoke.h"
#include "platform/os/env.h"
#include "platform/os/hostname.h"

#include <string>
#include <string_view>
#include <vector>

namespace nerova::cni_plugin::utils {

/// "invalid characters detected in the given network name. Only letters a-z, numbers 0-9,
/// and symbols _.- are supported" unless name is one or more of those characters.
Result<void> ValidateNetworkName(std::string_view name);

/// Checks the network name, exports the configuration's datastore settings into env (each
/// only when set: ETCD_AUTHORITY, ETCD_ENDPOINTS, ETCD_DISCOVERY_SRV, ETCD_SCHEME,
/// ETCD_KEY_FILE, ETCD_CERT_FILE, ETCD_CA_CERT_FILE, DATASTORE_TYPE, KUBECONFIG,
/// K8S_API_ENDPOINT, K8S_API_TOKEN, NEROVA_API_GROUP, K8S_CLIENT_QPS, K8S_CLIENT_BURST, in
/// this order), loads the datastore client configuration from env and builds the resource
/// client. The first failure is returned.
Result<clientv3::InterfacePtr> CreateClient(const types::NetConf& conf,
                                            platform::os::Env& env = platform::os::ProcessEnv());

/// The level of log_level ("debug", "info" or "error" in any letter case; anything else is
/// info) and the outputs: standard error, and when log_file_path is set also a rotating file
/// there (its folder created with 0755; log_file_max_size megabytes, default 100;
/// log_file_max_age days, default 30; log_file_max_count files, default 10).
void ConfigureLogging(const types::NetConf& conf);

/// The configuration versions both plugins accept, in the order their about texts list them.
const std::vector<std::string>& SupportedVersions();

/// The executor of delegated IPAM plugins; until one is set, the default executor.
platform::cni::invoke::Exec& DelegationExec();
/// Replaces it for the rest of the process (the plugin entry, before the dispatch).
void SetDelegationExec(platform::cni::invoke::ExecPtr exec);

/// The plugins' fixed host paths, used as written (no re-rooting).
struct FixedPaths {
  std::string nodenameFile = "/var/lib/nerova/nodename";
  std::string mtuFile = "/var/lib/nerova/mtu";
  std::string ipamLockFile = "c:\\NerovaWindows\\ipam.lock";
  std::string ipamUpgradedFile = "/var/run/nerova/cni/ipam_upgraded";
  std::string hostLocalDataDir = "/var/lib/cni/networks/k8s-pod-network";
  std::string hostCNIBinDir = "/host/opt/cni/bin";
  std::string azureStateDir = "/var/run/nerova/azure/networks/";
};

/// The paths in force: FixedPaths{} unless a test replaced them.
const FixedPaths& Paths();
/// Replaces the paths for an in-process test; call before anything reads them.
void SetPathsForTest(FixedPaths paths);

/// The first set of: conf's nodename; the content of the node name file (nodename_file, else
/// Paths().nodenameFile), untrimmed; conf's deprecated hostname; the OS host name, trimmed and
/// lower-cased (empty when the OS gives none). The first three are used as written.
std::string DetermineNodename(const types::NetConf& conf,
                              const platform::os::HostNameSource& os = platform::os::SystemHostName());

/// The decimal MTU in file (a 64-bit integer, as the configuration holds it) (empty: Paths().mtuFile), surrounding white space ignored. A file
/// that does not exist gives 0, and the read error only when conf's require_mtu_file is set;
/// any other read error or a parse error is returned.
Result<int64_t> MTUFromFile(std::string_view file, const types::NetConf& conf);

}  // namespace nerova::cni_plugin::utils
