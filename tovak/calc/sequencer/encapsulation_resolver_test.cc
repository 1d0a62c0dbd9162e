// The encapsulation resolver on the pass-through's dispatcher: nothing before the first in-sync
// status, then the flags on every pool update. The calculator's own cases are in
// encapsulation_test.cc.

#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/sequencer/passthru_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using passthrutesting::SimpleNodes;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;
using tests::calc::Deletion;
using tests::calc::Put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The calculator takes the CIDR from the key, not from the pool, so a Put and its later Deletion
// must be given the same text.
model::IPPoolKey PoolKey(std::string_view cidr) {
  return model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))};
}
model::IPPool ModelPool(std::string_view cidr, std::string ipip, std::string vxlan) {
  model::IPPool p;
  p.cidr = net::MustParseCIDR(cidr);
  p.ipipMode = std::move(ipip);
  p.vxlanMode = std::move(vxlan);
  return p;
}

// Reports are read from the flushed messages, so the test covers the path from dispatcher through
// resolver to sequencer.
TEST_F(SimpleNodes, EncapsulationReportedFromInSyncOn) {
  // Without this the no_encap_enabled flag would stay off in the later steps, whatever the pools.
  config_.ProgramClusterRoutes = "Enabled";
  // The pass-through sends the pools themselves; only the encapsulation is looked at here.
  auto Send = [this](const std::vector<Update>& updates) {
    std::vector<std::string> encap;
    // The this-> is needed: inside the lambda, plain Send would name the variable being defined
    // instead of the fixture's method.
    for (std::string& text : this->Send(updates)) {
      if (text.starts_with("Encapsulation")) {
        encap.push_back(std::move(text));
      }
    }
    return encap;
  };
  // Nothing is reported yet, but the pool is recorded: it is what turns on vxlan_enabled in the
  // first report after the in-sync status.
  EXPECT_THAT(Send({Put(PoolKey("10.65.0.0/16"), ModelPool("10.65.0.0/16", "", "always"))}), IsEmpty())
      << "nothing before the initial sync";
  dispatcher_.OnStatusUpdated(SyncStatus::kInSync);
  // No update is sent here, so the report comes from the status change alone.
  EXPECT_THAT(Send({}), ElementsAre("Encapsulation vxlan_enabled: true"));
  dispatcher_.OnStatusUpdated(SyncStatus::kInSync);
  EXPECT_THAT(Send({}), IsEmpty()) << "a later in-sync reports nothing";

  const std::pair<Update, std::string> steps[] = {
      {Put(PoolKey("fd00::/64"), ModelPool("fd00::/64", "", "always")),
       "Encapsulation vxlan_enabled: true vxlan_enabled_v6: true"},
      {Put(PoolKey("fd00::/64"), ModelPool("fd00::/64", "", "always")),
       "Encapsulation vxlan_enabled: true vxlan_enabled_v6: true"},
      {Put(PoolKey("10.66.0.0/16"), ModelPool("10.66.0.0/16", "always", "always")),
       "Encapsulation ipip_enabled: true vxlan_enabled: true vxlan_enabled_v6: true"},
      {Put(PoolKey("10.67.0.0/16"), ModelPool("10.67.0.0/16", "", "")),
       "Encapsulation ipip_enabled: true vxlan_enabled: true vxlan_enabled_v6: true no_encap_enabled: true"},
      {Deletion(PoolKey("10.65.0.0/16")),
       "Encapsulation ipip_enabled: true vxlan_enabled: true vxlan_enabled_v6: true no_encap_enabled: true"},
      {Deletion(PoolKey("10.66.0.0/16")), "Encapsulation vxlan_enabled_v6: true no_encap_enabled: true"},
  };
  for (const auto& [update, flushed] : steps) {
    // Exactly one report per update is expected, so a missing one fails as well as a doubled one.
    EXPECT_THAT(Send({update}), ElementsAre(flushed));
  }
}

}  // namespace
}  // namespace nerova::tovak::calc
