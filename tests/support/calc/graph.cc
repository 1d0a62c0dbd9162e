#include "tests/support/calc/graph.h"

#include "lib/backend/model/endpoint_keys.h"

namespace nerova::tests::calc {

namespace model = backend::model;
using backend::api::Update;

Update Deletion(model::Key key) {
  Update u;
  u.key = std::move(key);
  u.updateType = backend::api::UpdateType::kDeleted;
  return u;
}

void WireLocalEndpoints(tovak::dispatcher::Dispatcher& allUpdates, tovak::dispatcher::Dispatcher& localEndpoints,
                        const std::string& hostname) {
  auto otherHost = [&hostname](const Update& update) { return update.key.Host() != hostname; };
  localEndpoints.Register(model::WorkloadEndpointKey{}, otherHost);
  localEndpoints.Register(model::HostEndpointKey{}, otherHost);
  allUpdates.Register(model::WorkloadEndpointKey{}, localEndpoints.AsUpdateHandler());
  allUpdates.Register(model::HostEndpointKey{}, localEndpoints.AsUpdateHandler());
  allUpdates.RegisterStatusHandler(localEndpoints.AsStatusHandler());
}

ArcGraph::ArcGraph(std::string host) : hostname(std::move(host)) {
  WireLocalEndpoints(allUpdates, localEndpoints, hostname);
  arc.SetRuleScanner(&scanner);
  arc.RegisterPolicyMatchListener(&first);
  arc.RegisterPolicyMatchListener(&second);
  arc.RegisterWith(localEndpoints, allUpdates);
}

ArcGraph::~ArcGraph() = default;

}  // namespace nerova::tests::calc
