// Whole-graph scenarios read by outside tools: the messages decoded by Python's protobuf
// runtime, the metrics read by promtool.
#include "tests/support/calc/dataplane_model.h"

#include "lib/prometheus/registry.h"
#include "tests/support/process.h"
#include "tests/support/promtool.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/calc/graph/calc_graph_scenario_testing.h"
#include "tovak/calc/graph/calc_graph_testing.h"
#include "tovak/calc/pipeline/event_testing.h"

#include <absl/strings/escaping.h>
#include <absl/strings/str_split.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace graphtesting;  // NOLINT: the fixtures of this test
using scenariotesting::InSync;
using tests::calc::GraphHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The messages of one scenario, decoded by Python's protobuf runtime, carry the fields the
// dataplane reads: the set with its members, the policy with its tier and rule, the endpoint
// with its address and tiers.
TEST(CalcGraphScenario, MessagesDecodeInPython) {
  const std::string python = tests::PythonWith({"google.protobuf"});
  NEROVA_REQUIRE(!python.empty(), "python3 with the protobuf module", "python3-protobuf");
  tests::TempDir dir;
  ASSERT_OK(tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_TOVAK_PROTO_DIR, "tovakbackend.proto", dir.Path()));

  GraphHarness h({.config = BaseConfig(), .outputs = 1});
  h.Send({Tier(), Put(Pol("p"), PolicyFrom("app == 'web'", "role == 'db'")),
          Put(Wep("web"), Endpoint({{"app", "web"}}, "10.0.0.1/32")),
          Put(Wep("db-remote", "node-b"), Endpoint({{"role", "db"}}, "10.0.1.2/32"))});
  InSync(h);
  std::string input;
  std::string setID;
  for (const auto& [type, bytes] : h.Model(0).Encoded()) {
    if (type == "IPSetUpdate" || type == "ActivePolicyUpdate" || type == "WorkloadEndpointUpdate") {
      input += type + " " + absl::BytesToHexString(bytes) + "\n";
    }
  }
  ASSERT_EQ(h.Model(0).IPSets().size(), 1u);
  setID = h.Model(0).IPSets().begin()->first;
  NEROVA_ASSERT_OK_AND_ASSIGN(
      tests::ProcessResult run,
      tests::RunProcess({python, std::string(NEROVA_TOVAK_CALC_GRAPH_DIR) + "/testdata/decode_messages.py",
                         dir.Path().string()},
                        {.stdinText = input}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> lines = absl::StrSplit(run.out, '\n', absl::SkipEmpty());
  EXPECT_THAT(lines, ElementsAre("IPSetUpdate id=" + setID + " type=NET members=10.0.1.2/32",
                                 "ActivePolicyUpdate name=p kind=GlobalNetworkPolicy tier=default inbound=1 "
                                 "src_ip_set_ids=" + setID,
                                 "WorkloadEndpointUpdate workload=ns/web endpoint=eth0 state=active ipv4=10.0.0.1/32 "
                                 "tiers=default:p"));
}

// A scrape of every metric the graph and its driver keep passes promtool: the driver's five,
// the cluster statistics, and the active-selector, endpoint and policy gauges of this host.
TEST(CalcGraphScenario, MetricsScrapePassesPromtool) {
  GraphHarness h({.config = BaseConfig(), .outputs = 1});
  h.Send({Tier(), Put(Pol("p"), PolicyFrom("app == 'web'", "role == 'db'")),
          Put(Wep("web"), Endpoint({{"app", "web"}}, "10.0.0.1/32"))});
  InSync(h);
  const std::string process = prometheus::ProcessRegistry().Scrape();
  for (const char* name : {"tovak_active_local_selectors", "tovak_active_local_endpoints", "tovak_active_local_policies"}) {
    EXPECT_THAT(process, HasSubstr(std::string("\n") + name + " ")) << name;
  }
  for (const char* name : {"tovak_resync_state", "tovak_calc_graph_output_events", "tovak_calc_graph_update_time_seconds",
                           "tovak_cluster_num_hosts"}) {
    EXPECT_THAT(h.Scrape(), HasSubstr(name)) << name;
  }
  tests::ExpectPromtoolReads(h.Scrape() + process);
}

// A test-drained output gets what a modelled one gets, in the same order, and the harness goes
// while its drainer still waits on the queue.
TEST(CalcGraphScenario, TestDrainedOutputSeesTheModelledStream) {
  std::optional<GraphHarness> h(std::in_place, tests::calc::GraphHarnessOptions{
                                                   .config = BaseConfig(), .outputs = 1, .testOutputs = 1});
  std::vector<std::string> drained;
  std::jthread drainer([queue = h->TestOutput(0), &drained] {
    while (auto event = queue.Recv()) {
      drained.push_back(eventtesting::Describe(*event));
    }
  });
  h->Send({Tier(), Put(Pol("p"), PolicyFrom("app == 'web'", "role == 'db'")),
           Put(Wep("web"), Endpoint({{"app", "web"}}, "10.0.0.1/32")),
           Put(Wep("db-remote", "node-b"), Endpoint({{"role", "db"}}, "10.0.1.2/32"))});
  InSync(*h);
  const std::vector<std::string> modelled = h->Model(0).Texts();
  ASSERT_THAT(modelled, Not(IsEmpty()));
  h.reset();  // closes the test output: the drainer ends
  drainer.join();
  EXPECT_EQ(drained, modelled);
}

}  // namespace
}  // namespace nerova::tovak::calc
