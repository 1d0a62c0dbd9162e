/*
 * Checks the dataplane entry points against a simulated host kept in a temporary folder. The main
 * test plays the CNI plugin through one handle on that folder, starts the driver through another,
 * and then polls the first handle until the driver's rules show up. Cases that end the process or
 * alter its metrics registry run in child processes, so they leave the other tests undisturbed.
 */
#include "tovak/dataplane/dataplane.h"

#include "lib/prometheus/collectors.h"
#include "lib/prometheus/registry.h"
#include "platform/hns/simulator.h"
#include "tests/support/promtool.h"
#include "tests/support/temp_dir.h"
#include "tovak/config/config_testing.h"
#include "tovak/dataplane/windows/win_dataplane_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace nerova::tovak::dataplane {
namespace {

namespace wt = windows::testing;

// Waits (at most a minute) until the endpoint holds more rules than the CNI's one.
void WaitForOurRules(platform::hns::SimulatedHns& sim, const std::string& endpointId) {
  // A steady clock keeps the limit at a minute even if the wall clock is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    auto acls = sim.AclsOf(endpointId);
    // A failed read counts as not ready yet and is tried again. A size of 1 is just the CNI's own
    // rule, so 2 is the first size that shows the driver's work.
    if (acls && acls->size() > 1) {
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Throwing ends the calling test, whereas a fatal assertion in this helper would only return
      // from the helper.
      throw std::runtime_error("the driver never applied the endpoint's rules");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The driver programs the node's shared host state: an endpoint the CNI plugin made (another
// process, the same state folder) gets its rules after in-sync.
TEST(StartDataplaneDriver, ProgramsTheNodesSharedHost) {
  tests::TempDir root;
  platform::os::FakeEnv env({{"NEROVA_SIM_ROOT", root.Path().string()}});
  auto cni = platform::hns::SimulatedHns::OpenFromEnv(env);
  ASSERT_TRUE(cni) << cni.error();
  auto net = (*cni)->GetHns().CreateNetwork(wt::NetworkOf(wt::kNetwork, "L2Bridge"));
  ASSERT_TRUE(net);
  auto ep = (*cni)->GetHns().CreateEndpoint(wt::EndpointOf("web", net->id, "10.244.1.5"));
  ASSERT_TRUE(ep);
  ASSERT_TRUE((*cni)->GetHns().HotAttachEndpoint("c1", ep->id));
  // Leaves exactly one rule on the endpoint, the baseline that WaitForOurRules compares with.
  ASSERT_TRUE((*cni)->GetHns().ApplyAclPolicies(ep->id, {wt::CniDefaultDeny()}));

  config::Config conf = config::testing::NewTestConfig();
  health::HealthAggregator health;
  wt::NoStaticRules rules;
  // Declared, like env, health and rules, before the driver that is given access to it, so it
  // outlives the driver.
  bool called = false;
  StartedDriver started = StartDataplaneDriver(
      conf, &health, [&] { called = true; }, [&](Error) { called = true; }, {.env = &env, .staticRules = &rules});
  ASSERT_NE(started.driver, nullptr);
  EXPECT_FALSE(started.processId.has_value());
  ASSERT_TRUE(started.driver->SendMessage(wt::WepUpdate("web", {"10.244.1.5/32"})));
  ASSERT_TRUE(started.driver->SendMessage(wt::InSync()));
  WaitForOurRules(**cni, ep->id);
  // Destroyed before the check, so a callback made during teardown would be noticed too.
  started.driver.reset();
  EXPECT_FALSE(called);
}

TEST(StartDataplaneDriverDeathTest, AHostThatCannotBeOpenedIsFatal) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters once threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::os::FakeEnv env;  // no NEROVA_SIM_ROOT
  config::Config conf = config::testing::NewTestConfig();
  // The null aggregator and callbacks are never reached, because opening the host fails first. The
  // text is matched against the child's stderr.
  EXPECT_EXIT(StartDataplaneDriver(conf, nullptr, nullptr, nullptr, {.env = &env}), ::testing::ExitedWithCode(1),
              "Failed to open the host networking service");
}

TEST(SupportsBPF, NeverOnWindows) {
  auto r = SupportsBPF();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "BPF dataplane is not supported on Windows");
}

// Each pair of switches leaves exactly the collectors it wants in the process registry (each
// case in a child process, since the registry is the process's).
TEST(ConfigurePrometheusMetrics, KeepsTheCollectorsTheSwitchesWant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool runtime : {true, false}) {
    for (bool process : {true, false}) {
      SCOPED_TRACE(std::to_string(runtime) + std::to_string(process));
      // The child exits with 0 only if the scrape and the registration flags both agree with the
      // switches, and with 3 otherwise. For the pair true and false, traced as "10",
      // runtime_threads must be present and process_resident_memory_bytes absent.
      EXPECT_EXIT(
          {
            config::Config conf = config::testing::NewTestConfig();
            conf.PrometheusGoMetricsEnabled = runtime;
            conf.PrometheusProcessMetricsEnabled = process;
            ConfigurePrometheusMetrics(conf);
            const std::string scrape = prometheus::ProcessRegistry().Scrape();
            const bool ok = (scrape.find("runtime_threads") != std::string::npos) == runtime &&
                            (scrape.find("process_resident_memory_bytes") != std::string::npos) == process &&
                            prometheus::RuntimeCollector().Registered() == runtime &&
                            prometheus::ProcessCollector().Registered() == process;
            std::exit(ok ? 0 : 3);
          },
          ::testing::ExitedWithCode(0), "");
    }
  }
  // Both on: nothing changes, and promtool reads the scrape.
  config::Config conf = config::testing::NewTestConfig();
  // Runs in the test process itself, which is harmless to later tests because nothing is
  // unregistered. It relies on the test configuration having both switches on.
  ConfigurePrometheusMetrics(conf);
  const std::string scrape = prometheus::ProcessRegistry().Scrape();
  EXPECT_NE(scrape.find("runtime_threads"), std::string::npos);
  EXPECT_NE(scrape.find("process_cpu_seconds_total"), std::string::npos);
  tests::ExpectPromtoolReads(scrape);
}

}  // namespace
}  // namespace nerova::tovak::dataplane
