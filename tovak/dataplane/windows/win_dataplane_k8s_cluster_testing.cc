/*
 * Supplies changed cluster data and an event relay for driving a Windows dataplane from a
 * calculation graph in tests. WithLabel makes a relabelled copy of a fixture, EndpointUpdate turns
 * one pod's new labels into a datastore update, and Forwarder moves the graph's events into the
 * driver on its own thread while recording them.
 */
#include "tovak/dataplane/windows/win_dataplane_k8s_testing.h"

#include "lib/backend/model/values.h"
#include "lib/std/uniquelabels/map.h"
#include "tovak/calc/pipeline/endpoint_key.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace nerova::tovak::dataplane::windows::testing {

// The original fixture is untouched; a pod name that matches nothing gives a plain copy.
K8sFixture WithLabel(const K8sFixture& f, const std::string& pod, const std::string& name, const std::string& value) {
  K8sFixture changed = f;
  for (Json& p : changed.pods) {
    if (K8sFixture::NameOf(p) == pod)
      p["metadata"]["labels"][name] = value;
  }
  return changed;
}

Result<backend::api::Update> EndpointUpdate(const K8sFixture& f, const K8sFixture& changed, const std::string& pod) {
  const Json* before = f.Pod(pod);
  const Json* after = changed.Pod(pod);
  if (before == nullptr || after == nullptr)
    return Error::New("no pod " + pod);
  std::optional<backend::api::Update> update;
  for (const backend::api::Update& u : f.v1Updates) {
    if (u.key == calc::ToKey(f.PodEndpoint(*before)))
      update = u;
  }
  if (!update)
    return Error::New("no workload endpoint for " + pod);
  backend::model::WorkloadEndpoint endpoint = *update->value.Get<backend::model::WorkloadEndpoint>();
  stdx::uniquelabels::StringMap labels;
  for (const auto& [name, value] : (*after)["metadata"]["labels"].items())
    labels[name] = value.get<std::string>();
  // The pod's own labels do not include these two, so they are added after the label set is
  // rebuilt from scratch.
  labels["nerova.dev/namespace"] = (*after)["metadata"]["namespace"].get<std::string>();
  labels["nerova.dev/orchestrator"] = "k8s";
  endpoint.labels = stdx::uniquelabels::Make(labels);
  update->value = backend::model::Value::Make(std::move(endpoint));
  update->updateType = backend::api::UpdateType::kUpdated;
  return *update;
}

// The task ends only when the queue is closed, and destruction waits for it, so close the queue
// first and keep the driver alive until then.
Forwarder::Forwarder(Channel<calc::Event> queue, WindowsDataplane& driver) : queue_(std::move(queue)) {
  task_ = std::jthread([this, &driver] {
    while (auto event = queue_.Recv()) {
      EXPECT_TRUE(driver.SendMessage(*event));
      // Recording follows the send, so Count never runs ahead of the driver's queue, and a blocked
      // send does not hold the lock.
      std::lock_guard lock(mu_);
      events_.push_back(std::move(*event));
    }
  });
}

std::vector<calc::Event> Forwarder::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

size_t Forwarder::Count() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

}  // namespace nerova::tovak::dataplane::windows::testing
