#pragma once
// lib/backend/etcdv3/mapping_internal.h: between key/value pairs and etcd entries.
//
// Included only by lib/backend/etcdv3/*.cc and the folder's tests.
//
//   GetKeyValueStrings         a pair's entry key and value texts for a write
//   ParseRevision              a revision text as a number
//   DefaultPolicyName          a policy's name annotation, before a write
//   PrepForWrite / PrepForReturn   the stored and the served form of a block affinity
//   EtcdToKVPair               an entry read for one key, as a pair
//   ConvertListResponse        an entry of a listed range, as a pair of the list
//   CalculateListKeyAndOptions the range a list or watch reads
//   DefaultAllowProfile        a new pair of the built-in profile

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"
#include "platform/etcd/client.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/log/log.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::etcdv3::internal {

/// A key as a log field, rendered only when a line holding it is written.
struct KeyField {
  static constexpr bool kFormatWhenWritten = true;
  model::Key key;
  std::string String() const { return key.String(); }
};

/// The entry key and value of a write.
struct EntryText {
  std::string key{};
  std::string value{};
};

/// The default path and the serialized value of kv; an ErrorDatastoreError naming kv's key
/// (logged at error level) when the key has no path or the value cannot be serialized.
Result<EntryText> GetKeyValueStrings(const model::KVPair& kv);

/// A decimal integer with an optional sign that fits 64 signed bits; anything else (the empty
/// text too) is an ErrorValidation on the field "ResourceVersion" holding the text.
Result<int64_t> ParseRevision(std::string_view revision);

/// The whole seconds of a time to live, cut toward zero (anything under a second gives 0).
int64_t TTLSeconds(std::chrono::nanoseconds ttl);

/// An object's annotation map.
using Annotations = decltype(platform::k8s::meta::ObjectMeta::annotations);

/// Sets annotations' PolicyMetadataAnnotation() to the compact JSON {"name":<name>},
/// replacing an earlier value and keeping the other annotations.
Result<void> StorePolicyName(std::string_view name, Annotations& annotations);

/// When kv holds one of the four v3 policy kinds, gives kv a copy whose annotations carry the
/// policy's name (StorePolicyName); other values are left alone.
Result<void> DefaultPolicyName(model::KVPair& kv);

/// When kv holds a v3 BlockAffinity, gives kv the internal form in its place: kind
/// "BlockAffinity", the primary group's "/v3", the metadata, and the deletion mark as text.
Result<void> PrepForWrite(model::KVPair& kv);

/// When kv holds an internal BlockAffinity, gives kv the v3 form in its place; a deletion mark
/// that is not a boolean text (the empty one too) fails with "error parsing
/// BlockAffinity.Spec.Deleted field: <parse error>".
Result<void> PrepForReturn(model::KVPair& kv);

/// A new pair of key from entry: MissingEntryError() when there is no entry or its value is
/// empty and does not decode; ErrorParsingDatastoreEntry for any other value that does not
/// decode; otherwise the decoded value at the entry's modification revision, PrepForReturn
/// applied (its error returned instead).
Result<model::KVPair> EtcdToKVPair(const model::Key& key, const platform::etcd::KeyValue* entry);

/// The pair of a listed entry: nothing when the list does not parse the entry's key or its
/// value does not decode. PrepForReturn is the caller's.
std::optional<model::KVPair> ConvertListResponse(const platform::etcd::KeyValue& entry, const model::ListInterface& list);

/// The entries a list or a watch covers: every key that begins with key, or only key itself.
struct ListRange {
  std::string key{};
  bool prefix = true;
};

/// The range of list: the options' path root, read as a prefix as it stands when the options
/// end in a partial name, as the one key when they name exactly one object, and otherwise as
/// a prefix ending in "/". logCxt carries the caller's fields for the debug lines.
ListRange CalculateListKeyAndOptions(const platform::log::Entry& logCxt, const model::ListInterface& list);

/// The key of the default-allow profile.
const model::Key& DefaultAllowProfileKey();
/// Its path, "/nerova/resources/v3/<group>/profiles/projectnerova-default-allow".
const std::string& DefaultAllowProfilePath();
/// The key text of a list of every profile, "/nerova/resources/v3/<group>/profiles/".
const std::string& ProfilesRootKey();
/// Whether a list or watch whose key text is keyText covers the default-allow profile.
bool CoversDefaultAllowProfile(std::string_view keyText);
/// A new pair of the default-allow profile, revision "1".
model::KVPair DefaultAllowProfile();

}  // namespace nerova::backend::etcdv3::internal
