// The agent as its users run it: the real executable's "component tovak" over a real etcd and
// the simulated host, policy judged at the host's ACLs, and the ways the process ends.

#include "tovak/daemon/run.h"

#include "tests/support/curl.h"
#include "tests/support/ports.h"
#include "tests/support/promtool.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tovak/config/config.h"
#include "tovak/daemon/agent_process_testing.h"
#include "tovak/daemon/shutdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace nerova::tovak::daemon {
namespace {

using testing::AgentProcess;
using testing::Await;
using namespace std::chrono_literals;

TEST(ResolveBuildInfo, TheGivenInformationOnlyWhenTheBuildCarriesNoVersion) {
  const BuildInfo built{.version = "v1.2.3", .buildDate = "2026-01-01", .gitRevision = "abc"};
  const BuildInfo given{.version = "v9", .buildDate = "d", .gitRevision = "r"};
  EXPECT_EQ(ResolveBuildInfo(built, given), built);
  EXPECT_EQ(ResolveBuildInfo({}, given), given);
  EXPECT_EQ(ResolveBuildInfo({}, {.version = "", .buildDate = "d", .gitRevision = ""}),
            BuildInfo{});  // an empty version replaces nothing
}

TEST(ConfigText, EveryParameterWithItsValue) {
  config::Config conf = config::New();
  ASSERT_TRUE(
      conf.UpdateFrom({{"TovakHostname", "node1"}, {"LogFilePath", "/tmp/agent/tovak.log"}, {"HealthPort", "9098"}},
                      config::Source::kEnvironmentVariable));
  const std::string text = ConfigText(conf);
  EXPECT_TRUE(text.starts_with("&{")) << text;
  EXPECT_NE(text.find(" TovakHostname:node1 "), std::string::npos) << text;
  EXPECT_NE(text.find(" HealthPort:9098 "), std::string::npos) << text;
  EXPECT_NE(text.find(" LogFilePath:/tmp/agent/tovak.log "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}")) << text;
}

TEST(SimulateDataRace, IncrementsAreLostButTheCounterMoves) {
  static std::atomic<int64_t> counter{0};
  SimulateDataRace(counter);
  Await("the racing tasks to count", [] { return counter.load() > 30; });
}

TEST_F(AgentProcess, PolicyReachesTheHostsAclsAndFollowsEdits) {
  NEROVA_REQUIRE(tests::HaveCurl(), "curl", "curl");
  // Not ready while the host refuses every ACL: the dataplane has not applied its first pass.
  ASSERT_TRUE(sim_->FailAlways({.operation = platform::hns::kOpApplyAclPolicies, .message = "refused"}));
  StartAgent();
  Await("an unready answer", [&] { return tests::Curl(Health("/readiness")).status == 503; });
  EXPECT_EQ(tests::Curl(Health("/liveness")).status, 200);
  ASSERT_TRUE(sim_->Mutate([](platform::hns::SimState& s) { s.faults = {}; }));
  Await("readiness", [&] { return tests::Curl(Health("/readiness")).status == 200; });
  EXPECT_EQ(tests::Curl(Health("/liveness")).status, 200);
  Await("web's and db's rules", [&] { return Allows("web", "10.244.2.7", 80) && Allows("db", "192.168.50.9", 5432); });

  // The global policy: the remote client reaches web on 80 only; the staged deny changes
  // nothing. The namespaced one: the network set reaches db on 5432 only; the rest of db's
  // traffic gets its profile's default.
  for (const auto& [pod, remote, port, allowed] : std::vector<std::tuple<std::string, std::string, uint16_t, bool>>{
           {"web", "10.244.2.7", 80, true},
           {"web", "10.244.2.7", 81, false},
           {"web", "10.244.1.6", 80, false},
           {"web", "192.168.50.9", 80, false},
           {"db", "192.168.50.9", 5432, true},
           {"db", "192.168.50.9", 5433, false},
           {"db", "192.168.51.9", 5432, false},
           {"db", "10.244.2.7", 5432, false},
           {"db", "10.244.2.7", 80, false},
       }) {
    EXPECT_EQ(Allows(pod, remote, port), allowed) << pod << " from " << remote << ":" << port;
  }

  // The metrics: the host gauge, the graph's, the dataplane's (with the run-time and process
  // collectors it keeps by default) and the log's series, in a scrape promtool reads. Without
  // flow logs the collector's series stay empty.
  const std::string metrics = Scrape();
  for (const std::string_view series :
       {"tovak_host{host=\"node1\"} 1", "tovak_calc_graph_output_events", "tovak_resync_state 3",
        "tovak_active_local_endpoints 2", "tovak_active_local_policies 3", "tovak_ipsets_total", "tovak_ipset_calls",
        "runtime_threads", "process_cpu_seconds_total", "tovak_logs_dropped", "tovak_log_errors",
        "tovak_collector_lookupcache_endpoints 0"}) {
    EXPECT_NE(metrics.find("\n" + std::string(series)), std::string::npos) << series;
  }
  tests::ExpectPromtoolReads(metrics);

  // A rule edit moves web's port; db's rules stay as they were.
  const std::vector<std::string> dbRules = Acls("db");
  Policy("default.web-from-client", 8080);
  Await("the edited rule", [&] { return Allows("web", "10.244.2.7", 8080); });
  EXPECT_FALSE(Allows("web", "10.244.2.7", 80));
  EXPECT_EQ(Acls("db"), dbRules);

  // A new local pod, its endpoint first as the CNI plugin makes it: the policy selecting it
  // reaches its endpoint; web's and db's rules stay as they were.
  const std::vector<std::string> webRules = Acls("web");
  LocalEndpoint("web2", "10.244.1.9");
  Pod("node1", "web2", "10.244.1.9", "web");
  Await("the new pod's rules", [&] { return Allows("web2", "10.244.2.7", 8080); });
  EXPECT_FALSE(Allows("web2", "10.244.2.7", 80));
  EXPECT_FALSE(Allows("web2", "192.168.50.9", 5432));
  EXPECT_EQ(Acls("web"), webRules);
  EXPECT_EQ(Acls("db"), dbRules);

  // The deleted policy leaves both web pods only their default; db keeps its rules.
  Delete("GlobalNetworkPolicy", "", "default.web-from-client");
  Await("the policy gone", [&] { return !Allows("web", "10.244.2.7", 8080) && !Allows("web2", "10.244.2.7", 8080); });
  EXPECT_EQ(Acls("db"), dbRules);

  const std::string log = Log();
  EXPECT_NE(agent_->Out().find("Tovak starting up"), std::string::npos);
  EXPECT_NE(log.find("Successfully loaded configuration."), std::string::npos);
  EXPECT_NE(log.find("Started the processing graph"), std::string::npos);

  // SIGTERM ends it at once with 1, the binder's sockets closed first.
  agent_->Signal(SIGTERM);
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, agent_->Wait());
  EXPECT_EQ(ended.exitCode, 1) << ended.err;
  EXPECT_NE(Log().find("Exiting immediately"), std::string::npos);
}

// The line's time stamp ("YYYY-MM-DD hh:mm:ss.mmm", its first 23 bytes) in milliseconds.
int64_t StampMillis(const std::string& line) {
  std::tm tm{};
  std::istringstream in(line.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  EXPECT_FALSE(in.fail()) << line;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + std::stoi(line.substr(20, 3));
}

TEST_F(AgentProcess, AChangedAgentConfigurationRestartsIt) {
  StartAgent();
  AwaitLog("Started the processing graph");
  Await("web's rules", [&] { return Acls("web").size() > 1; });
  // A changed cluster GUID reaches the driver and applies without a restart.
  Put("ClusterInformation", "", "default",
      R"({"spec":{"clusterGUID":"guid-2","clusterType":"k8s","datastoreReady":true}})");
  Await("the new GUID at the driver", [&] {
    for (const std::string& line : tests::SplitLines(Log())) {
      if (line.find("Received ConfigUpdate update") != std::string::npos && line.find("guid-2") != std::string::npos) {
        return true;
      }
    }
    return false;
  });
  EXPECT_FALSE(agent_->Exited());
  Put("TovakConfiguration", "", "default", R"({"spec":{"logPrefix":"changed-prefix"}})");
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, agent_->Wait());
  EXPECT_EQ(ended.exitCode, kRestartExitCode) << ended.err;
  EXPECT_NE(LastLogLine().find("Exiting for config change"), std::string::npos) << LastLogLine();

  // In the log, in this order: the GUID change applied live, the restart-worthy change, the
  // monitor taking the reason, its pause, and the exit at least 2 s after the pause began.
  const std::vector<std::string> lines = tests::SplitLines(Log());
  std::vector<size_t> at;
  for (const std::string_view wanted :
       {"Configuration value changed; change DOES NOT require Tovak to restart.",
        "Configuration value changed; change DOES require Tovak to restart.", "Tovak is shutting down",
        "Sleeping to avoid tight restart loop.", "Exiting for config change"}) {
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(wanted) != std::string::npos; });
    ASSERT_NE(found, lines.end()) << wanted;
    at.push_back(static_cast<size_t>(found - lines.begin()));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << ::testing::PrintToString(at);
  EXPECT_NE(lines[at[0]].find("key=\"ClusterGUID\""), std::string::npos) << lines[at[0]];
  EXPECT_NE(lines[at[1]].find("key=\"LogPrefix\""), std::string::npos) << lines[at[1]];
  EXPECT_NE(lines[at[2]].find("reason=\"config changed\""), std::string::npos) << lines[at[2]];
  // Both stamps truncate to the millisecond, so 2 s of sleep show as at least 1999 ms.
  EXPECT_GE(StampMillis(lines[at[4]]) - StampMillis(lines[at[3]]), 1999) << lines[at[3]] << "\n" << lines[at[4]];
}

TEST_F(AgentProcess, HangupRestartsIt) {
  StartAgent();
  AwaitLog("Started the processing graph");
  agent_->Signal(SIGHUP);
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, agent_->Wait());
  EXPECT_EQ(ended.exitCode, kRestartExitCode) << ended.err;
  EXPECT_NE(LastLogLine().find("Exiting for config change"), std::string::npos) << LastLogLine();
}

// A workload's enforcer on its own socket gets its stream, and the statistics it reports reach
// flow collection.
TEST_F(AgentProcess, AWorkloadsEnforcerGetsItsStreamAndReportsStatistics) {
  NEROVA_REQUIRE(tests::HaveCurl(), "curl", "curl");
  const std::string python = tests::PythonWith({"google.protobuf", "grpc"});
  NEROVA_REQUIRE(!python.empty(), "python3 with the grpc module", "python3-grpcio");
  tests::TempDir generated;
  ASSERT_TRUE(
      tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_TOVAK_PROTO_DIR, "tovakbackend.proto", generated.Path()));
  const std::filesystem::path sync = dir_.Path() / "policysync";
  std::filesystem::create_directories(sync / "mount" / "uid-web");
  std::filesystem::create_directories(sync / "creds");
  std::ofstream(sync / "creds" / "uid-web.json") << R"({"uid":"uid-web","workload":"web","namespace":"default"})";

  StartAgent({"TOVAK_FLOWLOGSLOCALREPORTER=Enabled"});
  const std::string socket = (sync / "mount" / "uid-web" / "socket").string();
  Await("the workload's socket", [&] { return std::filesystem::exists(socket); });
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult peer,
                              tests::RunProcess({python, std::string(NEROVA_DAEMON_TESTDATA) + "/policysync_peer.py",
                                                 generated.Path().string(), socket, "10.244.2.7", "10.244.1.5", "80"},
                                                {.timeout = 90s}));
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  EXPECT_NE(peer.out.find("msg workload_endpoint_update"), std::string::npos) << peer.out;
  EXPECT_NE(peer.out.find("msg in_sync"), std::string::npos) << peer.out;
  EXPECT_NE(peer.out.find("report True"), std::string::npos) << peer.out;

  const std::string metrics = "http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics";
  Await("the flow's record",
        [&] { return tests::Curl(metrics).body.find("\ntovak_collector_epstats 1\n") != std::string::npos; });
  // The collector's series: the record, its initial evaluation, the processed report, and the
  // lookups cache holding the three endpoints and the network set.
  const std::string scrape = tests::Curl(metrics).body;
  for (const std::string_view series :
       {"tovak_collector_policy_eval_flows_total{reason=\"initial\"} 1",
        "tovak_collector_dataplanestats_update_processing_latency_seconds_count 1",
        "tovak_collector_lookupcache_endpoints 3", "tovak_collector_lookupcache_networksets 1",
        "tovak_collector_dumpstats_latency_seconds_count", "tovak_collector_policy_eval_batches_total"}) {
    EXPECT_NE(scrape.find("\n" + std::string(series)), std::string::npos) << series << "\n" << scrape;
  }
  tests::ExpectPromtoolReads(scrape);

  // SIGTERM: the binder closes the workload's socket before the process ends with 1.
  agent_->Signal(SIGTERM);
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, agent_->Wait());
  EXPECT_EQ(ended.exitCode, 1) << ended.err;
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(ended.err.find("Sanitizer"), std::string::npos) << ended.err;
  EXPECT_NE(LastLogLine().find("Exiting immediately"), std::string::npos) << LastLogLine();
}

// The endpoint status reporter runs in the agent behind the connector's status dispatcher. The
// Windows driver reports no endpoint status and no "in sync" for it, so the reporter's ticks
// find nothing to write and it never resyncs: a status it does not know stays in the datastore.
TEST_F(AgentProcess, TheEndpointStatusReporterRunsWithNothingFromTheDriver) {
  const std::string stale = "/nerova/tovak/v2/no-region/host/node1/workload/k8s/stale/endpoint/eth0";
  ASSERT_OK(etcd_->EtcdctlOk({"put", stale, R"({"status":"down"})"}));
  StartAgent(
      {"TOVAK_ENDPOINTREPORTINGENABLED=true", "TOVAK_ENDPOINTREPORTINGDELAYSECS=0.01", "TOVAK_LOGSEVERITYFILE=Debug"});
  AwaitLog("Endpoint status reporting enabled, starting status reporter");
  AwaitLog("Starting endpoint status reporter loop with resync interval 1.8s, report rate limit: 1/10ms");
  Await("web's rules", [&] { return Allows("web", "10.244.2.7", 80); });
  Await("two resync ticks",
        [&] { return tests::CountOccurrences(Log(), "Endpoint status resync tick: scheduling cleanup") >= 2; });
  const std::string log = Log();
  EXPECT_NE(log.find("Unthrottled, 0 update(s) pending"), std::string::npos);
  EXPECT_EQ(log.find("Doing endpoint status resync"), std::string::npos);
  EXPECT_EQ(log.find("Writing endpoint status"), std::string::npos);
  NEROVA_ASSERT_OK_AND_ASSIGN(const std::string statuses,
                              etcd_->EtcdctlOk({"get", "--prefix", "--keys-only", "/nerova/tovak/v2/"}));
  std::vector<std::string> keys = tests::SplitLines(statuses);
  std::erase(keys, "");
  EXPECT_EQ(keys, std::vector<std::string>{stale});
}

// A fan-out cache address where nothing answers: the start gives up with the fatal line once
// 30 s have passed since the first attempt.
TEST_F(AgentProcess, AFanOutCacheThatNeverAnswersEndsIt) {
  const uint16_t port = tests::FreeLoopbackPort();  // claimed by this process, served by none
  StartAgent({"TOVAK_VUNDAADDR=127.0.0.1:" + std::to_string(port)});
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, agent_->Wait());
  EXPECT_EQ(ended.exitCode, 1) << ended.err;
  const std::string log = Log();
  EXPECT_NE(log.find("Connecting to Vunda."), std::string::npos);
  EXPECT_GE(tests::CountOccurrences(log, "Failed to connect to Vunda."), 2u);
  EXPECT_NE(log.find("Sleeping before Vunda connection retry..."), std::string::npos);
  EXPECT_NE(LastLogLine().find("Failed to connect to Vunda, giving up after timeout"), std::string::npos)
      << LastLogLine();
}

}  // namespace
}  // namespace nerova::tovak::daemon
