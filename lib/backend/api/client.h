#pragma once
// lib/backend/api/client.h: the key/value client every datastore backend implements.
//
//   Client           create, update, apply, delete, get, list and watch of KVPairs; clean,
//                    close and initialise the datastore
//   StatusClient     a Client that can also write only the status part of a resource
//   BackendAccessor  what a resource client offers to hand out the Client behind it
//
//   model::KVPair kv{.key = model::ResourceKey{.name = "p1", .kind = "IPPool"},
//                    .value = model::Value::Make(pool)};
//   NEROVA_TRY(model::KVPair stored, client.Create(ctx, kv));   // stored.revision is set
//   stored.value = model::Value::Make(changed);
//   auto updated = client.Update(ctx, stored);
//   if (!updated && errors::As<errors::ErrorResourceUpdateConflict>(updated.error())) {
//     // someone wrote first: read again and retry
//   }
//
// Two backends implement Client, the Kubernetes one (also a StatusClient) and the etcd v3
// one. Every implementation is safe for use by several tasks at once and must outlive the
// watches it hands out.
//
// Pairs go in by reference: a backend may hand the caller's pair a changed copy of its value
// (with the revision written in, a deletion mark set, a default filled in) as its `value`.
// The value object itself is shared and never changed, so other holders of it see nothing.
// A returned pair is a new pair owned by the caller.
//
// The context carries cancellation and a deadline for one call; for Watch it bounds the life
// of the watch. Errors are the typed datastore errors of lib/errors wherever the operation's
// meaning calls for one; a failed conditional write may carry the object as stored now beside
// its error (pair_error.h: PairOf).

#include "lib/backend/api/watch.h"
#include "lib/backend/model/key.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <memory>
#include <string_view>

namespace nerova::backend::api {

/// The built-in profile that allows all traffic both ways: both backends serve it on reads of
/// profiles without storing it, and the resource client refuses to write it.
inline constexpr std::string_view kDefaultAllowProfileName = "projectnerova-default-allow";

/// The backend datastore client.
class Client {
 public:
  virtual ~Client() = default;

  /// Creates or replaces the object without a revision check. The Kubernetes backend creates
  /// with the pair's key and value and, on ErrorResourceAlreadyExists, updates with the whole
  /// pair; the etcd v3 backend writes unconditionally. Returns the stored pair.
  virtual Result<model::KVPair> Apply(const Context& ctx, model::KVPair& kv) = 0;
  /// Removes all of the system's data from the datastore.
  virtual Result<void> Clean() = 0;
  /// Releases the connection.
  virtual Result<void> Close() = 0;
  /// Stores a new object and returns it with the revision the datastore gave it;
  /// ErrorResourceAlreadyExists when the key is already stored.
  virtual Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) = 0;
  /// Removes the object and returns the pair as it was; ErrorResourceDoesNotExist when
  /// absent. A non-empty revision asks that the stored one match: the etcd v3 backend refuses
  /// a mismatch with ErrorResourceUpdateConflict, the Kubernetes custom-resource client does
  /// not compare it.
  virtual Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision) = 0;
  /// Delete with the pair's key and revision; the Kubernetes backend also makes the pair's UID
  /// a precondition.
  virtual Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) = 0;
  /// Prepares the datastore for use; both backends do nothing.
  virtual Result<void> EnsureInitialized() = 0;
  /// The stored pair with its revision; ErrorResourceDoesNotExist when absent. A non-empty
  /// revision asks for the object at that revision where the backend can serve it (etcd v3);
  /// the Kubernetes backend reads the current object.
  virtual Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) = 0;
  /// Every object matching list, with the listing's revision; an empty result is no error. A
  /// non-empty revision asks for that snapshot (etcd v3) or one not older (Kubernetes).
  virtual Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                         std::string_view revision) = 0;
  /// Compare-and-swap on kv.revision: ErrorResourceUpdateConflict when the stored revision
  /// moved on, ErrorResourceDoesNotExist when the object is gone. Returns the pair with its
  /// new revision.
  virtual Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) = 0;
  /// Starts a watch of the objects matching list from options.revision. It runs until
  /// stopped, until ctx ends or until the datastore ends it; a watch that cannot be started
  /// is an error here.
  virtual Result<WatchPtr> Watch(const Context& ctx, const model::ListInterface& list, const WatchOptions& options) = 0;
};
using ClientPtr = std::unique_ptr<Client>;
using ClientSharedPtr = std::shared_ptr<Client>;

/// A Client that can write only the status part of a resource, with the same revision rule as
/// Update. Callers check for it (dynamic_cast) and fall back to Update when a backend is not one.
class StatusClient : public Client {
 public:
  virtual Result<model::KVPair> UpdateStatus(const Context& ctx, model::KVPair& kv) = 0;
};

/// Offered by a resource client that can hand out the backend Client behind it, for raw
/// key/value access, syncers and cleaning. Components check whether a resource client offers
/// it (dynamic_cast).
class BackendAccessor {
 public:
  virtual ~BackendAccessor() = default;
  /// The backend client; shared with the resource client, which keeps using it.
  virtual ClientSharedPtr Backend() = 0;
};

}  // namespace nerova::backend::api
