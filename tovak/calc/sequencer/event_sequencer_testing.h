#pragma once
// tovak/calc/sequencer/event_sequencer_testing.h: small fixtures of the event sequencer's tests: IP-set
// members, policy, profile and endpoint keys, WireGuard values, messages filled in place, rules
// and tiers, and a sequencer on the agent's default configuration reporting to a recorder.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/policy_key.h"
#include "tovak/calc/pipeline/event_testing.h"
#include "tovak/calc/sequencer/event_sequencer.h"
#include "tovak/config/config.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc::sequencertesting {

/// The IP-set member of a CIDR or a bare address.
labelindex::ipsetmember::IPSetMember Member(std::string_view cidr);
/// The network policy name of namespace "prod".
backend::model::PolicyKey Policy(std::string name);
backend::model::ProfileRulesKey Profile(std::string name);
/// The pod "prod/<id>"'s endpoint "eth0" on "node1".
backend::model::WorkloadEndpointKey Wep(std::string id);
/// An active workload endpoint on the interface iface.
backend::model::Value WepValue(std::string iface);
backend::model::IPPoolKey PoolKey(std::string_view cidr);
std::shared_ptr<const backend::model::Wireguard> Wireguard(std::string v4Key, std::string v6Key);

/// A message of type M as fill leaves it.
template <class M, class Fill>
std::shared_ptr<const M> Msg(Fill fill) {
  M m;
  fill(m);
  return std::make_shared<const M>(std::move(m));
}

/// The rules of a policy of namespace "prod" in the tier "default", and rules with nothing set.
extern const ParsedRules kRules;
extern const ParsedRules kEmptyRules;
/// No tiers, for an endpoint update.
const std::vector<TierInfo>& NoTiers();

class EventSequencerFixture : public ::testing::Test {
 protected:
  EventSequencerFixture();

  /// The texts of one flush; nothing is left pending after it.
  std::vector<std::string> Flush();

  config::Config config_;
  EventSequencer seq_;
  eventtesting::Recorder recorder_;
};

}  // namespace nerova::tovak::calc::sequencertesting
