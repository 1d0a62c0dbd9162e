// The Kubernetes side of the pod's add and delete: the clients of the configuration's access,
// and the reads of the pod, its namespace and the node's pod CIDRs.
#include "cni-plugin/pkg/k8s/k8s.h"
#include "lib/kubevirt/kubevirt.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/pod.h"
#include "platform/k8s/rest/config.h"
#include "lib/backend/k8s/conversion/workload_endpoint.h"
#include "lib/std/gofmt/format.h"
#include "lib/winutils/winutils.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/clientcmd/loader.h"
#include "platform/k8s/core/node.h"

#include <string>
#include <utility>

namespace nerova::cni_plugin::k8s {
namespace {

namespace clientcmd = platform::k8s::clientcmd;
namespace core = platform::k8s::core;
using stdx::gofmt::Errorf;

}  // namespace

// Turns the network configuration into access to the Kubernetes API and reads the pod, its
// namespace and the node's pod ranges. The configuration is built in layers: the kubeconfig, over
// it the policy section, and last the API root of the kubernetes section. Both client constructors
// go through this one function, so a change of order here affects both. The reads take a finished
// clientset and hand its errors back to the caller, while K8sPodInfo works on a pod already
// fetched.
Result<platform::k8s::rest::RestConfig> GetK8sRestConfig(const types::NetConf& conf, platform::os::Env& env) {
  // Settings that are empty are not copied in, so the kubeconfig's value stays in force for them.
  clientcmd::ConfigOverrides overrides;
  if (!conf.policy.k8sAPIRoot.empty()) {
    const std::string& root = conf.policy.k8sAPIRoot;
    // A root ending in /api/v1 loses that ending. Without "/api/" in it, find returns npos and
    // substr keeps the whole string.
    overrides.clusterInfo.server = root.substr(0, root.find("/api/"));
  }
  if (!conf.policy.k8sClientCertificate.empty()) {
    overrides.authInfo.clientCertificate = conf.policy.k8sClientCertificate;
  }
  if (!conf.policy.k8sClientKey.empty()) {
    overrides.authInfo.clientKey = conf.policy.k8sClientKey;
  }
  if (!conf.policy.k8sCertificateAuthority.empty()) {
    overrides.clusterInfo.certificateAuthority = conf.policy.k8sCertificateAuthority;
  }
  if (!conf.policy.k8sAuthToken.empty()) {
    overrides.authInfo.token = SecretString(conf.policy.k8sAuthToken);
  }
  if (!conf.kubernetes.k8sAPIRoot.empty()) {
    // Has to come after the policy section, whose server it replaces. This root is used as given,
    // without the cut at "/api/".
    overrides.clusterInfo.server = conf.kubernetes.k8sAPIRoot;
  }
  clientcmd::ClientConfigLoadingRules rules;
  rules.explicitPath = conf.kubernetes.kubeconfig;
  return winutils::NewNonInteractiveDeferredLoadingClientConfig(rules, overrides, {.env = &env});
}

Result<std::shared_ptr<platform::k8s::client::Clientset>> NewK8sClient(const types::NetConf& conf,
                                                                       platform::os::Env& env) {
  NEROVA_TRY(platform::k8s::rest::RestConfig config, GetK8sRestConfig(conf, env));
  return platform::k8s::client::Clientset::New(config);
}

// Uses the same access as NewK8sClient, so both clients talk to the same server with the same
// credentials.
Result<std::shared_ptr<kubevirt::VirtClientInterface>> NewKubeVirtClient(const types::NetConf& conf,
                                                                         platform::os::Env& env) {
  NEROVA_TRY(platform::k8s::rest::RestConfig config, GetK8sRestConfig(conf, env));
  return kubevirt::NewVirtClient(config);
}

Result<core::Namespace> GetK8sNamespace(const Context& ctx, const platform::k8s::client::Clientset& client,
                                        std::string_view namespaceName) {
  Result<core::Namespace> ns = client.Namespaces().Get(ctx, namespaceName);
  // Logged on failure too; there is no object to take the name from then, so the requested one is
  // used.
  platform::log::WithField("namespace", ns ? ns->metadata.name : std::string(namespaceName)).Debug("Pod namespace");
  return ns;
}

Result<core::Pod> GetK8sPod(const Context& ctx, const platform::k8s::client::Clientset& client, std::string_view name,
                            std::string_view namespaceName) {
  Result<core::Pod> pod = client.Pods(namespaceName).Get(ctx, name);
  // Written whatever the outcome, so this line does not show that the pod was found.
  platform::log::WithFields({{"name", name}, {"namespace", namespaceName}}).Debug("Pod info");
  return pod;
}

// Annotations come from the pod itself, the other fields from the endpoint the converter makes of
// it.
Result<PodInfo> K8sPodInfo(const core::Pod& pod) {
  const backend::k8s::conversion::DefaultWorkloadEndpointConverter converter;
  NEROVA_TRY(std::vector<backend::model::KVPair> pairs, converter.PodToWorkloadEndpoints(pod));
  PodInfo info;
  info.annotations = pod.metadata.annotations.ToStdMap();
  // A pod that yields no endpoint is not an error: the caller gets the annotations and the other
  // fields at their defaults.
  if (pairs.empty()) {
    return info;
  }
  const auto* wep = pairs.front().value.Get<apis::internalapi::WorkloadEndpoint>();
  if (wep == nullptr) {
    return info;
  }
  info.labels = wep->metadata.labels.ToStdMap();
  // An absent list becomes an empty one, so callers cannot tell the two apart.
  info.ports = wep->spec.ports.value_or(std::vector<apis::internalapi::WorkloadEndpointPort>{});
  info.profiles = wep->spec.profiles.value_or(std::vector<std::string>{});
  info.generateName = wep->metadata.generateName;
  info.serviceAccount = wep->spec.serviceAccountName;
  return info;
}

Result<std::vector<std::string>> GetPodCidrs(const platform::k8s::client::Clientset& client, std::string_view nodeName,
                                             const types::NetConf& conf) {
  // The configured node name wins over the argument, and the error below names the one that was
  // used.
  const std::string name = conf.kubernetes.nodeName.empty() ? std::string(nodeName) : conf.kubernetes.nodeName;
  NEROVA_TRY(core::Node node, client.Nodes().Get(Context::Background(), name));
  // Callers that succeed therefore have at least one range, while GetIPsByFamily itself would
  // accept none.
  if (node.spec.podCIDRs.empty()) {
    return Errorf("no podCidr for node %s", name);
  }
  return node.spec.podCIDRs;
}

}  // namespace nerova::cni_plugin::k8s
