// What the IPAM key-space clients share: the refusals of keys, values and operations, and the
// two-write deletion of affinities, blocks and handles.

#include "lib/backend/k8s/resources/ipam_clients_internal.h"

#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace nerova::backend::k8s::resources::internal {

namespace log = platform::log;

Error KeyIsNot(std::string_view expected, const model::Key& key) {
  // String() is asked only of a key that holds something; an empty one is reported as "no key".
  return Error::New(fmt::format("the key is not a {}: {}", expected, key.HasKey() ? key.String() : "no key"));
}

Error ValueIsNot(std::string_view expected, const model::KVPair& kv) {
  // Key and value are checked separately, so a pair missing either or both still gives a readable
  // message.
  return Error::New(fmt::format("the value of {} is not a {}: it holds {}", kv.key.HasKey() ? kv.key.String() : "no key",
                                expected, kv.value.HasValue() ? kv.value.TypeName() : std::string_view("nothing")));
}

Error ListOptionsAreNot(std::string_view expected, const model::ListInterface& list) {
  return Error::New(fmt::format("the list options are not {}: {}", expected, list.String()));
}

std::string KindOf(const Resource& resource) {
  std::string kind = resource.GetObjectKind().GetGroupVersionKind().kind;
  return kind.empty() ? "an object without kind" : kind;
}

Error NotSupported(std::string_view message, std::string_view operation, const errors::AnyValue& identifier) {
  log::Warning(message);
  return Error::Make<errors::ErrorOperationNotSupported>(std::string(operation), identifier);
}

// The texts are string views kept for the client's lifetime, so the strings behind them must
// outlive it, as literals do.
MarkThenDeleteClient::MarkThenDeleteClient(CustomResourceClientOptions options, Texts texts)
    : rc_(std::move(options)), texts_(texts) {}

model::ResourceKey MarkThenDeleteClient::ObjectKey(std::string name) const {
  return model::ResourceKey{.name = std::move(name), .kind = std::string(texts_.kind)};
}

// Takes the whole Result so that a call on rc_ can be passed straight in; a failed call's error
// goes on unchanged and ToModel never sees it.
Result<model::KVPair> MarkThenDeleteClient::ModelOf(Result<model::KVPair> object) const {
  if (!object) {
    return std::move(object).error();
  }
  return ToModel(*object);
}

Result<model::KVPairList> MarkThenDeleteClient::ListModels(const Context& ctx,
                                                           std::optional<platform::k8s::meta::LabelSelector> labelSelector,
                                                           std::string_view revision) {
  const model::ResourceListOptions options{.kind = std::string(texts_.kind), .labelSelector = std::move(labelSelector)};
  NEROVA_TRY(model::KVPairList listed, rc_.List(ctx, options, revision));
  for (auto& object : listed.kvPairs) {
    NEROVA_TRY(model::KVPair pair, ToModel(*object));
    // The entry gets a new pair instead of being written through the shared pointer, so another
    // holder of the old pair sees no change.
    object = std::make_shared<model::KVPair>(std::move(pair));
  }
  return listed;
}

Result<model::KVPair> MarkThenDeleteClient::Create(const Context& ctx, model::KVPair& kv) {
  // The converted pair is a separate object, so kv itself is not what rc_ receives.
  NEROVA_TRY(model::KVPair object, ToObject(kv));
  return ModelOf(rc_.Create(ctx, object));
}

Result<model::KVPair> MarkThenDeleteClient::Update(const Context& ctx, model::KVPair& kv) {
  NEROVA_TRY(model::KVPair object, ToObject(kv));
  return ModelOf(rc_.Update(ctx, object));
}

Result<model::KVPair> MarkThenDeleteClient::Delete(const Context&, const model::Key& key, std::string_view,
                                                   const std::optional<std::string>&) {
  return NotSupported(texts_.deleteRefused, "Delete", key);
}

Result<model::KVPair> MarkThenDeleteClient::DeleteKVP(const Context& ctx, model::KVPair& kv) {
  // The name is resolved before anything changes: a key of the wrong type fails with kv untouched
  // and nothing sent.
  NEROVA_TRY(std::string name, ObjectName(kv.key));
  // kv takes the marked copy before the update is sent, so it stays marked even when that update
  // fails.
  NEROVA_TRY(kv.value, Marked(kv));
  NEROVA_TRY(model::KVPair marked, Update(ctx, kv));
  // The update gave the object a new revision, so marked.revision is passed: read at 7 and marked
  // at 8, the delete gets 8. The UID is still the caller's, which keeps an object recreated under
  // the same name from being deleted.
  return ModelOf(rc_.Delete(ctx, ObjectKey(std::move(name)), marked.revision, kv.uid));
}

Result<void> MarkThenDeleteClient::EnsureInitialized() { return Ok(); }

// This read can write: a marked object is fetched, marked again by DeleteKVP and then deleted.
Result<model::KVPair> MarkThenDeleteClient::Get(const Context& ctx, const model::Key& key, std::string_view revision) {
  NEROVA_TRY(std::string name, ObjectName(key));
  NEROVA_TRY(model::KVPair pair, ModelOf(rc_.Get(ctx, ObjectKey(std::move(name)), revision)));
  if (!IsMarked(pair)) {
    return pair;
  }
  // The first write of a deletion took effect and the second did not: finish it, at the
  // revision and with the UID just read.
  NEROVA_CHECK(DeleteKVP(ctx, pair));
  // Callers get the same error type as for an object never stored; only the text inside tells the
  // two apart.
  return Error::Make<errors::ErrorResourceDoesNotExist>(Error::New(std::string(texts_.wasDeleted)), key);
}

}  // namespace nerova::backend::k8s::resources::internal
