#pragma once
// lib/clientv3/resources.h: the common resource path every per-kind client ends in.
//
//   Resources   Create, Delete, Get, List, Update, UpdateStatus and Watch of any kind over the
//               backend client: the metadata checks, the conversion between a resource and a
//               key/value pair, and the watch task
//
//   Resources resources(backend);
//   auto stored = resources.Create(ctx, opts, "Profile", profile);     // profile converted in place
//   NEROVA_TRY(api::ProfileList list, resources.List<api::Profile>(ctx, listOpts, "Profile", "ProfileList"));
//
// The path knows a kind by its name and by whether it is namespaced (lib/namespace); the kind's
// own rules run before it in the per-kind clients. Rejections are one ErrorValidation with one
// field, and the backend is not called. Backend errors come back unchanged, with the object the
// backend returned beside them where it did (lib/clientv3/result.h); when it returned none, the
// caller's object gets its resource version and self link back, so that a retry reports the
// real error rather than a missing resource version.
//
// Included by the per-kind clients only: the typed operations are thin templates over the
// untyped core of resources.cc.

#include "api/constants/constants.h"
#include "lib/backend/api/client.h"
#include "lib/backend/api/pair_error.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"
#include "lib/clientv3/kinds.h"
#include "lib/clientv3/result.h"
#include "lib/options/options.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/watch/watch.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"
#include "platform/k8s/runtime/object.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::clientv3 {

using stdx::errors::Error;

/// Passes every object of a watch's events; may change it in place.
using WatcherConverter = std::function<watch::ObjectPtr(watch::ObjectPtr)>;

/// Makes the runtime object of a pair the backend returned for the watched kind.
using PairDecoder = std::function<watch::ObjectPtr(const nerova::backend::model::KVPair&)>;

/// What a conversion to a pair took from the caller's object, to give back on failure.
struct TakenMeta {
  std::string resourceVersion{};
  std::string selfLink{};
};

class Resources {
 public:
  explicit Resources(nerova::backend::api::ClientSharedPtr backend) : backend_(std::move(backend)) {}

  const nerova::backend::api::ClientSharedPtr& Backend() const { return backend_; }

  template <class T>
  ObjectResult<T> Create(const Context& ctx, const options::SetOptions& opts, std::string_view kind, T& object) const {
    if (auto err = CheckCreate(object.typeMeta, object.metadata, kind)) {
      return {std::nullopt, std::move(*err)};
    }
    DefaultCreate(object.metadata);
    return Write<T>(Op::kCreate, ctx, opts, kind, object);
  }

  template <class T>
  ObjectResult<T> Update(const Context& ctx, const options::SetOptions& opts, std::string_view kind, T& object) const {
    if (auto err = CheckUpdate(object.typeMeta, object.metadata, kind, "Update")) {
      return {std::nullopt, std::move(*err)};
    }
    return Write<T>(Op::kUpdate, ctx, opts, kind, object);
  }

  template <class T>
  ObjectResult<T> UpdateStatus(const Context& ctx, const options::SetOptions& opts, std::string_view kind,
                               T& object) const {
    if (auto err = CheckUpdate(object.typeMeta, object.metadata, kind, "UpdateStatus")) {
      return {std::nullopt, std::move(*err)};
    }
    return Write<T>(Op::kUpdateStatus, ctx, opts, kind, object);
  }

  template <class T>
  ObjectResult<T> Delete(const Context& ctx, const options::DeleteOptions& opts, std::string_view kind,
                         std::string_view namespaceName, std::string_view name) const {
    auto answer = DeleteCore(ctx, opts, kind, namespaceName, name);
    return Answer<T>(std::move(answer));
  }

  template <class T>
  Result<T> Get(const Context& ctx, const options::GetOptions& opts, std::string_view kind,
                std::string_view namespaceName, std::string_view name) const {
    NEROVA_TRY(nerova::backend::model::KVPair pair, GetCore(ctx, opts, kind, namespaceName, name));
    return FromPair<T>(pair);
  }

  /// The list of kind, with the listing's revision and the list kind's type metadata.
  template <class T>
  Result<typename KindOf<T>::List> List(const Context& ctx, const options::ListOptions& opts, std::string_view kind,
                                        std::string_view listKind) const {
    NEROVA_TRY(nerova::backend::model::KVPairList pairs, ListCore(ctx, opts, kind));
    typename KindOf<T>::List list;
    std::vector<T> items;
    items.reserve(pairs.kvPairs.size());
    for (const auto& pair : pairs.kvPairs) {
      items.push_back(FromPair<T>(*pair));
    }
    list.items = std::move(items);
    list.metadata.resourceVersion = std::move(pairs.revision);
    list.typeMeta = ListTypeMeta(listKind);
    return list;
  }

  /// Starts a watch of kind; converter (when set) passes every object of its events.
  template <class T>
  Result<watch::InterfacePtr> Watch(const Context& ctx, const options::ListOptions& opts, std::string_view kind,
                                    WatcherConverter converter = {}) const {
    PairDecoder decode = [](const nerova::backend::model::KVPair& pair) -> watch::ObjectPtr {
      return std::make_shared<nerova::platform::k8s::runtime::TypedObject<T>>(FromPair<T>(pair));
    };
    return WatchCore(ctx, opts, kind, std::move(converter), std::move(decode));
  }

  /// The record of a pair the backend returned for T's kind, with the pair's revision as its
  /// resource version and no self link. Another record type is a programming error: logged at
  /// panic level.
  template <class T>
  static T FromPair(const nerova::backend::model::KVPair& pair) {
    const T* value = pair.value.Get<T>();
    if (value == nullptr) {
      WrongType(pair, GoTypeName<T>());
    }
    T object = *value;
    object.metadata.selfLink.clear();
    object.metadata.resourceVersion = pair.revision;
    return object;
  }

 private:
  enum class Op { kCreate, kUpdate, kUpdateStatus };

  // A backend write's answer.
  struct WriteAnswer {
    std::optional<nerova::backend::model::KVPair> pair{};
    std::optional<Error> error{};
  };

  template <class T>
  ObjectResult<T> Write(Op op, const Context& ctx, const options::SetOptions& opts, std::string_view kind,
                        T& object) const {
    TakenMeta taken = TakeMeta(object.typeMeta, object.metadata, kind);
    nerova::backend::model::KVPair kv = PairOf(object.metadata, kind, taken, opts);
    kv.value = nerova::backend::model::Value::Make(object);
    WriteAnswer answer = WriteCore(op, ctx, kv);
    if (!answer.pair && answer.error) {
      object.metadata.resourceVersion = std::move(taken.resourceVersion);
      object.metadata.selfLink = std::move(taken.selfLink);
    }
    return Answer<T>(std::move(answer));
  }

  template <class T>
  static ObjectResult<T> Answer(WriteAnswer answer) {
    ObjectResult<T> result;
    if (answer.pair) {
      result.object = FromPair<T>(*answer.pair);
    }
    result.error = std::move(answer.error);
    return result;
  }

  // The rejections of the metadata checks, in their order; none when the object passes.
  static std::optional<Error> CheckCreate(const nerova::platform::k8s::meta::TypeMeta& type,
                                          const nerova::platform::k8s::meta::ObjectMeta& metadata,
                                          std::string_view kind);
  static std::optional<Error> CheckUpdate(const nerova::platform::k8s::meta::TypeMeta& type,
                                          const nerova::platform::k8s::meta::ObjectMeta& metadata,
                                          std::string_view kind, std::string_view op);
  // A creation timestamp and a UID where the caller set none.
  static void DefaultCreate(nerova::platform::k8s::meta::ObjectMeta& metadata);
  // Takes the resource version and self link out of the object and sets its type metadata.
  static TakenMeta TakeMeta(nerova::platform::k8s::meta::TypeMeta& type,
                            nerova::platform::k8s::meta::ObjectMeta& metadata, std::string_view kind);
  // The pair of an object (without its value yet).
  static nerova::backend::model::KVPair PairOf(const nerova::platform::k8s::meta::ObjectMeta& metadata,
                                               std::string_view kind, const TakenMeta& taken,
                                               const options::SetOptions& opts);
  static nerova::platform::k8s::meta::TypeMeta ListTypeMeta(std::string_view listKind);
  [[noreturn]] static void WrongType(const nerova::backend::model::KVPair& pair, std::string_view expected);

  // The pair of a backend's answer, also one carried beside its error.
  static WriteAnswer AnswerOf(Result<nerova::backend::model::KVPair> result);
  WriteAnswer WriteCore(Op op, const Context& ctx, nerova::backend::model::KVPair& kv) const;
  WriteAnswer DeleteCore(const Context& ctx, const options::DeleteOptions& opts, std::string_view kind,
                         std::string_view namespaceName, std::string_view name) const;
  Result<nerova::backend::model::KVPair> GetCore(const Context& ctx, const options::GetOptions& opts,
                                                 std::string_view kind, std::string_view namespaceName,
                                                 std::string_view name) const;
  Result<nerova::backend::model::KVPairList> ListCore(const Context& ctx, const options::ListOptions& opts,
                                                      std::string_view kind) const;
  Result<watch::InterfacePtr> WatchCore(const Context& ctx, const options::ListOptions& opts, std::string_view kind,
                                        WatcherConverter converter, PairDecoder decode) const;

  nerova::backend::api::ClientSharedPtr backend_;
};

}  // namespace nerova::clientv3
