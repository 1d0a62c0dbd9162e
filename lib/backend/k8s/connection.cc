// The connection of the Kubernetes backend: settings, client set, backing group.

#include "lib/backend/k8s/connection.h"

#include "api/constants/constants.h"
#include "api/register.h"
#include "lib/apis/crdv1/register.h"
#include "lib/backend/k8s/resources/errors.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/context/context.h"
#include "lib/std/gofmt/format.h"
#include "platform/k8s/client/curl_transport.h"
#include "platform/k8s/client/discovery.h"
#include "platform/k8s/client/rate_limiter.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/clientcmd/kubeconfig.h"
#include "platform/log/log.h"
#include "platform/os/env.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::k8s {

namespace client = platform::k8s::client;
namespace clientcmd = platform::k8s::clientcmd;
namespace constants = ::nerova::api::constants;
namespace log = platform::log;
namespace rest = platform::k8s::rest;
using stdx::gofmt::Sprintf;

namespace {

// How long the discovery request of UsingV3CRDs may take.
constexpr auto kDiscoveryTimeout = std::chrono::seconds(30);

// A loader of one kubeconfig already read.
class ParsedConfigLoader final : public clientcmd::ClientConfigLoader {
 public:
  explicit ParsedConfigLoader(clientcmd::Config config) : config_(std::move(config)) {}
  // Hands out a copy, so the loader can be asked again and still holds the same document.
  Result<clientcmd::Config> Load() const override { return config_; }

 private:
  clientcmd::Config config_;
};

// The settings an inline kubeconfig gives, on their own.
Result<rest::RestConfig> InlineSettings(const SecretString& text) {
  // The second argument is the name that parse errors give as their source, in place of a file
  // path.
  NEROVA_TRY(clientcmd::Config parsed, clientcmd::Load(text.Reveal(), "kubeconfigInline", ""));
  const ParsedConfigLoader loader(std::move(parsed));
  // No in-cluster fallback: the document alone says where the server is.
  static const platform::os::FakeEnv kNoEnvironment;
  // Resolved at once, while the local loader is still alive; only the finished settings leave the
  // function. The empty overrides keep the endpoint, token and certificate settings of the
  // configuration out.
  return clientcmd::NewNonInteractiveDeferredLoadingClientConfig(loader, {}, {.env = &kNoEnvironment}).Resolve();
}

// The ordinary client options of settings.
client::ClientOptions OptionsOf(const rest::RestConfig& config) {
  return {.qps = config.qps, .burst = config.burst, .accept = config.acceptContentTypes};
}

std::string CrdGroupVersion() { return std::string(constants::kCRDGroupVersion); }

}  // namespace

// Splits first and decides afterwards: "/k/a:/k/b:/k/a" with ':' gives three pieces and the
// precedence list {"/k/a", "/k/b"}. Text without the separator, the empty string included, is one
// piece and becomes the explicit path as it stands.
void FillLoadingRulesFromKubeConfigSpec(clientcmd::ClientConfigLoadingRules& rules, std::string_view text,
                                        char separator) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // Empty pieces are kept, so "/k/a:" counts as two paths and takes the precedence route.
    paths.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  // Counted before repeats are dropped: "/k/a:/k/a" is still a list, with one entry, and not an
  // explicit path.
  if (paths.size() < 2) {
    rules.explicitPath = std::string(text);
    return;
  }
  std::vector<std::string> precedence;
  for (std::string& path : paths) {
    // The search looks only at paths already kept, so the strings moved out of the source list are
    // not compared again.
    if (std::find(precedence.begin(), precedence.end(), path) == precedence.end()) {
      precedence.push_back(std::move(path));
    }
  }
  rules.precedence = std::move(precedence);
  rules.warnIfAllMissing = true;
}

Result<KubernetesConnection> CreateKubernetesClientset(const apiconfig::NerovaAPIConfigSpec& spec,
                                                       const winutils::Host& host) {
  const apiconfig::KubeConfig& kube = spec.kubeConfig;
  clientcmd::ClientConfigLoadingRules rules;
  // With no kubeconfig setting the rules stay as they were constructed.
  if (!kube.kubeconfig.empty()) {
    FillLoadingRulesFromKubeConfigSpec(rules, kube.kubeconfig);
  }
  clientcmd::ConfigOverrides overrides;
  overrides.currentContext = kube.k8sCurrentContext;
  overrides.clusterInfo.server = kube.k8sAPIEndpoint;
  overrides.authInfo.clientCertificate = kube.k8sCertFile;
  overrides.authInfo.clientKey = kube.k8sKeyFile;
  overrides.clusterInfo.certificateAuthority = kube.k8sCAFile;
  overrides.authInfo.token = kube.k8sAPIToken;
  // Only true is passed on; false leaves the override at its default.
  if (kube.k8sInsecureSkipTLSVerify) {
    log::Warn("k8sInsecureSkipTLSVerify is set: the API server's certificate will not be verified");
    overrides.clusterInfo.insecureSkipTLSVerify = true;
  }

  // An inline document bypasses the rules and overrides gathered above, and the HostProcess
  // handling in winutils with them. The settings below, from the accepted types to the burst,
  // apply to both sources.
  Result<rest::RestConfig> settings = kube.kubeconfigInline.Empty()
                                          ? winutils::NewNonInteractiveDeferredLoadingClientConfig(rules, overrides, host)
                                          : InlineSettings(kube.kubeconfigInline);
  if (!settings) {
    return resources::K8sErrorToNerova(std::move(settings).error(), {});
  }
  rest::RestConfig config = std::move(settings).value();
  config.acceptContentTypes = std::string(kAcceptContentTypes);
  config.contentType = std::string(kContentType);
  // Only exactly 0 selects the default; a negative rate is passed on unchanged.
  config.qps = kube.k8sClientQPS != 0 ? kube.k8sClientQPS : kDefaultClientQPS;
  // The configured burst is 64 bits wide and the setting is an int, so it is clamped before the
  // cast: 5000000000 becomes the largest int and does not wrap round.
  config.burst = kube.k8sClientBurst != 0
                     ? static_cast<int>(std::clamp<int64_t>(kube.k8sClientBurst, std::numeric_limits<int>::min(),
                                                            std::numeric_limits<int>::max()))
                     : kDefaultClientBurst;
  log::Debugf("Kubernetes client QPS set to %v, burst set to %v", config.qps, config.burst);

  // The client set is built before the settings are moved into the result, which needs them intact
  // for the custom resources' REST client.
  auto clientSet = client::Clientset::New(config, OptionsOf(config));
  if (!clientSet) {
    return resources::K8sErrorToNerova(std::move(clientSet).error(), {});
  }
  return KubernetesConnection{.config = std::move(config), .clientSet = std::move(clientSet).value()};
}

bool UsingV3CRDs(const apiconfig::NerovaAPIConfigSpec& spec, const winutils::Host& host) {
  // An explicit group counts only together with the Kubernetes datastore type; with any other type
  // the text is ignored and the server is asked. The comparison wants the full group and version,
  // so "v3" alone yields false.
  if (!spec.nerovaAPIGroup.empty() && spec.datastoreType == apiconfig::kKubernetes) {
    log::WithField("apiGroup", spec.nerovaAPIGroup).Info("Using explicitly configured Nerova API group");
    return stdx::ascii::EqualsIgnoreCase(spec.nerovaAPIGroup, constants::kGroupVersion);
  }
  log::Info("No explicit Nerova API group configured, attempting to auto-discover");
  // This connection serves the one discovery request and is dropped on return; NewKubeClient makes
  // its own afterwards.
  auto connection = CreateKubernetesClientset(spec, host);
  if (!connection) {
    log::WithError(connection.error())
        .Warn("Failed to create clientset, cannot autodiscover API group, defaulting to " + CrdGroupVersion());
    return false;
  }
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), kDiscoveryTimeout);
  auto groups = connection->clientSet->ServerGroups(ctx);
  // Cancelled before the result is examined, so the timeout's resources are released on the
  // failure path as well.
  cancel();
  if (!groups) {
    log::WithError(groups.error())
        .Warn("Failed to query API server for supported API groups, cannot autodiscover API group, defaulting to " +
              CrdGroupVersion());
    return false;
  }
  bool v3present = false;
  bool v1present = false;
  // Both flags are needed for the answer, so the loop does not stop at the first match.
  for (const client::APIGroup& group : groups->groups) {
    v3present = v3present || group.name == constants::kGroup;
    v1present = v1present || group.name == constants::kCRDGroup;
  }
  log::WithFields({{"v3present", v3present}, {"v1present", v1present}}).Info("Auto-discovered Nerova API groups");
  // A server with both groups chooses the CRD group, and so does one with neither.
  return v3present && !v1present;
}

// The settings are taken by value because the content type is changed below; the caller's copy,
// and the client set made from it, keep theirs.
Result<RestClientPtr> RestClientFor(const BackingAPIGroup& group, rest::RestConfig config) {
  client::RestClientConfig restConfig;
  if (group.IsV3()) {
    NEROVA_CHECK(::nerova::api::AddToGlobalScheme());
    restConfig.group = std::string(constants::kGroup);
    restConfig.version = std::string(constants::kVersion);
  } else if (group.IsV1()) {
    apis::crdv1::AddNerovaResourcesToGlobalScheme();
    restConfig.group = std::string(constants::kCRDGroup);
    restConfig.version = std::string(constants::kCRDVersion);
  } else {
    return Error::New(Sprintf("unknown backing API group: %v", group.String()));
  }
  // Replaces the protobuf type that CreateKubernetesClientset puts in the settings, since
  // Kubernetes does not serve custom resources as protobuf. It must be set before the transport is
  // built from the settings.
  config.contentType = "application/json";
  // Kubernetes serves named groups under "/apis", giving paths such as
  // /apis/crd.nerova.dev/v1/ippools; "/api" is for the core group.
  restConfig.apiPath = "/apis";
  restConfig.accept = config.acceptContentTypes;
  const client::ClientOptions defaults;
  restConfig.userAgent = defaults.userAgent;
  // This limiter belongs to this client alone. It takes the same rate and burst as the client set
  // but does not share a budget with it.
  restConfig.rateLimiter = client::RateLimiter::New(config.qps, config.burst);
  NEROVA_TRY(auto transport, client::CurlTransport::New(config, defaults.curl));
  return RestClientPtr(std::make_shared<const client::RestClient>(std::move(transport), std::move(restConfig)));
}

Result<std::unique_ptr<KubeClient>> NewKubeClientForConfig(const rest::RestConfig& config,
                                                           std::shared_ptr<client::Clientset> clientSet,
                                                           const BackingAPIGroup& group, bool usePodCIDR) {
  auto restClient = RestClientFor(group, config);
  if (!restClient) {
    return Error::New(Sprintf("failed to build CRD client: %v", restClient.error()));
  }
  // The cluster network-policy and KubeVirt clients share the client set's connection, so
  // building them cannot fail.
  client::ClusterNetworkPolicyClient clusterNetworkPolicies = clientSet->ClusterNetworkPolicies();
  // A second owner for the callback, which may run long after this function returns. It has to be
  // taken before clientSet is moved into NewWithOptions below.
  std::shared_ptr<const client::Clientset> kubevirt = clientSet;
  LiveMigrationProvider migrations = [kubevirt](std::string_view namespaceName) {
    return kubevirt->VirtualMachineInstanceMigrations(namespaceName);
  };
  return NewWithOptions(std::move(clientSet), std::move(restClient).value(), group, usePodCIDR,
                        std::move(clusterNetworkPolicies), std::move(migrations));
}

// The group is settled first and cannot fail, as a failed discovery falls back to the CRD group.
// Settings that cannot be resolved therefore surface from the second CreateKubernetesClientset
// call, whose error is returned to the caller.
Result<std::unique_ptr<KubeClient>> NewKubeClient(const apiconfig::NerovaAPIConfigSpec& spec,
                                                  const winutils::Host& host) {
  const BackingAPIGroup group = UsingV3CRDs(spec, host) ? BackingAPIGroup::V3() : BackingAPIGroup::V1();
  log::WithField("apiGroup", group.String()).Info("Using API group for CRD backend");
  NEROVA_TRY(KubernetesConnection connection, CreateKubernetesClientset(spec, host));
  return NewKubeClientForConfig(connection.config, std::move(connection.clientSet), group,
                                spec.kubeConfig.k8sUsePodCIDR);
}

}  // namespace nerova::backend::k8s
