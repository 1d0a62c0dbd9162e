// The network-policy and cluster network-policy clients: native policies as the system's
// policies, listed and watched only.

#include "lib/backend/k8s/resources/errors.h"
#include "lib/backend/k8s/resources/native_clients.h"
#include "lib/backend/k8s/resources/native_clients_internal.h"
#include "lib/backend/k8s/resources/paged_list.h"
#include "lib/backend/k8s/resources/watcher_converter.h"
#include "lib/errors/conversion.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/clusternetworkpolicy/cluster_network_policy.h"
#include "platform/k8s/networking/network_policy.h"
#include "platform/log/log.h"

#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace cnp = platform::k8s::clusternetworkpolicy;
namespace log = platform::log;
namespace networking = platform::k8s::networking;
using internal::Refused;

// The pairs of one converted policy. A pair that comes with the conversion error of its kind
// (some rules were left out, and logged) is kept, so that a policy gaining one bad rule is
// replaced by its new version in a list and a watch alike; any other error is the result.
template <class ConversionError>
Result<std::vector<model::KVPair>> PairsOf(conversion::PolicyConversion converted) {
  if (converted.error && (!converted.pair || errors::As<ConversionError>(*converted.error) == nullptr)) {
    return std::move(*converted.error);
  }
  std::vector<model::KVPair> pairs;
  if (converted.pair) {
    pairs.push_back(std::move(*converted.pair));
  }
  return pairs;
}

// What tells the two clients apart.
struct PolicyTexts {
  std::string_view resource;       // the Resource field of the List logger
  std::string_view watchName;      // the watcher converter's name
  std::string_view watchingLine;   // the Debug line of Watch, with the revision
  std::string_view createLine, updateLine, deleteLine, getLine;  // "" for no line
};

constexpr PolicyTexts kNetworkPolicyTexts{
    .resource = "KubeNetworkPolicy",
    .watchName = "KubernetesNetworkPolicy",
    .watchingLine = "Watching Kubernetes NetworkPolicy at revision %q",
    .createLine = "Received Create request on NetworkPolicy type",
    .updateLine = "Received Update request on NetworkPolicy type",
    .deleteLine = "",
    .getLine = "",
};

constexpr PolicyTexts kClusterNetworkPolicyTexts{
    .resource = "ClusterNetworkPolicy",
    .watchName = "Kubernetes ClusterNetworkPolicy",
    .watchingLine = "Watching Kubernetes ClusterNetworkPolicy at revision %q",
    .createLine = "Received Create request on ClusterNetworkPolicy type",
    .updateLine = "Received Update request on ClusterNetworkPolicy type",
    .deleteLine = "Received Delete request on ClusterNetworkPolicy type",
    .getLine = "Received Get request on ClusterNetworkPolicy type",
};

// One client over the typed client TClient of policies T listed as TList; Convert turns one
// policy into its pairs.
template <class T, class TList, class TClient>
class PolicyClient final : public K8sResourceClient {
 public:
  using Convert = ConvertK8sResourceToKVPairs<T>;

  PolicyClient(TClient policies, Convert convert, const PolicyTexts& texts)
      : policies_(std::move(policies)), convert_(std::move(convert)), texts_(texts) {}

  Result<model::KVPair> Create(const Context&, model::KVPair& kv) override {
    return Refused(log::Level::kDebug, texts_.createLine, "Create", kv.key);
  }
  Result<model::KVPair> Update(const Context&, model::KVPair& kv) override {
    return Refused(log::Level::kDebug, texts_.updateLine, "Update", kv.key);
  }
  Result<model::KVPair> Delete(const Context&, const model::Key& key, std::string_view,
                               const std::optional<std::string>&) override {
    return Refused(log::Level::kDebug, texts_.deleteLine, "Delete", key);
  }
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    return Delete(ctx, kv.key, kv.revision, kv.uid);
  }
  Result<void> EnsureInitialized() override { return Ok(); }
  Result<model::KVPair> Get(const Context&, const model::Key& key, std::string_view) override {
    return Refused(log::Level::kDebug, texts_.getLine, "Get", key);
  }

  // Every policy, whatever the options' name and namespace.
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    const log::Entry logCxt = log::WithField("Resource", texts_.resource);
    logCxt.Debug("Received List request");
    const PageFunc<TList> page = [&](const Context& pageCtx, const client::ListOptions& pageOptions) {
      return policies_.List(pageCtx, pageOptions);
    };
    return PagedList<TList>(ctx, logCxt, revision, list, convert_, page);
  }

  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& watchOptions) override {
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    (void)options;
    log::Debugf(texts_.watchingLine, watchOptions.revision);
    auto k8sWatch =
        policies_.Watch(ctx, internal::K8sWatchOptions(watchOptions.revision, watchOptions.allowWatchBookmarks));
    if (!k8sWatch) {
      return K8sErrorToNerova(std::move(k8sWatch).error(), list);
    }
    return NewK8sWatcherConverterOneToMany<T>(ctx, std::string(texts_.watchName), convert_, std::move(*k8sWatch));
  }

 private:
  TClient policies_;
  Convert convert_;
  const PolicyTexts& texts_;
};

}  // namespace

K8sResourceClientPtr NewKubernetesNetworkPolicyClient(ClientsetPtr clientset, conversion::ConverterPtr converter) {
  converter = internal::OrDefault(std::move(converter));
  auto convert = [converter](networking::NetworkPolicy&& policy) {
    return PairsOf<errors::ErrorPolicyConversion>(converter->K8sNetworkPolicyToNerova(policy));
  };
  return std::make_unique<
      PolicyClient<networking::NetworkPolicy, networking::NetworkPolicyList, client::NetworkPolicyClient>>(
      clientset->NetworkPolicies(""), std::move(convert), kNetworkPolicyTexts);
}

K8sResourceClientPtr NewKubernetesClusterNetworkPolicyClient(ClientsetPtr clientset,
                                                             conversion::ConverterPtr converter) {
  return NewKubernetesClusterNetworkPolicyClient(clientset->ClusterNetworkPolicies(), std::move(converter));
}

K8sResourceClientPtr NewKubernetesClusterNetworkPolicyClient(client::ClusterNetworkPolicyClient policies,
                                                             conversion::ConverterPtr converter) {
  converter = internal::OrDefault(std::move(converter));
  auto convert = [converter](cnp::ClusterNetworkPolicy&& policy) {
    return PairsOf<errors::ErrorClusterNetworkPolicyConversion>(converter->K8sClusterNetworkPolicyToNerova(policy));
  };
  return std::make_unique<
      PolicyClient<cnp::ClusterNetworkPolicy, cnp::ClusterNetworkPolicyList, client::ClusterNetworkPolicyClient>>(
      std::move(policies), std::move(convert), kClusterNetworkPolicyTexts);
}

}  // namespace nerova::backend::k8s::resources
