/*
 * Serves workload endpoints out of pods: a read fetches pods and converts them, a write patches
 * the pod. The calls that name an endpoint parse that name first, because the pod name inside it
 * is what the API server is asked for. Create and Update meet in PatchInAnnotations, which builds
 * the annotations, and go on with Delete to PatchPod, which sends the patch and converts the
 * answer. List and Watch share PodFilter for turning pods into pairs, while Get and ListByGet read
 * one pod directly. The calls share only the clientset and the converter; the patch and list modes
 * arrive on the context.
 */
#include "lib/backend/k8s/resources/workload_endpoint.h"

#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/k8s/conversion/pod.h"
#include "lib/backend/k8s/resources/errors.h"
#include "lib/backend/k8s/resources/native_clients_internal.h"
#include "lib/backend/k8s/resources/paged_list.h"
#include "lib/backend/k8s/resources/watcher_converter.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/std/json/json.h"
#include "platform/k8s/client/status_error.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/core/pod.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace core = platform::k8s::core;
namespace internalapi = apis::internalapi;
namespace log = platform::log;

// The body of a pod patch; every member is left out when empty, and the members are in
// ascending order, as the API server's strategic merge reads them in any order anyway.
struct PodPatchMetadata {
  // An ordered map, so the annotation keys come out sorted in the body whatever order they were
  // inserted in.
  std::map<std::string, std::string> annotations{};
  // When present, makes the patch conditional on the pod still being at this revision; PatchPod
  // leaves it empty for writes that must not depend on one.
  std::string resourceVersion{};
  std::string uid{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PodPatchMetadata",
                        json::Field("annotations", &PodPatchMetadata::annotations, json::kOmitEmpty),
                        json::Field("resourceVersion", &PodPatchMetadata::resourceVersion, json::kOmitEmpty),
                        json::Field("uid", &PodPatchMetadata::uid, json::kOmitEmpty));
  }
};

struct PodPatch {
  PodPatchMetadata metadata{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    // metadata carries no kOmitEmpty, so a patch with nothing set still encodes as
    // {"metadata":{}}.
    return json::Fields("PodPatch", json::Field("metadata", &PodPatch::metadata));
  }
};

// The identifier is the key or the list options the caller passed in, so the error names the
// request and not the parsed pieces. PatchPod reports the same condition with
// ErrorInsufficientIdentifiers instead.
Error MalformedName(const errors::AnyValue& identifier) {
  return Error::Make<errors::ErrorResourceDoesNotExist>(
      Error::New("malformed WorkloadEndpoint name - unable to determine Pod name"), identifier);
}

// Only the pair of the identifiers' full name when they name an endpoint, else all of them.
Result<std::vector<model::KVPair>> OfEndpoint(std::vector<model::KVPair>&& pairs,
                                              const names::WorkloadEndpointIdentifiers& ids) {
  // The endpoint part is empty when the name stops at the pod, as in node--1-k8s-web--0, and also
  // when ids was never filled because no name was given; neither case narrows anything.
  if (ids.endpoint.empty()) {
    return std::move(pairs);
  }
  // The full name is rebuilt from its parts and compared whole. With ids parsed from
  // node--1-k8s-web--0-eth1, a pod that converts to node--1-k8s-web--0-eth0 gives an empty vector,
  // not an error.
  NEROVA_TRY(const std::string name, ids.CalculateWorkloadEndpointName(false));
  std::vector<model::KVPair> named;
  for (model::KVPair& pair : pairs) {
    // A pair whose key is not a ResourceKey yields a null pointer here and is dropped.
    if (const auto* key = pair.key.Get<model::ResourceKey>(); key != nullptr && key->name == name) {
      named.push_back(std::move(pair));
    }
  }
  return named;
}

class WorkloadEndpointClient final : public K8sResourceClient {
 public:
  WorkloadEndpointClient(std::shared_ptr<const client::Clientset> clientset,
                         conversion::WorkloadEndpointConverterPtr converter)
      : clientset_(std::move(clientset)), converter_(std::move(converter)) {}

  // K8sResourceClient
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) override {
    // No pod is made here: the pod named in the key has to exist already, since the call ends in a
    // patch of it.
    log::Debug("Received Create request on WorkloadEndpoint type");
    return PatchInAnnotations(ctx, kv, "Create");
  }

  Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision,
                               const std::optional<std::string>& uid) override {
    // The pod itself stays; only its address annotations change. Unlike Create and Update, this
    // path does not look at the patch mode.
    log::Debug("Delete for WorkloadEndpoint, patching out annotations.");
    // Empty strings are values to the merge, so both keys stay on the pod with "" in them;
    // removing a key would take a null.
    std::map<std::string, std::string> annotations{{std::string(conversion::kAnnotationPodIP), ""},
                                                   {std::string(conversion::kAnnotationPodIPs), ""}};
    return PatchPod(ctx, key, revision, uid, std::move(annotations));
  }

  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    // The pair's own revision and UID become the conditions of the patch, so a pair read before a
    // later change of the pod is refused.
    return Delete(ctx, kv.key, kv.revision, kv.uid);
  }

  // Pods are a built-in kind of the API server, so there is no definition to register first.
  Result<void> EnsureInitialized() override { return Ok(); }

  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    log::Debug("Received Get request on WorkloadEndpoint type");
    NEROVA_TRY(const model::ResourceKey* resourceKey, internal::ResourceKeyOf(key));
    NEROVA_TRY(const names::WorkloadEndpointIdentifiers ids, conversion::ParseWorkloadEndpointName(resourceKey->name));
    // Parsing accepts a name that has no pod part, such as "node", so the pod has to be checked
    // separately before it is used in a request.
    if (ids.pod.empty()) {
      return MalformedName(key);
    }
    auto pod =
        clientset_->Pods(resourceKey->namespaceName).Get(ctx, ids.pod, {.resourceVersion = std::string(revision)});
    if (!pod) {
      return K8sErrorToNerova(std::move(pod).error(), key);
    }
    // The pod exists but has no endpoint; the caller sees the same error kind as for a missing
    // pod.
    if (!conversion::IsValidNerovaWorkloadEndpoint(*pod)) {
      return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, key);
    }
    NEROVA_TRY(std::vector<model::KVPair> pairs, converter_->PodToWorkloadEndpoints(*pod));
    for (model::KVPair& pair : pairs) {
      // Needs the complete name: node--1-k8s-web--0-eth1 or the shorter node--1-k8s-web--0 still
      // fetches pod web-0, but equals no converted key and ends in does-not-exist.
      if (const auto* pairKey = pair.key.Get<model::ResourceKey>();
          pairKey != nullptr && pairKey->name == resourceKey->name) {
        return std::move(pair);
      }
    }
    return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, key);
  }

  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    const log::Entry logCxt = log::WithField("Resource", "WorkloadEndpoint");
    logCxt.Debug("Received List request");
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));

    // Stays empty without a name, which makes both page and PodFilter below take in all pods of
    // the namespace.
    names::WorkloadEndpointIdentifiers ids;
    if (!options->name.empty()) {
      // The list mode matters only once a name is given; without one there is no single pod to
      // get.
      const WorkloadEndpointListMode* mode = ctx.Value(kWorkloadEndpointListModeKey);
      if (mode != nullptr && *mode == WorkloadEndpointListMode::kUseGet) {
        logCxt.Debug("Caller opted in to use a Get instead of a List.");
        return ListByGet(ctx, list, *options, revision);
      }
      NEROVA_TRY(ids, conversion::ParseWorkloadEndpointName(options->name));
      if (ids.pod.empty()) {
        return MalformedName(list);
      }
    }
    const client::PodClient pods = clientset_->Pods(options->namespaceName);
    // page refers to ids and pods by reference, so it must not be kept beyond this call.
    const PageFunc<core::PodList> page = [&](const Context& pageCtx,
                                             const client::ListOptions& pageOptions) -> Result<core::PodList> {
      if (ids.pod.empty()) {
        return pods.List(pageCtx, pageOptions);
      }
      // Works on a copy so that whatever PagedList put in the page options is kept and only the
      // field selector is replaced.
      client::ListOptions named = pageOptions;
      named.fieldSelector = client::FieldSelectorTerm("metadata.name", ids.pod);
      return pods.List(pageCtx, named);
    };
    // PodFilter gets a copy of ids on purpose: page still reads ids.pod at each call, and moving
    // it away could turn a list of one pod into a list of all.
    return PagedList<core::PodList>(ctx, logCxt, revision, list, PodFilter(ids), page);
  }

  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override {
    log::Debug("Received Update request on WorkloadEndpoint type");
    return PatchInAnnotations(ctx, kv, "Update");
  }

  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& watchOptions) override {
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    client::ListOptions k8sOptions{.resourceVersion = watchOptions.revision,
                                   .allowWatchBookmarks = watchOptions.allowWatchBookmarks};
    names::WorkloadEndpointIdentifiers ids;
    if (!options->name.empty()) {
      // Checked before anything is sent. A list by name has no such condition and would match the
      // pod name in every namespace.
      if (options->namespaceName.empty()) {
        return Error::New("cannot watch a specific WorkloadEndpoint without a namespace");
      }
      NEROVA_TRY(ids, conversion::ParseWorkloadEndpointName(options->name));
      if (log::DebugOn()) {
        log::WithField("name", ids.pod).Debug("Watching a single workloadendpoint");
      }
      k8sOptions.fieldSelector = client::FieldSelectorTerm("metadata.name", ids.pod);
    }
    auto k8sWatch = clientset_->Pods(options->namespaceName).Watch(ctx, k8sOptions);
    if (!k8sWatch) {
      return K8sErrorToNerova(std::move(k8sWatch).error(), list);
    }
    // ids can be moved here, unlike in List, because the field selector already holds its own copy
    // of the pod name. The selector narrows to the pod, the filter to the endpoint.
    return NewK8sWatcherConverterOneToMany<core::Pod>(ctx, "Pod", PodFilter(std::move(ids)), std::move(*k8sWatch));
  }

 private:
  // The pairs of the pods a list or watch reads: none for a pod without an endpoint; with an
  // endpoint in ids, only the pair of that endpoint.
  ConvertK8sResourceToKVPairs<core::Pod> PodFilter(names::WorkloadEndpointIdentifiers ids) const {
    // Captures the converter and ids by value rather than this, so the function can run after
    // PodFilter has returned, as a watch needs.
    return [converter = converter_, ids = std::move(ids)](core::Pod&& pod) -> Result<std::vector<model::KVPair>> {
      if (!conversion::IsValidNerovaWorkloadEndpoint(pod)) {
        // An empty vector and not an error: a pod without an endpoint is an ordinary case, to be
        // passed over without a warning.
        return std::vector<model::KVPair>{};
      }
      NEROVA_TRY(std::vector<model::KVPair> pairs, converter->PodToWorkloadEndpoints(pod));
      return OfEndpoint(std::move(pairs), ids);
    };
  }

  // A list of one pod's endpoints read by a get: a missing pod gives no pairs, at the revision
  // asked for.
  Result<model::KVPairList> ListByGet(const Context& ctx, const model::ListInterface& list,
                                      const model::ResourceListOptions& options, std::string_view revision) const {
    NEROVA_TRY(const names::WorkloadEndpointIdentifiers ids, conversion::ParseWorkloadEndpointName(options.name));
    if (ids.pod.empty()) {
      return MalformedName(list);
    }
    // The list keeps the requested revision also when the pod is found; the pod's own revision is
    // on the pairs.
    model::KVPairList result{.revision = std::string(revision)};
    auto pod = clientset_->Pods(options.namespaceName).Get(ctx, ids.pod, {.resourceVersion = std::string(revision)});
    if (!pod) {
      // A missing pod is an empty result here, just as a list with a field selector would find
      // nothing.
      if (client::IsNotFound(pod.error())) {
        return result;
      }
      return std::move(pod).error();
    }
    NEROVA_TRY(std::vector<model::KVPair> pairs, converter_->PodToWorkloadEndpoints(*pod));
    NEROVA_TRY(std::vector<model::KVPair> named, OfEndpoint(std::move(pairs), ids));
    for (model::KVPair& pair : named) {
      result.kvPairs.push_back(std::make_shared<model::KVPair>(std::move(pair)));
    }
    return result;
  }

  Result<model::KVPair> PatchInAnnotations(const Context& ctx, const model::KVPair& kv, std::string_view operation) {
    const PatchMode* given = ctx.Value(kPatchModeKey);
    // A context without a mode counts as kUnspecified and is refused below, so a writer has to opt
    // in explicitly.
    const PatchMode mode = given != nullptr ? *given : PatchMode::kUnspecified;
    if (mode != PatchMode::kCNI) {
      return Error::Make<errors::ErrorOperationNotSupported>(
          std::string(operation), kv.key, "unsupported PatchMode: " + std::string(PatchModeName(mode)));
    }
    const auto* wep = kv.value.Get<internalapi::WorkloadEndpoint>();
    if (wep == nullptr) {
      return Error::New("value is not a WorkloadEndpoint: " + kv.key.String());
    }
    std::map<std::string, std::string> annotations;
    // Unset and empty networks are treated alike: no annotations at all, not even the container
    // ID. The patch is still sent.
    if (wep->spec.ipNetworks && !wep->spec.ipNetworks->empty()) {
      const std::vector<std::string>& nets = *wep->spec.ipNetworks;
      log::Debugf("PATCHing pod with IPs: %v", nets);
      annotations[std::string(conversion::kAnnotationPodIP)] = nets.front();
      annotations[std::string(conversion::kAnnotationPodIPs)] = absl::StrJoin(nets, ",");
      // Without an ID the key is left out instead of being set to "", so the merge keeps the value
      // already on the pod.
      if (!wep->spec.containerID.empty()) {
        log::WithField("containerID", wep->spec.containerID).Debug("Container ID specified, including in patch");
        annotations[std::string(conversion::kAnnotationContainerID)] = wep->spec.containerID;
      }
    }
    // The empty revision means kv.revision is not enforced; of the pair's identity only the UID
    // can make the server refuse the write.
    return PatchPod(ctx, kv.key, "", kv.uid, std::move(annotations));
  }

  Result<model::KVPair> PatchPod(const Context& ctx, const model::Key& key, std::string_view revision,
                                 const std::optional<std::string>& uid,
                                 std::map<std::string, std::string> annotations) const {
    NEROVA_TRY(const model::ResourceKey* resourceKey, internal::ResourceKeyOf(key));
    NEROVA_TRY(const names::WorkloadEndpointIdentifiers ids, conversion::ParseWorkloadEndpointName(resourceKey->name));
    if (ids.pod.empty()) {
      return Error::Make<errors::ErrorInsufficientIdentifiers>(resourceKey->name);
    }
    PodPatch patch{.metadata = {.annotations = std::move(annotations)}};
    if (!revision.empty()) {
      log::WithField("rev", revision).Debug("Generating patch for specific rev");
      patch.metadata.resourceVersion = std::string(revision);
    }
    // An absent UID and an empty one both mean that the pod is addressed by name alone.
    if (uid && !uid->empty()) {
      log::WithField("uid", *uid).Debug("Generating patch for specific UID");
      patch.metadata.uid = *uid;
    }
    auto body = stdx::json::Encode(patch);
    if (!body) {
      log::WithError(body.error()).Error("failed to calculate Pod patch.");
      return std::move(body).error();
    }
    log::WithField("patch", *body).Debug("Calculated pod patch.");

    auto pod = clientset_->PatchPodStatus(ctx, resourceKey->namespaceName, ids.pod, *body);
    if (!pod) {
      return K8sErrorToNerova(std::move(pod).error(), key);
    }
    log::Debugf("Successfully PATCHed pod to set podIP annotation: %s/%s", pod->metadata.namespaceName,
                pod->metadata.name);
    // Converts the pod from the patch's answer, so the pair shows the state and revision after the
    // write without another read.
    NEROVA_TRY(std::vector<model::KVPair> pairs, converter_->PodToWorkloadEndpoints(*pod));
    // Guards front() below, which is undefined on an empty vector.
    if (pairs.empty()) {
      return Error::New("the patched pod converts to no workload endpoint: " + key.String());
    }
    return std::move(pairs.front());
  }

  std::shared_ptr<const client::Clientset> clientset_;
  // Shared with the functions PodFilter returns, which hold their own reference to it.
  conversion::WorkloadEndpointConverterPtr converter_;
};

}  // namespace

// The views point at string literals and so stay valid for the whole program.
std::string_view PatchModeName(PatchMode mode) {
  switch (mode) {
    case PatchMode::kUnspecified:
      return "patchModeUnspecified";
    case PatchMode::kCNI:
      return "patchModeCNI";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "patchModeUnspecified";
}

K8sResourceClientPtr NewWorkloadEndpointClient(std::shared_ptr<const client::Clientset> clientset,
                                               conversion::WorkloadEndpointConverterPtr converter) {
  // Covers a null converter passed explicitly as well as the default argument.
  if (converter == nullptr) {
    converter = std::make_shared<const conversion::DefaultWorkloadEndpointConverter>();
  }
  return std::make_unique<WorkloadEndpointClient>(std::move(clientset), std::move(converter));
}

}  // namespace nerova::backend::k8s::resources
