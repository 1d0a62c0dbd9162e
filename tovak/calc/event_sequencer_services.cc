// The event sequencer's service accounts, namespaces, services, routes and VXLAN tunnel
// endpoints, and their flush steps.

#include "tovak/calc/event_sequencer.h"

#include <utility>

namespace nerova::tovak::calc {

// Service accounts, namespaces, services.

void EventSequencer::OnServiceAccountRemove(const types::ServiceAccountID& id) { serviceAccounts_.Remove(id); }

void EventSequencer::OnServiceAccountUpdate(std::shared_ptr<const pb::ServiceAccountUpdate> update) {
  // The ID is built in its own statement because the next one moves update away. Reading it among
  // the same call's arguments would leave the order of read and move unspecified.
  types::ServiceAccountID id{.namespaceName = update->id().namespace_(), .name = update->id().name()};
  serviceAccounts_.Update(id, std::move(update));
}

// Runs removes and updates in one step, removes first. FlushNamespaces and FlushServices follow
// the same pattern.
void EventSequencer::FlushServiceAccounts() {
  for (const types::ServiceAccountID& id : serviceAccounts_.deletes) {
    pb::ServiceAccountRemove msg;
    msg.mutable_id()->set_namespace_(id.namespaceName);
    msg.mutable_id()->set_name(id.name);
    EmitMessage(std::move(msg));
    serviceAccounts_.sent.erase(id);
  }
  serviceAccounts_.deletes.clear();
  for (auto& [id, update] : serviceAccounts_.updates) {
    // Must come before Emit, which takes the pointer out of the map entry. The ID is read from the
    // message and equals the map key, since OnServiceAccountUpdate derived the key from the same
    // fields.
    serviceAccounts_.sent.insert(
        types::ServiceAccountID{.namespaceName = update->id().namespace_(), .name = update->id().name()});
    Emit(Event(std::move(update)));
  }
  serviceAccounts_.updates.clear();
}

void EventSequencer::OnNamespaceRemove(const types::NamespaceID& id) { namespaces_.Remove(id); }

// The message is shared and const, so the sequencer passes on the caller's object without copying
// its contents.
void EventSequencer::OnNamespaceUpdate(std::shared_ptr<const pb::NamespaceUpdate> update) {
  types::NamespaceID id{.name = update->id().name()};
  namespaces_.Update(id, std::move(update));
}

void EventSequencer::FlushNamespaces() {
  for (const types::NamespaceID& id : namespaces_.deletes) {
    pb::NamespaceRemove msg;
    msg.mutable_id()->set_name(id.name);
    EmitMessage(std::move(msg));
    namespaces_.sent.erase(id);
  }
  namespaces_.deletes.clear();
  for (auto& [id, update] : namespaces_.updates) {
    // Reads the name before the next line gives the pointer away.
    namespaces_.sent.insert(types::NamespaceID{.name = update->id().name()});
    Emit(Event(std::move(update)));
  }
  namespaces_.updates.clear();
}

// Builds the ID from the same two fields as OnServiceUpdate, so a removal finds its update. A
// service with no namespace set has an empty namespace in both and still matches.
void EventSequencer::OnServiceRemove(std::shared_ptr<const pb::ServiceRemove> remove) {
  services_.Remove(ServiceID{.name = remove->name(), .namespaceName = remove->namespace_()});
}

void EventSequencer::OnServiceUpdate(std::shared_ptr<const pb::ServiceUpdate> update) {
  ServiceID id{.name = update->name(), .namespaceName = update->namespace_()};
  services_.Update(id, std::move(update));
}

void EventSequencer::FlushServices() {
  for (const ServiceID& id : services_.deletes) {
    pb::ServiceRemove msg;
    msg.set_name(id.name);
    msg.set_namespace_(id.namespaceName);
    EmitMessage(std::move(msg));
    services_.sent.erase(id);
  }
  services_.deletes.clear();
  // The loop variable is a non-const reference so the pointer can be moved into the event. The
  // entries are spent afterwards, and the clear below discards them.
  for (auto& [id, update] : services_.updates) {
    services_.sent.insert(ServiceID{.name = update->name(), .namespaceName = update->namespace_()});
    Emit(Event(std::move(update)));
  }
  services_.updates.clear();
}

// Routes and tunnel endpoints.

void EventSequencer::OnRouteRemove(const std::string& dst) { routes_.Remove(dst); }

void EventSequencer::OnRouteUpdate(std::shared_ptr<const pb::RouteUpdate> update) {
  // Copies the destination out before update is moved; the copy then serves as the key.
  std::string dst = update->dst();
  routes_.Update(dst, std::move(update));
}

// Routes have separate remove and add steps so that the tunnel endpoint steps can run between
// them. The test checks the order: route removes, endpoint removes, endpoint updates, route adds.
// A route is thus withdrawn before its endpoint goes and added once its endpoint has been
// announced.
void EventSequencer::FlushRouteRemoves() {
  for (const std::string& dst : routes_.deletes) {
    pb::RouteRemove msg;
    msg.set_dst(dst);
    EmitMessage(std::move(msg));
    routes_.sent.erase(dst);
  }
  routes_.deletes.clear();
}

void EventSequencer::FlushRouteAdds() {
  for (auto& [dst, update] : routes_.updates) {
    // Uses the map key rather than the message, so unlike the other flushes this line doesn't
    // depend on running before the move.
    routes_.sent.insert(dst);
    Emit(Event(std::move(update)));
  }
  routes_.updates.clear();
}

void EventSequencer::OnVTEPRemove(const std::string& nodename) { vteps_.Remove(nodename); }

void EventSequencer::OnVTEPUpdate(std::shared_ptr<const pb::VXLANTunnelEndpointUpdate> update) {
  std::string node = update->node();
  vteps_.Update(node, std::move(update));
}

// Runs after FlushRouteRemoves, so routes withdrawn in the same flush are gone before the
// endpoints are.
void EventSequencer::FlushVTEPRemoves() {
  for (const std::string& node : vteps_.deletes) {
    pb::VXLANTunnelEndpointRemove msg;
    msg.set_node(node);
    EmitMessage(std::move(msg));
    vteps_.sent.erase(node);
  }
  vteps_.deletes.clear();
}

// Runs before FlushRouteAdds, so a new route can refer to an endpoint announced in the same flush.
void EventSequencer::FlushVTEPAdds() {
  for (auto& [node, update] : vteps_.updates) {
    // Reads the node name while update still holds the message.
    vteps_.sent.insert(update->node());
    Emit(Event(std::move(update)));
  }
  vteps_.updates.clear();
}

}  // namespace nerova::tovak::calc
