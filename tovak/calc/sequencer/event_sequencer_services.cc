// The event sequencer's service accounts, namespaces, services, routes and VXLAN tunnel
// endpoints, and their flush steps.

#include "tovak/calc/sequencer/event_sequencer.h"

#include "tovak/calc/sequencer/event_sequencer_state.h"
#include <utility>

namespace nerova::tovak::calc {

// Service accounts, namespaces, services.

void EventSequencer::OnServiceAccountRemove(const types::ServiceAccountID& id) { state_->serviceAccounts.Remove(id); }

void EventSequencer::OnServiceAccountUpdate(std::shared_ptr<const pb::ServiceAccountUpdate> update) {
  // The ID gets its own copies of the strings, taken before the pointer is moved away on the next
  // line.
  types::ServiceAccountID id{.namespaceName = update->id().namespace_(), .name = update->id().name()};
  state_->serviceAccounts.Update(id, std::move(update));
}

// Sends removes before updates. An ID is never in both, because Kind::Update erases the delete and
// Kind::Remove erases the update, so the two loops cannot undo each other.
void EventSequencer::FlushServiceAccounts() {
  for (const types::ServiceAccountID& id : state_->serviceAccounts.deletes) {
    pb::ServiceAccountRemove msg;
    msg.mutable_id()->set_namespace_(id.namespaceName);
    msg.mutable_id()->set_name(id.name);
    EmitMessage(std::move(msg));
    state_->serviceAccounts.sent.erase(id);
  }
  state_->serviceAccounts.deletes.clear();
  for (auto& [id, update] : state_->serviceAccounts.updates) {
    // This must come before the Emit, since the move can leave the pointer null and its ID could
    // no longer be read.
    state_->serviceAccounts.sent.insert(
        types::ServiceAccountID{.namespaceName = update->id().namespace_(), .name = update->id().name()});
    Emit(Event(std::move(update)));
  }
  // The entries now hold moved-from pointers, so they must not survive into another flush.
  state_->serviceAccounts.updates.clear();
}

void EventSequencer::OnNamespaceRemove(const types::NamespaceID& id) { state_->namespaces.Remove(id); }

void EventSequencer::OnNamespaceUpdate(std::shared_ptr<const pb::NamespaceUpdate> update) {
  // A namespace is keyed by its name only, so an update and a remove with the same name meet in
  // one entry.
  types::NamespaceID id{.name = update->id().name()};
  state_->namespaces.Update(id, std::move(update));
}

void EventSequencer::FlushNamespaces() {
  for (const types::NamespaceID& id : state_->namespaces.deletes) {
    pb::NamespaceRemove msg;
    msg.mutable_id()->set_name(id.name);
    EmitMessage(std::move(msg));
    state_->namespaces.sent.erase(id);
  }
  state_->namespaces.deletes.clear();
  for (auto& [id, update] : state_->namespaces.updates) {
    state_->namespaces.sent.insert(types::NamespaceID{.name = update->id().name()});
    Emit(Event(std::move(update)));
  }
  state_->namespaces.updates.clear();
}

void EventSequencer::OnServiceRemove(std::shared_ptr<const pb::ServiceRemove> remove) {
  // Only the key is taken from the message. FlushServices builds a new remove message, and only
  // for a service that was sent.
  state_->services.Remove(ServiceID{.name = remove->name(), .namespaceName = remove->namespace_()});
}

void EventSequencer::OnServiceUpdate(std::shared_ptr<const pb::ServiceUpdate> update) {
  ServiceID id{.name = update->name(), .namespaceName = update->namespace_()};
  state_->services.Update(id, std::move(update));
}

void EventSequencer::FlushServices() {
  for (const ServiceID& id : state_->services.deletes) {
    pb::ServiceRemove msg;
    msg.set_name(id.name);
    msg.set_namespace_(id.namespaceName);
    EmitMessage(std::move(msg));
    state_->services.sent.erase(id);
  }
  state_->services.deletes.clear();
  for (auto& [id, update] : state_->services.updates) {
    // The key comes from the same two fields as in OnServiceUpdate, so a later remove finds it in
    // the sent set.
    state_->services.sent.insert(ServiceID{.name = update->name(), .namespaceName = update->namespace_()});
    Emit(Event(std::move(update)));
  }
  state_->services.updates.clear();
}

// Routes and tunnel endpoints.

void EventSequencer::OnRouteRemove(const std::string& dst) { state_->routes.Remove(dst); }

void EventSequencer::OnRouteUpdate(std::shared_ptr<const pb::RouteUpdate> update) {
  // Copied first because argument evaluation order is unspecified: reading the destination in the
  // same call that moves the pointer could read through null.
  std::string dst = update->dst();
  state_->routes.Update(dst, std::move(update));
}

// Routes have separate remove and add steps so that the tunnel endpoint steps can run between
// them: old routes go first, then endpoints are removed and added, and new routes come last.
void EventSequencer::FlushRouteRemoves() {
  for (const std::string& dst : state_->routes.deletes) {
    pb::RouteRemove msg;
    msg.set_dst(dst);
    EmitMessage(std::move(msg));
    state_->routes.sent.erase(dst);
  }
  state_->routes.deletes.clear();
}

void EventSequencer::FlushRouteAdds() {
  for (auto& [dst, update] : state_->routes.updates) {
    // The key belongs to the map and not to the message, so moving the message out does not affect
    // it.
    state_->routes.sent.insert(dst);
    Emit(Event(std::move(update)));
  }
  state_->routes.updates.clear();
}

void EventSequencer::OnVTEPRemove(const std::string& nodename) { state_->vteps.Remove(nodename); }

void EventSequencer::OnVTEPUpdate(std::shared_ptr<const pb::VXLANTunnelEndpointUpdate> update) {
  std::string node = update->node();
  state_->vteps.Update(node, std::move(update));
}

void EventSequencer::FlushVTEPRemoves() {
  // Holds only nodes whose endpoint was sent, as Kind::Remove filters out the rest.
  for (const std::string& node : state_->vteps.deletes) {
    pb::VXLANTunnelEndpointRemove msg;
    msg.set_node(node);
    EmitMessage(std::move(msg));
    state_->vteps.sent.erase(node);
  }
  state_->vteps.deletes.clear();
}

// Runs before FlushRouteAdds, so a new route does not arrive ahead of a tunnel endpoint added in
// the same flush.
void EventSequencer::FlushVTEPAdds() {
  for (auto& [node, update] : state_->vteps.updates) {
    // The node name is read from the message, so this too has to happen before the move.
    state_->vteps.sent.insert(update->node());
    Emit(Event(std::move(update)));
  }
  state_->vteps.updates.clear();
}

}  // namespace nerova::tovak::calc
