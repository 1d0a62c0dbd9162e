// The calculation graph's endpoint filters and dispatcher wiring helpers.

#include "tovak/calc/graph/calc_graph.h"

#include "lib/backend/model/endpoint_keys.h"
#include "platform/log/log.h"
#include "tovak/calc/graph/calc_graph_internal.h"

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::Update;

namespace {

/// The host an endpoint key names; null for any other key.
const std::string* EndpointHost(const model::Key& key) {
  // The result points at the key's own host name, so it must not be kept beyond the key.
  if (const auto* wep = key.Get<model::WorkloadEndpointKey>()) {
    return &wep->hostname;
  }
  if (const auto* hep = key.Get<model::HostEndpointKey>()) {
    return &hep->hostname;
  }
  return nullptr;
}

}  // namespace

namespace internal {

// Only workload endpoints, host endpoints and statuses are forwarded. A handler registered on the
// sub-dispatcher for another key type, such as a resource key, gets nothing through this link.
void RegisterSubDispatcher(dispatcher::Dispatcher& root, dispatcher::Dispatcher& sub) {
  root.Register(model::WorkloadEndpointKey{}, sub.AsUpdateHandler());
  root.Register(model::HostEndpointKey{}, sub.AsUpdateHandler());
  root.RegisterStatusHandler(sub.AsStatusHandler());
}

// Call this before the registrations it labels, with each dispatcher the node registers on;
// otherwise they are not listed under that node's name.
void Naming(std::initializer_list<dispatcher::Dispatcher*> dispatchers, const std::string& name) {
  for (dispatcher::Dispatcher* d : dispatchers) {
    d->SetRegistrant(name);
  }
}

}  // namespace internal

void EndpointHostnameFilter::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& localEndpointDispatcher = dispatchers.LocalEndpoints();
  // The handler captures this filter by pointer, so the filter must live as long as the dispatcher
  // calls it.
  auto onUpdate = [this](const Update& update) { return OnUpdate(update); };
  localEndpointDispatcher.Register(model::WorkloadEndpointKey{}, onUpdate);
  localEndpointDispatcher.Register(model::HostEndpointKey{}, onUpdate);
}

bool EndpointHostnameFilter::OnUpdate(const Update& update) const {
  const std::string* host = EndpointHost(update.key);
  if (host == nullptr) {
    return false;
  }
  // Returning true ends the dispatch: with hostname "node-a", an endpoint on "node-b" stops here
  // and later local handlers never see it.
  if (*host != hostname) {
    return true;
  }
  // An update without a value is a deletion. It is logged and passed on like a change, so later
  // handlers can drop the endpoint.
  log::WithField("id", update.key.String())
      .Info(update.value.HasValue() ? "Local endpoint updated" : "Local endpoint deleted");
  return false;
}

void RemoteEndpointFilter::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& remoteEndpointDispatcher = dispatchers.RemoteEndpoints();
  auto onUpdate = [this](const Update& update) { return OnUpdate(update); };
  remoteEndpointDispatcher.Register(model::WorkloadEndpointKey{}, onUpdate);
  remoteEndpointDispatcher.Register(model::HostEndpointKey{}, onUpdate);
}

bool RemoteEndpointFilter::OnUpdate(const Update& update) const {
  const std::string* host = EndpointHost(update.key);
  // The mirror of the local filter: on "node-a", an endpoint of "node-a" is consumed and one of
  // "node-b" goes on. Keys without a host also go on.
  return host != nullptr && *host == hostname;
}

}  // namespace nerova::tovak::calc
