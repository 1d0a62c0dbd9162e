#pragma once
// tovak/dispatcher/dispatcher.h: routes the calculation graph's datastore updates by key type.
//
//   Dispatcher      update handlers per key type, in registration order, and status handlers
//   UpdateHandler   a node's entry for one update; true hides it from the later handlers of
//                   the same key type
//   StatusHandler   a node's entry for a change of the datastore sync status
//   Dispatchers     the graph's dispatchers by name, for a node's RegisterWith
//
//   dispatcher::Dispatcher root;
//   root.Register(model::PolicyKey{}, [&](const api::Update& u) { return arc.OnUpdate(u); });
//   root.RegisterStatusHandler([&](api::SyncStatus s) { arc.OnStatusUpdate(s); });
//   dispatcher::Dispatcher local;
//   local.Register(model::WorkloadEndpointKey{}, hostnameFilter);   // first: a filter
//   root.Register(model::WorkloadEndpointKey{}, local.AsUpdateHandler());
//   root.OnUpdates(std::move(batch));
//   node.RegisterWith({.allUpdates = &root, .localEndpoints = &local});   // a node's own wiring
//
// Dispatchers nest: OnUpdate is itself an update handler (it always returns false, so a child
// never stops the handlers its parent registered after it) and OnDatamodelStatus a status
// handler. Updates are matched on the key's concrete type alone (Key::Type); two key types are
// never related. Handlers are bound to graph nodes that outlive the dispatcher.
//
// No locks: a dispatcher is used from the calculation graph's one task. Handlers are
// registered while the graph is built, before the first update.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"

#include <absl/container/flat_hash_map.h>

#include <functional>
#include <string>
#include <typeindex>
#include <vector>

namespace nerova::tovak::dispatcher {

/// A node's entry for one update; true tells the dispatcher that the handlers registered later
/// for the same key type must not see this update.
using UpdateHandler = std::function<bool(const backend::api::Update&)>;
/// A node's entry for a sync status change.
using StatusHandler = std::function<void(backend::api::SyncStatus)>;

/// The handlers of one key type, in registration order.
class UpdateHandlers {
 public:
  /// name: what registered the handler, for reading the order back (may be empty).
  void Append(UpdateHandler handler, std::string name = {}) {
    handlers_.push_back(std::move(handler));
    names_.push_back(std::move(name));
  }
  size_t Len() const { return handlers_.size(); }
  const std::vector<std::string>& Names() const { return names_; }
  /// Calls the handlers in order with update and stops after the first that returns true.
  void DispatchToAll(const backend::api::Update& update) const;

 private:
  std::vector<UpdateHandler> handlers_;
  std::vector<std::string> names_;
};

class Dispatcher {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  /// Subscribes handler to the concrete type of key, a sample value of the wanted type whose
  /// fields are ignored. An empty Key names no type: a programming error (Panic).
  void Register(const backend::model::Key& key, UpdateHandler handler);
  /// Appends handler to the status handlers.
  void RegisterStatusHandler(StatusHandler handler);

  /// OnUpdate for each update, in order: how the root receives the syncer's batches.
  void OnUpdates(const std::vector<backend::api::Update>& updates);
  /// Delivers update to the handlers of its key type (none: it is dropped) until one returns
  /// true. Always false, whatever the handlers returned.
  bool OnUpdate(const backend::api::Update& update);
  /// Calls every status handler in registration order.
  void OnStatusUpdated(backend::api::SyncStatus status);
  /// The same as OnStatusUpdated: the form registered on a parent dispatcher.
  void OnDatamodelStatus(backend::api::SyncStatus status) { OnStatusUpdated(status); }

  /// OnUpdate bound to this dispatcher, for registration on a parent.
  UpdateHandler AsUpdateHandler();
  /// OnDatamodelStatus bound to this dispatcher, for registration on a parent.
  StatusHandler AsStatusHandler();

  /// The number of handlers of key's type (for tests and logs).
  size_t NumHandlers(const backend::model::Key& key) const;

  /// Names the registrations that follow (update and status handlers alike) until the next
  /// call, so that the graph's wiring can be read back.
  void SetRegistrant(std::string name) { registrant_ = std::move(name); }
  /// The registrants of key's handlers, in order.
  std::vector<std::string> HandlerNames(const backend::model::Key& key) const;
  /// The registrants of the status handlers, in order.
  const std::vector<std::string>& StatusHandlerNames() const { return statusHandlerNames_; }

 private:
  struct TypeHandlers {
    std::string typeName;  // for log lines
    UpdateHandlers handlers;
  };

  absl::flat_hash_map<std::type_index, TypeHandlers> typeToHandler_;
  std::vector<StatusHandler> statusHandlers_;
  std::vector<std::string> statusHandlerNames_;
  std::string registrant_;
};

/// A graph's dispatchers by name, as a node's RegisterWith takes them: the root that every
/// update and status enters by, the one of this host's endpoints and the one of other hosts'
/// endpoints. A node registers with those its RegisterWith names and leaves the others alone,
/// so they may stay null; asking for a null one is a wiring fault (Panic).
///
///   resolver.RegisterWith({.allUpdates = &root, .localEndpoints = &local});
struct Dispatchers {
  Dispatcher* allUpdates = nullptr;
  Dispatcher* localEndpoints = nullptr;
  Dispatcher* remoteEndpoints = nullptr;

  Dispatcher& AllUpdates() const;
  Dispatcher& LocalEndpoints() const;
  Dispatcher& RemoteEndpoints() const;
};

/// The short name of a key's concrete type as the logs write it ("model.PolicyKey").
std::string KeyTypeName(std::type_index type);

}  // namespace nerova::tovak::dispatcher
