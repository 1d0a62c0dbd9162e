/*
 * Feeds a small graph two policies and three workload endpoints, then reads the two gauges back as
 * scrape text from the process's registry. The same text goes to promtool as an outside check of
 * the format. A separate registry shows that the gauges' names can be registered only once.
 */
#include "tovak/calc/policy_resolver.h"

#include "lib/prometheus/registry.h"
#include "tests/support/calc/mini_graph.h"
#include "tests/support/calc/updates.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tovak/calc/policy_resolver_testing.h"
#include "tovak/calc/policy_updates_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nerova::tovak::calc {
namespace {

using namespace policyresolvertesting;
using tests::calc::MiniGraph;
using tests::calc::Put;

// The two gauges scrape from the process's registry with their names and help texts and
// promtool reads them without a remark; they count the local endpoints and the policies that
// select one.
TEST(PolicyResolver, GaugesScrapeAndCount) {
  // Neither an in-sync status nor a flush is sent, so the counts must follow from the updates
  // alone. The endpoint on node-b is not local, which leaves two endpoints; "web" selects both but
  // counts once, and "none" selects nothing, which leaves one policy.
  MiniGraph g;
  g.Send({Put(Pol("web"), Policy("app == 'web'", 10)), Put(Pol("none"), Policy("app == 'x'", 10)),
          Put(Wep("w1"), Endpoint({{"app", "web"}})), Put(Wep("w2"), Endpoint({{"app", "web"}})),
          Put(Wep("r", "node-b"), Endpoint({{"app", "web"}}))});
  const std::string scrape = prometheus::ProcessRegistry().Scrape();
  EXPECT_THAT(scrape, ::testing::HasSubstr("# HELP tovak_active_local_endpoints Number of active endpoints on this "
                                           "host.\n# TYPE tovak_active_local_endpoints gauge\n"
                                           "tovak_active_local_endpoints 2\n"));
  EXPECT_THAT(scrape, ::testing::HasSubstr("# HELP tovak_active_local_policies Number of active policies on this "
                                           "host.\n# TYPE tovak_active_local_policies gauge\n"
                                           "tovak_active_local_policies 1\n"));
  // A registry of its own keeps this step independent of the gauges that the graph already uses.
  prometheus::Registry taken;
  ASSERT_TRUE(RegisterPolicyResolverMetrics(taken));
  EXPECT_FALSE(RegisterPolicyResolverMetrics(taken));

  const bool havePromtool = tests::RunProcess({"promtool", "--version"}).value_or(tests::ProcessResult{}).exitCode == 0;
  NEROVA_REQUIRE(havePromtool, "promtool", "prometheus");
  // promtool reads the metrics from standard input and exits with a non-zero code for lint remarks
  // as well as for parse errors.
  auto check = tests::RunProcess({"promtool", "check", "metrics"}, {.stdinText = scrape});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->exitCode, 0) << check->out << check->err << "\n" << scrape;
}

}  // namespace
}  // namespace nerova::tovak::calc
