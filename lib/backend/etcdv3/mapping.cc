/*
 * Turns key/value pairs into etcd key and value text and turns etcd entries back into pairs. On
 * the way in, DefaultPolicyName and PrepForWrite have to run before GetKeyValueStrings, which
 * serializes whatever value the pair holds at that moment. On the way out, EtcdToKVPair reports a
 * bad entry as an error and restores the served form itself, while ConvertListResponse drops a bad
 * entry and leaves that restoring to its caller. The rest works out the key range of a list or
 * watch and supplies the built-in profile. The only shared state is a few constants, each built on
 * first use.
 */
#include "lib/backend/etcdv3/mapping_internal.h"

#include "api/constants/constants.h"
#include "api/ipam.h"
#include "api/network_policy.h"
#include "api/profile.h"
#include "api/rule.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/backend/etcdv3/client.h"
#include "lib/backend/model/path.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/serialize.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/json.h"

#include <map>
#include <utility>

namespace nerova::backend::etcdv3 {

namespace log = platform::log;

// Every call returns the same object, so a caller can recognise this error by identity (SameAs)
// rather than by its text.
const Error& MissingEntryError() {
  static const Error missing = Error::New("missing etcd KV");
  return missing;
}

namespace internal {
namespace {

namespace internalapi = apis::internalapi;

// Gives kv a copy of its T value with edit applied.
template <class T, class Edit>
Result<void> EditCopy(model::KVPair& kv, const T& value, Edit&& edit) {
  // The value may be shared with the caller's other pairs, so the edit runs on a copy. kv takes
  // the copy only once the edit has succeeded; on an error it keeps its old value.
  T copy = value;
  NEROVA_CHECK(edit(copy));
  kv.value = model::Value::Make(std::move(copy));
  return Ok();
}

template <class T>
Result<void> NamePolicy(model::KVPair& kv) {
  const T* policy = kv.value.Get<T>();
  if (policy == nullptr) {
    return Ok();
  }
  return EditCopy(kv, *policy, [](T& copy) { return StorePolicyName(copy.metadata.name, copy.metadata.annotations); });
}

}  // namespace

Result<EntryText> GetKeyValueStrings(const model::KVPair& kv) {
  auto path = kv.key.DefaultPath();
  if (!path) {
    // Log before the return below, which moves the error out of path.
    log::WithFields({{"model-etcdKey", KeyField{kv.key}}, {"error", path.error()}})
        .Error("Failed to convert model-etcdKey to etcdv3 etcdKey");
    return Error::Make<errors::ErrorDatastoreError>(std::move(path).error(), kv.key);
  }
  auto value = model::SerializeValue(kv);
  if (!value) {
    log::WithFields({{"model-etcdKey", KeyField{kv.key}}, {"error", value.error()}}).Error("Failed to serialize value");
    return Error::Make<errors::ErrorDatastoreError>(std::move(value).error(), kv.key);
  }
  return EntryText{.key = std::move(*path), .value = std::move(*value)};
}

Result<int64_t> ParseRevision(std::string_view revision) {
  // Base 10 is fixed, so "0x10" is refused rather than read as 16.
  auto parsed = stdx::gofmt::ParseInt(revision, 10, 64);
  if (!parsed) {
    log::WithField("Revision", revision).Debug("Unable to parse Revision");
    return Error::Make<errors::ErrorValidation>(
        std::vector<errors::ErroredField>{{.name = "ResourceVersion", .value = std::string(revision)}});
  }
  return *parsed;
}

int64_t TTLSeconds(std::chrono::nanoseconds ttl) {
  return std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
}

Result<void> StorePolicyName(std::string_view name, Annotations& annotations) {
  NEROVA_TRY(std::string text, stdx::json::Encode(std::map<std::string, std::string>{{"name", std::string(name)}}));
  annotations[model::PolicyMetadataAnnotation()] = std::move(text);
  return Ok();
}

// Each call does nothing unless kv holds exactly its type, and the replacement keeps that type, so
// at most one of the four changes the pair.
Result<void> DefaultPolicyName(model::KVPair& kv) {
  NEROVA_CHECK(NamePolicy<::nerova::api::NetworkPolicy>(kv));
  NEROVA_CHECK(NamePolicy<::nerova::api::GlobalNetworkPolicy>(kv));
  NEROVA_CHECK(NamePolicy<::nerova::api::StagedNetworkPolicy>(kv));
  NEROVA_CHECK(NamePolicy<::nerova::api::StagedGlobalNetworkPolicy>(kv));
  return Ok();
}

Result<void> PrepForWrite(model::KVPair& kv) {
  const auto* affinity = kv.value.Get<::nerova::api::BlockAffinity>();
  if (affinity == nullptr) {
    return Ok();
  }
  // Kind and version are set afresh, so whatever the caller put in typeMeta is not stored. The
  // fields are copied out before kv.value is replaced, because affinity points into the old value.
  internalapi::BlockAffinity stored{
      .typeMeta = {.kind = std::string(internalapi::kKindBlockAffinity),
                   .apiVersion = std::string(::nerova::api::constants::kGroupVersion)},
      .metadata = affinity->metadata,
      .spec = {.state = affinity->spec.state,
               .node = affinity->spec.node,
               .type = affinity->spec.type,
               .cidr = affinity->spec.cidr,
               .deleted = internalapi::DeletedMarkText(affinity->spec.deleted)}};
  kv.value = model::Value::Make(std::move(stored));
  return Ok();
}

Result<void> PrepForReturn(model::KVPair& kv) {
  const auto* stored = kv.value.Get<internalapi::BlockAffinity>();
  if (stored == nullptr) {
    return Ok();
  }
  // Accepts the boolean spellings of Go, such as "1", "t" and "TRUE", but not "yes" or "tRUE". On
  // failure kv still holds the internal form.
  auto deleted = stdx::gofmt::ParseBool(stored->spec.deleted);
  if (!deleted) {
    return stdx::gofmt::Errorf("error parsing BlockAffinity.Spec.Deleted field: %w", deleted.error());
  }
  ::nerova::api::BlockAffinity served{
      .typeMeta = {.kind = std::string(internalapi::kKindBlockAffinity),
                   .apiVersion = std::string(::nerova::api::constants::kGroupVersion)},
      .metadata = stored->metadata,
      .spec = {.state = stored->spec.state,
               .node = stored->spec.node,
               .type = stored->spec.type,
               .cidr = stored->spec.cidr,
               .deleted = *deleted}};
  kv.value = model::Value::Make(std::move(served));
  return Ok();
}

Result<model::KVPair> EtcdToKVPair(const model::Key& key, const platform::etcd::KeyValue* entry) {
  if (entry == nullptr) {
    return MissingEntryError();
  }
  auto value = key.ParseValue(entry->value);
  if (!value) {
    // Emptiness is checked only after decoding has failed, so a key whose parser accepts empty
    // text still yields a pair.
    if (entry->value.empty()) {
      return MissingEntryError();
    }
    return Error::Make<errors::ErrorParsingDatastoreEntry>(entry->key, entry->value, std::move(value).error());
  }
  model::KVPair kv{.key = key, .value = std::move(*value), .revision = std::to_string(entry->modRevision)};
  NEROVA_CHECK(PrepForReturn(kv));
  return kv;
}

std::optional<model::KVPair> ConvertListResponse(const platform::etcd::KeyValue& entry,
                                                 const model::ListInterface& list) {
  // The level is read once per entry, so that a long list doesn't build log fields nobody will
  // see.
  const bool debug = log::IsLevelEnabled(log::Level::kDebug);
  if (debug) {
    log::WithField("etcdv3-etcdKey", entry.key).Debug("Processing etcdv3 entry");
  }
  std::optional<model::Key> key = list.KeyFromDefaultPath(entry.key);
  if (!key) {
    return std::nullopt;
  }
  if (debug) {
    log::WithField("model-etcdKey", KeyField{*key}).Debug("Key is valid and converted to model-etcdKey");
  }
  // One undecodable entry is skipped without an error, so it can't fail the whole list.
  auto value = key->ParseValue(entry.value);
  if (!value) {
    return std::nullopt;
  }
  if (debug) {
    log::Debug("Value is valid - return KVPair with parsed value");
  }
  return model::KVPair{.key = std::move(*key), .value = std::move(*value), .revision = std::to_string(entry.modRevision)};
}

ListRange CalculateListKeyAndOptions(const log::Entry& logCxt, const model::ListInterface& list) {
  ListRange range{.key = list.DefaultPathRoot(), .prefix = true};
  // This test must come first: a slash added to ".../ns/we" would give ".../ns/we/" and no longer
  // match a policy named "web".
  if (const auto* resources = list.Get<model::ResourceListOptions>();
      resources != nullptr && resources->IsLastSegmentPrefix()) {
    logCxt.Debug("List options is a name prefix, don't add a / to the path");
    return range;
  }
  if (model::ListOptionsIsFullyQualified(list)) {
    range.prefix = false;
    return range;
  }
  logCxt.Debug("List options is a parent prefix, ensure path ends in /");
  // Without the closing slash, a list of namespace "ns" would also read the keys of "ns2".
  if (!range.key.ends_with('/')) {
    logCxt.Debug("Adding / to path");
    range.key += '/';
  }
  return range;
}

const model::Key& DefaultAllowProfileKey() {
  static const model::Key key =
      model::ResourceKey{.name = std::string(api::kDefaultAllowProfileName), .kind = std::string(model::kKindProfile)};
  return key;
}

const std::string& DefaultAllowProfilePath() {
  static const std::string path = DefaultAllowProfileKey().DefaultPath().value();
  return path;
}

const std::string& ProfilesRootKey() {
  // The slash is added by hand to equal the key CalculateListKeyAndOptions gives for a list of
  // every profile; CoversDefaultAllowProfile relies on the two texts matching.
  static const std::string root =
      model::ResourceListOptions{.kind = std::string(model::kKindProfile)}.DefaultPathRoot() + "/";
  return root;
}

bool CoversDefaultAllowProfile(std::string_view keyText) {
  // Whole texts are compared, so a partial name such as ".../profiles/projectnerova" doesn't count
  // as covering the profile.
  return keyText == ProfilesRootKey() || keyText == DefaultAllowProfilePath();
}

model::KVPair DefaultAllowProfile() {
  const ::nerova::api::Rule allow{.action = std::string(::nerova::api::kActionAllow)};
  ::nerova::api::Profile profile{
      .typeMeta = {.kind = std::string(model::kKindProfile), .apiVersion = std::string(::nerova::api::constants::kGroupVersion)},
      .metadata = {.name = std::string(api::kDefaultAllowProfileName)},
      .spec = {.ingress = std::vector<::nerova::api::Rule>{allow}, .egress = std::vector<::nerova::api::Rule>{allow}}};
  // The revision is a constant, not one read from etcd. Each call makes its own value, so callers
  // never share one.
  return model::KVPair{.key = DefaultAllowProfileKey(), .value = model::Value::Make(std::move(profile)), .revision = "1"};
}

}  // namespace internal
}  // namespace nerova::backend::etcdv3
