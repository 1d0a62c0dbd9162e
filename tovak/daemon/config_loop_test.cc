// The configuration loop over a real etcd, on a fake clock where it waits.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "tovak/daemon/config_loop.h"

#include "api/cluster_information.h"
#include "api/ippool.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/etcdv3/client.h"
#include "lib/health/health.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/k8s/meta/time.h"
#include "platform/os/env.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::daemon {
namespace {

namespace log = platform::log;
namespace model = backend::model;
namespace v3 = ::nerova::api;
using namespace std::chrono_literals;

// Runs LoadConfiguration against a real etcd and checks which settings win, how failures are
// retried and how many datastore clients are counted. The fixture writes resources through its own
// backend client, Load reads them through the clients the loop makes, and a fake environment and a
// file supply the local settings. Tests that expect a retry run Load on another thread and move
// the fake clock, since its seconds pass through Advance. Tests that expect the restart exit run
// the loop as a child process and judge its exit code and output. ApplyBPFOverrides is tested
// apart, without etcd.
class ConfigLoopOverEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    NEROVA_ASSERT_OK_AND_ASSIGN(server_, tests::EtcdServer::Start());
    NEROVA_ASSERT_OK_AND_ASSIGN(backend_, backend::etcdv3::NewEtcdV3Client({.etcdEndpoints = server_->Endpoint()}));
    // The host name node1 ties the sources together: it selects the "node.node1" resource and the
    // Node whose labels the selectors are matched against.
    env_ = std::make_unique<platform::os::FakeEnv>(std::initializer_list<std::pair<const std::string, std::string>>{
        {"DATASTORE_TYPE", "etcdv3"},
        {"ETCD_ENDPOINTS", server_->Endpoint()},
        {"TOVAK_TOVAKHOSTNAME", "node1"}});
    // Just the path is set here. Tests that never call WriteFile load with no file at it, and
    // loading still has to succeed.
    configFile_ = (dir_ / "tovak.cfg").string();
    RegisterStartupReporter(health_);
  }

  // Stores object under its own metadata name. The kind is not derived from T, so the caller must
  // pass the one that belongs to the type. A failed ASSERT_OK leaves this helper but not the
  // calling test.
  template <class T>
  void Put(std::string_view kind, T object) {
    // The key copies the name before the value moves object away; braced initialisers are
    // evaluated left to right, so this order must stay.
    model::KVPair kv{.key = model::ResourceKey{.name = object.metadata.name, .kind = std::string(kind)},
                     .value = model::Value::Make(std::move(object))};
    ASSERT_OK(backend_->Apply(ctx_, kv));
  }
  void Delete(std::string_view kind, std::string_view name) {
    ASSERT_OK(backend_->Delete(ctx_, model::ResourceKey{.name = std::string(name), .kind = std::string(kind)}, ""));
  }
  // Rewrites the same "default" resource each time, so a later call flips the flag that the loop
  // reads on its next pass.
  void Ready(bool ready) {
    Put("ClusterInformation", v3::ClusterInformation{.metadata = {.name = "default"},
                                                     .spec = {.clusterGUID = "abc", .datastoreReady = ready}});
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next step of the test. Earlier content is replaced.
  void WriteFile(const std::string& text) { std::ofstream(configFile_) << text; }
  void Setenv(const std::string& name, const std::string& value) { ASSERT_OK(env_->Set(name, value)); }

  // Blocks for as long as passes fail, because the loop's 1 s waits run on clock_. Called
  // directly, it returns only if the first pass succeeds.
  LoadedConfig Load() { return LoadConfiguration(configFile_, health_, {.clock = &clock_, .env = env_.get()}); }

  tests::TempDir dir_;
  std::string configFile_;
  const Context ctx_ = Context::Background();
  std::unique_ptr<tests::EtcdServer> server_;
  std::shared_ptr<backend::api::Client> backend_;
  std::unique_ptr<platform::os::FakeEnv> env_;
  stdx::clock::FakeClock clock_;
  // Built from clock_, so it has to be declared after it.
  health::HealthAggregator health_{clock_};
};

// Builds a configuration that sets logSeveritySys, with a creation time for the age comparison.
// The time must be valid, as the parse result is dereferenced unchecked.
v3::TovakConfiguration Scoped(std::string name, std::optional<std::string> nodeSelector, std::string sys,
                              std::string created) {
  v3::TovakConfiguration c{.metadata = {.name = std::move(name)}};
  c.spec.nodeSelector = std::move(nodeSelector);
  c.spec.logSeveritySys = std::move(sys);
  c.metadata.creationTimestamp = *platform::k8s::meta::ParseTime(created);
  return c;
}

// One parameter per level shows which source wins: the environment, the file, the node's own
// resource, the oldest matching selector-scoped resource, then "default".
TEST_F(ConfigLoopOverEtcd, SourcesInPriorityOrder) {
  Ready(true);
  v3::TovakConfiguration global{.metadata = {.name = "default"}};
  // The port numbers name their source. PrometheusMetricsPort uses 100x and HealthPort 200x, where
  // x is 1 for the environment, 2 for the file, 3 for the node's resource, 4 for a selector-scoped
  // one and 5 for "default".
  global.spec.prometheusMetricsPort = 1005;
  global.spec.healthPort = 2005;
  global.spec.logSeverityFile = "Error";
  global.spec.logSeveritySys = "Error";
  global.spec.logSeverityScreen = "Error";
  Put("TovakConfiguration", global);
  v3::TovakConfiguration host{.metadata = {.name = "node.node1"}};
  host.spec.prometheusMetricsPort = 1003;
  host.spec.healthPort = 2003;
  host.spec.logSeverityFile = "Debug";
  Put("TovakConfiguration", host);
  // Matches node1 as well, but is a month younger than "older". It is written first and sorts
  // first by name, so taking the first match instead of the oldest would give TRACE below.
  v3::TovakConfiguration newer = Scoped("newer", "zone == 'a'", "Trace", "2024-02-01T00:00:00Z");
  newer.spec.healthPort = 2004;
  Put("TovakConfiguration", newer);
  v3::TovakConfiguration older = Scoped("older", "zone == 'a'", "Warning", "2024-01-01T00:00:00Z");
  older.spec.prometheusMetricsPort = 1004;
  older.spec.logSeverityFile = "Info";
  Put("TovakConfiguration", older);
  // Older than both matching resources, yet its selector wants zone b while the node has zone a.
  Put("TovakConfiguration", Scoped("other-zone", "zone == 'b'", "Info", "2023-01-01T00:00:00Z"));
  // The selector all() and the 2020 date would make this one win if resources with a "node." name
  // were considered; LogSeveritySys would then be FATAL.
  Put("TovakConfiguration", Scoped("node.node2", "all()", "Fatal", "2020-01-01T00:00:00Z"));
  // The unfinished selector must cost only this resource: it is skipped with a warning and the
  // pass goes on.
  Put("TovakConfiguration", Scoped("broken", "zone == ", "Fatal", "2020-01-01T00:00:00Z"));
  apis::internalapi::Node node{.metadata = {.name = "node1"}};
  node.metadata.labels = {{"zone", "a"}};
  Put("Node", node);
  WriteFile("[global]\nPrometheusMetricsPort = 1002\nHealthPort = 2002\n");
  Setenv("TOVAK_PROMETHEUSMETRICSPORT", "1001");

  tests::LogCapture logs;
  // The clock is never advanced here, so a return also shows that the first pass succeeded.
  LoadedConfig loaded = Load();
  EXPECT_EQ(loaded.config.PrometheusMetricsPort, 1001) << "environment";
  EXPECT_EQ(loaded.config.HealthPort, 2002) << "file";
  // Severities come out in upper case: "Debug" in the resource is "DEBUG" in the loaded
  // configuration.
  EXPECT_EQ(loaded.config.LogSeverityFile, "DEBUG") << "node.<host>";
  // "older" dates from January and "newer" from February 2024, so WARNING is expected and not
  // TRACE.
  EXPECT_EQ(loaded.config.LogSeveritySys, "WARNING") << "the oldest matching selector-scoped resource";
  EXPECT_EQ(loaded.config.LogSeverityScreen, "ERROR") << "default; a node. name is never selector-scoped";
  EXPECT_EQ(loaded.clientsCreated, 2);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Failed to parse nodeSelector during startup config loading, skipping"));
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "no Kubernetes client available"));
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Vunda not enabled."));
  EXPECT_EQ(loaded.k8sVersion, "");
  ASSERT_NE(loaded.discoverer, nullptr);
  EXPECT_FALSE(loaded.discoverer->VundaEnabled());
  ASSERT_NE(loaded.backendClient, nullptr);
  ASSERT_NE(loaded.v3Client, nullptr);
}

// Without a true ready flag the loop waits, reporting live and ready, and counts no client
// until the flag comes.
TEST_F(ConfigLoopOverEtcd, WaitsForTheReadyFlag) {
  Ready(false);
  auto loading = std::async(std::launch::async, [&] { return Load(); });
  // Waits until the loop is parked on its timer. Advancing earlier could move the clock before the
  // timer exists, and the loop would then sleep on.
  clock_.WaitForTimers(1);
  EXPECT_FALSE(health_.Summary().ready) << "a pass starts not ready";
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1s);
    clock_.WaitForTimers(1);
    EXPECT_TRUE(health_.Summary().live);
    EXPECT_TRUE(health_.Summary().ready) << "ready after each second of the wait";
  }
  // The flag is set before the clock moves, so the pass woken by this last second already finds it
  // true.
  Ready(true);
  clock_.Advance(1s);
  LoadedConfig loaded = loading.get();
  EXPECT_EQ(loaded.clientsCreated, 2) << "the wait counts no client";
}

// The encapsulation flags from the pools and the overriding parameters.
TEST_F(ConfigLoopOverEtcd, EncapsulationFromPools) {
  Ready(true);
  // A case gives the pools to store, the variables to set and the flags expected; flags not named
  // in want are expected to be false.
  struct Case {
    std::string name;
    std::vector<v3::IPPool> pools;
    std::map<std::string, std::string> env;
    config::EncapsulationFlags want;
  };
  // The arguments run ipip then vxlan, while the fields are filled the other way round. For
  // example, "Always", "Never" gives ipipMode Always and vxlanMode Never.
  auto pool = [](std::string name, std::string cidr, std::string ipip, std::string vxlan) {
    return v3::IPPool{.metadata = {.name = std::move(name)},
                      .spec = {.cidr = std::move(cidr), .vxlanMode = std::move(vxlan), .ipipMode = std::move(ipip)}};
  };
  const std::vector<Case> cases = {
      {"ip-in-ip", {pool("p", "10.0.0.0/16", "Always", "Never")}, {}, {.IPIPEnabled = true}},
      {"vxlan v4", {pool("p", "10.0.0.0/16", "Never", "Always")}, {}, {.VXLANEnabled = true}},
      {"vxlan v6", {pool("p", "fd00::/64", "Never", "CrossSubnet")}, {}, {.VXLANEnabledV6 = true}},
      {"IpInIpEnabled false wins",
       {pool("p", "10.0.0.0/16", "Always", "Never")},
       {{"TOVAK_IPINIPENABLED", "false"}},
       {}},
      {"no encap, Enabled",
       {pool("p", "10.0.0.0/16", "Never", "Never")},
       {{"TOVAK_PROGRAMCLUSTERROUTES", "Enabled"}},
       {.NoEncapNeeded = true}},
      {"no encap, EnabledNoEncapOnly",
       {pool("p", "10.0.0.0/16", "Never", "Never")},
       {{"TOVAK_PROGRAMCLUSTERROUTES", "EnabledNoEncapOnly"}},
       {.NoEncapNeeded = true}},
      {"no encap, EnabledIPIPOnly",
       {pool("p", "10.0.0.0/16", "Never", "Never")},
       {{"TOVAK_PROGRAMCLUSTERROUTES", "EnabledIPIPOnly"}},
       {}},
      {"no encap, Disabled",
       {pool("p", "10.0.0.0/16", "Never", "Never")},
       {{"TOVAK_PROGRAMCLUSTERROUTES", "Disabled"}},
       {}},
  };
  for (const Case& c : cases) {
    for (const v3::IPPool& p : c.pools) {
      Put("IPPool", p);
    }
    for (const auto& [name, value] : c.env) {
      Setenv(name, value);
    }
    LoadedConfig loaded = Load();
    EXPECT_EQ(loaded.config.Encapsulation, c.want) << c.name;
    // The environment and etcd are shared by the cases, so each one removes what it added. A
    // leftover TOVAK_IPINIPENABLED or pool could otherwise change the flags of a later case.
    for (const auto& [name, value] : c.env) {
      ASSERT_OK(env_->Unset(name));
    }
    for (const v3::IPPool& p : c.pools) {
      Delete("IPPool", p.metadata.name);
    }
  }
}

// The Kubernetes version comes from the API server the kubeconfig of KUBECONFIG names; a
// kubeconfig naming a closed port gives an empty version and start-up goes on.
TEST_F(ConfigLoopOverEtcd, KubernetesVersionThroughKubeconfig) {
  Ready(true);
  tests::k8s_apiserver::ApiServer apiServer;
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string url, apiServer.StartHttp());
  // Writes to the same path on each call, so the second call replaces the first server's address.
  auto kubeconfig = [&](const std::string& server) {
    const std::string path = (dir_ / "kubeconfig").string();
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " << server
                        << "\ncontexts:\n- name: x\n  context:\n    cluster: c\n    user: u\ncurrent-context: x\n"
                        << "users:\n- name: u\n  user: {}\n";
    return path;
  };
  Setenv("KUBECONFIG", kubeconfig(url));
  {
    LoadedConfig loaded = Load();
    EXPECT_EQ(loaded.k8sVersion, "v1.32.0");
    EXPECT_NE(loaded.k8sClientSet, nullptr);
  }
  // The port is picked as free, so no API server is expected to answer there and reading the
  // version fails.
  Setenv("KUBECONFIG", kubeconfig("http://127.0.0.1:" + std::to_string(tests::FreeLoopbackPort())));
  tests::LogCapture logs;
  // Returns without the clock being moved: a failed version read is logged but does not make the
  // pass fail.
  LoadedConfig loaded = Load();
  EXPECT_EQ(loaded.k8sVersion, "");
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Couldn't read server version from server"));
}

// The loop as the agent runs it, in its own process on a clock that moves on by itself.
tests::ProcessResult RunLoop(const std::string& configFile, std::vector<std::string> env) {
  env.push_back("TOVAK_TOVAKHOSTNAME=node1");
  env.push_back("DATASTORE_TYPE=etcdv3");
  env.push_back("TOVAK_LOGSEVERITYSCREEN=info");  // the early screen level
  // A child process is needed because the restart exit would end the test program itself.
  auto run = tests::RunProcess({NEROVA_DAEMON_CHILD, "configloop", configFile}, {.env = std::move(env)});
  EXPECT_TRUE(run) << run.error();
  // If the child could not be run, the expectation above has already failed and the caller goes on
  // with an empty result.
  return run ? *run : tests::ProcessResult{};
}

// One failed pool list after the first client: once loading succeeds the process restarts
// (129) instead of running with the abandoned client; without the failure it runs on.
TEST_F(ConfigLoopOverEtcd, FailedPassAfterTheFirstClientRestarts) {
  Ready(true);
  const std::string endpoints = "ETCD_ENDPOINTS=" + server_->Endpoint();
  // The first pass makes one client and then fails to list the pools. The second makes two more,
  // so loading ends with 3, over the limit of two that CheckClientCount allows.
  tests::ProcessResult failed = RunLoop(configFile_, {endpoints, "NEROVA_TEST_FAIL_POOL_LISTS=1"});
  EXPECT_EQ(failed.exitCode, 129) << failed.out << failed.err;
  const std::string failedOutput = failed.out + failed.err;
  EXPECT_NE(failedOutput.find("Failed to list IP Pools"), std::string::npos) << failedOutput;
  EXPECT_NE(failedOutput.find("Restarting to avoid leaking datastore connections"), std::string::npos) << failedOutput;
  EXPECT_NE(failedOutput.find("rc=129"), std::string::npos) << failedOutput;

  // With no failure the count stays at 2, which is not more than two, so the child runs on to a
  // normal exit.
  tests::ProcessResult clean = RunLoop(configFile_, {endpoints});
  EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  EXPECT_NE((clean.out + clean.err).find("loaded clients=2"), std::string::npos) << clean.out << clean.err;
}

// A datastore that keeps failing the reads (the cluster information stored damaged): every pass
// counts its client, and past 60 the next pass ends the process with the restart code.
TEST_F(ConfigLoopOverEtcd, OverSixtyClientsRestartWhileTheDatastoreKeepsFailing) {
  NEROVA_ASSERT_OK_AND_ASSIGN(
      std::string path,
      model::Key(model::ResourceKey{.name = "default", .kind = "ClusterInformation"}).DefaultPath());
  // The text is put straight into etcd under the key's path, since a write through the backend
  // client would store a well-formed record.
  ASSERT_OK(server_->EtcdctlOk({"put", path, "{not json"}));
  tests::ProcessResult run = RunLoop(configFile_, {"ETCD_ENDPOINTS=" + server_->Endpoint()});
  EXPECT_EQ(run.exitCode, 129) << run.out.substr(0, 2000) << run.err.substr(0, 2000);
  const std::string output = run.out + run.err;
  EXPECT_NE(output.find("Restarting to avoid leaking datastore connections"), std::string::npos);
  // Pass 61 starts with 60 clients counted, which is not yet over 60, so it runs and fails too.
  // Pass 62 finds 61 and ends the process before reading anything.
  EXPECT_EQ(tests::CountOccurrences(output, "Failed to get config from datastore"), 61u)
      << "one client per pass, the 62nd pass ends the process";
}

// A failed discovery comes after both clients: each such pass counts two, so the 32nd pass
// ends the process.
TEST_F(ConfigLoopOverEtcd, FailedDiscoveryCountsTwoClientsAPass) {
  Ready(true);
  // A service name switches discovery on, but the test supplies no kubeconfig for a Kubernetes
  // client to look the service up with.
  tests::ProcessResult run = RunLoop(configFile_, {"ETCD_ENDPOINTS=" + server_->Endpoint(),
                                                   "TOVAK_VUNDAK8SSERVICENAME=nerova-vunda"});
  EXPECT_EQ(run.exitCode, 129) << run.out.substr(0, 2000) << run.err.substr(0, 2000);
  const std::string output = run.out + run.err;
  // Pass 31 starts at 60 clients and still runs, leaving 62; pass 32 then exits.
  EXPECT_EQ(tests::CountOccurrences(output, "Vunda discovery enabled but discovery failed."), 31u)
      << "two clients per pass: 62 after 31 passes";
}

// A file that does not parse is retried every second, counting no client, until it does.
TEST_F(ConfigLoopOverEtcd, UnparsableFileRetried) {
  Ready(true);
  WriteFile("[global\nHealthPort = 1\n");
  tests::LogCapture logs;
  auto loading = std::async(std::launch::async, [&] { return Load(); });
  clock_.WaitForTimers(1);
  clock_.Advance(1s);
  clock_.WaitForTimers(1);
  // The loop is parked on its timer at this point, so it cannot read a half-written file. Two
  // passes have failed by now, and the next one succeeds.
  WriteFile("[global]\nHealthPort = 7777\n");
  clock_.Advance(1s);
  LoadedConfig loaded = loading.get();
  EXPECT_EQ(loaded.config.HealthPort, 7777);
  EXPECT_EQ(loaded.clientsCreated, 2);
  EXPECT_GE(logs.LinesAt(log::Level::kError).size(), 2u);
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to load configuration file"));
}

TEST(ApplyBPFOverrides, TurnsBPFOffWhenUnsupported) {
  config::Config cfg = config::New();
  // Set from the environment, a high-priority source, so the test shows that the internal override
  // outranks it.
  ASSERT_TRUE(cfg.UpdateFrom({{"BPFEnabled", "true"}}, config::Source::kEnvironmentVariable));
  int checks = 0;
  auto unsupported = [&]() -> Result<void> {
    ++checks;
    return Error::New("BPF dataplane is not supported on Windows");
  };
  tests::LogCapture logs;
  ApplyBPFOverrides(cfg, unsupported);
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(cfg.BPFEnabled);
  // The raw value has to change along with the parsed field, otherwise the two would disagree
  // about the mode.
  EXPECT_EQ(cfg.RawValues()["BPFEnabled"], "false");
  EXPECT_TRUE(logs.Logged(log::Level::kError,
                          "BPF dataplane mode enabled but not supported by the kernel.  Disabling BPF mode."));
  // Off already: the check is not run.
  ApplyBPFOverrides(cfg, unsupported);
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace nerova::tovak::daemon
