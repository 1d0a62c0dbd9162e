// The IPAM configuration clients of the v1 key space and of the served kind, and the version
// converter of stored configurations. This file compiles the served configuration records'
// codec.

#include "lib/backend/k8s/resources/ipam_clients_internal.h"

#include "api/constants/constants.h"
#include "api/ipam.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "platform/k8s/runtime/codec.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace nerova::backend::k8s::resources {
namespace {

namespace constants = ::nerova::api::constants;
namespace internalapi = ::nerova::apis::internalapi;
namespace log = platform::log;
namespace meta = platform::k8s::meta;
namespace runtime = platform::k8s::runtime;
namespace v3 = ::nerova::api;

constexpr std::string_view kServedKind = model::kKindIPAMConfiguration;
constexpr std::string_view kStoredKind = internalapi::kKindIPAMConfig;
constexpr std::string_view kName = internalapi::kIPAMConfigName;

// ConfigOptions keeps the address of what this returns, so the referenced type has to live as long
// as the clients do.
const ResourceType& ServedConfigurations() {
  return internal::ServedResourceType<v3::IPAMConfiguration, v3::IPAMConfigurationList>();
}

const ResourceType& StoredConfigurations() {
  return ResourceTypeOf<internalapi::IPAMConfig, internalapi::IPAMConfigList>();
}

// The served form keeps the low 32 bits of a number; reading it back sign-extends them.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Narrows both numbers through Low32, without an error when one does not fit: 4294967297 becomes
// 1, and 3000000000 becomes -1294967296. Values within the int32_t range pass unchanged.
v3::IPAMConfigurationSpec ServedSpec(const internalapi::IPAMConfigSpec& spec) {
  return {.strictAffinity = spec.strictAffinity,
          .maxBlocksPerHost = Low32(spec.maxBlocksPerHost),
          .autoAllocateBlocks = spec.autoAllocateBlocks,
          .kubeVirtVMAddressPersistence = spec.kubeVirtVMAddressPersistence,
          .ipCooldownSeconds = Low32(spec.ipCooldownSeconds)};
}

// Widening loses nothing, but it cannot restore bits that ServedSpec dropped: a 3000000000 stored
// through the served form reads back as -1294967296. The initializers follow each record's own
// declaration order, which differs between the two forms, so the lists cannot be copied from one
// function to the other.
internalapi::IPAMConfigSpec StoredConfigSpec(const v3::IPAMConfigurationSpec& spec) {
  return {.strictAffinity = spec.strictAffinity,
          .autoAllocateBlocks = spec.autoAllocateBlocks,
          .maxBlocksPerHost = spec.maxBlocksPerHost,
          .kubeVirtVMAddressPersistence = spec.kubeVirtVMAddressPersistence,
          .ipCooldownSeconds = spec.ipCooldownSeconds};
}

// Shared by CRDToV1 and the version converter, so both report an unexpected record with the same
// wording.
Error InvalidType(std::string_view found) {
  return Error::New(fmt::format("invalid type for IPAM configuration KVPair: {}", found));
}

// The settings of either client's custom-resource client: resource "IPAMConfigurations" of
// served records in the primary group, "IPAMConfigs" of stored ones in the CRD group.
CustomResourceClientOptions ConfigOptions(RestClientPtr restClient, BackingAPIGroup group, bool readAsServed) {
  // Read before group is moved into the options below. The kind set there is the served one in
  // both groups; only the resource name and the record type follow this flag.
  const bool served = group.IsV3();
  CustomResourceClientOptions options{
      .restClient = std::move(restClient),
      .resource = served ? "IPAMConfigurations" : "IPAMConfigs",
      .type = served ? &ServedConfigurations() : &StoredConfigurations(),
      .kind = std::string(kServedKind),
      .apiGroup = std::move(group),
  };
  // Set only for the served-kind client, which hands out served records even when the CRD group
  // stores the other form. The v1 client goes without the converter because CRDToV1 accepts both
  // forms itself.
  if (readAsServed) {
    options.versionConverter = std::make_shared<IPAMConfigurationVersionConverter>();
    options.valueType = &ServedConfigurations();
  }
  return options;
}

// The model pair of an object read, in either form.
Result<model::KVPair> CRDToV1(const model::KVPair& object) {
  // Points into the value of object, so it is good only while that pair is alive; the spec is
  // copied instead because it is moved into the result.
  const meta::ObjectMeta* metadata = nullptr;
  internalapi::IPAMConfigSpec spec;
  if (const auto* served = object.value.Get<v3::IPAMConfiguration>()) {
    metadata = &served->metadata;
    spec = StoredConfigSpec(served->spec);
  } else if (const auto* stored = object.value.Get<internalapi::IPAMConfig>()) {
    metadata = &stored->metadata;
    spec = stored->spec;
  } else {
    // An empty value has no type to name, so it is reported as "<nil>".
    return InvalidType(object.value.HasValue() ? object.value.TypeName() : std::string_view("<nil>"));
  }
  // The key is a plain IPAMConfigKey whatever the object's name, and the revision is carried over
  // so that a caller can send the pair back in an update or delete.
  model::KVPair pair{.key = model::IPAMConfigKey{},
                     .value = model::Value::Make(model::IPAMConfig(std::move(spec))),
                     .revision = object.revision};
  // An absent UID leaves the optional unset. An empty string here would otherwise travel through
  // DeleteKVP as a precondition.
  if (!metadata->uid.empty()) {
    pair.uid = metadata->uid;
  }
  return pair;
}

// Lets each v1 call convert its answer in one step: a failure passes through with its error
// unchanged, so callers can still test for its type, such as an update conflict.
Result<model::KVPair> ModelOf(Result<model::KVPair> object) {
  if (!object) {
    return std::move(object).error();
  }
  return CRDToV1(*object);
}

// The v1 key space: the one object "default", whatever IPAMConfigKey names it.
class IPAMConfigClientV1 final : public K8sResourceClient {
 public:
  IPAMConfigClientV1(RestClientPtr restClient, BackingAPIGroup group)
      : served_(group.IsV3()), rc_(ConfigOptions(std::move(restClient), std::move(group), false)) {}

  // K8sResourceClient
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) override {
    log::Debug("Received Create request on IPAMConfig type");
    // A wrong key or value type returns here, before any request is made. The caller's pair is
    // left as it was; the stored state comes back only in the result.
    NEROVA_TRY(model::KVPair object, ToCRD(kv));
    return ModelOf(rc_.Create(ctx, object));
  }

  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override {
    log::Debug("Received Update request on IPAMConfig type");
    NEROVA_TRY(model::KVPair object, ToCRD(kv));
    return ModelOf(rc_.Update(ctx, object));
  }

  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    // Takes the revision and UID from the pair itself, so the delete is tied to the object that
    // was read. The value is not looked at.
    return Delete(ctx, kv.key, kv.revision, kv.uid);
  }

  // Deletes "default" with uid as precondition; the key only has to be an IPAMConfigKey.
  Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision,
                               const std::optional<std::string>& uid) override {
    log::Debug("Received Delete request on IPAMConfig type");
    NEROVA_CHECK(CheckKey(key));
    // The checked key is replaced by ObjectKey, since an IPAMConfigKey does not carry the resource
    // name and kind that the custom-resource client works with.
    return ModelOf(rc_.Delete(ctx, ObjectKey(), revision, uid));
  }

  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    log::Debug("Received Get request on IPAMConfig type");
    NEROVA_CHECK(CheckKey(key));
    return ModelOf(rc_.Get(ctx, ObjectKey(), revision));
  }

  // Fails without touching rc_, so nothing is sent; the write tests compare this text and that of
  // Watch exactly.
  Result<model::KVPairList> List(const Context&, const model::ListInterface&, std::string_view) override {
    return Error::New("List is not supported for IPAMConfig resource");
  }

  Result<api::WatchPtr> Watch(const Context&, const model::ListInterface&, const api::WatchOptions&) override {
    return Error::New("Watch is not supported for IPAMConfig resource");
  }

  Result<void> EnsureInitialized() override { return Ok(); }

 private:
  static Result<void> CheckKey(const model::Key& key) {
    if (key.Get<model::IPAMConfigKey>() == nullptr) {
      return internal::KeyIsNot("IPAMConfigKey", key);
    }
    return Ok();
  }

  // The kind follows the backing group, matching the type metadata that ToCRD writes:
  // IPAMConfiguration in the primary group, IPAMConfig in the CRD group.
  model::ResourceKey ObjectKey() const {
    return {.name = std::string(kName), .kind = std::string(served_ ? kServedKind : kStoredKind)};
  }

  // The object pair of a v1 pair: "default" in the client's form, at the pair's revision.
  Result<model::KVPair> ToCRD(const model::KVPair& kv) const {
    NEROVA_CHECK(CheckKey(kv.key));
    const auto* config = kv.value.Get<model::IPAMConfig>();
    // Null means that the pair holds some other type of value, which is refused by name.
    if (config == nullptr) {
      return internal::ValueIsNot("IPAMConfig", kv);
    }
    // Built afresh with just a name and a revision. The revision goes both here and on the pair
    // below, so the object and its pair agree.
    meta::ObjectMeta metadata;
    metadata.name = std::string(kName);
    metadata.resourceVersion = kv.revision;
    model::KVPair object{.key = ObjectKey(), .revision = kv.revision};
    // The model's configuration can be used directly as the stored spec. The CRD branch therefore
    // copies the full 64-bit numbers, while the primary branch narrows them through ServedSpec.
    const internalapi::IPAMConfigSpec& spec = *config;
    if (served_) {
      object.value = model::Value::Make(v3::IPAMConfiguration{
          .typeMeta = {.kind = std::string(kServedKind), .apiVersion = std::string(constants::kGroupVersion)},
          .metadata = std::move(metadata),
          .spec = ServedSpec(spec)});
    } else {
      object.value = model::Value::Make(internalapi::IPAMConfig{
          .typeMeta = {.kind = std::string(kStoredKind), .apiVersion = std::string(constants::kCRDGroupVersion)},
          .metadata = std::move(metadata),
          .spec = spec});
    }
    return object;
  }

  // Has to stay declared before rc_: members are initialized in declaration order, and building
  // rc_ moves away the group that this flag is read from.
  const bool served_;
  CustomResourceClient rc_;
};

// The served kind under resource keys.
class IPAMConfigClientV3 final : public K8sResourceClient {
 public:
  IPAMConfigClientV3(RestClientPtr restClient, BackingAPIGroup group)
      : served_(group.IsV3()), rc_(ConfigOptions(std::move(restClient), std::move(group), true)) {}

  // K8sResourceClient
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) override {
    log::Debug("Received Create request on IPAMConfiguration type");
    // Outgoing also rewrites the type metadata in the caller's kv, so kv is changed even if the
    // request then fails.
    NEROVA_TRY(model::KVPair object, Outgoing(kv));
    return rc_.Create(ctx, object);
  }

  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override {
    NEROVA_TRY(model::KVPair object, Outgoing(kv));
    return rc_.Update(ctx, object);
  }

  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    return Delete(ctx, kv.key, kv.revision, kv.uid);
  }

  Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision,
                               const std::optional<std::string>& uid) override {
    log::Debug("Received Delete request on IPAMConfiguration type");
    // The key goes on as given, with no fixed name put in its place as in the v1 client, and its
    // type is not checked here.
    return rc_.Delete(ctx, key, revision, uid);
  }

  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    log::Debug("Received Get request on IPAMConfiguration type");
    return rc_.Get(ctx, key, revision);
  }

  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    log::Debug("Received List request on IPAMConfiguration type");
    // Unlike the v1 client, this one does list and watch; the converter given to rc_ by
    // ConfigOptions is there for records stored in the CRD form.
    return rc_.List(ctx, list, revision);
  }

  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& options) override {
    log::Debug("Received Watch request on IPAMConfiguration type");
    return rc_.Watch(ctx, list, options);
  }

  Result<void> EnsureInitialized() override { return Ok(); }

 private:
  // Gives kv a copy of its value with the type metadata of the stored record (the served kind
  // in the primary group; IPAMConfig of the CRD group otherwise) and returns the pair to send:
  // kv itself, or with the CRD group the same object as the stored record.
  Result<model::KVPair> Outgoing(model::KVPair& kv) const {
    // Checked before anything is assigned, so a pair with another type of value is refused with kv
    // unchanged.
    const auto* given = kv.value.Get<v3::IPAMConfiguration>();
    if (given == nullptr) {
      return internal::ValueIsNot("IPAMConfiguration", kv);
    }
    // Works on a copy because given is a read-only view into kv's value; that value is replaced
    // only at the end.
    v3::IPAMConfiguration config = *given;
    config.typeMeta = served_ ? meta::TypeMeta{.kind = std::string(kServedKind),
                                               .apiVersion = std::string(constants::kGroupVersion)}
                              : meta::TypeMeta{.kind = std::string(kStoredKind),
                                               .apiVersion = std::string(constants::kCRDGroupVersion)};
    // Key, revision and UID are taken over as they are, so an update keeps the identity the caller
    // read. The key's kind is not adapted to the group, only the record's type metadata is.
    model::KVPair object{.key = kv.key, .revision = kv.revision, .uid = kv.uid};
    if (served_) {
      object.value = model::Value::Make(config);
    } else {
      // All of the metadata is kept, and the numbers only widen here, so this direction loses
      // nothing.
      object.value = model::Value::Make(
          internalapi::IPAMConfig{.typeMeta = config.typeMeta, .metadata = config.metadata, .spec = StoredConfigSpec(config.spec)});
    }
    // Comes last because config is moved from; both branches above still copy out of it.
    kv.value = model::Value::Make(std::move(config));
    return object;
  }

  // Declared before rc_ for the same reason as in the v1 client: the group is read here first and
  // moved afterwards.
  const bool served_;
  CustomResourceClient rc_;
};

}  // namespace

// For callers that use IPAMConfigKey and model::IPAMConfig; the backing group decides only which
// form is stored.
K8sResourceClientPtr NewIPAMConfigClientV1(RestClientPtr restClient, BackingAPIGroup group) {
  return std::make_unique<IPAMConfigClientV1>(std::move(restClient), std::move(group));
}

// For callers that use resource keys and v3::IPAMConfiguration values, in either backing group.
K8sResourceClientPtr NewIPAMConfigClientV3(RestClientPtr restClient, BackingAPIGroup group) {
  return std::make_unique<IPAMConfigClientV3>(std::move(restClient), std::move(group));
}

// The resource must not be null, as it is dereferenced at once. A record already in served form is
// returned as the same object, so converting twice is harmless.
Result<ResourcePtr> IPAMConfigurationVersionConverter::ConvertFromK8s(ResourcePtr resource) const {
  if (runtime::RecordOf<v3::IPAMConfiguration>(*resource) != nullptr) {
    return resource;
  }
  const auto* stored = runtime::RecordOf<internalapi::IPAMConfig>(*resource);
  if (stored == nullptr) {
    return InvalidType(internal::KindOf(*resource));
  }
  // Makes a new object and leaves the stored one untouched. The metadata is copied whole, so name,
  // revision and UID survive, while the numbers are cut to 32 bits by ServedSpec.
  return runtime::MakeObject(v3::IPAMConfiguration{
      .typeMeta = {.kind = std::string(kServedKind), .apiVersion = std::string(constants::kGroupVersion)},
      .metadata = stored->metadata,
      .spec = ServedSpec(stored->spec)});
}

}  // namespace nerova::backend::k8s::resources
