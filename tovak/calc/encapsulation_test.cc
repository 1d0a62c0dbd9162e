/*
 * Checks how the encapsulation flags are derived from IP pools, along two paths. One test sends
 * pool updates and statuses through the SimpleNodes fixture and reads the messages that come out.
 * The others construct an EncapsulationCalculator directly from start-up pools and expect flags
 * or, for a bad CIDR, the end of the process. On both paths the configuration has a say as well as
 * the pools: ProgramClusterRoutes decides whether a pool without encapsulation counts.
 */
#include "tovak/calc/encapsulation.h"

#include "api/ippool.h"
#include "api/profile.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "platform/log/log.h"
#include "tests/support/calc/updates.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/passthru_testing.h"
#include "tovak/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using passthrutesting::SimpleNodes;
namespace model = backend::model;
namespace log = platform::log;
using backend::api::SyncStatus;
using backend::api::Update;
using tests::calc::Deletion;
using tests::calc::Put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

model::IPPoolKey PoolKey(std::string_view cidr) {
  return model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))};
}
// The v1 model writes its modes in lower case ("always"), where the resources made by ResourcePool
// write "Always". An empty mode means that the pool does not use that encapsulation.
model::IPPool ModelPool(std::string_view cidr, std::string ipip, std::string vxlan) {
  model::IPPool p;
  p.cidr = net::MustParseCIDR(cidr);
  p.ipipMode = std::move(ipip);
  p.vxlanMode = std::move(vxlan);
  return p;
}

TEST_F(SimpleNodes, EncapsulationReportedFromInSyncOn) {
  config_.ProgramClusterRoutes = "Enabled";
  // The pass-through sends the pools themselves; only the encapsulation is looked at here.
  auto Send = [this](const std::vector<Update>& updates) {
    std::vector<std::string> encap;
    for (std::string& text : this->Send(updates)) {
      if (text.starts_with("Encapsulation")) {
        encap.push_back(std::move(text));
      }
    }
    return encap;
  };
  EXPECT_THAT(Send({Put(PoolKey("10.65.0.0/16"), ModelPool("10.65.0.0/16", "", "always"))}), IsEmpty())
      << "nothing before the initial sync";
  // The pool sent earlier was remembered, not lost: the first in-sync reports it with no further
  // update.
  dispatcher_.OnStatusUpdated(SyncStatus::kInSync);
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
    EXPECT_THAT(Send({update}), ElementsAre(flushed));
  }
}

Update ResourcePool(std::string cidr, std::string ipip, std::string vxlan) {
  api::IPPool pool;
  // The name must be built before cidr is moved into the spec on the next line.
  pool.metadata.name = "p-" + cidr;
  pool.spec.cidr = std::move(cidr);
  pool.spec.ipipMode = std::move(ipip);
  pool.spec.vxlanMode = std::move(vxlan);
  return Put(model::ResourceKey{.name = pool.metadata.name, .kind = "IPPool"}, pool);
}

TEST(EncapsulationCalculator, StartUpPoolsAndOverrides) {
  tests::LogCapture logs;
  config::Config config = config::New();
  std::vector<model::KVPair> pools = {ResourcePool("10.65.0.0/16", "Always", ""),
                                      ResourcePool("10.66.0.0/16", "Sometimes", "Always"),
                                      ResourcePool("10.67.0.0/16", "Never", "Bad"),
                                      ResourcePool("fd00::/64", "", "CrossSubnet"),
                                      ResourcePool("10.68.0.0/16", "Never", "Never"),
                                      Put(model::ResourceKey{.name = "x", .kind = "IPPool"}, api::Profile{})};
  EncapsulationCalculator calc(&config, pools);
  EXPECT_EQ(calc.Flags(), (config::EncapsulationFlags{.IPIPEnabled = true, .VXLANEnabledV6 = true}))
      << "pools with invalid modes are left out; no-encap routes are off by default";
  int ignored = 0;
  for (const auto& line : logs.LinesAt(log::Level::kInfo)) {
    if (line.message.find(". Ignoring.") != std::string::npos) {
      ++ignored;
    }
  }
  EXPECT_EQ(ignored, 3);
  const std::vector<tests::LogCapture::Line> lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.message.find("invalid IPIPMode \"Sometimes\" for 10.66.0.0/16") != std::string::npos;
  }));

  config.ProgramClusterRoutes = "EnabledNoEncapOnly";
  config.IpInIpEnabled = false;
  config.VXLANEnabled = true;
  EXPECT_EQ(calc.Flags(), (config::EncapsulationFlags{.VXLANEnabled = true, .VXLANEnabledV6 = true, .NoEncapNeeded = true}));
}

TEST(EncapsulationCalculatorDeathTest, InvalidVXLANPoolCIDREndsTheProcess) {
  // In this style the child runs the test binary afresh instead of carrying on from a plain fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config::Config config = config::New();
  std::vector<model::KVPair> pools = {ResourcePool("10.65.0.0/33", "", "Always")};
  EXPECT_EXIT(EncapsulationCalculator(&config, pools), ::testing::ExitedWithCode(1), "Invalid CIDR");
}

}  // namespace
}  // namespace nerova::tovak::calc
