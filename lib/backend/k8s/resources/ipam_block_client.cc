// The allocation-block client and the conversions of blocks to their stored objects and back.
// This file compiles the served block records' codec.

#include "lib/backend/k8s/resources/ipam_clients_internal.h"

#include "api/constants/constants.h"
#include "api/ipam.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/names/names.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace nerova::backend::k8s::resources {
namespace {

namespace constants = ::nerova::api::constants;
namespace internalapi = ::nerova::apis::internalapi;
namespace meta = platform::k8s::meta;
namespace v3 = ::nerova::api;

constexpr std::string_view kBlockResource = "IPAMBlocks";
constexpr std::string_view kBlockKind = internalapi::kKindIPAMBlock;


// The object name and the masked network text of a block key.
struct ParsedBlockKey {
  std::string name;
  std::string cidr;
};

// Fails for a key of another type and for a block key without a valid CIDR, so neither a name nor
// an object is ever made from such a key.
Result<ParsedBlockKey> ParseBlockKey(const model::Key& key) {
  const auto* block = key.Get<model::BlockKey>();
  if (block == nullptr) {
    return internal::KeyIsNot("BlockKey", key);
  }
  if (!block->cidr.IsValid()) {
    return Error::New(fmt::format("the block key has no valid CIDR: {}", block->String()));
  }
  return ParsedBlockKey{.name = names::CIDRToName(net::IPNetFromPrefix(block->cidr)), .cidr = block->cidr.Masked().String()};
}

// The spec's members as a stored block keeps them: the attribute list present, strict affinity
// off, no host affinity.
v3::IPAMBlockSpec StoredSpec(v3::IPAMBlockSpec spec) {
  // Works on its own copy, so the caller's block keeps its host affinity. An absent attribute list
  // becomes an empty one and is stored as [] rather than left out; a list that is present stays as
  // it is.
  if (!spec.attributes) {
    spec.attributes.emplace();
  }
  spec.deprecatedStrictAffinity = false;
  spec.hostAffinity.reset();
  return spec;
}

// The served and the custom-resource kinds have the same three members and share the spec type, so
// one template fills both; only the C++ type and the apiVersion differ.
template <class Block>
Block BlockObject(std::string_view apiVersion, meta::ObjectMeta metadata, v3::IPAMBlockSpec spec) {
  return Block{.typeMeta = {.kind = std::string(kBlockKind), .apiVersion = std::string(apiVersion)},
               .metadata = std::move(metadata),
               .spec = std::move(spec)};
}

// Supplies what is specific to blocks to the base client: the object's name, the conversions both
// ways and the deletion mark, all through the private overrides. A plain Delete is refused with a
// text that points to DeleteKVP.
class IPAMBlockClient final : public internal::MarkThenDeleteClient {
 public:
  // The base class is initialised before group_, so group is still whole when the type is chosen
  // and .apiGroup is copied, and is moved from only at the end. The type chosen here has to match
  // the one IPAMBlockV1toV3 builds for the same group.
  IPAMBlockClient(RestClientPtr restClient, BackingAPIGroup group)
      : MarkThenDeleteClient({.restClient = std::move(restClient),
                              .resource = std::string(kBlockResource),
                              .type = group.IsV3() ? &internal::ServedResourceType<v3::IPAMBlock, v3::IPAMBlockList>()
                                             : &ResourceTypeOf<internalapi::IPAMBlock, internalapi::IPAMBlockList>(),
                              .kind = std::string(kBlockKind),
                              .apiGroup = group},
                             {.kind = kBlockKind,
                              .deleteRefused = "Operation Delete is not supported on IPAMBlock type - use DeleteKVP",
                              .wasDeleted = "Resource was deleted"}),
        group_(std::move(group)) {}

  // K8sResourceClient
  // Every block: the options' IP version does not narrow the list.
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    if (list.Get<model::BlockListOptions>() == nullptr) {
      return internal::ListOptionsAreNot("BlockListOptions", list);
    }
    return ListModels(ctx, std::nullopt, revision);
  }

  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& options) override {
    if (list.Get<model::BlockListOptions>() == nullptr) {
      return internal::ListOptionsAreNot("BlockListOptions", list);
    }
    // A block that cannot be converted becomes an error event here, and the other blocks still
    // arrive. The conversion captures nothing, so it does not depend on this client staying alive.
    return rc_.WatchAll(ctx, list, options, std::string(kBlockKind) + " (custom)",
                        [](model::KVPair&& object) { return IPAMBlockV3toV1(object); });
  }

 private:
  // MarkThenDeleteClient
  Result<std::string> ObjectName(const model::Key& key) const override {
    NEROVA_TRY(ParsedBlockKey parsed, ParseBlockKey(key));
    return std::move(parsed.name);
  }
  // The group decides which object type is built; the way back needs no group, because
  // IPAMBlockV3toV1 looks at the type of the value it gets.
  Result<model::KVPair> ToObject(const model::KVPair& kv) const override { return IPAMBlockV1toV3(kv, group_); }
  Result<model::KVPair> ToModel(const model::KVPair& object) const override { return IPAMBlockV3toV1(object); }
  Result<model::Value> Marked(const model::KVPair& kv) const override {
    const auto* block = kv.value.Get<model::AllocationBlock>();
    if (block == nullptr) {
      return internal::ValueIsNot("AllocationBlock", kv);
    }
    // Marks a copy, so the pair passed in stays unmarked.
    model::AllocationBlock marked = *block;
    marked.MarkDeleted();
    return model::Value::Make(std::move(marked));
  }
  bool IsMarked(const model::KVPair& kv) const override {
    // The pair must hold an AllocationBlock, as every pair that ToModel returns does.
    return kv.value.Get<model::AllocationBlock>()->IsDeleted();
  }

  const BackingAPIGroup group_;
};

}  // namespace

K8sResourceClientPtr NewIPAMBlockClient(RestClientPtr restClient, BackingAPIGroup group) {
  return std::make_unique<IPAMBlockClient>(std::move(restClient), std::move(group));
}

Result<model::KVPair> IPAMBlockV1toV3(const model::KVPair& kv, const BackingAPIGroup& group) {
  // The key is checked before the value, so a pair with both wrong reports the key.
  NEROVA_TRY(ParsedBlockKey parsed, ParseBlockKey(kv.key));
  const auto* block = kv.value.Get<model::AllocationBlock>();
  if (block == nullptr) {
    return internal::ValueIsNot("AllocationBlock", kv);
  }
  meta::ObjectMeta metadata;
  // Only the name and the revision go into the metadata. The revision lets the server refuse an
  // update based on an older state of the block. The name is copied, as the object's key needs it
  // again below.
  metadata.name = parsed.name;
  metadata.resourceVersion = kv.revision;
  v3::IPAMBlockSpec spec = StoredSpec(block->Spec());
  // The CIDR comes from the key and replaces whatever the block itself holds, so the stored name
  // and cidr describe the same network.
  spec.cidr = std::move(parsed.cidr);
  model::KVPair object{.key = model::ResourceKey{.name = std::move(parsed.name), .kind = std::string(kBlockKind)},
                       .revision = kv.revision};
  if (group.IsV3()) {
    object.value = model::Value::Make(BlockObject<v3::IPAMBlock>(constants::kGroupVersion, std::move(metadata), std::move(spec)));
  } else {
    object.value = model::Value::Make(
        BlockObject<internalapi::IPAMBlock>(constants::kCRDGroupVersion, std::move(metadata), std::move(spec)));
  }
  return object;
}

Result<model::KVPair> IPAMBlockV3toV1(const model::KVPair& kv) {
  // Both pointers point into kv, whichever of the two kinds it holds, so the rest of the
  // conversion is the same for both and copies what it keeps.
  const meta::ObjectMeta* metadata = nullptr;
  const v3::IPAMBlockSpec* spec = nullptr;
  if (const auto* served = kv.value.Get<v3::IPAMBlock>()) {
    metadata = &served->metadata;
    spec = &served->spec;
  } else if (const auto* stored = kv.value.Get<internalapi::IPAMBlock>()) {
    metadata = &stored->metadata;
    spec = &stored->spec;
  } else {
    // A pair without a value has no type to name, so the message says <nil> instead.
    return Error::New(fmt::format("unexpected type {} for IPAMBlock",
                                  kv.value.HasValue() ? kv.value.TypeName() : std::string_view("<nil>")));
  }
  NEROVA_TRY(net::ParsedCIDR cidr, net::ParseCIDR(spec->cidr));
  model::AllocationBlock block(*spec);
  // The block's text and the key below both come from the parsed network, so they agree whatever
  // form the stored text had.
  block.cidr = cidr.net.String();
  // Repeats on reading what StoredSpec does to these two members on writing, so an object stored
  // by another writer reads the same way: no host affinity, and a list that is present.
  block.hostAffinity.reset();
  if (!block.attributes) {
    block.attributes.emplace();
  }
  model::KVPair pair{.key = model::BlockKey{.cidr = net::PrefixFromIPNet(cidr.net)},
                     .value = model::Value::Make(std::move(block)),
                     .revision = kv.revision};
  // An object without a uid leaves pair.uid unset, so callers can tell "none" from a real value
  // without testing for an empty string.
  if (!metadata->uid.empty()) {
    pair.uid = metadata->uid;
  }
  return pair;
}

}  // namespace nerova::backend::k8s::resources
