/*
 * Tests the calculator on its own with a start-up list of pool resources: how modes are
 * classified, which entries are skipped, how config overrides change the flags, and that a
 * malformed VXLAN CIDR ends the process. Skipped entries are checked through captured log lines,
 * since the constructor reports them in no other way.
 */
#include "tovak/calc/sequencer/encapsulation.h"

#include "api/ippool.h"
#include "api/profile.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "platform/log/log.h"
#include "tests/support/calc/updates.h"
#include "tests/support/log_capture.h"
#include "tovak/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// The resolver's reporting, on the pass-through's dispatcher, is in encapsulation_resolver_test.cc.

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace log = platform::log;
using backend::api::Update;
using tests::calc::Put;

Update ResourcePool(std::string cidr, std::string ipip, std::string vxlan) {
  api::IPPool pool;
  // The name is built before the next line moves cidr away.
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
  // The three are the modes "Sometimes" and "Bad", and the profile stored under a pool's key.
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
  // This style runs the test binary afresh for the child process instead of only forking, which
  // matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config::Config config = config::New();
  // The prefix length 33 exceeds IPv4's 32 bits. VXLAN has to be on, as the CIDR is not parsed
  // otherwise.
  std::vector<model::KVPair> pools = {ResourcePool("10.65.0.0/33", "", "Always")};
  EXPECT_EXIT(EncapsulationCalculator(&config, pools), ::testing::ExitedWithCode(1), "Invalid CIDR");
}

}  // namespace
}  // namespace nerova::tovak::calc
