#pragma once
// lib/backend/k8s/resources/resource_client.h: the interface of every per-kind client of the
// Kubernetes backend.
//
//   K8sResourceClient   create, delete (with an optional UID precondition), get, list, update
//                       and watch of one kind's pairs
//
// The Kubernetes backend client owns one per kind it serves and routes each backend operation
// of a key or list options to the client registered for its kind, which guarantees that keys
// and list options are of the types that client expects. Results are as for api::Client, with
// every failure of the API server already mapped by K8sErrorToNerova; failures of conversion or
// validation before a request is sent come back unmapped. An operation a client does not offer
// gives errors::ErrorOperationNotSupported naming the operation and the key. Implementations
// hold no state that changes between calls and serve every task of the process at once; a
// client must outlive the watches it hands out.

#include "lib/backend/api/watch.h"
#include "lib/backend/model/key.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::k8s::resources {

class K8sResourceClient {
 public:
  virtual ~K8sResourceClient() = default;

  /// Stores a new object; as api::Client::Create. The client may hand kv a changed copy of its
  /// value (the revision written in).
  virtual Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) = 0;
  /// Deletes the object and returns it as it was; with a UID, the deletion happens only while
  /// the stored object still has it (a stale one gives ErrorResourceDoesNotExist).
  virtual Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision,
                                       const std::optional<std::string>& uid) = 0;
  /// Delete with the pair's key, revision and UID.
  virtual Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) = 0;
  virtual Result<void> EnsureInitialized() = 0;
  virtual Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) = 0;
  virtual Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                         std::string_view revision) = 0;
  /// Compare-and-swap on kv.revision, enforced by the API server.
  virtual Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) = 0;
  virtual Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                                      const api::WatchOptions& options) = 0;
};
using K8sResourceClientPtr = std::unique_ptr<K8sResourceClient>;

}  // namespace nerova::backend::k8s::resources
