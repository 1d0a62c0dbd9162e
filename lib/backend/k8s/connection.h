#pragma once
// lib/backend/k8s/connection.h: from the Kubernetes settings of the datastore configuration to a
// connected Kubernetes backend.
//
//   NewKubeClient                       the backend: the backing group, the client set, the REST
//                                       client of the custom resources, NewWithOptions
//   UsingV3CRDs                         whether the primary group (v3) backs the system's kinds
//   CreateKubernetesClientset           connection settings and client set from the configuration
//   FillLoadingRulesFromKubeConfigSpec  the kubeconfig files a path or path list names
//   RestClientFor                       the REST client of a backing group
//   NewKubeClientForConfig              the backend over settings and client set already made
//
//   NEROVA_TRY(auto backend, NewKubeClient({.datastoreType = "kubernetes",
//                                           .kubeConfig = {.kubeconfig = "/etc/nerova/kubeconfig"}}));
//
// Connection settings. The kubeconfig files (one path, or a list joined by the platform's path
// list separator, ";" on Windows) are read with these overrides of the configuration, each only when
// set: current context, server, client certificate and key files, CA file, bearer token and the
// skip-verification flag (which is logged as a warning and never set on its own). Inside a
// Windows HostProcess container the files and overrides are ignored for the in-cluster
// configuration. An inline kubeconfig (kubeconfigInline) is used alone instead: no file,
// override or HostProcess rule applies; its parse errors name the field and position, never the
// content. Rate and burst are k8sClientQPS and k8sClientBurst, or 5 and 100 when 0.
//
// Wire format. The settings ask for protobuf (kAcceptContentTypes, kContentType) as the API
// server's own clients do, and every request sends that "Accept", which admits JSON; the bodies
// sent are JSON all the same, and so are the answers read, so the client set works with any
// server that speaks JSON. The custom resources' REST client names JSON as its content type.
//
// Only UsingV3CRDs talks to the server while the backend is built (one discovery request, and
// none when the group is configured); an unreachable server shows itself at the first
// operation. No token or key ever reaches an error or a log line.

#include "lib/apiconfig/config.h"
#include "lib/backend/k8s/kube_client.h"
#include "lib/std/errors/errors.h"
#include "lib/winutils/winutils.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/clientcmd/loader.h"
#include "platform/k8s/rest/config.h"
#include "platform/os/win_path.h"

#include <memory>
#include <string_view>

namespace nerova::backend::k8s {

/// The media types the settings accept, protobuf first, and the one they name for requests.
inline constexpr std::string_view kAcceptContentTypes = "application/vnd.kubernetes.protobuf,application/json";
inline constexpr std::string_view kContentType = "application/vnd.kubernetes.protobuf";
/// The request rate and burst when the configuration gives 0.
inline constexpr float kDefaultClientQPS = 5;
inline constexpr int kDefaultClientBurst = 100;

/// Connection settings and the client set made from them.
struct KubernetesConnection {
  platform::k8s::rest::RestConfig config;
  std::shared_ptr<platform::k8s::client::Clientset> clientSet;
};

/// The backend of `spec`: the backing group by UsingV3CRDs (logged), the connection by
/// CreateKubernetesClientset (its error returned as it is), then NewKubeClientForConfig with
/// the configuration's use-pod-CIDR flag. host is where the HostProcess rule and the in-cluster
/// configuration look.
Result<std::unique_ptr<KubeClient>> NewKubeClient(const apiconfig::NerovaAPIConfigSpec& spec,
                                                  const winutils::Host& host = {});

/// With nerovaAPIGroup set and the datastore type "kubernetes": whether it is "nerova.dev/v3"
/// regardless of case (any other text chooses the CRD group), without asking the server.
/// Otherwise the server's API groups decide: true only when it serves "nerova.dev" and not
/// "crd.nerova.dev". A connection that cannot be made, or a discovery request that fails, is
/// logged as a warning and chooses the CRD group.
bool UsingV3CRDs(const apiconfig::NerovaAPIConfigSpec& spec, const winutils::Host& host = {});

/// The connection settings of `spec` (see the file comment) and a client set over them; a
/// failure is returned through K8sErrorToNerova.
Result<KubernetesConnection> CreateKubernetesClientset(const apiconfig::NerovaAPIConfigSpec& spec,
                                                       const winutils::Host& host = {});

/// Fills rules from a kubeconfig setting: text split at separator; a single path is the
/// explicit path, several are the precedence list (later repeats dropped, order kept) with a warning
/// when none of the files exists.
void FillLoadingRulesFromKubeConfigSpec(platform::k8s::clientcmd::ClientConfigLoadingRules& rules,
                                        std::string_view text,
                                        char separator = platform::os::kPathListSeparator);

/// The REST client of the custom resources in group ("crd.nerova.dev/v1" or "nerova.dev/v3",
/// whose kinds it registers in the process-wide scheme first, once per process) over its own
/// connection from config: path "/apis", JSON bodies, config's accepted types, rate and burst.
/// Any other group fails with "unknown backing API group: <group>".
Result<RestClientPtr> RestClientFor(const BackingAPIGroup& group, platform::k8s::rest::RestConfig config);

/// The backend over config and clientSet: the REST client of group ("failed to build CRD
/// client: <error>"), the cluster network-policy client and the live-migration provider of
/// clientSet, then NewWithOptions.
Result<std::unique_ptr<KubeClient>> NewKubeClientForConfig(const platform::k8s::rest::RestConfig& config,
                                                           std::shared_ptr<platform::k8s::client::Clientset> clientSet,
                                                           const BackingAPIGroup& group, bool usePodCIDR);

}  // namespace nerova::backend::k8s
