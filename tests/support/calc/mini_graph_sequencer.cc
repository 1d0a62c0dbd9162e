/*
 * Connects the graph's output interface to the recording sequencer. The graph calls the adapter's
 * virtual methods, and those overridden here pass their arguments unchanged to the sequencer's
 * method of the same name, which does the recording. Reports without an override stay with the
 * null base class.
 */
#include "tests/support/calc/mini_graph.h"

#include "tests/support/calc/null_callbacks.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include <memory>

// The recording sequencer's adapter of the graph's output interface.

namespace nerova::tests::calc {

namespace model = backend::model;
namespace calc = tovak::calc;
using tovak::labelindex::ipsetmember::IPSetMember;

// Being a nested class, it can be declared by name alone in the header, which keeps the callback
// interface's definition out of it.
class RecordingSequencer::Adapter final : public NullPipelineCallbacks {
 public:
  explicit Adapter(RecordingSequencer& out) : out_(out) {}

  void OnPolicyActive(const model::PolicyKey& key, const calc::ParsedRules& rules) override {
    out_.OnPolicyActive(key, rules);
  }
  void OnPolicyInactive(const model::PolicyKey& key) override { out_.OnPolicyInactive(key); }
  void OnProfileActive(const model::ProfileRulesKey& key, const calc::ParsedRules& rules) override {
    out_.OnProfileActive(key, rules);
  }
  void OnProfileInactive(const model::ProfileRulesKey& key) override { out_.OnProfileInactive(key); }
  void OnEndpointTierUpdate(const calc::EndpointKey& key, const model::Value& endpoint,
                            const std::vector<calc::EndpointComputedDataPtr>& computedData,
                            const std::optional<calc::EndpointBGPPeer>& peer,
                            const std::vector<calc::TierInfo>& tiers) override {
    out_.OnEndpointTierUpdate(key, endpoint, computedData, peer, tiers);
  }
  void OnIPSetAdded(const std::string& setID, ::tovak::IPSetUpdate::IPSetType type) override {
    out_.OnIPSetAdded(setID, type);
  }
  void OnIPSetMemberAdded(const std::string& setID, const IPSetMember& member) override {
    out_.OnIPSetMemberAdded(setID, member);
  }
  void OnIPSetMemberRemoved(const std::string& setID, const IPSetMember& member) override {
    out_.OnIPSetMemberRemoved(setID, member);
  }
  void OnIPSetRemoved(const std::string& setID) override { out_.OnIPSetRemoved(setID); }

 private:
  // Refers back to the owner, which can't be copied or moved, so the reference holds for the
  // adapter's whole life.
  RecordingSequencer& out_;
};

// adapter_ is the first member, so the others don't exist yet at this point; the adapter's
// constructor may only store the reference.
RecordingSequencer::RecordingSequencer() : adapter_(std::make_unique<Adapter>(*this)) {}
// Defined here because deleting the adapter through unique_ptr needs its complete type.
RecordingSequencer::~RecordingSequencer() = default;

calc::PipelineCallbacks& RecordingSequencer::Callbacks() { return *adapter_; }

}  // namespace nerova::tests::calc
