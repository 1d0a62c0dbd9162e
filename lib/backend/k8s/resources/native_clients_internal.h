#pragma once
// lib/backend/k8s/resources/native_clients_internal.h: what the native-object clients share.
// Included only by lib/backend/k8s/resources/*.cc.

#include "lib/backend/k8s/conversion/converter.h"
#include "lib/backend/k8s/resources/convert.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/any_value.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/log/log.h"

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources::internal {

/// The resource list options of list, else "ListInterface is not a ResourceListOptions: <list>".
Result<const model::ResourceListOptions*> ResourceListOptionsOf(const model::ListInterface& list);

/// The resource key of key, else "key is not a ResourceKey: <key>".
Result<const model::ResourceKey*> ResourceKeyOf(const model::Key& key);

/// converter, or the default conversions when it is null.
conversion::ConverterPtr OrDefault(conversion::ConverterPtr converter);

/// Logs message at warning level, or at debug level for any other level (nothing when message
/// is empty), and gives ErrorOperationNotSupported
/// of operation on identifier.
Error Refused(platform::log::Level level, std::string_view message, std::string_view operation,
              const errors::AnyValue& identifier);

/// The Kubernetes watch options of a backend watch: its revision, bookmarks as asked, and a
/// name selector when name is non-empty.
platform::k8s::client::ListOptions K8sWatchOptions(std::string_view revision, bool allowWatchBookmarks,
                                                   std::string_view name = {});

/// options with a field selector on metadata.name when name is non-empty.
platform::k8s::client::ListOptions Named(platform::k8s::client::ListOptions options, std::string_view name);

/// A conversion that gives exactly one pair, as the per-item conversion of lists and watches.
template <class T>
ConvertK8sResourceToKVPairs<T> OnePair(std::function<Result<model::KVPair>(const T&)> convert) {
  return [convert = std::move(convert)](T&& object) -> Result<std::vector<model::KVPair>> {
    NEROVA_TRY(model::KVPair pair, convert(object));
    std::vector<model::KVPair> pairs;
    pairs.push_back(std::move(pair));
    return pairs;
  };
}

}  // namespace nerova::backend::k8s::resources::internal
