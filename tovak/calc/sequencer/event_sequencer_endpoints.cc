// The event sequencer's local endpoints with their tiers, as the policy resolver reports them,
// and their flush steps.

#include "tovak/calc/sequencer/event_sequencer.h"

#include "lib/backend/model/values.h"
#include "platform/log/log.h"
#include "tovak/calc/pipeline/tier_info.h"
#include "tovak/calc/sequencer/conversions.h"
#include "tovak/calc/sequencer/event_sequencer_state.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

namespace {

using log::DebugOn;

}  // namespace

// Endpoints.

void EventSequencer::OnEndpointTierUpdate(const EndpointKey& key, const model::Value& endpoint,
                                          const std::vector<EndpointComputedDataPtr>& computedData,
                                          const std::optional<EndpointBGPPeer>& peer,
                                          const std::vector<TierInfo>& tiers) {
  // The guard keeps key.String() from being built when debug logging is off.
  if (DebugOn()) {
    log::Debugf("Endpoint %v update: %d tiers", key.String(), tiers.size());
  }
  // No value means that the endpoint is gone. Remove also cancels an update that has not been
  // flushed, and an endpoint that was never sent leaves no remove message.
  if (!endpoint.HasValue()) {
    state_->endpoints.Remove(key);
    return;
  }
  // The key's alternative decides which type the value must hold, and Get yields null for any
  // other type. FlushEndpointTierUpdates dereferences the same Get without a check, so a mismatch
  // has to stop here.
  const bool rightKind = std::holds_alternative<model::WorkloadEndpointKey>(key)
                             ? endpoint.Get<model::WorkloadEndpoint>() != nullptr
                             : endpoint.Get<model::HostEndpoint>() != nullptr;
  if (!rightKind) {
    log::WithFields({{"key", key.String()}, {"type", std::string(endpoint.TypeName())}})
        .Panic("Endpoint value of the wrong kind for its key");
  }
  // A fresh record replaces any pending one for the key, so the last call before a flush wins as a
  // whole: endpoint, computed data, peer and tiers together. The protobuf conversion waits until
  // the flush.
  auto update = std::make_shared<PendingEndpointUpdate>();
  update->endpoint = endpoint;
  update->computedData = computedData;
  update->peer = peer;
  update->tiers = TierPoliciesOf(tiers);
  state_->endpoints.Update(key, std::move(update));
}

void EventSequencer::FlushEndpointTierUpdates() {
  for (const auto& [key, update] : state_->endpoints.updates) {
    // The tiers are converted inside the loop for each endpoint, because both branches move the
    // result into their message.
    proto::EndpointTiers tiers = TierInfoToProtoTierInfo(update->tiers);
    if (const auto* wepKey = std::get_if<model::WorkloadEndpointKey>(&key)) {
      pb::WorkloadEndpointUpdate msg;
      pb::WorkloadEndpointID* id = msg.mutable_id();
      id->set_orchestrator_id(wepKey->orchestratorID);
      id->set_workload_id(wepKey->workloadID);
      id->set_endpoint_id(wepKey->endpointID);
      *msg.mutable_endpoint() = ModelWorkloadEndpointToProto(
          *update->endpoint.Get<model::WorkloadEndpoint>(), update->computedData, update->peer, std::move(tiers.tiers));
      EmitMessage(std::move(msg));
    } else {
      // The variant is not a workload key, so std::get relies on it being a host endpoint key, the
      // same two-way split as in OnEndpointTierUpdate.
      const auto& hepKey = std::get<model::HostEndpointKey>(key);
      pb::HostEndpointUpdate msg;
      msg.mutable_id()->set_endpoint_id(hepKey.endpointID);
      *msg.mutable_endpoint() =
          ModelHostEndpointToProto(*update->endpoint.Get<model::HostEndpoint>(), std::move(tiers));
      EmitMessage(std::move(msg));
    }
    // Recording the key as sent is what makes a later removal produce a message.
    state_->endpoints.sent.insert(key);
  }
  state_->endpoints.updates.clear();
}

void EventSequencer::FlushEndpointTierDeletes() {
  // Only the id is needed to withdraw an endpoint, so the two branches differ just in the message
  // type and the id fields.
  for (const EndpointKey& key : state_->endpoints.deletes) {
    if (const auto* wepKey = std::get_if<model::WorkloadEndpointKey>(&key)) {
      pb::WorkloadEndpointRemove msg;
      pb::WorkloadEndpointID* id = msg.mutable_id();
      id->set_orchestrator_id(wepKey->orchestratorID);
      id->set_workload_id(wepKey->workloadID);
      id->set_endpoint_id(wepKey->endpointID);
      EmitMessage(std::move(msg));
    } else {
      pb::HostEndpointRemove msg;
      msg.mutable_id()->set_endpoint_id(std::get<model::HostEndpointKey>(key).endpointID);
      EmitMessage(std::move(msg));
    }
    // Once the receiver has been told, the key must leave the sent set, or a second removal would
    // be announced again. The loop's key refers into deletes, so that set is cleared after the
    // loop.
    state_->endpoints.sent.erase(key);
  }
  state_->endpoints.deletes.clear();
}

}  // namespace nerova::tovak::calc
