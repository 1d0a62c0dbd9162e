// lib/backend/syncersv1/updateprocessors/updateprocessors.cc: the simple processor and the
// conflict-resolving cache.
//
// The conflict-resolving cache groups resource names by the default path text of the v1 key
// they convert to: two keys share a path exactly when they name the same stored entry. Each
// group's names are kept sorted; the first is the primary, and only its pair is forwarded.

#include "lib/backend/syncersv1/updateprocessors/updateprocessors.h"

#include "lib/backend/model/resource.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;

// A v1 pair holding only its key: the deletion of that key.
model::KVPair KeyOnly(model::Key key) { return model::KVPair{.key = std::move(key)}; }

// Keeps nothing between calls, so each result depends only on the pair passed in and holds at most
// one pair.
class SimpleUpdateProcessor final : public api::SyncerUpdateProcessor {
 public:
  SimpleUpdateProcessor(std::string kind, ConvertV3KeyToV1Key keyConverter, ConvertV3ToV1Value valueConverter)
      : v3Kind_(std::move(kind)), keyConverter_(std::move(keyConverter)), valueConverter_(std::move(valueConverter)) {}

  void OnSyncerStarting() override {}

  // Checks run from key to value: the v1 key is needed even when the value is absent or bad, since
  // the deletion is sent under it. A wrong kind or a failed key conversion therefore gives an
  // error and no pairs, while a failed value conversion gives a deletion and no error.
  api::ProcessResult Process(const model::KVPair& kv) override {
    const auto* key = kv.key.Get<model::ResourceKey>();
    if (key == nullptr || key->kind != v3Kind_) {
      // A key of another type has no kind to report, so its whole text stands in the message
      // instead.
      std::string kind = key != nullptr ? key->kind : kv.key.String();
      return {.error = gofmt::Errorf("Incorrect key type %s - expecting resource of kind %s", kind, v3Kind_)};
    }
    Result<model::Key> v1Key = keyConverter_(key->name, key->namespaceName, key->kind);
    if (!v1Key) {
      return {.error = gofmt::Errorf("Unable to convert v3 key to v1 key: %v", v1Key.error())};
    }
    api::ProcessResult result;
    if (!kv.value) {
      // A deletion that came from the datastore keeps its revision; the deletions made below for
      // bad or filtered values carry none.
      result.pairs.push_back(model::KVPair{.key = std::move(*v1Key), .revision = kv.revision});
      return result;
    }
    Result<model::Value> v1Value = valueConverter_(kv.value);
    // The failure is only logged and the error stays unset, so the caller can't tell this from an
    // ordinary deletion.
    if (!v1Value) {
      log::WithField("Resource", key->String()).Warn("Unable to process resource data - treating as deleted");
      result.pairs.push_back(KeyOnly(std::move(*v1Key)));
    } else if (!*v1Value) {
      // The guard spares building the key's text when debug logging is off.
      if (log::DebugOn()) {
        log::WithField("Resource", key->String()).Debug("Filtering out resource - treating as deleted");
      }
      result.pairs.push_back(KeyOnly(std::move(*v1Key)));
    } else {
      result.pairs.push_back(
          model::KVPair{.key = std::move(*v1Key), .value = std::move(*v1Value), .revision = kv.revision});
    }
    return result;
  }

 private:
  std::string v3Kind_;
  ConvertV3KeyToV1Key keyConverter_;
  // Called only with a non-empty value; deletions are answered before it is reached.
  ConvertV3ToV1Value valueConverter_;
};

// Between calls, every name in one map is in the other: it stands in exactly one group, that of
// its stored pair's path, and no group is empty. Neither map has a lock, so calls must not
// overlap.
class ConflictResolvingCache final : public api::SyncerUpdateProcessor {
 public:
  ConflictResolvingCache(std::string kind, ConvertV2ToV1 converter)
      : v3Kind_(std::move(kind)), converter_(std::move(converter)) {}

  // Both maps are dropped together, as a name left in only one would break their pairing. No
  // deletions are sent for what is forgotten.
  void OnSyncerStarting() override {
    log::Debug("Clearing cache for resync");
    kvpsByName_ = {};
    orderedNamesByV1Key_ = {};
  }

  api::ProcessResult Process(const model::KVPair& kv) override {
    const auto* key = kv.key.Get<model::ResourceKey>();
    if (key == nullptr || key->kind != v3Kind_) {
      return {.error = gofmt::Errorf("Incorrect key type - expecting resource of kind %s", v3Kind_)};
    }
    const std::string& name = key->name;
    if (!kv.value) {
      return Delete(name);
    }

    Result<model::KVPair> converted = converter_(kv);
    // A converted key without a path can't be grouped, so it takes the same failure branch as a
    // pair that doesn't convert.
    Result<std::string> path = converted ? converted->key.DefaultPath() : Result<std::string>(converted.error());
    if (!path) {
      log::Warnf("Unable to convert resource %s(%s) - treating as delete", v3Kind_, name);
      // Tested before Delete, which would otherwise answer with its own unknown-resource error and
      // hide why the conversion failed.
      if (!kvpsByName_.contains(name)) {
        return {.error = path.error()};
      }
      // The pairs are kept beside the error because the deletion may promote another resource:
      // with a and b both on k, a failing a yields b's stored pair plus the conversion error.
      api::ProcessResult result = Delete(name);
      result.error = path.error();
      return result;
    }

    api::ProcessResult result;
    if (auto cached = kvpsByName_.find(name); cached != kvpsByName_.end()) {
      Result<std::string> cachedPath = cached->second.key.DefaultPath();
      if (!cachedPath) {
        return {.error = gofmt::Errorf(
                    "Unable to convert key to path (for key that has already been converted): name=%s, key=%v: %+v",
                    name, cached->second.key, cachedPath.error())};
      }
      // The old group must lose the name before the stored pair is overwritten, since that pair is
      // the only record of the old path. When c moves from k to m, the result is the deletion of
      // k, then the update of m.
      if (*cachedPath != *path) {
        log::WithField("Old key", cached->second.key.String()).Info("key modified, handle delete first");
        api::ProcessResult deleted = Delete(name);
        if (deleted.error) {
          return {.pairs = std::move(deleted.pairs),
                  .error = gofmt::Errorf("Key entry is not in cache, but should be 'name=%s': %+v", name,
                                         *deleted.error)};
        }
        result.pairs = std::move(deleted.pairs);
      }
    }

    // Creates the group when the path is new. The reference holds because nothing below inserts
    // into or erases from this map.
    std::vector<std::string>& names = orderedNamesByV1Key_[*path];
    auto at = std::lower_bound(names.begin(), names.end(), name);
    // A repeated update finds its name already present and must not add it twice.
    if (at == names.end() || *at != name) {
      names.insert(at, name);
    }
    // Decided after the insertion, so a newcomer can take over: with b stored, a gives {a, b} and
    // is forwarded. No deletion of b is needed, as both have the same v1 key and a's pair replaces
    // it.
    const bool primary = names.front() == name;
    model::KVPair& stored = kvpsByName_[name];
    // Stored even when it isn't forwarded, because Delete sends this pair if the resource later
    // becomes primary.
    stored = std::move(*converted);
    if (primary) {
      if (log::DebugOn()) {
        log::WithField("AllConflictingResourceNames", gofmt::Sprintf("%v", names))
            .Debug("non conflicting, or primary resource: sending update");
      }
      // A copy, since the cache keeps its own pair.
      result.pairs.push_back(stored);
    } else {
      log::WithField("AllConflictingResourceNames", gofmt::Sprintf("%v", names))
          .Warn("conflicting resources and this is not the primary resource: swallowing update");
    }
    return result;
  }

 private:
  // Removes name from both maps and returns what the consumer must see: a deletion if it was
  // alone, the next resource's pair if it was a primary with others behind it, nothing if it
  // wasn't primary.
  api::ProcessResult Delete(const std::string& name) {
    auto cached = kvpsByName_.find(name);
    if (cached == kvpsByName_.end()) {
      return {.error = gofmt::Errorf("delete called for unknown resource: %s", name)};
    }
    // The path comes from the stored pair because an incoming deletion has no value to convert.
    Result<std::string> path = cached->second.key.DefaultPath();
    if (!path) {
      return {.error = gofmt::Errorf("Unable to convert key to path (for key that has already been converted) 'key=%v': %+v",
                                     cached->second.key, path.error())};
    }
    api::ProcessResult result;
    auto group = orderedNamesByV1Key_.find(*path);
    std::vector<std::string>* names = group != orderedNamesByV1Key_.end() ? &group->second : nullptr;
    if (names != nullptr && !names->empty() && names->front() == name) {
      log::Debug("non conflicting, or primary resource deleted: sending update");
      if (names->size() == 1) {
        log::Debug("no conflicting entries: sending delete");
        result.pairs.push_back(KeyOnly(cached->second.key));
      } else {
        // Still at index 1 because name is erased further down; after that it is the front, and so
        // the new primary.
        const std::string& next = (*names)[1];
        log::WithField("Primary resource", next).Debug("conflicting entries: sending update for new primary");
        // Sent with the revision it was stored with, which can be lower than that of the deletion
        // that promoted it.
        result.pairs.push_back(kvpsByName_.at(next));
      }
    } else {
      log::Warn("conflicting resources and this is not the primary resource: swallowing update");
    }
    // Erased only now, as the stored key is read above.
    kvpsByName_.erase(cached);
    if (names != nullptr) {
      std::erase(*names, name);
      if (names->empty()) {
        orderedNamesByV1Key_.erase(group);
      }
    }
    return result;
  }

  std::string v3Kind_;
  // Sees only pairs with a value; deletions are resolved from the cache.
  ConvertV2ToV1 converter_;
  // Every resource's last converted pair, by resource name.
  absl::flat_hash_map<std::string, model::KVPair> kvpsByName_;
  // The names converting to each v1 key path, sorted; the first is the primary.
  absl::flat_hash_map<std::string, std::vector<std::string>> orderedNamesByV1Key_;
};

}  // namespace

api::SyncerUpdateProcessorPtr NewSimpleUpdateProcessor(std::string v3Kind, ConvertV3KeyToV1Key keyConverter,
                                                       ConvertV3ToV1Value valueConverter) {
  return std::make_shared<SimpleUpdateProcessor>(std::move(v3Kind), std::move(keyConverter),
                                                 std::move(valueConverter));
}

api::SyncerUpdateProcessorPtr NewConflictResolvingCacheUpdateProcessor(std::string v3Kind, ConvertV2ToV1 converter) {
  return std::make_shared<ConflictResolvingCache>(std::move(v3Kind), std::move(converter));
}

}  // namespace nerova::backend::syncersv1::updateprocessors
