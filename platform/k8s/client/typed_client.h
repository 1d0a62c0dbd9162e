#pragma once
// platform/k8s/client/typed_client.h: the verbs of one resource with records in and out.
//
//   TypedClient<T, TList>  get, list, watch, create, update, status update, delete, patch of
//                          the objects of one resource, as T and TList (records with JSON
//                          descriptors); the *Raw forms keep the whole document (raw_object.h)
//   DecodeObject<T>        the object of a watch event as T
//
//   TypedClient<networking::NetworkPolicy, networking::NetworkPolicyList> policies(rest, "networkpolicies");
//   NEROVA_TRY(auto list, policies.List(ctx, {.limit = 500}));
//
// The namespace is the client's; a client made for "" lists and watches all namespaces and
// writes each object into its own metadata.namespace. T must have metadata.name and
// metadata.namespaceName (meta::ObjectMeta).

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/json.h"
#include "platform/k8s/client/raw_object.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/client/watch.h"
#include "platform/k8s/meta/options.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::platform::k8s::client {

/// The object of event decoded as T; an error for an event without an object.
template <class T>
Result<T> DecodeObject(const WatchEvent& event) {
  if (event.object.empty() || event.object == "null") {
    return Error::New("watch event " + event.type + " carries no object");
  }
  return stdx::json::Decode<T>(event.object);
}

template <class T, class TList>
class TypedClient {
 public:
  /// rest is bound to the resource's group and version; namespaceName "" for cluster-wide
  /// resources or all namespaces.
  TypedClient(std::shared_ptr<const RestClient> rest, std::string resource, std::string namespaceName = {})
      : rest_(std::move(rest)), resource_(std::move(resource)), namespace_(std::move(namespaceName)) {}

  const std::string& Resource() const { return resource_; }
  const std::string& Namespace() const { return namespace_; }
  const RestClient& Rest() const { return *rest_; }

  Result<T> Get(const Context& ctx, std::string_view name, const meta::GetOptions& options = {}) const {
    NEROVA_TRY(std::string body,
               rest_->Get(ctx, {.namespaceName = namespace_, .resource = resource_, .name = name}, options));
    return DecodeBody<T>(body, name);
  }
  Result<RawObject<T>> GetRaw(const Context& ctx, std::string_view name, const meta::GetOptions& options = {}) const {
    NEROVA_TRY(std::string body,
               rest_->Get(ctx, {.namespaceName = namespace_, .resource = resource_, .name = name}, options));
    return ParseRaw(std::move(body), name);
  }
  /// One page: the whole list unless options.limit is set.
  Result<TList> List(const Context& ctx, const ListOptions& options = {}) const {
    NEROVA_TRY(std::string body, rest_->List(ctx, {.namespaceName = namespace_, .resource = resource_}, options));
    return DecodeBody<TList>(body, {});
  }
  Result<WatchPtr> Watch(const Context& ctx, const ListOptions& options = {}) const {
    return rest_->Watch(ctx, {.namespaceName = namespace_, .resource = resource_}, options);
  }
  Result<T> Create(const Context& ctx, const T& object) const {
    NEROVA_TRY(std::string body, stdx::json::Encode(object));
    NEROVA_TRY(std::string answer,
               rest_->Create(ctx, {.namespaceName = NamespaceOf(object), .resource = resource_}, body));
    return DecodeBody<T>(answer, object.metadata.name);
  }
  /// PUT of the object; the server compares metadata.resourceVersion when it is set.
  Result<T> Update(const Context& ctx, const T& object) const { return Put(ctx, object, {}); }
  Result<T> UpdateStatus(const Context& ctx, const T& object) const { return Put(ctx, object, "status"); }
  /// PUT of the kept document, with everything the record does not model.
  Result<RawObject<T>> UpdateRaw(const Context& ctx, const RawObject<T>& object) const {
    return PutRaw(ctx, object, {});
  }
  Result<RawObject<T>> UpdateStatusRaw(const Context& ctx, const RawObject<T>& object) const {
    return PutRaw(ctx, object, "status");
  }
  Result<void> Delete(const Context& ctx, std::string_view name, const meta::DeleteOptions& options = {}) const {
    return rest_->Delete(ctx, {.namespaceName = namespace_, .resource = resource_, .name = name}, options);
  }
  Result<T> Patch(const Context& ctx, std::string_view name, PatchType type, std::string_view patch,
                  std::string_view subresource = {}) const {
    NEROVA_TRY(std::string answer,
               rest_->Patch(
                   ctx, {.namespaceName = namespace_, .resource = resource_, .name = name, .subresource = subresource},
                   type, patch));
    return DecodeBody<T>(answer, name);
  }

 private:
  const std::string& NamespaceOf(const T& object) const {
    return namespace_.empty() ? object.metadata.namespaceName : namespace_;
  }

  template <class U>
  Result<U> DecodeBody(std::string_view body, std::string_view name) const {
    auto decoded = stdx::json::Decode<U>(body);
    if (!decoded) {
      return Error::Wrap(std::move(decoded).error(), Describe(name));
    }
    return std::move(decoded).value();
  }

  Result<RawObject<T>> ParseRaw(std::string body, std::string_view name) const {
    auto parsed = RawObject<T>::Parse(std::move(body));
    if (!parsed) {
      return Error::Wrap(std::move(parsed).error(), Describe(name));
    }
    return std::move(parsed).value();
  }

  std::string Describe(std::string_view name) const {
    std::string what = "decoding " + resource_;
    if (!name.empty()) {
      what += ' ';
      what += name;
    }
    return what;
  }

  Result<T> Put(const Context& ctx, const T& object, std::string_view subresource) const {
    NEROVA_TRY(std::string body, stdx::json::Encode(object));
    NEROVA_TRY(std::string answer, rest_->Update(ctx,
                                                 {.namespaceName = NamespaceOf(object),
                                                  .resource = resource_,
                                                  .name = object.metadata.name,
                                                  .subresource = subresource},
                                                 body));
    return DecodeBody<T>(answer, object.metadata.name);
  }

  Result<RawObject<T>> PutRaw(const Context& ctx, const RawObject<T>& object, std::string_view subresource) const {
    NEROVA_TRY(std::string answer, rest_->Update(ctx,
                                                 {.namespaceName = NamespaceOf(object.typed),
                                                  .resource = resource_,
                                                  .name = object.typed.metadata.name,
                                                  .subresource = subresource},
                                                 object.raw));
    return ParseRaw(std::move(answer), object.typed.metadata.name);
  }

  std::shared_ptr<const RestClient> rest_;
  std::string resource_;
  std::string namespace_;
};

}  // namespace nerova::platform::k8s::client
