#pragma once
// lib/backend/k8s/resources/watcher_converter.h: a Kubernetes watch turned into a backend watch
// of KVPairs.
//
//   NewK8sWatcherConverter<T>           over a one-to-one conversion
//   NewK8sWatcherConverterOneToMany<T>  over a conversion that may give several pairs
//
//   NEROVA_TRY(client::WatchPtr k8sWatch, rest.Watch(ctx, {.resource = "IPPools"}, {.resourceVersion = rev}));
//   api::WatchPtr watch = NewK8sWatcherConverter<api::IPPool>(ctx, "IPPool (custom)", toPair, std::move(k8sWatch));
//
// One task per watch reads the Kubernetes events and sends backend events on a queue of
// kWatchEventQueueSize, which it alone fills and finally closes:
//   ADDED, MODIFIED     one "ADDED" / "MODIFIED" event per converted pair, the pair as newPair
//   DELETED             one "DELETED" event per converted pair, the pair as oldPair
//   BOOKMARK            one "BOOKMARK" event whose newPair holds only the object's revision
//   ERROR               one "ERROR" event carrying the API error of the event's Status
//   any other type      one "ERROR" event "unhandled Kubernetes watcher event type: <type>"
// An object that does not read as a T (or carries another kind) gives one "ERROR" event
// "unexpected object type <kind>"; a conversion error one "ERROR" event carrying it (logged at
// warning level as "Error converting Kubernetes resource to Nerova resource"); a conversion
// without pairs gives no event. After each of these the watch goes on.
//
// The task ends when ctx or the watch's own context ends (Stop), when the Kubernetes watch's
// queue closes (the server ended the stream), or when a cancellation arrives while an event
// waits for room in the queue. It then stops the Kubernetes watch, closes the queue and only
// after that reports HasTerminated. Stop cancels and returns at once; destroying the handle
// stops the watch and waits for the task. Log lines carry the field "resource" with name; none
// holds an object's content.

#include "lib/backend/api/watch.h"
#include "lib/backend/k8s/resources/convert.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/json.h"
#include "platform/k8s/client/watch.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {

/// The events a watcher converter runs ahead of its consumer.
inline constexpr size_t kWatchEventQueueSize = 100;

namespace internal {

/// One event object, as the server sent it, to its pairs.
using RawConversion = std::function<Result<std::vector<model::KVPair>>(std::string_view object)>;

/// Starts the converter task over watch.
api::WatchPtr StartWatcherConverter(const Context& ctx, std::string name, RawConversion convert,
                                    platform::k8s::client::WatchPtr watch);

/// "unexpected object type <kind>" for an object that is not of the kind wanted, exposing cause
/// (the decoding error) when there is one.
Error UnexpectedObjectType(std::string_view object, std::optional<Error> cause);

/// Whether a decoded object carries a kind other than the one its record stands for.
template <class T>
bool CarriesOtherKind(const T& object) {
  if constexpr (requires { object.typeMeta.kind; }) {
    return !object.typeMeta.kind.empty() && object.typeMeta.kind != KindNameOf<T>();
  } else {
    return false;
  }
}

}  // namespace internal

/// A watch of the events of k8sWatch, each object read as a T and converted by convert (see
/// the file comment). name is the value of the "resource" log field.
template <class T>
api::WatchPtr NewK8sWatcherConverterOneToMany(const Context& ctx, std::string name,
                                              ConvertK8sResourceToKVPairs<T> convert,
                                              platform::k8s::client::WatchPtr k8sWatch) {
  return internal::StartWatcherConverter(
      ctx, std::move(name),
      [convert = std::move(convert)](std::string_view object) -> Result<std::vector<model::KVPair>> {
        auto decoded = stdx::json::Decode<T>(object);
        if (!decoded) {
          return internal::UnexpectedObjectType(object, std::move(decoded).error());
        }
        if (internal::CarriesOtherKind(*decoded)) {
          return internal::UnexpectedObjectType(object, std::nullopt);
        }
        return convert(std::move(*decoded));
      },
      std::move(k8sWatch));
}

/// NewK8sWatcherConverterOneToMany over the one-to-one convert.
template <class T>
api::WatchPtr NewK8sWatcherConverter(const Context& ctx, std::string name, ConvertK8sResourceToKVPair<T> convert,
                                     platform::k8s::client::WatchPtr k8sWatch) {
  return NewK8sWatcherConverterOneToMany<T>(
      ctx, std::move(name), ConvertK8sResourceOneToOneAdapter<T>(std::move(convert)), std::move(k8sWatch));
}

}  // namespace nerova::backend::k8s::resources
