// cni-plugin/pkg/dataplane/windows/pod_add_process_test.cc: pod adds in plugin processes of
// their own, sharing the host through the simulation root of their environment.
#include "cni-plugin/pkg/dataplane/windows/windows_dataplane.h"

#include "lib/clientv3/client.h"
#include "platform/hns/simulator.h"
#include "platform/os/helper_process_testing.h"
#include "platform/os/sim_root.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {
namespace {

namespace hns = platform::hns;
namespace helper = platform::os::testing_helper;
using ::testing::ElementsAre;

// The empty mode matches the default of an L2Bridge add, and there is no DNS part, as these tests
// look at endpoints and the mutex alone.
constexpr std::string_view kProcessConf = R"({"cniVersion":"0.3.1","name":"nerova","type":"nerova","mode":""})";

// An unset variable reads as empty, because building a std::string from a null pointer is
// undefined.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The plugin process: one pod add for POD_CONTAINER with POD_IP, over the host its
// environment names. Exits 0 on success, 3 when the add fails, 2 when it cannot start.
TEST(PodAddProcess, Helper) {
  // The test is part of the ordinary binary, so in a normal run it has to skip itself. It does its
  // work only when the parent has started it in the helper role.
  const auto role = helper::HelperRole();
  if (!role) {
    GTEST_SKIP() << "runs only as a helper process";
  }
  // A decoding error is carried into dp, so the one check below covers both a bad configuration
  // and a host that cannot be opened.
  Result<types::NetConf> conf = stdx::json::Decode<types::NetConf>(kProcessConf);
  Result<std::unique_ptr<Dataplane>> dp =
      conf ? NewWindowsDataplane(*conf, platform::log::Entry(&platform::log::StandardLogger()))
           : Result<std::unique_ptr<Dataplane>>(conf.error());
  if (!dp) {
    // _Exit ends the process at once, without destructors or the test framework's own exit code,
    // so the parent sees exactly this status.
    std::_Exit(2);
  }
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::string(apiconfig::kEtcdV3);
  // The datastore lives in this process's memory. What the plugin processes share is the simulated
  // host under the simulation root, not the datastore.
  clientv3::InterfacePtr client = clientv3::NewFromBackend(config, std::make_shared<tests::backend::InMemoryClient>());
  platform::cni::ResultCurrent result;
  result.ips = {platform::cni::IPConfig{.address = Env("POD_IP") + "/26"}};
  const platform::cni::CmdArgs args{
      .containerID = Env("POD_CONTAINER"), .netns = "none", .ifName = "eth0", .stdinData = std::string(kProcessConf)};
  Result<Networked> out =
      (*dp)->DoNetworking(Context::Background(), *client, args, result, "eth0", {}, {}, {}, false);
  std::_Exit(out ? 0 : 3);
}

// The parent's side of the tests. It opens the simulator's state under the same root that it hands
// to its children, so it can slow their calls, inspect their endpoints and read their mutex
// records while they run.
class PodAddProcesses : public ::testing::Test {
 protected:
  void SetUp() override { NEROVA_ASSERT_OK_AND_ASSIGN(sim_, hns::SimulatedHns::Open(root_ + "/hns")); }

  // Returns without waiting for the child, so a caller can have several adds running at once. The
  // address comes without a prefix length, as the helper appends "/26".
  helper::ChildProcess Start(std::string_view container, std::string_view ip) {
    return helper::ChildProcess::StartSelf(
        "PodAddProcess.Helper", "pod-add",
        {std::string(platform::os::kSimulationRootVariable) + "=" + root_, fmt::format("POD_CONTAINER={}", container),
         fmt::format("POD_IP={}", ip)});
  }

  std::vector<platform::windows::MutexAccessRecord> MutexLog() {
    // The log file appears with the first access, so a missing file means an empty log and not a
    // read error.
    if (!std::filesystem::exists(platform::windows::SimulatedNamedMutexes::AccessLogPath(root_))) return {};
    auto records = platform::windows::SimulatedNamedMutexes::ReadAccessLog(root_);
    EXPECT_TRUE(records) << records.error();
    return records.value_or(std::vector<platform::windows::MutexAccessRecord>{});
  }

  // Endpoint name to address, of every endpoint.
  std::map<std::string, std::string> Endpoints() {
    std::map<std::string, std::string> out;
    auto state = sim_->Snapshot();
    EXPECT_TRUE(state) << state.error();
    for (const hns::SimEndpoint& e : state.value_or(hns::SimState{}).endpoints) {
      out[e.endpoint.name] = e.endpoint.ipAddress;
    }
    return out;
  }

  // Declaration order matters here: root_ is initialised from dir_, and the simulator, declared
  // last, is destroyed before the directory it works in.
  tests::TempDir dir_;
  const std::string root_ = dir_.Path().string();
  std::unique_ptr<hns::SimulatedHns> sim_;
};

TEST_F(PodAddProcesses, ConcurrentAddsNeverOverlapInTheMutex) {
  // Long critical sections, so that any overlap would show.
  ASSERT_OK(sim_->SetDelay(hns::kOpCreateEndpoint, 20));
  std::vector<helper::ChildProcess> children;
  // All four are started before the first wait; waiting inside this loop would run them one after
  // another and prove nothing.
  for (int i = 0; i < 4; ++i) children.push_back(Start(fmt::format("c{}", i), fmt::format("10.244.1.{}", 10 + i)));
  std::vector<int> pids;
  for (helper::ChildProcess& child : children) {
    pids.push_back(child.Pid());
    EXPECT_EQ(child.Wait(), 0);
  }

  const auto records = MutexLog();
  // Four adds with one acquire and one release each.
  ASSERT_EQ(records.size(), 8u);
  std::vector<int> holders;
  // Without overlap the log splits into neighbouring pairs from one process. Had a second process
  // got in during the first one's section, two acquires would stand next to each other and the
  // pair would fail.
  for (size_t i = 0; i < records.size(); i += 2) {
    EXPECT_EQ(records[i].operation, "acquire") << i;
    EXPECT_EQ(records[i + 1].operation, "release") << i;
    EXPECT_EQ(records[i].pid, records[i + 1].pid) << i;
    EXPECT_EQ(records[i].name, "HarnelNerovaCNINetworkMutex");
    holders.push_back(records[i].pid);
  }
  // The order in which the processes win the mutex is left open, but each must have held it
  // exactly once.
  EXPECT_THAT(holders, ::testing::UnorderedElementsAreArray(pids));
  EXPECT_EQ(Endpoints(), (std::map<std::string, std::string>{{"c0_nerova", "10.244.1.10"},
                                                             {"c1_nerova", "10.244.1.11"},
                                                             {"c2_nerova", "10.244.1.12"},
                                                             {"c3_nerova", "10.244.1.13"},
                                                             {"nerova-10-244-1-0_ep", "10.244.1.2"}}));
}

TEST_F(PodAddProcesses, AddKilledHoldingTheMutexFreesItAndTheNextAddCleansUp) {
  // The first add stops in the endpoint's attachment, with the endpoint made and the mutex held.
  ASSERT_OK(sim_->SetDelay(hns::kOpHotAttach, 600000));
  helper::ChildProcess killed = Start("c1", "10.244.1.9");
  const int killedPid = killed.Pid();
  // Killing too early would leave no endpoint behind. Once it is visible in the shared state, the
  // child has passed the creation and is held in the delayed attachment.
  ASSERT_TRUE(helper::WaitUntil([&] { return Endpoints().count("c1_nerova") == 1; }));
  ASSERT_FALSE(MutexLog().empty());
  // The last record being an acquire shows that the child still holds the mutex when it is killed.
  EXPECT_EQ(MutexLog().back().operation, "acquire");
  killed.Kill();
  // The delay is kept in the shared simulator and outlives the killed child, so without this the
  // next add would hang too.
  ASSERT_OK(sim_->SetDelay(hns::kOpHotAttach, 0));

  // The runtime's next add for that sandbox got another address.
  helper::ChildProcess next = Start("c1", "10.244.1.5");
  const int nextPid = next.Pid();
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_EQ(Endpoints(), (std::map<std::string, std::string>{{"c1_nerova", "10.244.1.5"},
                                                             {"nerova-10-244-1-0_ep", "10.244.1.2"}}));
  std::vector<std::string> records;
  for (const auto& r : MutexLog()) records.push_back(fmt::format("{} {}", r.pid == killedPid ? "killed" : r.pid == nextPid ? "next" : "other", r.operation));
  // The killed process never wrote a release, and the next one could still acquire the mutex.
  EXPECT_THAT(records, ElementsAre("killed acquire", "next acquire", "next release"));
}

TEST_F(PodAddProcesses, HostOpenedFromTheEnvironment) {
  // With no simulation root in the environment, opening the host must fail and name the variable
  // that is wanted.
  Result<WindowsHostPtr> none = OpenWindowsHost(platform::os::FakeEnv{});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), ::testing::HasSubstr("NEROVA_SIM_ROOT"));

  hns::HnsNetwork network;
  network.name = "seeded";
  network.type = "L2Bridge";
  // Written through the fixture's simulator and read back through the host opened below, which
  // shows that both work on the same root.
  ASSERT_OK(sim_->GetHns().CreateNetwork(network));
  NEROVA_ASSERT_OK_AND_ASSIGN(WindowsHostPtr host,
                              OpenWindowsHost(platform::os::FakeEnv{{std::string(platform::os::kSimulationRootVariable), root_}}));
  EXPECT_OK(host->Networking().hns.GetNetworkByName("seeded"));
  NEROVA_ASSERT_OK_AND_ASSIGN(platform::windows::MutexReleaserPtr held,
                              host->Mutexes().Acquire({.name = "HarnelNerovaCNINetworkMutex"}));
  held->Release();
  // The acquire and the release went into the log under this root, so the host's mutexes use it as
  // well as its HNS.
  EXPECT_EQ(MutexLog().size(), 2u);
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane::windows
