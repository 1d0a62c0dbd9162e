// The block-affinity clients of the v1 key space and of the served kind, and the version
// converter of stored affinities. This file compiles the served affinity records' codec.

#include "lib/backend/k8s/resources/ipam_clients_internal.h"

#include "api/constants/constants.h"
#include "api/ipam.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/names/names.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/hash/digest.h"
#include "lib/std/hash/encoding.h"
#include "platform/k8s/runtime/codec.h"
#include "platform/log/log.h"

#include <fmt/format.h>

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
using internal::KeyIsNot;
using internal::ValueIsNot;

constexpr std::string_view kAffinityResource = "BlockAffinities";
constexpr std::string_view kAffinityKind = internalapi::kKindBlockAffinity;
constexpr std::string_view kWatchName = "BlockAffinity (custom)";
// Both clients refuse a Delete by key with this text. Deleting an affinity takes two writes, first
// the deleted mark and then the removal at the marked revision, and DeleteKVP does both.
constexpr std::string_view kDeleteRefused = "Operation Delete is not supported on BlockAffinity type - use DeleteKVP";

// A name longer than this is cut (the API's limit on object names is 253).
constexpr size_t kMaxNameLength = 252;
// The part of a long host kept in front of the block name.
constexpr size_t kKeptNameLength = 239;
// Hexadecimal digits of the digest that end a cut name.
constexpr size_t kDigestDigits = 11;

// AffinityOptions keeps the address of this result and of the one below in the client options, so
// both must refer to objects that outlive the clients.
const ResourceType& ServedAffinities() {
  return internal::ServedResourceType<v3::BlockAffinity, v3::BlockAffinityList>();
}

const ResourceType& StoredAffinities() {
  return ResourceTypeOf<internalapi::BlockAffinity, internalapi::BlockAffinityList>();
}

// Builds the options for both clients. The group decides which record form goes over the wire;
// readAsServed decides whether the caller gets v3 records whatever that form is.
CustomResourceClientOptions AffinityOptions(RestClientPtr restClient, BackingAPIGroup group, bool readAsServed) {
  // Members are initialised in the order written, so group.IsV3() has picked the type before group
  // is moved into apiGroup.
  CustomResourceClientOptions options{
      .restClient = std::move(restClient),
      .resource = std::string(kAffinityResource),
      .type = group.IsV3() ? &ServedAffinities() : &StoredAffinities(),
      .kind = std::string(kAffinityKind),
      .apiGroup = std::move(group),
  };
  // With the v1 group the objects decode as the stored record, and the converter turns them into
  // the v3 one. The v1 key space goes without it, because ToModelV1 accepts either form.
  if (readAsServed) {
    options.versionConverter = std::make_shared<IPAMAffinityVersionConverter>();
    options.valueType = &ServedAffinities();
  }
  return options;
}

// What a v1 key says of the object stored for it.
struct ParsedAffinityKey {
  // The object's name, at most kMaxNameLength characters long.
  std::string name;
  std::string cidr;  // the key's prefix as held, unmasked
  std::string host;
  std::string affinityType;
};

// Every v1 operation that needs an object name gets it here, so the same key must give the same
// name each time. A key of another type or without a valid CIDR is an error.
Result<ParsedAffinityKey> ParseAffinityKey(const model::Key& key) {
  const auto* affinity = key.Get<model::BlockAffinityKey>();
  if (affinity == nullptr) {
    return KeyIsNot("BlockAffinityKey", key);
  }
  if (!affinity->cidr.IsValid()) {
    return Error::New(fmt::format("the block affinity key has no valid CIDR: {}", affinity->String()));
  }
  const std::string cidrName = names::CIDRToName(net::IPNetFromPrefix(affinity->cidr));
  std::string name = affinity->host + "-" + cidrName;
  // With an 11-character block name and a 300-character host, the cut name keeps 239 - 11 = 228
  // characters of the host, then adds a hyphen, the block name, a hyphen and 11 digits: 228 + 1 +
  // 11 + 1 + 11 = 252, exactly the limit.
  if (name.size() > kMaxNameLength) {
    // The digest covers the whole host, so two long hosts that differ only after the cut still get
    // different names. Changing its input would give existing objects with cut names a name that
    // no longer matches.
    const std::string digest = stdx::hash::HexEncode(stdx::hash::Sha256(affinity->host + "+" + cidrName));
    name = affinity->host.substr(0, kKeptNameLength - cidrName.size()) + "-" + cidrName + "-" +
           digest.substr(0, kDigestDigits);
  }
  return ParsedAffinityKey{.name = std::move(name),
                   .cidr = affinity->cidr.String(),
                   .host = affinity->host,
                   .affinityType = affinity->affinityType};
}

// A fresh object of the client's form with these members and the three affinity labels, and
// nothing else: no other label, no annotation, no UID.
model::KVPair BuildCRD(const v3::BlockAffinitySpec& spec, const std::string& name, const std::string& revision,
                       bool served) {
  meta::ObjectMeta metadata;
  metadata.name = name;
  // The revision goes into the metadata as well as the pair. On an update the API server compares
  // it with the stored object's and refuses a stale one.
  metadata.resourceVersion = revision;
  model::KVPair object{.key = model::ResourceKey{.name = name, .kind = std::string(kAffinityKind)}, .revision = revision};
  if (served) {
    v3::BlockAffinity affinity{
        .typeMeta = {.kind = std::string(kAffinityKind), .apiVersion = std::string(constants::kGroupVersion)},
        .metadata = std::move(metadata),
        .spec = spec};
    // The labels are set once the spec is filled, as they describe it. BlockAffinityClientV1::List
    // selects by label, so an object without them would be left out of its results.
    model::EnsureBlockAffinityLabelsV3(affinity);
    object.value = model::Value::Make(std::move(affinity));
    return object;
  }
  // This form holds the deleted mark as text where the served one has a bool. DeletedMarkText
  // writes it here and ParseDeletedMark reads it back in ToModelV1.
  internalapi::BlockAffinity affinity{
      .typeMeta = {.kind = std::string(kAffinityKind), .apiVersion = std::string(constants::kCRDGroupVersion)},
      .metadata = std::move(metadata),
      .spec = {.state = spec.state,
               .node = spec.node,
               .type = spec.type,
               .cidr = spec.cidr,
               .deleted = internalapi::DeletedMarkText(spec.deleted)}};
  model::EnsureBlockAffinityLabels(affinity);
  object.value = model::Value::Make(std::move(affinity));
  return object;
}

// The v1 pair of an affinity read, in either form.
Result<model::KVPair> ToModelV1(const model::KVPair& object) {
  // Points into the value held by object, so it is valid only as long as object is.
  const meta::ObjectMeta* metadata = nullptr;
  v3::BlockAffinitySpec spec;
  // Set only for the stored form. When it stays empty, the bool of the served spec is the mark.
  std::optional<std::string> deletedText;
  if (const auto* served = object.value.Get<v3::BlockAffinity>()) {
    metadata = &served->metadata;
    spec = served->spec;
  } else if (const auto* stored = object.value.Get<internalapi::BlockAffinity>()) {
    metadata = &stored->metadata;
    spec = {.state = stored->spec.state, .node = stored->spec.node, .type = stored->spec.type, .cidr = stored->spec.cidr};
    deletedText = stored->spec.deleted;
  } else {
    return ValueIsNot("BlockAffinity", object);
  }
  // The v1 key holds a parsed prefix, so an object whose CIDR can't be parsed has no v1 pair. It
  // is logged and returned as an error.
  auto cidr = net::ParseCIDR(spec.cidr);
  if (!cidr) {
    log::WithField("cidr", spec.cidr).WithError(cidr.error()).Error("failed to parse cidr");
    return std::move(cidr).error();
  }
  bool deleted = spec.deleted;
  if (deletedText) {
    // Text that is no valid mark fails the whole conversion, so it is not taken for an affinity
    // still in use.
    NEROVA_TRY(deleted, internalapi::ParseDeletedMark(*deletedText));
  }
  // An object with no type gets the host type. ToCRD writes the type as the key holds it, so a key
  // with an empty type reads back with the host type filled in.
  model::BlockAffinityKey key{
      .cidr = net::PrefixFromIPNet(cidr->net),
      .host = spec.node,
      .affinityType = spec.type.empty() ? std::string(internalapi::kAffinityTypeHost) : spec.type};
  model::KVPair pair{.key = std::move(key),
                     .value = model::Value::Make(model::BlockAffinity{.state = spec.state, .deleted = deleted}),
                     .revision = object.revision};
  // The pair's uid stays unset when the object has none, which keeps an empty string from passing
  // for a real UID.
  if (!metadata->uid.empty()) {
    pair.uid = metadata->uid;
  }
  return pair;
}

// The v1 key space.
class BlockAffinityClientV1 final : public internal::MarkThenDeleteClient {
 public:
  // group is copied into the options and not moved, because served_ reads it after the base class
  // is built.
  BlockAffinityClientV1(RestClientPtr restClient, BackingAPIGroup group)
      : MarkThenDeleteClient(AffinityOptions(std::move(restClient), group, false),
                             {.kind = kAffinityKind, .deleteRefused = kDeleteRefused, .wasDeleted = "Resource was deleted"}),
        served_(group.IsV3()) {}

  // K8sResourceClient
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    const auto* options = list.Get<model::BlockAffinityListOptions>();
    if (options == nullptr) {
      return internal::ListOptionsAreNot("BlockAffinityListOptions", list);
    }
    log::Debugf("Listing v1 block affinities with host %s, affinity type %s, IP version %d", options->host,
                options->affinityType, options->ipVersion);
    // The selector lets the API server narrow the list by host, type and IP version before
    // anything is sent back.
    NEROVA_TRY(model::KVPairList listed,
               ListModels(ctx,
                          model::CalculateBlockAffinityLabelSelector(options->host, options->affinityType,
                                                                     options->ipVersion),
                          revision));
    // The options are checked again on the converted pairs. This is also where affinities already
    // marked deleted are dropped.
    std::erase_if(listed.kvPairs, [&](const auto& pair) { return !Wanted(*options, *pair); });
    return listed;
  }

  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& options) override {
    if (list.Get<model::BlockAffinityListOptions>() == nullptr) {
      return internal::ListOptionsAreNot("BlockAffinityListOptions", list);
    }
    // The callback turns each watched object into a v1 pair, so watchers see the same keys and
    // values as List returns.
    return rc_.WatchAll(ctx, list, options, std::string(kWatchName),
                        [](model::KVPair&& object) { return ToModelV1(object); });
  }

 private:
  // MarkThenDeleteClient
  Result<std::string> ObjectName(const model::Key& key) const override {
    // The name comes from the same parse as in ToCRD, so reads and deletes address the object that
    // Create wrote.
    NEROVA_TRY(ParsedAffinityKey parsed, ParseAffinityKey(key));
    return std::move(parsed.name);
  }
  Result<model::KVPair> ToObject(const model::KVPair& kv) const override { return ToCRD(kv); }
  Result<model::KVPair> ToModel(const model::KVPair& object) const override { return ToModelV1(object); }
  // Returns a marked copy and leaves kv as it was. A pair without a v1 affinity value is an error.
  Result<model::Value> Marked(const model::KVPair& kv) const override {
    const auto* affinity = kv.value.Get<model::BlockAffinity>();
    if (affinity == nullptr) {
      return ValueIsNot("BlockAffinity", kv);
    }
    model::BlockAffinity marked = *affinity;
    marked.deleted = true;
    return model::Value::Make(std::move(marked));
  }
  // Dereferences without a check, so kv must hold a model::BlockAffinity, as every pair made by
  // ToModelV1 does.
  bool IsMarked(const model::KVPair& kv) const override { return kv.value.Get<model::BlockAffinity>()->deleted; }

  // The object pair of a v1 pair; the affinity type is written as the key holds it.
  Result<model::KVPair> ToCRD(const model::KVPair& kv) const {
    NEROVA_TRY(ParsedAffinityKey parsed, ParseAffinityKey(kv.key));
    const auto* affinity = kv.value.Get<model::BlockAffinity>();
    if (affinity == nullptr) {
      return ValueIsNot("BlockAffinity", kv);
    }
    // Host, type and CIDR come from the key, state and mark from the value. The v3 spec is only
    // the common carrier here; BuildCRD writes the form that served_ asks for.
    return BuildCRD({.state = affinity->state,
                     .node = parsed.host,
                     .type = parsed.affinityType,
                     .cidr = parsed.cidr,
                     .deleted = affinity->deleted},
                    parsed.name, kv.revision, served_);
  }

  // Whether a listed pair passes the options: the host and type when given, the IP version
  // when not 0, and no deleted mark.
  static bool Wanted(const model::BlockAffinityListOptions& options, const model::KVPair& pair) {
    // Relies on a v1 key and value being present, which ToModelV1 provides for each pair it
    // converts.
    const auto& key = *pair.key.Get<model::BlockAffinityKey>();
    if (!options.host.empty() && key.host != options.host) {
      return false;
    }
    // ToModelV1 has already filled in an empty type, so an object stored without one passes when
    // the options ask for the host type.
    if (!options.affinityType.empty() && key.affinityType != options.affinityType) {
      return false;
    }
    if (options.ipVersion != 0 && options.ipVersion != (key.cidr.GetAddr().Is4() ? 4 : 6)) {
      return false;
    }
    return !pair.value.Get<model::BlockAffinity>()->deleted;
  }

  const bool served_;
};

// The served kind.
class BlockAffinityClientV3 final : public K8sResourceClient {
 public:
  BlockAffinityClientV3(RestClientPtr restClient, BackingAPIGroup group)
      : served_(group.IsV3()), rc_(AffinityOptions(std::move(restClient), std::move(group), true)) {}

  // K8sResourceClient
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) override {
    // The object is built anew from the spec, the name and the revision, so labels and annotations
    // that the caller put on the record are not sent.
    NEROVA_TRY(model::KVPair object, ToCRD(kv));
    return rc_.Create(ctx, object);
  }

  Result<model::KVPair> Delete(const Context&, const model::Key& key, std::string_view,
                               const std::optional<std::string>&) override {
    return internal::NotSupported(kDeleteRefused, "Delete", key);
  }

  // Marks the affinity as deleted, then removes it. If the second step fails, the object stays
  // behind with its mark, and the v1 List leaves it out.
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    model::KVPair fetched;
    // Without a value there is no spec to write back with the mark, so the object is read first.
    if (!kv.value.HasValue()) {
      if (kv.key.Get<model::ResourceKey>() == nullptr) {
        return KeyIsNot("ResourceKey", kv.key);
      }
      auto got = rc_.Get(ctx, kv.key, kv.revision);
      if (!got) {
        if (errors::As<errors::ErrorResourceDoesNotExist>(got.error()) != nullptr) {
          return Error::WithCause("Unable to find block affinity. Block affinity may have already been deleted.",
                                  std::move(got).error());
        }
        // The message is built in its own statement, because the next one moves the error it is
        // read from.
        std::string message = "Error retrieving block affinity for deletion: " + got.error().Message();
        return Error::WithCause(std::move(message), std::move(got).error());
      }
      fetched = std::move(*got);
    }
    // The revision has to come from the caller, even when the object was just read. The one from
    // the read does not stand in for it.
    if (kv.revision.empty()) {
      return Error::New("Unable to delete block affinity without a resource version");
    }
    // The caller's pair when it has a value (it then holds the marked copy), else the one read.
    model::KVPair& working = kv.value.HasValue() ? kv : fetched;
    // For an object read above, this puts the caller's revision in place of the fetched one. If
    // the object has changed since the caller saw it, the update conflicts and nothing is deleted.
    working.revision = kv.revision;
    const auto* affinity = working.value.Get<v3::BlockAffinity>();
    if (affinity == nullptr) {
      return ValueIsNot("BlockAffinity", working);
    }
    // The value is reached through a pointer to const, so the mark is set on a copy that then
    // replaces the value.
    v3::BlockAffinity marked = *affinity;
    marked.spec.deleted = true;
    working.value = model::Value::Make(std::move(marked));
    // A failed update returns here, before the removal. On success the pair carries the new
    // revision, which the delete below needs, since the caller's is now out of date.
    NEROVA_TRY(model::KVPair updated, Update(ctx, working));
    // The UID ties the delete to this very object, so one created later under the same name is
    // left alone. The update's result can be read as v3 in either group, as valueType is the
    // served record.
    std::optional<std::string> uid;
    if (const auto* stored = updated.value.Get<v3::BlockAffinity>(); stored != nullptr && !stored->metadata.uid.empty()) {
      uid = stored->metadata.uid;
    }
    return rc_.Delete(ctx, updated.key, updated.revision, uid);
  }

  Result<void> EnsureInitialized() override { return Ok(); }

  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    return rc_.Get(ctx, key, revision);
  }

  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    log::Debugf("Listing v3 block affinities matching %v, revision=%v", list, revision);
    return rc_.List(ctx, list, revision);
  }

  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override {
    // As with Create, only the spec, name and revision are sent, so an update replaces the
    // object's other labels and annotations with just the affinity labels.
    NEROVA_TRY(model::KVPair object, ToCRD(kv));
    return rc_.Update(ctx, object);
  }

  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& options) override {
    if (list.Get<model::ResourceListOptions>() == nullptr) {
      return internal::ListOptionsAreNot("ResourceListOptions", list);
    }
    // Needs no conversion callback, unlike the v1 client, because the options given to rc_ already
    // ask for v3 records.
    return rc_.WatchAll(ctx, list, options, std::string(kWatchName));
  }

 private:
  // The object pair of a v3 pair: only the members of the object's body, under the key's name (its namespace
  // dropped), at the pair's revision.
  Result<model::KVPair> ToCRD(const model::KVPair& kv) const {
    // The key must be a ResourceKey and the value a v3 record. The name is taken from the key,
    // even if the record's metadata holds another.
    const auto* key = kv.key.Get<model::ResourceKey>();
    if (key == nullptr) {
      return KeyIsNot("ResourceKey", kv.key);
    }
    const auto* affinity = kv.value.Get<v3::BlockAffinity>();
    if (affinity == nullptr) {
      return ValueIsNot("BlockAffinity", kv);
    }
    return BuildCRD(affinity->spec, key->name, kv.revision, served_);
  }

  // Must stay declared before rc_. Members are initialised in declaration order, and the
  // constructor moves group into rc_'s options after reading it for this flag.
  const bool served_;
  CustomResourceClient rc_;
};

}  // namespace

// V1 here and V3 below name the key space the caller uses, not the backing group. Either client
// works over either group.
K8sResourceClientPtr NewBlockAffinityClientV1(RestClientPtr restClient, BackingAPIGroup group) {
  return std::make_unique<BlockAffinityClientV1>(std::move(restClient), std::move(group));
}

K8sResourceClientPtr NewBlockAffinityClientV3(RestClientPtr restClient, BackingAPIGroup group) {
  return std::make_unique<BlockAffinityClientV3>(std::move(restClient), std::move(group));
}

// Brings a record into the v3 form for BlockAffinityClientV3. One that is v3 already, as with the
// v3 group, passes through unchanged, and a record of any other type is an error.
Result<ResourcePtr> IPAMAffinityVersionConverter::ConvertFromK8s(ResourcePtr resource) const {
  if (runtime::RecordOf<v3::BlockAffinity>(*resource) != nullptr) {
    return resource;
  }
  const auto* stored = runtime::RecordOf<internalapi::BlockAffinity>(*resource);
  if (stored == nullptr) {
    return Error::New(fmt::format("invalid type for BlockAffinity conversion: {}", internal::KindOf(*resource)));
  }
  // The metadata is copied whole, so UID, revision and labels survive the conversion. Only the
  // exact text "true" counts as deleted; other text reads as not deleted and raises no error,
  // unlike in ToModelV1.
  return runtime::MakeObject(v3::BlockAffinity{
      .typeMeta = {.kind = std::string(kAffinityKind), .apiVersion = std::string(constants::kGroupVersion)},
      .metadata = stored->metadata,
      .spec = {.state = stored->spec.state,
               .node = stored->spec.node,
               .type = stored->spec.type,
               .cidr = stored->spec.cidr,
               .deleted = stored->spec.deleted == "true"}});
}

}  // namespace nerova::backend::k8s::resources
