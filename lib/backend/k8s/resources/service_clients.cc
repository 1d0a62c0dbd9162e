// The service and endpoint-slice clients: native services and slices as read-only pairs.

#include "lib/backend/k8s/resources/errors.h"
#include "lib/backend/k8s/resources/native_clients.h"
#include "lib/backend/k8s/resources/native_clients_internal.h"
#include "lib/backend/k8s/resources/paged_list.h"
#include "lib/backend/k8s/resources/watcher_converter.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/log/log.h"

#include <string>
#include <utility>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace core = platform::k8s::core;
namespace discovery = platform::k8s::discovery;
namespace log = platform::log;
using internal::Refused;

// Offers reads only: Get, List and Watch go to the API server through clientset_ and come back as
// pairs, while the write methods are refused before any request is made. Each read first checks
// that the key or list options are of the resource type, then maps a failed request with
// K8sErrorToNerova. List and Watch share ToPairs, so an object is converted the same way on both
// paths.
class ServiceClient final : public K8sResourceClient {
 public:
  ServiceClient(ClientsetPtr clientset, conversion::ConverterPtr converter)
      : clientset_(std::move(clientset)), converter_(std::move(converter)) {}

  Result<model::KVPair> Create(const Context&, model::KVPair& kv) override {
    return Refused(log::Level::kWarning, "Operation Create is not supported on Kubernetes Service type", "Create",
                   kv.key);
  }
  Result<model::KVPair> Update(const Context&, model::KVPair& kv) override {
    return Refused(log::Level::kWarning, "Operation Update is not supported on Kubernetes Service type", "Update",
                   kv.key);
  }
  // Revision and UID are ignored, since the refusal does not depend on the stored object.
  Result<model::KVPair> Delete(const Context&, const model::Key& key, std::string_view,
                               const std::optional<std::string>&) override {
    return Refused(log::Level::kWarning, "Operation Delete is not supported on Kubernetes Service type", "Delete",
                   key);
  }
  // Goes through Delete, so the refusal names the operation "Delete" and the log line is the one
  // of Delete as well.
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    return Delete(ctx, kv.key, kv.revision, kv.uid);
  }
  Result<void> EnsureInitialized() override { return Ok(); }

  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    NEROVA_TRY(const model::ResourceKey* resourceKey, internal::ResourceKeyOf(key));
    // The revision is passed on as the resourceVersion; an empty one leaves it unset, which
    // Kubernetes answers with the most recent state.
    auto service = clientset_->Services(resourceKey->namespaceName)
                       .Get(ctx, resourceKey->name, {.resourceVersion = std::string(revision)});
    if (!service) {
      return K8sErrorToNerova(std::move(service).error(), key);
    }
    // A conversion failure here is returned as it is, without K8sErrorToNerova, because no API
    // server error is involved.
    return converter_->ServiceToKVP(*service);
  }

  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    log::Debug("Received List request on Kubernetes Service type");
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    const log::Entry logCxt = log::WithField("Resource", "Service").WithField("Revision", revision);
    const client::ServiceClient services = clientset_->Services(options->namespaceName);
    // The page function captures services and name by reference, so both must live until PagedList
    // returns, and page must not be kept beyond this call.
    const std::string name = options->name;
    const PageFunc<core::ServiceList> page = [&](const Context& pageCtx, const client::ListOptions& pageOptions) {
      // Named adds the name to the options of each page request. With name "web" and an empty
      // namespace the list gives ops/web and shop/web; with an empty name nothing is narrowed.
      return services.List(pageCtx, internal::Named(pageOptions, name));
    };
    return PagedList<core::ServiceList>(ctx, logCxt, revision, list, ToPairs(), page);
  }

  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& watchOptions) override {
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    // The name changes only the logging here; the narrowing itself is done by the name given to
    // K8sWatchOptions below.
    if (!options->name.empty()) {
      log::WithField("name", options->name).Debug("Watching a single service");
    }
    auto k8sWatch =
        clientset_->Services(options->namespaceName)
            .Watch(ctx, internal::K8sWatchOptions(watchOptions.revision, watchOptions.allowWatchBookmarks,
                                                  options->name));
    if (!k8sWatch) {
      return K8sErrorToNerova(std::move(k8sWatch).error(), list);
    }
    // The converter takes over the open watch and turns its events into pair events, so k8sWatch
    // must not be used after this move.
    return NewK8sWatcherConverterOneToMany<core::Service>(ctx, "Kubernetes Service", ToPairs(), std::move(*k8sWatch));
  }

 private:
  // Wraps the conversion of one service into the one-to-many form that PagedList and the watcher
  // converter expect. The lambda holds its own copy of converter_ instead of capturing this.
  ConvertK8sResourceToKVPairs<core::Service> ToPairs() const {
    return internal::OnePair<core::Service>(
        [converter = converter_](const core::Service& service) { return converter->ServiceToKVP(service); });
  }

  // Both members are set in the constructor and not reassigned afterwards, which keeps the client
  // free of changing state and usable by several tasks at once.
  ClientsetPtr clientset_;
  conversion::ConverterPtr converter_;
};

// Lists and watches slices across all namespaces and refuses everything else, single reads
// included. The refusals answer without touching clientset_. As in the service client, List and
// Watch convert through a shared ToPairs, but neither one narrows its request by the name or
// namespace in the options.
class EndpointSliceClient final : public K8sResourceClient {
 public:
  EndpointSliceClient(ClientsetPtr clientset, conversion::ConverterPtr converter)
      : clientset_(std::move(clientset)), converter_(std::move(converter)) {}

  Result<model::KVPair> Create(const Context&, model::KVPair& kv) override {
    return Refused(log::Level::kDebug, "Received Create request on EndpointSlice type", "Create", kv.key);
  }
  Result<model::KVPair> Update(const Context&, model::KVPair& kv) override {
    return Refused(log::Level::kDebug, "Received Update request on EndpointSlice type", "Update", kv.key);
  }
  Result<model::KVPair> Delete(const Context&, const model::Key& key, std::string_view,
                               const std::optional<std::string>&) override {
    // The empty message means that nothing is logged; the caller still gets the error with the
    // operation and the key.
    return Refused(log::Level::kDebug, "", "Delete", key);
  }
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    return Delete(ctx, kv.key, kv.revision, kv.uid);
  }
  Result<void> EnsureInitialized() override { return Ok(); }
  // Refused without looking at the key, so the answer is the same whether or not the slice exists.
  Result<model::KVPair> Get(const Context&, const model::Key& key, std::string_view) override {
    return Refused(log::Level::kDebug, "", "Get", key);
  }

  // Every slice of every namespace: the options' name and namespace are not used.
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    const log::Entry logCxt = log::WithField("Resource", "EndpointSlice").WithField("Revision", revision);
    // An empty namespace addresses the slices of all namespaces.
    const client::EndpointSliceClient slices = clientset_->EndpointSlices("");
    const PageFunc<discovery::EndpointSliceList> page = [&](const Context& pageCtx,
                                                           const client::ListOptions& pageOptions) {
      // The page options go through unchanged, without Named, so a name in the list options has no
      // effect on the request.
      return slices.List(pageCtx, pageOptions);
    };
    return PagedList<discovery::EndpointSliceList>(ctx, logCxt, revision, list, ToPairs(), page);
  }

  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& watchOptions) override {
    // Only the check matters: list options of another type fail here, before a watch is opened.
    // The options themselves are not needed afterwards.
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    (void)options;
    log::Debugf("Watching Kubernetes EndpointSlice at revision %q", watchOptions.revision);
    // The name argument of K8sWatchOptions is left out, so the watch covers the same slices as
    // List does.
    auto k8sWatch = clientset_->EndpointSlices("").Watch(
        ctx, internal::K8sWatchOptions(watchOptions.revision, watchOptions.allowWatchBookmarks));
    if (!k8sWatch) {
      return K8sErrorToNerova(std::move(k8sWatch).error(), list);
    }
    return NewK8sWatcherConverterOneToMany<discovery::EndpointSlice>(ctx, "KubernetesEndpointSlice", ToPairs(),
                                                                     std::move(*k8sWatch));
  }

 private:
  ConvertK8sResourceToKVPairs<discovery::EndpointSlice> ToPairs() const {
    return internal::OnePair<discovery::EndpointSlice>(
        [converter = converter_](const discovery::EndpointSlice& slice) { return converter->EndpointSliceToKVP(slice); });
  }

  ClientsetPtr clientset_;
  conversion::ConverterPtr converter_;
};

}  // namespace

// The converter passes through OrDefault before the client stores it, which lets callers leave it
// out, as the tests do.
K8sResourceClientPtr NewServiceClient(ClientsetPtr clientset, conversion::ConverterPtr converter) {
  return std::make_unique<ServiceClient>(std::move(clientset), internal::OrDefault(std::move(converter)));
}

K8sResourceClientPtr NewKubernetesEndpointSliceClient(ClientsetPtr clientset, conversion::ConverterPtr converter) {
  return std::make_unique<EndpointSliceClient>(std::move(clientset), internal::OrDefault(std::move(converter)));
}

}  // namespace nerova::backend::k8s::resources
