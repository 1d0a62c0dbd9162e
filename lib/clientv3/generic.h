#pragma once
// lib/clientv3/generic.h: the per-kind client that validates what it writes and runs the common
// path for everything else.
//
//   GenericClient<T, Interface>   implements Interface for the kind T; kinds with rules of their
//                                 own derive from it and override the operations they change
//
//   class Profiles final : public GenericClient<api::Profile, ProfileInterface> {
//     using GenericClient::GenericClient;
//     ObjectResult<api::Profile> Create(...) override;   // a guard, then GenericClient::Create
//   };
//
// Each kind's client is defined and instantiated in its kind's own source file (bgp.cc,
// policies.cc, tiers.cc, ...); other files reach it only through the makers of factories.h.

#include "lib/clientv3/interfaces.h"
#include "lib/clientv3/record.h"
#include "lib/validator/v3/validator.h"

#include <string_view>

namespace nerova::clientv3 {

template <class T, class Interface>
class GenericClient : public Interface {
 public:
  using Kind = KindOf<T>;
  using ListType = typename Kind::List;

  explicit GenericClient(ClientRecordPtr client) : client_(std::move(client)) {}

  ObjectResult<T> Create(const Context& ctx, T& object, const options::SetOptions& opts) override {
    if (auto valid = validator::v3::Validate(object); !valid) {
      return {std::nullopt, valid.error()};
    }
    return client_->resources.Create(ctx, opts, Kind::kKind, object);
  }

  ObjectResult<T> Update(const Context& ctx, T& object, const options::SetOptions& opts) override {
    if (auto valid = validator::v3::Validate(object); !valid) {
      return {std::nullopt, valid.error()};
    }
    return client_->resources.Update(ctx, opts, Kind::kKind, object);
  }

  Result<ListType> List(const Context& ctx, const options::ListOptions& opts) override {
    return client_->resources.template List<T>(ctx, opts, Kind::kKind, Kind::kListKind);
  }

  Result<watch::InterfacePtr> Watch(const Context& ctx, const options::ListOptions& opts) override {
    return client_->resources.template Watch<T>(ctx, opts, Kind::kKind);
  }

  // Delete and Get of a cluster-wide kind take the name alone; those of a namespaced kind the
  // namespace first. Only the pair that Interface declares overrides.
  ObjectResult<T> Delete(const Context& ctx, std::string_view name, const options::DeleteOptions& opts) {
    return client_->resources.template Delete<T>(ctx, opts, Kind::kKind, "", name);
  }
  Result<T> Get(const Context& ctx, std::string_view name, const options::GetOptions& opts) {
    return client_->resources.template Get<T>(ctx, opts, Kind::kKind, "", name);
  }
  ObjectResult<T> Delete(const Context& ctx, std::string_view namespaceName, std::string_view name,
                         const options::DeleteOptions& opts) {
    return client_->resources.template Delete<T>(ctx, opts, Kind::kKind, namespaceName, name);
  }
  Result<T> Get(const Context& ctx, std::string_view namespaceName, std::string_view name,
                const options::GetOptions& opts) {
    return client_->resources.template Get<T>(ctx, opts, Kind::kKind, namespaceName, name);
  }

  // The status write, for the interfaces that declare it: no validation, no defaults.
  ObjectResult<T> UpdateStatus(const Context& ctx, T& object, const options::SetOptions& opts) {
    return client_->resources.UpdateStatus(ctx, opts, Kind::kKind, object);
  }

  // The writes of the IP pool client that bypass the kind's rules.
  ObjectResult<T> UnsafeCreate(const Context& ctx, T& object, const options::SetOptions& opts) {
    return client_->resources.Create(ctx, opts, Kind::kKind, object);
  }
  ObjectResult<T> UnsafeDelete(const Context& ctx, std::string_view name, const options::DeleteOptions& opts) {
    return client_->resources.template Delete<T>(ctx, opts, Kind::kKind, "", name);
  }

 protected:
  const ClientRecord& Client() const { return *client_; }
  const ClientRecordPtr& Record() const { return client_; }
  const Resources& Common() const { return client_->resources; }

 private:
  ClientRecordPtr client_;
};

}  // namespace nerova::clientv3

/// Defines the maker of Interface's client as the generic client of Type.
#define NEROVA_CLIENTV3_GENERIC_FACTORY(Type, Interface)                                          \
  std::unique_ptr<Interface> internal::New##Interface(ClientRecordPtr client) {                   \
    return std::make_unique<GenericClient<Type, Interface>>(std::move(client));                   \
  }
