/*
 * Serves one kind of custom resource over the Kubernetes REST API, turning key-value pairs into
 * request bodies and responses back into pairs. Writes pass through ConvertKVPairToResource, the
 * optional validator and RequestBody before the REST call. What the server returns is decoded and
 * goes through ToPair, which gets, listings and watches share with the writes. Update and
 * UpdateStatus run the same Put with different settings, and Watch and WatchAll meet in OpenWatch.
 * Delete starts with a Get and hands back what that read found. The methods share just options_,
 * which is set in the constructor and only read afterwards.
 */
#include "lib/backend/k8s/resources/custom_resource_client.h"

#include "api/constants/constants.h"
#include "lib/backend/k8s/conversion/uid.h"
#include "lib/backend/k8s/resources/errors.h"
#include "lib/backend/k8s/resources/paged_list.h"
#include "lib/backend/k8s/resources/storage_form.h"
#include "lib/backend/k8s/resources/watcher_converter.h"
#include "lib/backend/model/resource.h"
#include "platform/k8s/client/status_error.h"
#include "platform/k8s/meta/options.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace constants = ::nerova::api::constants;
namespace log = platform::log;
namespace meta = platform::k8s::meta;
namespace runtime = platform::k8s::runtime;

// The identity of a pair's value in a log line, worked out only when the line is written.
struct ValueIdentity {
  static constexpr bool kFormatWhenWritten = true;
  model::Value value;
  // Not owned: the type record must outlive any log entry that holds this identity.
  const ResourceType* type;

  std::string String() const {
    auto resource = type->FromValue(value);
    // A value that holds some other record is logged by its type name, so the line still shows
    // what the caller passed in.
    return resource ? IdentityOf(**resource).String() : std::string(value.TypeName());
  }
};

Error NotAResourceKey(const model::Key& key) {
  return Error::New(fmt::format("custom resource key is not a ResourceKey: {}", key.String()));
}

Error NotResourceListOptions(const model::ListInterface& list) {
  return Error::New(fmt::format("ListInterface is not a ResourceListOptions: {}", list.String()));
}

}  // namespace

BackingAPIGroup BackingAPIGroup::V1() { return BackingAPIGroup(std::string(constants::kCRDGroupVersion)); }
BackingAPIGroup BackingAPIGroup::V3() { return BackingAPIGroup(std::string(constants::kGroupVersion)); }
// Both tests compare the whole "<group>/<version>" text, so a group built from any other text
// answers false to IsV1 and to IsV3.
bool BackingAPIGroup::IsV1() const { return groupVersion_ == constants::kCRDGroupVersion; }
bool BackingAPIGroup::IsV3() const { return groupVersion_ == constants::kGroupVersion; }

CustomResourceClient::CustomResourceClient(CustomResourceClientOptions options) : options_(std::move(options)) {}

// Drops the namespace for a kind that is not namespaced, whatever the key says. The result is a
// view into the argument or an empty view, so the caller's string has to stay alive until the
// request has been made.
std::string_view CustomResourceClient::NamespaceOf(std::string_view namespaceName) const {
  return options_.namespaced ? namespaceName : std::string_view();
}

Result<ResourcePtr> CustomResourceClient::ConvertKVPairToResource(model::KVPair& kv) const {
  NEROVA_TRY(ResourcePtr resource, options_.type->FromValue(kv.value));
  // Dereferenced without a test, so this relies on the kind's records having metadata.
  meta::ObjectMeta& metadata = *resource->GetObjectMeta();
  // The pair's revision wins over the one inside its value. With "5" in the value and "7" in the
  // pair, the object is sent with "7" and kv's value is replaced by a record that says "7". An
  // empty pair revision likewise clears the one in the object. When the two agree, kv is left
  // alone.
  if (metadata.resourceVersion != kv.revision) {
    metadata.resourceVersion = kv.revision;
    // The deep copy keeps kv's value apart from the object being sent, whose type metadata
    // RequestBody changes later; sharing one object would let that change show up in the caller's
    // pair.
    kv.value = options_.type->ToValue(resource->DeepCopyObject());
  }
  // Every group other than the CRD group at v1 takes this exit, so text that is neither V1 nor V3
  // is treated like V3 here.
  if (!options_.apiGroup.IsV1()) {
    return resource;
  }
  return ConvertNerovaResourceToK8sResource(*resource);
}

Result<model::KVPair> CustomResourceClient::ConvertResourceToKVPair(ResourcePtr resource) const {
  // Filled by ToPair and then dropped, since callers of this method get the bare error;
  // WrittenPair is the one that uses the key.
  std::optional<model::Key> keyOnFailure;
  return ToPair(std::move(resource), keyOnFailure);
}

// The order matters: the version converter runs first and may replace the object, then the type
// metadata is set, then the key and revision are copied out, and last the stored form is undone.
// keyOnFailure is set only if that last step fails; a version converter failure leaves it as it
// was.
Result<model::KVPair> CustomResourceClient::ToPair(ResourcePtr resource, std::optional<model::Key>& keyOnFailure) const {
  if (options_.versionConverter) {
    auto converted = options_.versionConverter->ConvertFromK8s(std::move(resource));
    if (!converted) {
      return Error::New(
          fmt::format("error converting resource from v1 to v3: {}", std::move(converted).error().Message()));
    }
    resource = std::move(*converted);
  }
  // Overwrites whatever kind and version the server sent, so a pair read from either group carries
  // the same type metadata. Code that wants to check the kind received has to do so before calling
  // this.
  resource->GetObjectKind().SetGroupVersionKind(
      {std::string(constants::kGroup), std::string(constants::kVersion), options_.kind});
  const meta::ObjectMeta& stored = *resource->GetObjectMeta();
  // Name, namespace and revision are copied into the pair before the restoration below works on
  // the same object.
  model::KVPair pair{.key = model::ResourceKey{.name = stored.name,
                                               .namespaceName = stored.namespaceName,
                                               .kind = options_.kind},
                     .revision = stored.resourceVersion};
  if (options_.apiGroup.IsV1()) {
    // Restores the object in place, which is why only the error of the result is looked at and
    // resource itself goes into the pair.
    if (auto restored = ConvertK8sResourceToNerovaResource(*resource); !restored) {
      keyOnFailure = pair.key;
      return std::move(restored).error();
    }
  }
  // Uses ValueType() and not type, because the version converter may have produced a record of a
  // different type from the one decoded.
  pair.value = ValueType().ToValue(std::move(resource));
  return pair;
}

Result<model::KVPair> CustomResourceClient::WrittenPair(std::string_view body, const model::Key& requestKey,
                                                        std::string_view failure) const {
  std::optional<model::Key> keyOnFailure;
  // The lambda gives NEROVA_TRY a scope of its own: a decoding failure returns from the lambda and
  // reaches the same logging and error mapping below as a failed conversion.
  auto pair = [&]() -> Result<model::KVPair> {
    NEROVA_TRY(ResourcePtr resource, options_.type->Decode(body));
    return ToPair(std::move(resource), keyOnFailure);
  }();
  if (!pair) {
    log::WithError(pair.error()).WithField("Key", requestKey.String()).Debug(failure);
    // The key found in the returned object is preferred. If the failure came before ToPair could
    // record one, as when the body does not decode, the key of the request stands in.
    return K8sErrorToNerova(std::move(pair).error(), keyOnFailure ? *keyOnFailure : requestKey);
  }
  return pair;
}

namespace {

// The JSON body of a request: resource with the type metadata of its record in the client's
// group (the record's name is its kind).
Result<std::string> RequestBody(const ResourceType& type, const BackingAPIGroup& group, Resource& resource) {
  // Sets the kind from the record's name, not from options_.kind as ToPair does; the two may
  // differ when one record type is stored and another is handed out.
  resource.GetObjectKind().SetGroupVersionKind(runtime::FromAPIVersionAndKind(group.String(), type.Name()));
  return type.Encode(resource);
}

}  // namespace

Result<model::KVPair> CustomResourceClient::Create(const Context& ctx, model::KVPair& kv) {
  // The entry takes the value before conversion, so its log lines identify what the caller passed
  // even if kv's value is replaced below.
  const log::Entry logCxt = log::WithFields(
      {{"Key", kv.key.String()}, {"Value", ValueIdentity{kv.value, options_.type}}, {"Resource", options_.resource}});
  logCxt.Debug("Create custom Kubernetes resource");
  const auto* key = kv.key.Get<model::ResourceKey>();
  if (key == nullptr) {
    return NotAResourceKey(kv.key);
  }
  // May already have replaced kv's value when a later step fails, so a failed create can still
  // leave the caller's pair with a record at the pair's revision.
  auto resource = ConvertKVPairToResource(kv);
  if (!resource) {
    logCxt.WithError(resource.error()).Debug("Error converting to k8s resource");
    return std::move(resource).error();
  }
  if (options_.validator) {
    // Validation follows conversion, so for the CRD group the validator sees the stored form. The
    // type metadata for the request is not set yet at this point.
    if (auto valid = options_.validator->Validate(**resource); !valid) {
      logCxt.WithError(valid.error()).Debug("Error creating resource");
      return std::move(valid).error();
    }
  }
  NEROVA_TRY(std::string body, RequestBody(*options_.type, options_.apiGroup, **resource));
  // The namespace comes from the key here, whereas Put takes both name and namespace from the
  // converted object.
  auto created = options_.restClient->Create(
      ctx, {.namespaceName = NamespaceOf(key->namespaceName), .resource = options_.resource}, body);
  if (!created) {
    logCxt.WithError(created.error()).Debug("Error creating resource");
    return K8sErrorToNerova(std::move(created).error(), kv.key);
  }
  // The pair returned is built from the server's reply and not from kv, so it has the revision the
  // server assigned.
  return WrittenPair(*created, kv.key, "Error converting created K8s resource to Nerova resource");
}

namespace internal {

// What sets a status update apart from an update of the whole object.
struct PutSteps {
  // Name of the log field that holds the resource.
  std::string_view resourceField;
  std::string_view opening;  // none when empty
  // Message shared by three failures: conversion, validation and the request itself.
  std::string_view failure;
  std::string_view byName;
  // Passed on to the REST client; an empty one addresses the object itself.
  std::string_view subresource;
  bool validate;
  // Applies to a failed request only; conversion and validation failures are logged at debug level
  // for both kinds of update.
  log::Level requestFailureLevel;
  std::string_view convertFailure;
};

}  // namespace internal

namespace {

using internal::PutSteps;

constexpr PutSteps kUpdate{.resourceField = "Resource",
                           .opening = {},
                           .failure = "Error updating resource",
                           .byName = "Update resource by name",
                           .subresource = {},
                           .validate = true,
                           .requestFailureLevel = log::Level::kDebug,
                           .convertFailure = "Error converting created K8s resource to Nerova resource"};
// Differs from kUpdate in more than texts: it writes to the "status" subresource, skips the
// validator and reports a failed request at error level.
constexpr PutSteps kUpdateStatus{.resourceField = "Parent Resource",
                                 .opening = "UpdateStatus custom Kubernetes resource",
                                 .failure = "Error updating resource status",
                                 .byName = "Update resource status by name",
                                 .subresource = "status",
                                 .validate = false,
                                 .requestFailureLevel = log::Level::kError,
                                 .convertFailure = "Error converting returned K8s resource to Nerova resource"};

}  // namespace

Result<model::KVPair> CustomResourceClient::Update(const Context& ctx, model::KVPair& kv) {
  return Put(ctx, kv, kUpdate);
}

Result<model::KVPair> CustomResourceClient::UpdateStatus(const Context& ctx, model::KVPair& kv) {
  return Put(ctx, kv, kUpdateStatus);
}

// Runs the same sequence for both updates: convert, validate if asked, encode, send, and read back
// the reply. PutSteps lives in the internal namespace, not an unnamed one, because the header
// forward-declares it for this signature.
Result<model::KVPair> CustomResourceClient::Put(const Context& ctx, model::KVPair& kv, const internal::PutSteps& steps) {
  const log::Entry logCxt = log::WithFields({{"Key", kv.key.String()},
                                             {"Value", ValueIdentity{kv.value, options_.type}},
                                             {std::string(steps.resourceField), options_.resource}});
  if (!steps.opening.empty()) {
    logCxt.Debug(steps.opening);
  }
  auto resource = ConvertKVPairToResource(kv);
  if (!resource) {
    logCxt.WithError(resource.error()).Debug(steps.failure);
    return std::move(resource).error();
  }
  if (steps.validate && options_.validator) {
    if (auto valid = options_.validator->Validate(**resource); !valid) {
      logCxt.WithError(valid.error()).Debug(steps.failure);
      return std::move(valid).error();
    }
  }
  const meta::ObjectMeta& metadata = *(*resource)->GetObjectMeta();
  // Name and namespace are copied out before RequestBody is given the object to modify, so the
  // request path does not depend on that object any more.
  const std::string name = metadata.name;
  const std::string namespaceName = metadata.namespaceName;
  logCxt.WithField("Name", name).Debug(steps.byName);
  NEROVA_TRY(std::string body, RequestBody(*options_.type, options_.apiGroup, **resource));
  auto written = options_.restClient->Update(ctx,
                                             {.namespaceName = NamespaceOf(namespaceName),
                                              .resource = options_.resource,
                                              .name = name,
                                              .subresource = steps.subresource},
                                             body);
  if (!written) {
    // The level varies with steps, so it is tested first, which avoids preparing the entry and
    // message when that level is switched off.
    if (logCxt.GetLogger().IsLevelEnabled(steps.requestFailureLevel)) {
      logCxt.WithError(written.error())
          .Log(steps.requestFailureLevel, std::string(steps.failure), log::SourceLocation::current());
    }
    return K8sErrorToNerova(std::move(written).error(), kv.key);
  }
  return WrittenPair(*written, kv.key, steps.convertFailure);
}

Result<model::KVPair> CustomResourceClient::Delete(const Context& ctx, const model::Key& key, std::string_view revision,
                                                   const std::optional<std::string>& uid) {
  const log::Entry logCxt = log::WithFields({{"Key", key.String()}, {"Resource", options_.resource}});
  logCxt.Debug("Delete custom Kubernetes resource");
  const auto* resourceKey = key.Get<model::ResourceKey>();
  if (resourceKey == nullptr) {
    return NotAResourceKey(key);
  }
  // This read supplies the pair returned at the end, as the reply to the deletion is not used. If
  // it fails, for instance because the object is absent, no delete request is sent.
  NEROVA_TRY(model::KVPair existing, Get(ctx, key, revision));

  meta::DeleteOptions options;
  // Without a UID the request removes whatever object has the name by then. With one, the server
  // refuses if the object was deleted and created again under the same name after the caller saw
  // it.
  if (uid) {
    std::string precondition;
    if (options_.apiGroup.IsV3()) {
      precondition = *uid;
    } else if (options_.apiGroup.IsV1()) {
      // Pairs of the CRD group carry a converted UID, so it has to be converted before the server
      // can compare it with the stored one; a failed conversion ends the call before anything is
      // deleted.
      NEROVA_TRY(precondition, conversion::ConvertUID(*uid));
    } else {
      return Error::New(fmt::format("unknown backing API group: {}", options_.apiGroup.String()));
    }
    options.preconditions = meta::Preconditions{.uid = std::move(precondition)};
  }
  logCxt.WithField("Name", resourceKey->name).Debug("Send delete request by name");
  auto deleted = options_.restClient->Delete(ctx,
                                             {.namespaceName = NamespaceOf(resourceKey->namespaceName),
                                              .resource = options_.resource,
                                              .name = resourceKey->name},
                                             options);
  if (!deleted) {
    logCxt.WithError(deleted.error()).Debug("Error deleting resource");
    return K8sErrorToNerova(std::move(deleted).error(), key);
  }
  // The object as it was read before the deletion.
  return existing;
}

Result<model::KVPair> CustomResourceClient::DeleteKVP(const Context& ctx, model::KVPair& kv) {
  // Passes the pair's own UID on, so a pair without one is deleted with no precondition.
  return Delete(ctx, kv.key, kv.revision, kv.uid);
}

Result<void> CustomResourceClient::EnsureInitialized() { return Ok(); }

Result<model::KVPair> CustomResourceClient::Get(const Context& ctx, const model::Key& key, std::string_view revision) {
  // The revision is only logged; the request below does not carry it.
  const log::Entry logCxt =
      log::WithFields({{"Key", key.String()}, {"Resource", options_.resource}, {"Revision", std::string(revision)}});
  logCxt.Debug("Get custom Kubernetes resource");
  const auto* resourceKey = key.Get<model::ResourceKey>();
  if (resourceKey == nullptr) {
    return NotAResourceKey(key);
  }
  logCxt.WithFields({{"Name", resourceKey->name}, {"Namespace", resourceKey->namespaceName}})
      .Debug("Get custom Kubernetes resource by name");
  // Fetching and decoding share one lambda so that a failure of either is logged and mapped to the
  // key in one place.
  auto resource = [&]() -> Result<ResourcePtr> {
    NEROVA_TRY(std::string body,
               options_.restClient->Get(ctx, {.namespaceName = NamespaceOf(resourceKey->namespaceName),
                                              .resource = options_.resource,
                                              .name = resourceKey->name}));
    return options_.type->Decode(body);
  }();
  if (!resource) {
    logCxt.WithError(resource.error()).Debug("Error getting resource");
    return K8sErrorToNerova(std::move(resource).error(), key);
  }
  return ConvertResourceToKVPair(std::move(*resource));
}

Result<model::KVPairList> CustomResourceClient::List(const Context& ctx, const model::ListInterface& list,
                                                     std::string_view revision) {
  const log::Entry logCxt =
      log::WithFields({{"ListInterface", list.String()}, {"Resource", options_.resource}, {"Type", "CustomResource"}});
  logCxt.Debug("Received List request");
  const auto* options = list.Get<model::ResourceListOptions>();
  if (options == nullptr) {
    return NotResourceListOptions(list);
  }
  // Only an exact name can be left to the server. Name "p1" without prefix selects on
  // metadata.name, while name "node-" with prefix sends no selector and is filtered after the
  // listing.
  const bool byName = !options->name.empty() && !options->prefix;
  const std::string fieldSelector = byName ? client::FieldSelectorTerm("metadata.name", options->name) : "";
  const std::string_view namespaceName = NamespaceOf(options->namespaceName);

  // Captures locals by reference, which holds because PagedList has finished with it when List
  // returns its result.
  const PageFunc<ResourceItems> page = [&](const Context& pageCtx,
                                           const client::ListOptions& k8sOptions) -> Result<ResourceItems> {
    // A copy, so the paging settings PagedList chose for this page are kept and just the field
    // selector is added.
    client::ListOptions query = k8sOptions;
    query.fieldSelector = fieldSelector;
    auto body =
        options_.restClient->List(pageCtx, {.namespaceName = namespaceName, .resource = options_.resource}, query);
    if (!body) {
      // Not found for a whole collection means the kind is not installed, which counts as having
      // no objects; other errors end the listing.
      if (client::IsNotFound(body.error())) {
        return ResourceItems{};
      }
      logCxt.WithError(body.error()).Debug("Error listing resources");
      return std::move(body).error();
    }
    return options_.type->DecodeList(*body);
  };
  const ConvertK8sResourceToKVPairs<ResourcePtr> convert = [this](ResourcePtr&& resource)
      -> Result<std::vector<model::KVPair>> {
    NEROVA_TRY(model::KVPair pair, ConvertResourceToKVPair(std::move(resource)));
    std::vector<model::KVPair> pairs;
    pairs.push_back(std::move(pair));
    return pairs;
  };
  NEROVA_TRY(model::KVPairList listed, PagedList<ResourceItems>(ctx, logCxt, revision, list, convert, page));

  if (options->prefix && !options->name.empty()) {
    // The listing read the whole kind: keep what the prefix asks for, as the other backend does.
    std::erase_if(listed.kvPairs, [&](const std::shared_ptr<model::KVPair>& pair) {
      // With name "node-", a pair named "node-a" stays and "pool-a" goes. Only the pairs are
      // filtered; the list's revision remains that of the full listing.
      const auto* key = pair->key.Get<model::ResourceKey>();
      return key == nullptr || !key->name.starts_with(options->name);
    });
  }
  return listed;
}

Result<api::WatchPtr> CustomResourceClient::Watch(const Context& ctx, const model::ListInterface& list,
                                                  const api::WatchOptions& options) {
  const auto* resourceOptions = list.Get<model::ResourceListOptions>();
  if (resourceOptions == nullptr) {
    return NotResourceListOptions(list);
  }
  std::string fieldSelector;
  if (!resourceOptions->name.empty()) {
    log::WithField("name", resourceOptions->name).Debug("Watching a single custom resource");
    // An empty namespace would open the watch across all namespaces and match objects of that name
    // in each, so the request is refused instead.
    if (options_.namespaced && resourceOptions->namespaceName.empty()) {
      return Error::New("name present, but missing namespace on watch request");
    }
    fieldSelector = client::FieldSelectorTerm("metadata.name", resourceOptions->name);
  }
  return OpenWatch(ctx, list, NamespaceOf(resourceOptions->namespaceName), std::move(fieldSelector), options,
                   resourceOptions->kind + " (custom)", nullptr);
}

Result<api::WatchPtr> CustomResourceClient::WatchAll(const Context& ctx, const model::ListInterface& list,
                                                     const api::WatchOptions& options, std::string name,
                                                     PairConversion then) const {
  // Empty namespace and selector mean every object of the kind.
  return OpenWatch(ctx, list, "", "", options, std::move(name), std::move(then));
}

Result<api::WatchPtr> CustomResourceClient::OpenWatch(const Context& ctx, const model::ListInterface& list,
                                                      std::string_view namespaceName, std::string fieldSelector,
                                                      const api::WatchOptions& options, std::string name,
                                                      PairConversion then) const {
  // The watch starts from the revision in options, normally the one a previous listing returned.
  client::ListOptions query{.fieldSelector = std::move(fieldSelector),
                            .resourceVersion = options.revision,
                            .allowWatchBookmarks = options.allowWatchBookmarks};
  auto k8sWatch =
      options_.restClient->Watch(ctx, {.namespaceName = namespaceName, .resource = options_.resource}, query);
  if (!k8sWatch) {
    return K8sErrorToNerova(std::move(k8sWatch).error(), list);
  }
  // Runs for objects that arrive after this method has returned, so it owns then by move and holds
  // the client through this.
  internal::RawConversion convert = [this, then = std::move(then)](
                                        std::string_view object) -> Result<std::vector<model::KVPair>> {
    auto resource = options_.type->Decode(object);
    if (!resource) {
      return internal::UnexpectedObjectType(object, std::move(resource).error());
    }
    const std::string kind = (*resource)->GetObjectKind().GetGroupVersionKind().kind;
    // Has to come before ConvertResourceToKVPair, which overwrites the kind and would hide a
    // mismatch. An object that carries no kind is accepted as the expected one.
    if (!kind.empty() && kind != options_.type->Name()) {
      return internal::UnexpectedObjectType(object, std::nullopt);
    }
    NEROVA_TRY(model::KVPair pair, ConvertResourceToKVPair(std::move(*resource)));
    if (then) {
      // A failure here discards the pair and becomes the result for this object, in the same way
      // as a failed conversion above.
      NEROVA_TRY(pair, then(std::move(pair)));
    }
    std::vector<model::KVPair> pairs;
    pairs.push_back(std::move(pair));
    return pairs;
  };
  // Takes over the open watch together with the conversion, so neither is used here afterwards.
  return internal::StartWatcherConverter(ctx, std::move(name), std::move(convert), std::move(*k8sWatch));
}

}  // namespace nerova::backend::k8s::resources
