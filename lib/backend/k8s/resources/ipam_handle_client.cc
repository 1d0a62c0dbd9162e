// The handle client. This file compiles the served handle records' codec.

#include "lib/backend/k8s/resources/ipam_clients_internal.h"

#include "api/constants/constants.h"
#include "api/ipam.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include <memory>
#include <string>
#include <utility>

namespace nerova::backend::k8s::resources {
namespace {

namespace constants = ::nerova::api::constants;
namespace internalapi = ::nerova::apis::internalapi;
namespace meta = platform::k8s::meta;
namespace v3 = ::nerova::api;

// Serves IPAM handle records as model pairs over objects in one of two API forms, the v3 one or
// the internal one. The backing group given at construction picks the form, and served_ keeps that
// choice for writes. Objects read pass through ToModel to ToV1, which takes either form; pairs to
// be written pass through ToObject to ToV3, which builds only the form served_ names. Naming,
// marking and the mark test are hooks for the base class, while List and Watch are answered here.
constexpr std::string_view kHandleResource = "IPAMHandles";
constexpr std::string_view kHandleKind = internalapi::kKindIPAMHandle;


// Works for both forms because each has the same three members and takes the same spec type; the
// kind text is shared, so only the API version tells the results apart.
template <class Handle>
Handle HandleObject(std::string_view apiVersion, meta::ObjectMeta metadata, v3::IPAMHandleSpec spec) {
  return Handle{.typeMeta = {.kind = std::string(kHandleKind), .apiVersion = std::string(apiVersion)},
                .metadata = std::move(metadata),
                .spec = std::move(spec)};
}

// The handle pair of an object read, in either form; it cannot fail for the records the
// client reads.
Result<model::KVPair> ToV1(const model::KVPair& object) {
  // These point into whichever record object holds, so the code below is written once for both
  // forms.
  const meta::ObjectMeta* metadata = nullptr;
  const v3::IPAMHandleSpec* spec = nullptr;
  if (const auto* served = object.value.Get<v3::IPAMHandle>()) {
    metadata = &served->metadata;
    spec = &served->spec;
  } else if (const auto* stored = object.value.Get<internalapi::IPAMHandle>()) {
    metadata = &stored->metadata;
    spec = &stored->spec;
  } else {
    return internal::ValueIsNot("IPAMHandle", object);
  }
  // The ID is taken from the spec and not from the object's name, since the name does not keep the
  // ID's letter case.
  model::KVPair pair{.key = model::IPAMHandleKey{.handleID = spec->handleID},
                     .value = model::Value::Make(model::IPAMHandle(*spec)),
                     .revision = object.revision};
  // An empty UID leaves pair.uid unset; ToV3 turns an unset one back into an empty string.
  if (!metadata->uid.empty()) {
    pair.uid = metadata->uid;
  }
  return pair;
}

// A handle's model value is built from the spec alone. Of the metadata only the UID and revision
// survive a read, so an object that ToV3 builds from the pair carries no labels or annotations.
class IPAMHandleClient final : public internal::MarkThenDeleteClient {
 public:
  // The record type given to the base and served_ both follow from group.IsV3(), so reads and
  // writes agree on the form. The group is copied into the options and not moved, because served_
  // reads it again after the base is built.
  IPAMHandleClient(RestClientPtr restClient, BackingAPIGroup group)
      : MarkThenDeleteClient({.restClient = std::move(restClient),
                              .resource = std::string(kHandleResource),
                              .type = group.IsV3() ? &internal::ServedResourceType<v3::IPAMHandle, v3::IPAMHandleList>()
                                             : &ResourceTypeOf<internalapi::IPAMHandle, internalapi::IPAMHandleList>(),
                              .kind = std::string(kHandleKind),
                              .apiGroup = group},
                             {.kind = kHandleKind,
                              .deleteRefused = "Operation Delete is not supported on IPAMHandle type",
                              .wasDeleted = "resource was deleted"}),
        served_(group.IsV3()) {}

  // K8sResourceClient
  // Every handle, marked ones included.
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    // The options are checked for their type only; nothing in them narrows the list.
    if (list.Get<model::IPAMHandleListOptions>() == nullptr) {
      return internal::ListOptionsAreNot("IPAMHandleListOptions", list);
    }
    return ListModels(ctx, std::nullopt, revision);
  }

  // Fails for every call, whatever the list or options, so callers have to learn of changes by
  // listing.
  Result<api::WatchPtr> Watch(const Context&, const model::ListInterface& list, const api::WatchOptions&) override {
    return internal::NotSupported("Operation Watch is not supported on IPAMHandle type", "Watch", list);
  }

 private:
  // MarkThenDeleteClient
  Result<std::string> ObjectName(const model::Key& key) const override {
    const auto* handle = key.Get<model::IPAMHandleKey>();
    // ToV3 relies on this check: it calls ObjectName first and then reads the key's ID without
    // testing the pointer again.
    if (handle == nullptr) {
      return internal::KeyIsNot("IPAMHandleKey", key);
    }
    return internalapi::IPAMHandleObjectName(handle->handleID);
  }
  Result<model::KVPair> ToModel(const model::KVPair& object) const override { return ToV1(object); }
  Result<model::Value> Marked(const model::KVPair& kv) const override {
    const auto* handle = kv.value.Get<model::IPAMHandle>();
    if (handle == nullptr) {
      return internal::ValueIsNot("IPAMHandle", kv);
    }
    // The mark is set on a copy, so the pair passed in still holds the unmarked handle.
    model::IPAMHandle marked = *handle;
    marked.deleted = true;
    return model::Value::Make(std::move(marked));
  }
  // Needs a pair whose value is a model::IPAMHandle, as ToModel makes them; the pointer is not
  // tested here.
  bool IsMarked(const model::KVPair& kv) const override { return kv.value.Get<model::IPAMHandle>()->deleted; }

  Result<model::KVPair> ToObject(const model::KVPair& kv) const override { return ToV3(kv); }

  // The object pair of a handle pair: named by the key's ID in lower case, the ID kept as it is
  // in the object's body, with the pair's revision and UID (so that an update of a handle created again
  // since it was read is refused).
  Result<model::KVPair> ToV3(const model::KVPair& kv) const {
    NEROVA_TRY(std::string name, ObjectName(kv.key));
    const auto* handle = kv.value.Get<model::IPAMHandle>();
    if (handle == nullptr) {
      return internal::ValueIsNot("IPAMHandle", kv);
    }
    meta::ObjectMeta metadata;
    // Copied here because the same name is moved into the object's key further down.
    metadata.name = name;
    metadata.resourceVersion = kv.revision;
    metadata.uid = kv.uid.value_or("");
    // The ID comes from the key, while block and the deleted mark come from the value.
    v3::IPAMHandleSpec spec{.handleID = kv.key.Get<model::IPAMHandleKey>()->handleID,
                            .block = handle->block,
                            .deleted = handle->deleted};
    model::KVPair object{.key = model::ResourceKey{.name = std::move(name), .kind = std::string(kHandleKind)},
                         .revision = kv.revision};
    // The form built must be the one whose type the constructor registered. Only one branch runs,
    // so metadata and spec are moved from once.
    if (served_) {
      object.value =
          model::Value::Make(HandleObject<v3::IPAMHandle>(constants::kGroupVersion, std::move(metadata), std::move(spec)));
    } else {
      object.value = model::Value::Make(
          HandleObject<internalapi::IPAMHandle>(constants::kCRDGroupVersion, std::move(metadata), std::move(spec)));
    }
    return object;
  }

  // True for the v3 form; fixed at construction, as the base's record type is.
  const bool served_;
};

}  // namespace

K8sResourceClientPtr NewIPAMHandleClient(RestClientPtr restClient, BackingAPIGroup group) {
  return std::make_unique<IPAMHandleClient>(std::move(restClient), std::move(group));
}

}  // namespace nerova::backend::k8s::resources
