#pragma once
// platform/k8s/informer/informer.h: a local copy of one resource's objects, kept current by a
// list and then a watch, with handlers told of every change.
//
//   Informer<T, TList>  lists the resource (optionally restricted by field and label
//                       selectors), then watches from the list's revision; on 410 Expired,
//                       any other ERROR event or a closed stream it lists again. Its own task
//                       updates the store and calls the handlers, one at a time, in order.
//   Store<T>            the objects by "namespace/name" (just "name" without a namespace),
//                       with named indexes; readable from any thread
//   DeletedObject<T>    what a deletion handler gets: the key, the last state, and whether the
//                       deletion was only inferred because a relist no longer found the object
//
//   Informer<core::Service, core::ServiceList> services(clientset.Services(""), {
//       .handlers = {.onAdd = [&](const core::Service& s) { ... }}});
//   services.Start();
//   services.WaitForSync(500ms);
//   auto svc = services.GetStore().Get("default/web");
//
// There is no periodic resync: after a relist a handler hears of an object only when it was
// added, its resourceVersion changed, or it is gone. HasSynced is true once the first list has
// been stored and its handlers have returned. Stop ends the task without waiting (safe from a
// handler); destroying the informer stops it and waits for the task, so it must not be destroyed
// from one of its own handlers.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/client/watch.h"
#include "platform/k8s/meta/object_meta.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nerova::platform::k8s::informer {

/// "namespace/name", or "name" for an object without a namespace.
std::string KeyOf(const meta::ObjectMeta& metadata);

namespace internal {

/// An object of the informer's type, shared between the store and the handlers.
using Object = std::shared_ptr<const void>;
/// The index values of one object (none: not indexed).
using RawIndexFunc = std::function<std::vector<std::string>(const void*)>;

struct Item {
  std::string key;
  std::string resourceVersion;
  Object object;
};

struct Listed {
  std::string resourceVersion;
  std::vector<Item> items;
};

/// How the untyped informer reads its resource.
struct Source {
  std::function<Result<Listed>(const Context&, const client::ListOptions&)> list;
  std::function<Result<client::WatchPtr>(const Context&, const client::ListOptions&)> watch;
  std::function<Result<Item>(const client::WatchEvent&)> decode;
};

struct RawHandlers {
  std::function<void(const Object&)> onAdd;
  std::function<void(const Object& previous, const Object& current)> onUpdate;
  std::function<void(const std::string& key, const Object& last, bool finalStateUnknown)> onDelete;
};

/// The objects by key, with indexes; every method is safe from any thread.
class RawStore {
 public:
  explicit RawStore(std::map<std::string, RawIndexFunc, std::less<>> indexers);

  Object Get(std::string_view key) const;
  /// Every object, in key order.
  std::vector<Object> List() const;
  std::vector<std::string> Keys() const;
  /// The objects the named index files under value, in key order (none for an unknown index).
  std::vector<Object> ByIndex(std::string_view index, std::string_view value) const;
  size_t Size() const;

  /// Stores item; returns the object it replaced, or null.
  Object Upsert(const Item& item);
  /// Removes key; returns the object it held, or null.
  Object Erase(std::string_view key);
  /// The stored revision of key, or empty when absent.
  std::string ResourceVersion(std::string_view key) const;

 private:
  struct Entry {
    std::string resourceVersion;
    Object object;
    // The values each index filed the object under.
    std::map<std::string, std::vector<std::string>, std::less<>> indexed;
  };
  void Unindex(const std::string& key, const Entry& entry);

  const std::map<std::string, RawIndexFunc, std::less<>> indexers_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  // index name -> value -> keys
  std::map<std::string, std::map<std::string, std::set<std::string>, std::less<>>, std::less<>> indexes_;
};

class RawInformer {
 public:
  /// what names the resource in log lines ("secrets in kube-system").
  RawInformer(Source source, std::string what, client::ListOptions selectors,
              std::map<std::string, RawIndexFunc, std::less<>> indexers, RawHandlers handlers);
  ~RawInformer();
  RawInformer(const RawInformer&) = delete;
  RawInformer& operator=(const RawInformer&) = delete;

  void Start();
  void Stop();
  bool HasSynced() const;
  /// Waits up to timeout for HasSynced; its value at the end.
  bool WaitForSync(std::chrono::nanoseconds timeout) const;
  /// Whether the task has ended (after Stop).
  bool Finished() const;
  const RawStore& Store() const { return store_; }

 private:
  void Run();
  // Lists and replaces the store; false when the informer stops first.
  bool ListAndReplace(std::string& resourceVersion);
  // Watches until the stream ends or fails.
  void WatchFrom(const std::string& resourceVersion);
  void Apply(const client::WatchEvent& event);
  // Waits after a failure (doubling, at most 30 s); false when the informer stops meanwhile.
  bool Backoff();

  const Source source_;
  const std::string what_;
  const client::ListOptions selectors_;
  const RawHandlers handlers_;
  RawStore store_;
  stdx::context::CancelableContext ctx_;
  std::chrono::milliseconds backoff_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool synced_ = false;    // guarded by mu_
  bool finished_ = false;  // guarded by mu_
  std::thread task_;
};

}  // namespace internal

/// The objects of an informer, as T.
template <class T>
class Store {
 public:
  explicit Store(const internal::RawStore& raw) : raw_(&raw) {}

  std::shared_ptr<const T> Get(std::string_view key) const { return Typed(raw_->Get(key)); }
  /// Every object, in key order.
  std::vector<std::shared_ptr<const T>> List() const { return TypedAll(raw_->List()); }
  std::vector<std::string> Keys() const { return raw_->Keys(); }
  std::vector<std::shared_ptr<const T>> ByIndex(std::string_view index, std::string_view value) const {
    return TypedAll(raw_->ByIndex(index, value));
  }
  size_t Size() const { return raw_->Size(); }

 private:
  static std::shared_ptr<const T> Typed(internal::Object o) { return std::static_pointer_cast<const T>(std::move(o)); }
  static std::vector<std::shared_ptr<const T>> TypedAll(std::vector<internal::Object> all) {
    std::vector<std::shared_ptr<const T>> out;
    out.reserve(all.size());
    for (auto& o : all) {
      out.push_back(Typed(std::move(o)));
    }
    return out;
  }

  const internal::RawStore* raw_;
};

template <class T>
struct DeletedObject {
  std::string key;
  /// The last state: the watch event's object, or the stored copy when the deletion was inferred.
  std::shared_ptr<const T> object;
  /// The watch missed the deletion; a relist no longer found the object.
  bool finalStateUnknown = false;
};

template <class T>
struct Handlers {
  std::function<void(const T&)> onAdd{};
  std::function<void(const T& previous, const T& current)> onUpdate{};
  std::function<void(const DeletedObject<T>&)> onDelete{};
};

/// The values an object is filed under in one index; none leaves it out.
template <class T>
using IndexFunc = std::function<std::vector<std::string>(const T&)>;

template <class T>
struct Options {
  /// "metadata.name=web" (client::FieldSelectorTerm makes a term safely).
  std::string fieldSelector{};
  std::string labelSelector{};
  std::map<std::string, IndexFunc<T>, std::less<>> indexers{};
  Handlers<T> handlers{};
};

template <class T, class TList>
class Informer {
 public:
  Informer(client::TypedClient<T, TList> client, Options<T> options)
      : Informer(Describe(client, options), std::move(client), std::move(options), 0) {}

  /// Starts the task; call once.
  void Start() { raw_.Start(); }
  /// Ends the task without waiting for it.
  void Stop() { raw_.Stop(); }
  bool HasSynced() const { return raw_.HasSynced(); }
  bool WaitForSync(std::chrono::nanoseconds timeout) const { return raw_.WaitForSync(timeout); }
  bool Finished() const { return raw_.Finished(); }
  Store<T> GetStore() const { return Store<T>(raw_.Store()); }

 private:
  // References, so that nothing is moved from before what is described.
  Informer(std::string what, client::TypedClient<T, TList>&& client, Options<T>&& options, int)
      : raw_(MakeSource(std::move(client)), std::move(what),
             client::ListOptions{.labelSelector = options.labelSelector, .fieldSelector = options.fieldSelector},
             RawIndexers(std::move(options.indexers)), RawHandlersOf(std::move(options.handlers))) {}

  static std::string Describe(const client::TypedClient<T, TList>& client, const Options<T>& options) {
    std::string what = client.Resource();
    if (!client.Namespace().empty()) {
      what += " in " + client.Namespace();
    }
    if (!options.fieldSelector.empty()) {
      what += " (" + options.fieldSelector + ")";
    }
    return what;
  }

  static internal::Item ItemOf(T object) {
    internal::Item item{.key = KeyOf(object.metadata), .resourceVersion = object.metadata.resourceVersion};
    item.object = std::make_shared<const T>(std::move(object));
    return item;
  }

  static internal::Source MakeSource(client::TypedClient<T, TList> client) {
    auto shared = std::make_shared<const client::TypedClient<T, TList>>(std::move(client));
    return {
        .list = [shared](const Context& ctx, const client::ListOptions& options) -> Result<internal::Listed> {
          NEROVA_TRY(TList list, shared->List(ctx, options));
          internal::Listed listed{.resourceVersion = list.metadata.resourceVersion};
          if (list.items) {
            listed.items.reserve(list.items->size());
            for (T& object : *list.items) {
              listed.items.push_back(ItemOf(std::move(object)));
            }
          }
          return listed;
        },
        .watch = [shared](const Context& ctx, const client::ListOptions& options) { return shared->Watch(ctx, options); },
        .decode = [](const client::WatchEvent& event) -> Result<internal::Item> {
          NEROVA_TRY(T object, client::DecodeObject<T>(event));
          return ItemOf(std::move(object));
        },
    };
  }

  static std::map<std::string, internal::RawIndexFunc, std::less<>> RawIndexers(
      std::map<std::string, IndexFunc<T>, std::less<>> indexers) {
    std::map<std::string, internal::RawIndexFunc, std::less<>> raw;
    for (auto& [name, fn] : indexers) {
      raw.emplace(name, [fn = std::move(fn)](const void* o) { return fn(*static_cast<const T*>(o)); });
    }
    return raw;
  }

  static internal::RawHandlers RawHandlersOf(Handlers<T> h) {
    internal::RawHandlers raw;
    if (h.onAdd) {
      raw.onAdd = [fn = std::move(h.onAdd)](const internal::Object& o) { fn(*static_cast<const T*>(o.get())); };
    }
    if (h.onUpdate) {
      raw.onUpdate = [fn = std::move(h.onUpdate)](const internal::Object& a, const internal::Object& b) {
        fn(*static_cast<const T*>(a.get()), *static_cast<const T*>(b.get()));
      };
    }
    if (h.onDelete) {
      raw.onDelete = [fn = std::move(h.onDelete)](const std::string& key, const internal::Object& last,
                                                  bool finalStateUnknown) {
        fn(DeletedObject<T>{.key = key, .object = std::static_pointer_cast<const T>(last),
                            .finalStateUnknown = finalStateUnknown});
      };
    }
    return raw;
  }

  internal::RawInformer raw_;
};

}  // namespace nerova::platform::k8s::informer
