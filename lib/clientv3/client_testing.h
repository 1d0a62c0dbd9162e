#pragma once
// lib/clientv3/client_testing.h: the shared set-up of the per-kind client tests over the
// in-memory backend.
//
//   ClientOverMemory     a client over an etcd-like in-memory backend, with an engine maker
//                        that records what it is asked and a fake clock for the client's waits
//   kCtx                 the background context the calls run under
//   Fields(err)          a validation error's fields as "name|value|reason" lines
//   OnlyField(err)       the one field of a validation error
//   Put / Stored         write a record straight into the backend, read one back as stored
//
//   TEST_F(ClientOverMemory, ...) {
//     Put(Tier("gold"));
//     auto stored = client_->NetworkPolicies()->Create(ctx, policy, {});
//     EXPECT_EQ(Stored<api::NetworkPolicy>("ns1", "p1")->spec.types, ...);
//   }

#include "lib/backend/model/resource.h"
#include "lib/clientv3/client.h"
#include "lib/clientv3/kinds.h"
#include "lib/errors/errors.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/context/context.h"
#include "platform/k8s/meta/time.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/ipam/fake_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::clientv3::testing {

inline const Context kCtx = Context::Background();

inline apiconfig::NerovaAPIConfig Config(std::string_view datastoreType) {
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::string(datastoreType);
  return config;
}

/// The fields of a validation error as "name|value|reason" lines; empty for any other error.
inline std::vector<std::string> Fields(const std::optional<Error>& err) {
  std::vector<std::string> out;
  const auto* validation = err ? errors::As<errors::ErrorValidation>(*err) : nullptr;
  if (validation != nullptr) {
    for (const auto& field : validation->ErroredFields()) {
      out.push_back(field.name + "|" + (field.value.HasValue() ? field.value.String() : "") + "|" + field.reason);
    }
  }
  return out;
}

/// The one field of a validation error; null for any other error or for several fields.
inline const errors::ErroredField* OnlyField(const std::optional<Error>& err) {
  const auto* validation = err ? errors::As<errors::ErrorValidation>(*err) : nullptr;
  if (validation == nullptr || validation->ErroredFields().size() != 1) {
    return nullptr;
  }
  return &validation->ErroredFields().front();
}

class ClientOverMemory : public ::testing::Test {
 protected:
  /// A client over the fixture's backend, engines and clock for datastoreType.
  InterfacePtr NewClient(std::string_view datastoreType = apiconfig::kEtcdV3) {
    return NewFromBackend(Config(datastoreType), backend_, {.clock = &clock_, .newIPAM = engines_->Factory()});
  }

  void SetUp() override { client_ = NewClient(); }

  /// object stored directly (with a creation time and UID, as a client would have written it).
  template <class T>
  void Put(T object) {
    object.metadata.creationTimestamp = platform::k8s::meta::Time::FromUnix(1000);
    if (object.metadata.uid.empty()) {
      object.metadata.uid = "uid-" + object.metadata.name;
    }
    nerova::backend::model::ResourceKey key{.name = object.metadata.name,
                                            .namespaceName = object.metadata.namespaceName,
                                            .kind = std::string(KindOf<T>::kKind)};
    backend_->Put({.key = std::move(key), .value = nerova::backend::model::Value::Make(std::move(object))});
  }

  /// The record stored under name (and namespace), as stored, or nothing.
  template <class T>
  std::optional<T> Stored(std::string_view namespaceName, std::string_view name) const {
    auto kv = backend_->Peek(nerova::backend::model::ResourceKey{
        .name = std::string(name), .namespaceName = std::string(namespaceName), .kind = std::string(KindOf<T>::kKind)});
    if (!kv) {
      return std::nullopt;
    }
    return *kv->value.Get<T>();
  }
  template <class T>
  std::optional<T> Stored(std::string_view name) const {
    return Stored<T>("", name);
  }

  std::shared_ptr<tests::backend::InMemoryClient> backend_ = std::make_shared<tests::backend::InMemoryClient>();
  std::shared_ptr<tests::ipam::FakeEngineRecord> engines_ = std::make_shared<tests::ipam::FakeEngineRecord>();
  stdx::clock::FakeClock clock_;
  InterfacePtr client_;
};

}  // namespace nerova::clientv3::testing
