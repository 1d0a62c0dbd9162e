#pragma once
// lib/backend/k8s/resources/ipam_clients_internal.h: what the IPAM key-space clients share.
// Included only by lib/backend/k8s/resources/ipam_*.cc and block_affinity_client.cc.

#include "lib/backend/k8s/resources/custom_resource_client.h"
#include "lib/backend/k8s/resources/ipam_clients.h"
#include "lib/backend/k8s/resources/resource.h"
#include "lib/backend/k8s/resources/resource_client.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/any_value.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/runtime/codec.h"

#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::k8s::resources::internal {

/// "the key is not a <expected>: <key>".
Error KeyIsNot(std::string_view expected, const model::Key& key);
/// "the value of <key> is not a <expected>: it holds <type>".
Error ValueIsNot(std::string_view expected, const model::KVPair& kv);
/// "the list options are not <expected>: <options>".
Error ListOptionsAreNot(std::string_view expected, const model::ListInterface& list);
/// The kind an object carries, for messages ("an object without kind" when it carries none).
std::string KindOf(const Resource& resource);
/// Logs message at warning level and gives ErrorOperationNotSupported of operation on
/// identifier.
Error NotSupported(std::string_view message, std::string_view operation, const errors::AnyValue& identifier);

/// The ResourceType of served records T listed as TList, whose codecs the CRD group does not
/// register: compiled where this is called, once per kind.
template <class T, class TList>
const ResourceType& ServedResourceType() {
  static const ResourceType type = [] {
    auto codecs = platform::k8s::runtime::KnownTypesWithCodecsOf<T, TList>();
    return ResourceTypeWithCodecs<T, TList>(codecs[0], codecs[1]);
  }();
  return type;
}

/// A client of model keys whose objects are deleted in two writes (mark, then delete): the
/// affinities of the v1 key space, blocks and handles. Subclasses say how keys name objects,
/// how model pairs become objects and back and how a value is marked; this base serves Create,
/// Update, Get, DeleteKVP and the refused Delete on that.
class MarkThenDeleteClient : public K8sResourceClient {
 public:
  struct Texts {
    /// The kind of the stored objects ("IPAMBlock").
    std::string_view kind;
    /// The warning logged when Delete is refused.
    std::string_view deleteRefused;
    /// The error inside the ErrorResourceDoesNotExist of a Get that finished a deletion.
    std::string_view wasDeleted;
  };

  MarkThenDeleteClient(CustomResourceClientOptions options, Texts texts);

  // K8sResourceClient
  /// The object of kv created; the model pair of what was stored.
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) final;
  /// The object of kv written at kv's revision; the model pair of what was stored.
  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) final;
  /// Refused: ErrorOperationNotSupported, nothing sent.
  Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision,
                               const std::optional<std::string>& uid) final;
  /// Marks kv's value (kv then holds the marked copy), updates at kv's revision, and deletes the
  /// object with kv's UID as precondition; the pair of the object deleted.
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) final;
  Result<void> EnsureInitialized() final;
  /// The pair stored for key; a marked one is deleted and reported as not existing.
  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) final;

 protected:
  /// The name of the object stored for key; an error for a key of another type.
  virtual Result<std::string> ObjectName(const model::Key& key) const = 0;
  /// The object pair the custom-resource client writes for kv; an error for a key or value of
  /// another type.
  virtual Result<model::KVPair> ToObject(const model::KVPair& kv) const = 0;
  /// The model pair of a pair the custom-resource client gave.
  virtual Result<model::KVPair> ToModel(const model::KVPair& object) const = 0;
  /// A copy of kv's value with the deleted mark set; an error for a value of another type.
  virtual Result<model::Value> Marked(const model::KVPair& kv) const = 0;
  /// Whether a model pair's value carries the deleted mark.
  virtual bool IsMarked(const model::KVPair& kv) const = 0;

  /// The key of the object name in the custom-resource client.
  model::ResourceKey ObjectKey(std::string name) const;
  /// The model pairs of the objects of the kind that match labelSelector (every one when
  /// absent), in the order listed, with the list's revision; the first conversion failure ends
  /// it.
  Result<model::KVPairList> ListModels(const Context& ctx, std::optional<platform::k8s::meta::LabelSelector> labelSelector,
                                       std::string_view revision);
  /// ToModel of the custom-resource client's result, or its error.
  Result<model::KVPair> ModelOf(Result<model::KVPair> object) const;

  CustomResourceClient rc_;
  const Texts texts_;
};

}  // namespace nerova::backend::k8s::resources::internal
