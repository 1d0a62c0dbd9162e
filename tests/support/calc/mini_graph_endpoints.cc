/*
 * Records what the graph reports about endpoints and groups those reports by flush. Each update
 * becomes an EndpointState that replaces the endpoint's earlier one, while its text joins the list
 * of the open round. Flush moves that list into the history and starts an empty one.
 */
#include "tests/support/calc/mini_graph.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "tests/support/calc/recorders.h"
#include "tovak/calc/policy_resolver.h"

#include <absl/strings/str_join.h>

// The recording sequencer's record of endpoint updates and flushes.

namespace nerova::tests::calc {

namespace model = backend::model;
namespace calc = tovak::calc;

bool operator==(const EndpointState& a, const EndpointState& b) {
  return a.present == b.present && a.tiers == b.tiers && a.bgpPeer == b.bgpPeer &&
         a.message.SerializeAsString() == b.message.SerializeAsString();
}

std::string EndpointState::String() const {
  return std::string(present ? "present" : "absent") + " tiers=[" + absl::StrJoin(tiers, "; ") +
         "] peer=" + bgpPeer.value_or("-") + " data={" + message.ShortDebugString() + "}";
}

void RecordingSequencer::OnEndpointTierUpdate(const calc::EndpointKey& key, const model::Value& endpoint,
                                              const std::vector<calc::EndpointComputedDataPtr>& computedData,
                                              const std::optional<calc::EndpointBGPPeer>& peer,
                                              const std::vector<calc::TierInfo>& tiers) {
  // Forwarding returns before any recording, so Endpoints(), Flushes() and the endpoint faults see
  // nothing of these updates.
  if (tierUpdates_ != nullptr) {
    tierUpdates_->OnEndpointTierUpdate(key, endpoint, computedData, peer, tiers);
    return;
  }
  const std::string text = EndpointText(key);
  // The set only detects repeats; the text is still appended below, so a repeated endpoint is
  // listed twice in its flush.
  if (!currentSet_.insert(text).second) {
    faults_.push_back("endpoint " + text + " updated twice in one flush");
  }
  current_.push_back(text);
  EndpointState state;
  state.present = endpoint.HasValue();
  if (state.present && !model::Endpoint::Of(endpoint)) {
    faults_.push_back("endpoint " + text + " sent with a value that is no endpoint");
  }
  // An update without a value is a removal, which must carry no computed data, peer or tiers.
  if (!state.present && (!computedData.empty() || peer || !tiers.empty())) {
    faults_.push_back("removed endpoint " + text + " sent with data");
  }
  // A tier without policies still gives a line, such as "default:".
  for (const calc::TierInfo& tier : tiers) {
    std::string line = tier.Name() + ":";
    for (const calc::PolKV& pol : tier.OrderedPolicies()) {
      line += " " + PolicyText(pol.key);
    }
    state.tiers.push_back(std::move(line));
  }
  if (peer) {
    state.bgpPeer = peer->v3PeerName;
    state.message.mutable_local_bgp_peer()->set_bgp_peer_name(peer->v3PeerName);
  }
  for (const calc::EndpointComputedDataPtr& data : computedData) {
    data->ApplyTo(state.message);
  }
  // Removals are stored too, with present false, so a removed endpoint keeps its entry.
  endpoints_.insert_or_assign(key, std::move(state));
}

void RecordingSequencer::Flush() {
  // A flush without updates still adds an empty entry, so the indexes of flushes_ match the Flush
  // calls.
  flushes_.push_back(std::move(current_));
  current_.clear();
  currentSet_.clear();
}

EndpointState RecordingSequencer::Endpoint(const calc::EndpointKey& key) const {
  auto it = endpoints_.find(key);
  return it == endpoints_.end() ? EndpointState{} : it->second;
}

}  // namespace nerova::tests::calc
