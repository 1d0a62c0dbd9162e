#pragma once
// lib/backend/k8s/resources/custom_resource_client.h: the per-kind client of the system's kinds
// stored in the Kubernetes API server.
//
//   BackingAPIGroup               where the kinds live: the CRD group at v1 (stored form) or the
//                                 primary group at v3 (as they are)
//   CustomResourceClientOptions   one kind's settings: REST client, resource, record types, scope,
//                                 kind, version converter, validator, backing group
//   CustomResourceClient          K8sResourceClient over one kind, plus UpdateStatus
//
//   CustomResourceClient pools({.restClient = clientset->RestFor("crd.nerova.dev", "v1"),
//                               .resource = "IPPools",
//                               .type = &ResourceTypeOf<api::IPPool, api::IPPoolList>(),
//                               .kind = "IPPool"});
//   model::KVPair kv{.key = model::ResourceKey{.name = "p1", .kind = "IPPool"}, .value = ...};
//   NEROVA_TRY(model::KVPair stored, pools.Create(ctx, kv));   // stored.revision is set
//
// Writes. The pair's value must hold the kind's record and its key must be a ResourceKey. The
// object goes out with the type metadata of its record in the backing group. The
// pair's revision is written into the object sent, so an Update applies only while the stored
// object still has that revision; the caller's pair then holds a copy of its value with that
// revision (the value object itself is never changed). With the CRD group the object goes out
// in the stored form (storage_form.h); a kind's validator runs before every create and update.
// Conversion and validation failures come back as they are, with nothing sent; every failure
// of the API server, and of converting what it returned, is mapped by K8sErrorToNerova with the
// request's key.
//
// Deletes read the object first (the read's failure is returned); the revision reaches only that
// read and is not compared, while a UID, when given (converted for the CRD group), is a
// precondition of the deletion: a stale one gives ErrorResourceDoesNotExist. Gets read the
// current object whatever the revision. Lists read page by page, narrowed to the name given by a
// field selector, or to names beginning with it when Prefix is set; objects that fail to convert
// are left out; a kind whose resource is not installed lists empty with an empty revision.
// Watches narrow to a name (a namespaced kind then needs the namespace) but not by labels.
//
// Reads. Each object read is converted by the kind's version converter, given the type metadata
// of the client's kind in the primary group at v3, keyed by its stored name and namespace with
// its resource version as revision, and, with the CRD group, turned back from the stored form.
//
// The client holds no state that changes between calls: one instance serves every task of the
// process. It must outlive its watches. Each request is logged at debug level with the key and
// the identity of the value, never its content.

#include "lib/backend/api/watch.h"
#include "lib/backend/k8s/resources/resource.h"
#include "lib/backend/k8s/resources/resource_client.h"
#include "lib/backend/model/key.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/rest_client.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::k8s::resources {

namespace internal {
struct PutSteps;
}  // namespace internal

/// Where the system's kinds are stored, as "<group>/<version>" text.
class BackingAPIGroup {
 public:
  /// The CRD API group at v1: objects in the stored form.
  static BackingAPIGroup V1();
  /// The primary API group at v3: objects as they are.
  static BackingAPIGroup V3();
  /// Any text, as configuration gives it; only V1 and V3 are served.
  explicit BackingAPIGroup(std::string groupVersion) : groupVersion_(std::move(groupVersion)) {}

  bool IsV1() const;
  bool IsV3() const;
  const std::string& String() const { return groupVersion_; }

  friend bool operator==(const BackingAPIGroup&, const BackingAPIGroup&) = default;

 private:
  std::string groupVersion_;
};

/// One kind's settings.
struct CustomResourceClientOptions {
  /// The REST client of the backing group (Clientset::RestFor).
  std::shared_ptr<const platform::k8s::client::RestClient> restClient{};
  /// The resource name as written ("IPPools"); the REST client lower-cases it in paths.
  std::string resource{};
  /// The kind's records; must be set.
  const ResourceType* type = nullptr;
  /// The kind lives in namespaces.
  bool namespaced = false;
  /// The kind's name in keys and type metadata ("IPPool").
  std::string kind{};
  /// Applied to every object read; none when null.
  std::shared_ptr<const VersionConverter> versionConverter{};
  /// The records the version converter gives, when they are not of type (an internal record
  /// read and handed out as the served kind); type when null.
  const ResourceType* valueType = nullptr;
  /// Applied to every object before it is created or updated; none when null.
  std::shared_ptr<const Validator> validator{};
  BackingAPIGroup apiGroup = BackingAPIGroup::V1();
};

/// K8sResourceClient over one of the system's kinds (see the file comment).
class CustomResourceClient final : public K8sResourceClient {
 public:
  explicit CustomResourceClient(CustomResourceClientOptions options);

  // K8sResourceClient
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) override;
  /// Reads the object, then deletes it by name, with uid as a precondition when given; an
  /// "unknown backing API group: <group>" error when a UID is given to a client of neither group.
  Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision,
                               const std::optional<std::string>& uid) override;
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override;
  /// Does nothing.
  Result<void> EnsureInitialized() override;
  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override;
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override;
  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override;
  /// Refuses options that are not ResourceListOptions ("ListInterface is not a
  /// ResourceListOptions: <options>") and a name without a namespace for a namespaced kind ("name
  /// present, but missing namespace on watch request"), sending nothing.
  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& options) override;

  /// A further conversion of each pair a watch reads.
  using PairConversion = std::function<Result<model::KVPair>(model::KVPair&& pair)>;
  /// A watch of every object of the kind in every namespace, not narrowed by list (which only
  /// names the watch in a failure to open it, mapped by K8sErrorToNerova), from options'
  /// revision; each object read becomes a pair as by ConvertResourceToKVPair and then, when
  /// given, by then, whose failure is an error event. name is the "resource" field of the
  /// watch's log lines.
  Result<api::WatchPtr> WatchAll(const Context& ctx, const model::ListInterface& list,
                                 const api::WatchOptions& options, std::string name,
                                 PairConversion then = nullptr) const;

  /// Writes only the status part of the object (the "status" subresource), with the same
  /// revision rule as Update and no validation.
  Result<model::KVPair> UpdateStatus(const Context& ctx, model::KVPair& kv);

  /// The object to send for kv: a copy of its value's record with kv's revision as resource
  /// version, in the stored form for the CRD group. kv is given that copy as its value when the
  /// revision changed it. Fails, with kv unchanged, when the value holds another record.
  Result<ResourcePtr> ConvertKVPairToResource(model::KVPair& kv) const;
  /// The pair of an object read from the API server (see the file comment).
  Result<model::KVPair> ConvertResourceToKVPair(ResourcePtr resource) const;

  const CustomResourceClientOptions& Options() const { return options_; }

 private:
  // ConvertResourceToKVPair, also giving the key of the pair when a later step failed.
  Result<model::KVPair> ToPair(ResourcePtr resource, std::optional<model::Key>& keyOnFailure) const;
  // The pair of an object a write returned, its conversion failure mapped with its own key or
  // else requestKey.
  Result<model::KVPair> WrittenPair(std::string_view body, const model::Key& requestKey,
                                    std::string_view failure) const;
  std::string_view NamespaceOf(std::string_view namespaceName) const;
  // A PUT of kv's object, or of its status.
  Result<model::KVPair> Put(const Context& ctx, model::KVPair& kv, const internal::PutSteps& steps);
  // A watch of the kind in namespaceName (all when empty) narrowed by fieldSelector when set.
  Result<api::WatchPtr> OpenWatch(const Context& ctx, const model::ListInterface& list, std::string_view namespaceName,
                                  std::string fieldSelector, const api::WatchOptions& options, std::string name,
                                  PairConversion then) const;
  const ResourceType& ValueType() const { return options_.valueType ? *options_.valueType : *options_.type; }

  CustomResourceClientOptions options_;
};

}  // namespace nerova::backend::k8s::resources
