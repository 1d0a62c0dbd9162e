/*
 * Hands each Client operation unchanged to one shared inner client and returns its answer as is. A
 * derived class overrides the calls it wants to alter and reaches the wrapped ones through inner_.
 * Pairs go on by reference, so a changed value that the inner client writes into kv reaches the
 * caller.
 */
#pragma once
// lib/backend/api/forwarding_client_testing.h: a backend client that forwards every call to
// another, for test doubles that change only a few of them.
//
//   class FailingLists final : public api::ForwardingClient {
//     using ForwardingClient::ForwardingClient;
//     Result<model::KVPairList> List(...) override { ... return inner_->List(...); }
//   };

#include "lib/backend/api/client.h"

#include <memory>
#include <string_view>
#include <utility>

namespace nerova::backend::api {

// A Client but not a StatusClient, even when inner is one: a dynamic_cast to StatusClient gives
// null unless the derived class adds that interface.
class ForwardingClient : public Client {
 public:
  // inner must not be null, since the calls dereference it without a check.
  explicit ForwardingClient(ClientSharedPtr inner) : inner_(std::move(inner)) {}

  // Client
  Result<model::KVPair> Apply(const Context& ctx, model::KVPair& kv) override { return inner_->Apply(ctx, kv); }
  Result<void> Clean() override { return inner_->Clean(); }
  Result<void> Close() override { return inner_->Close(); }
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) override { return inner_->Create(ctx, kv); }
  Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision) override {
    return inner_->Delete(ctx, key, revision);
  }
  // Goes to the inner client's DeleteKVP, not through this object's Delete, so overriding Delete
  // alone does not catch these calls.
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override { return inner_->DeleteKVP(ctx, kv); }
  Result<void> EnsureInitialized() override { return inner_->EnsureInitialized(); }
  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    return inner_->Get(ctx, key, revision);
  }
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    return inner_->List(ctx, list, revision);
  }
  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override { return inner_->Update(ctx, kv); }
  Result<WatchPtr> Watch(const Context& ctx, const model::ListInterface& list, const WatchOptions& options) override {
    return inner_->Watch(ctx, list, options);
  }

 protected:
  ClientSharedPtr inner_;
};

}  // namespace nerova::backend::api
