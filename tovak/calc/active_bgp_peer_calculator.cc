/*
 * Works out which BGP peer name each local workload endpoint gets and reports it when it changes.
 * OnUpdate sorts the input: node labels and peers decide which peers are active here, while
 * endpoints and profiles go straight to a label index. An active peer has its local-workload
 * selector in that index, and an inactive one is taken out. The index calls back when a selector
 * starts or stops matching an endpoint; those callbacks keep a sorted list of peer names per
 * endpoint, whose first entry is the answer. Peers are stored even while inactive, so that a
 * change of node labels can judge them again.
 */
#include "tovak/calc/active_bgp_peer_calculator.h"

#include "api/bgp_peer.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/selector/selector.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tovak/labelindex/inherit_index.h"

#include <algorithm>

// The calculator's label index is compiled once, in active_bgp_peer_calculator_index.cc.
extern template class nerova::tovak::labelindex::InheritIndex<std::string, nerova::tovak::calc::EndpointKey>;

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::Update;

namespace {

// The selector that matches nothing, for peers without a usable one.
const selector::SelectorConstPtr& NoneSelector() {
  // "!all()" negates the selector that matches everything. It is parsed once and shared by later
  // callers.
  static const selector::SelectorConstPtr none = *selector::Parse("!all()");
  return none;
}

// Log text only: labels a=1 and b=2 give "map[a:1 b:2]", and absent labels read the same as an
// empty map, "map[]".
std::string LabelsText(const std::optional<stdx::sortedmap::StringMap>& labels) {
  if (!labels) {
    return "map[]";
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : *labels) {
    out += first ? "" : " ";
    out += std::string(name) + ":" + std::string(value);
    first = false;
  }
  return out + "]";
}

[[noreturn]] void WrongBGPPeerValueType(const Update& update) {
  throw Panic("ActiveBGPPeerCalculator: unexpected value type " + std::string(update.value.TypeName()) + " for " +
              update.key.String());
}

}  // namespace

// Holds what the header keeps out of sight. The index callbacks capture the calculator by
// reference, so State must not outlive it; the calculator owns State and cannot be copied, which
// keeps that reference valid.
struct ActiveBGPPeerCalculator::State {
  explicit State(ActiveBGPPeerCalculator& calc)
      : labelIndex([&calc](const std::string& peer, const EndpointKey& ep) { calc.OnPeerEndpointMatchStarted(peer, ep); },
                   [&calc](const std::string& peer, const EndpointKey& ep) { calc.OnPeerEndpointMatchStopped(peer, ep); }) {}

  // Every known peer by name, whether or not it selects this node.
  absl::flat_hash_map<std::string, api::BGPPeer> allBGPPeersByName;
  // Holds a selector per active peer, keyed by peer name, and matches it against the local
  // endpoints and the labels they inherit.
  labelindex::InheritIndex<std::string, EndpointKey> labelIndex;
};

ActiveBGPPeerCalculator::ActiveBGPPeerCalculator(std::string hostname)
    : hostname_(std::move(hostname)), state_(std::make_unique<State>(*this)) {}

void ActiveBGPPeerCalculator::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& localEndpointDispatcher = dispatchers.LocalEndpoints();
  dispatcher::Dispatcher& allUpdateDispatcher = dispatchers.AllUpdates();
  // The handler captures this, so the calculator must live as long as the dispatchers may call it.
  auto onUpdate = [this](const Update& update) { return OnUpdate(update); };
  localEndpointDispatcher.Register(model::WorkloadEndpointKey{}, onUpdate);
  allUpdateDispatcher.Register(model::ResourceKey{}, onUpdate);
}

// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
ActiveBGPPeerCalculator::~ActiveBGPPeerCalculator() = default;

bool ActiveBGPPeerCalculator::OnUpdate(const Update& update) {
  if (update.key.Get<model::WorkloadEndpointKey>() != nullptr) {
    state_->labelIndex.OnUpdate(update);
    return false;
  }
  const auto* key = update.key.Get<model::ResourceKey>();
  if (key == nullptr) {
    log::Infof("Ignoring unexpected update: %v %v", update.key.String(), update.value.TypeName());
    return false;
  }
  if (key->kind == apis::internalapi::kKindNode) {
    // Labels of other nodes play no part in choosing peers for this one.
    if (key->name != hostname_) {
      return false;
    }
    if (!update.value) {
      log::Warning("Node resource for this node was deleted. Local BGP peer calculation may be disrupted.");
      // Without a node resource the labels count as empty: a peer with node selector zone == 'z1'
      // stops applying, while one that names this node carries on.
      OnLocalNodeLabelUpdate(std::nullopt);
      return false;
    }
    const auto* node = update.value.Get<apis::internalapi::Node>();
    if (node == nullptr) {
      WrongBGPPeerValueType(update);
    }
    OnLocalNodeLabelUpdate(node->metadata.labels);
  } else if (key->kind == model::kKindBGPPeer) {
    if (!update.value) {
      log::WithField("update", update.key.String()).Debug("Deleting BGPPeer from abp");
      // Taking the selector out ends the peer's matches, so an endpoint that had it as its winner
      // falls back to the next name or to none.
      OnPeerInactive(key->name);
      state_->allBGPPeersByName.erase(key->name);
      return false;
    }
    const auto* peer = update.value.Get<api::BGPPeer>();
    if (peer == nullptr) {
      WrongBGPPeerValueType(update);
    }
    log::WithField("update", update.key.String()).Info("Updating abp with BGPPeer");
    // Stored before the node check, so a peer that does not select this node now can become active
    // on a later label change.
    state_->allBGPPeersByName.insert_or_assign(peer->metadata.name, *peer);
    if (BGPPeerSelectsLocalNode(*peer)) {
      OnPeerActive(*peer);
    } else {
      // Needed for updates too: a peer that selected this node before may have been edited to
      // select another.
      OnPeerInactive(peer->metadata.name);
    }
  } else if (key->kind == model::kKindProfile) {
    // Profiles matter here for their labels alone, which endpoints inherit inside the index.
    state_->labelIndex.OnUpdate(update);
  }
  return false;
}

void ActiveBGPPeerCalculator::OnLocalNodeLabelUpdate(const std::optional<stdx::sortedmap::StringMap>& labels) {
  static const stdx::sortedmap::StringMap kEmpty;
  const auto& oldLabels = nodeLabels_ ? *nodeLabels_ : kEmpty;
  const auto& newLabels = labels ? *labels : kEmpty;
  // Absent and empty labels compare equal, so deleting a node that had no labels does no work.
  if (oldLabels == newLabels) {
    return;
  }
  log::WithFields({{"old", LabelsText(nodeLabels_)}, {"new", LabelsText(labels)}})
      .Info("Labels of the local host updated.");
  // Set before the loop, because BGPPeerSelectsLocalNode reads this field for each peer.
  nodeLabels_ = labels;
  // Collected first: OnPeerActive stores into the map being walked.
  std::vector<const api::BGPPeer*> peers;
  peers.reserve(state_->allBGPPeersByName.size());
  for (const auto& [name, peer] : state_->allBGPPeersByName) {
    peers.push_back(&peer);
  }
  // The pointers refer to the stored entries themselves, so OnPeerActive sees its own entry and
  // skips the insert. An insert could rehash the map and leave the remaining pointers dangling.
  for (const api::BGPPeer* peer : peers) {
    if (BGPPeerSelectsLocalNode(*peer)) {
      OnPeerActive(*peer);
    } else {
      OnPeerInactive(peer->metadata.name);
    }
  }
}

bool ActiveBGPPeerCalculator::BGPPeerSelectsLocalNode(const api::BGPPeer& peer) const {
  if (peer.spec.node == hostname_) {
    return true;
  }
  // A peer that names another node is out, whatever its node selector says; the selector counts
  // only when the node name is empty.
  if (!peer.spec.node.empty()) {
    return false;
  }
  auto sel = selector::Parse(peer.spec.nodeSelector);
  selector::SelectorConstPtr nodeSelector;
  if (sel) {
    nodeSelector = *sel;
  } else {
    log::WithError(sel.error())
        .Errorf("BGPPeer had invalid node selector: %q.  Will ignore this BGPPeer.", peer.spec.nodeSelector);
    nodeSelector = NoneSelector();
  }
  static const stdx::sortedmap::StringMap kEmpty;
  return nodeSelector->Evaluate(nodeLabels_ ? *nodeLabels_ : kEmpty);
}

void ActiveBGPPeerCalculator::OnPeerActive(const api::BGPPeer& peer) {
  const std::string name = peer.metadata.name;
  log::WithField("bgppeer", name).Debug("BGPPeer is active.");
  auto stored = state_->allBGPPeersByName.find(name);
  // From the label loop, peer is the stored entry and nothing is written. From OnUpdate it is the
  // object inside the update, at another address, and is copied in.
  if (stored == state_->allBGPPeersByName.end() || &stored->second != &peer) {
    stored = state_->allBGPPeersByName.insert_or_assign(name, peer).first;
  }
  const std::string& text = stored->second.spec.localWorkloadSelector;
  // An empty selector keeps this default and never reaches Parse, where empty text would match
  // everything, as it does for the node selector.
  selector::SelectorConstPtr sel = NoneSelector();
  if (!text.empty()) {
    auto parsed = selector::Parse(text);
    if (parsed) {
      sel = *parsed;
    } else {
      log::WithError(parsed.error())
          .Errorf("BGPPeer had invalid local workload selector: %q.  Will ignore this BGPPeer.", text);
    }
  }
  // Also called with the selector that matches nothing, which replaces an earlier one so that
  // matches made under it end.
  state_->labelIndex.UpdateSelector(name, sel);
}

void ActiveBGPPeerCalculator::OnPeerInactive(const std::string& name) { state_->labelIndex.DeleteSelector(name); }

// An empty string stands for no peer. front() needs a non-empty list, which holds because the stop
// callback erases a list as soon as it runs empty.
std::string ActiveBGPPeerCalculator::CalculateActivePeer(const model::WorkloadEndpointKey& key) const {
  auto it = peersByWorkloadID_.find(key);
  return it == peersByWorkloadID_.end() ? std::string() : it->second.front();
}

namespace {

// Only workload endpoints are registered with this calculator, so another kind of endpoint coming
// back from the index is an internal fault.
const model::WorkloadEndpointKey& WorkloadKeyOf(const EndpointKey& endpoint) {
  const auto* key = std::get_if<model::WorkloadEndpointKey>(&endpoint);
  if (key == nullptr) {
    throw Panic("ActiveBGPPeerCalculator: unexpected item " + endpoint.String());
  }
  return *key;
}

}  // namespace

void ActiveBGPPeerCalculator::OnPeerEndpointMatchStarted(const std::string& peer, const EndpointKey& endpoint) {
  const model::WorkloadEndpointKey& key = WorkloadKeyOf(endpoint);
  // Copied before the list changes; comparing winners rather than lists keeps changes further down
  // from being sent.
  const std::string before = CalculateActivePeer(key);
  std::vector<std::string>& peers = peersByWorkloadID_[key];
  // Inserting at the upper bound keeps the list sorted. With [b], adding a gives [a, b] and the
  // winner moves from b to a, which is sent; adding c then gives [a, b, c] and sends nothing.
  peers.insert(std::upper_bound(peers.begin(), peers.end(), peer), peer);
  if (std::string after = CalculateActivePeer(key); after != before) {
    SendPeerUpdate(key, after);
  }
}

void ActiveBGPPeerCalculator::OnPeerEndpointMatchStopped(const std::string& peer, const EndpointKey& endpoint) {
  const model::WorkloadEndpointKey& key = WorkloadKeyOf(endpoint);
  const std::string before = CalculateActivePeer(key);
  if (auto it = peersByWorkloadID_.find(key); it != peersByWorkloadID_.end()) {
    std::erase(it->second, peer);
    if (it->second.empty()) {
      // No empty list may stay behind. Removing a from [a, b] sends b; removing the last name
      // drops the entry, and none is sent.
      peersByWorkloadID_.erase(it);
    }
  }
  if (std::string after = CalculateActivePeer(key); after != before) {
    SendPeerUpdate(key, after);
  }
}

void ActiveBGPPeerCalculator::SendPeerUpdate(const model::WorkloadEndpointKey& key, const std::string& peer) {
  // Turns the internal empty string into the nullopt that the output uses for no peer.
  if (peer.empty()) {
    OnEndpointBGPPeerDataUpdate(key, std::nullopt);
  } else {
    OnEndpointBGPPeerDataUpdate(key, EndpointBGPPeer{.v3PeerName = peer});
  }
}

}  // namespace nerova::tovak::calc
