#include "platform/hns/forwarding_runner.h"

#include "platform/hns/simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nerova::platform::hns {
namespace {

using ::testing::ElementsAre;

// Records what it is asked to run and answers exit status 7.
class RecordingRunner final : public os::ProcessRunner {
 public:
  Result<os::ProcessResult> Run(const Context&, const std::string&, const std::vector<std::string>& args) override {
    scripts.push_back(args.back());
    return os::ProcessResult{7, "", ""};
  }
  std::vector<std::string> scripts;
};

// The forwarding command marks the simulated interface; a wrong index fails as a cmdlet does;
// other scripts, and near-misses of the command, go to the wrapped runner.
TEST(SimulatedForwardingRunner, MarksInterfacesAndPassesTheRest) {
  auto sim = SimulatedHns::InMemory();
  ASSERT_TRUE(sim->Mutate([](SimState& s) {
    s.interfaces.push_back(SimInterface{HostInterface{12, 1500, "Ethernet", "", kFlagUp}, {}, ""});
  }));
  RecordingRunner next;
  SimulatedForwardingRunner runner(sim->Host(), next);
  const Context ctx = Context::Background();
  const std::string ps = "C:\\ps.exe";

  auto ok = runner.Run(
      ctx, ps,
      {"-NoProfile", "-NonInteractive", "Set-NetIPInterface -ifIndex 12 -AddressFamily IPv4 -Forwarding Enabled"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->exitCode, 0);
  EXPECT_THAT(sim->Snapshot()->forwarding, ElementsAre(12));

  auto missing = runner.Run(
      ctx, ps,
      {"-NoProfile", "-NonInteractive", "set-netipinterface -IFINDEX 99 -addressfamily ipv4 -forwarding enabled"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exitCode, 1);
  EXPECT_THAT(missing->standardError, ::testing::HasSubstr("not found"));

  for (const std::string script :
       {"Get-ComputerInfo", "Set-NetIPInterface -ifIndex 12 -AddressFamily IPv6 -Forwarding Enabled",
        "Set-NetIPInterface -ifIndex x -AddressFamily IPv4 -Forwarding Enabled"}) {
    auto passed = runner.Run(ctx, ps, {"-NoProfile", "-NonInteractive", script});
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->exitCode, 7) << script;
  }
  EXPECT_EQ(next.scripts.size(), 3u);
}

}  // namespace
}  // namespace nerova::platform::hns
