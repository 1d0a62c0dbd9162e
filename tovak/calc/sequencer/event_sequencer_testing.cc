/*
 * Supplies the keys, values and rule sets that tests feed to an event sequencer, and a fixture in
 * which a recorder stands as the sequencer's callback. A test calls the sequencer, then Flush,
 * which drives the pending messages into the recorder and hands back their texts. The
 * configuration, the sequencer and the recorder live as long as one test, so no message carries
 * over to the next.
 */
#include "tovak/calc/sequencer/event_sequencer_testing.h"

#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "tovak/calc/policy_sorter.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/ip/addr.h"

#include <utility>

namespace nerova::tovak::calc::sequencertesting {

namespace model = backend::model;
using labelindex::ipsetmember::IPSetMember;

const ParsedRules kRules{.namespaceName = "prod", .tier = "default"};
const ParsedRules kEmptyRules{};

const std::vector<TierInfo>& NoTiers() {
  // A function-local static, so the returned reference stays valid after the call and callers may
  // hold on to it.
  static const std::vector<TierInfo> none;
  return none;
}

IPSetMember Member(std::string_view cidr) { return labelindex::ipsetmember::MakeCIDROrIPOnly(ip::MustParseCIDROrIP(cidr)); }

model::PolicyKey Policy(std::string name) {
  return model::PolicyKey{.name = std::move(name), .namespaceName = "prod", .kind = "NetworkPolicy"};
}
model::ProfileRulesKey Profile(std::string name) { return model::ProfileRulesKey{.profileKey = {.name = std::move(name)}}; }

model::WorkloadEndpointKey Wep(std::string id) {
  return model::WorkloadEndpointKey{
      .hostname = "node1", .orchestratorID = "k8s", .workloadID = "prod/" + id, .endpointID = "eth0"};
}
model::Value WepValue(std::string iface) {
  model::WorkloadEndpoint wep;
  wep.state = "active";
  wep.name = std::move(iface);
  return model::Value::Make(std::move(wep));
}
model::IPPoolKey PoolKey(std::string_view cidr) { return model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))}; }

std::shared_ptr<const model::Wireguard> Wireguard(std::string v4Key, std::string v6Key) {
  model::Wireguard wg;
  wg.publicKey = std::move(v4Key);
  wg.publicKeyV6 = std::move(v6Key);
  return std::make_shared<const model::Wireguard>(std::move(wg));
}

// config_ is declared before seq_, so the pointer handed over refers to a constructed object.
// recorder_ is declared after seq_, which is why the callback is set in the body, when the
// recorder exists.
EventSequencerFixture::EventSequencerFixture() : config_(config::New()), seq_(&config_) {
  seq_.SetCallback(recorder_.Handler());
}

std::vector<std::string> EventSequencerFixture::Flush() {
  seq_.Flush();
  // EXPECT does not end the test: on a failure the texts are still taken, so the recorder starts
  // empty for the next flush.
  EXPECT_FALSE(seq_.HasPending());
  return recorder_.Take();
}

}  // namespace nerova::tovak::calc::sequencertesting
