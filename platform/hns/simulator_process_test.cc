// platform/hns/simulator_process_test.cc: plugin processes sharing one simulated service.
#include "platform/hns/simulator.h"

#include "platform/os/file.h"
#include "platform/os/file_lock.h"
#include "platform/os/helper_process_testing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace nerova::platform::hns {
namespace {

namespace helper = os::testing_helper;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

HnsNetwork Network(std::string name) {
  HnsNetwork n;
  n.name = std::move(name);
  n.type = "L2Bridge";
  n.subnets = std::vector<HnsSubnet>{HnsSubnet{"10.244.1.0/24", "10.244.1.1", std::nullopt}};
  return n;
}

// The roles the test binary plays when it runs itself as a plugin process.
TEST(HnsHelperProcess, Run) {
  const auto role = helper::HelperRole();
  if (!role) {
    GTEST_SKIP() << "runs only as a helper process";
  }
  auto sim = SimulatedHns::Open(Env("HNS_STATE_DIR"));
  if (!sim) {
    std::_Exit(2);
  }
  Hns& hns = (*sim)->GetHns();
  if (*role == "create-endpoints") {
    // Both processes start creating at the same moment.
    if (!helper::WaitUntil([] { return os::Exists(Env("HNS_START_FILE")); })) {
      std::_Exit(6);
    }
    const int count = std::atoi(Env("HNS_COUNT").c_str());
    for (int i = 0; i < count; ++i) {
      HnsEndpoint e;
      e.name = Env("HNS_PREFIX") + "-" + std::to_string(i);
      e.virtualNetwork = Env("HNS_NETWORK");
      e.ipAddress = "10.244.1." + std::to_string(i + 2);
      if (!hns.CreateEndpoint(e)) {
        std::_Exit(3);
      }
    }
    std::_Exit(0);
  }
  if (*role == "hold-lock") {
    // Changes the state under the lock, says so, and never saves: killed while holding it.
    (void)(*sim)->Mutate([](SimState& state) {
      state.networks.push_back(SimNetwork{});
      state.networks.back().network.name = "never-saved";
      (void)os::WriteFileAtomic(Env("HNS_HELD_FILE"), "", 0600);
      for (;;) {
        ::pause();
      }
    });
    std::_Exit(5);
  }
  if (*role == "churn") {
    // Network then endpoint, again and again, until killed.
    for (int i = 0;; ++i) {
      auto net = hns.CreateNetwork(Network("churn-" + std::to_string(i)));
      if (!net) {
        std::_Exit(3);
      }
      HnsEndpoint e;
      e.name = net->name + "_ep";
      e.virtualNetwork = net->id;
      e.ipAddress = "10.244.1.2";
      auto ep = hns.CreateEndpoint(e);
      if (!ep || !hns.ApplyAclPolicies(ep->id, {})) {
        std::_Exit(4);
      }
    }
  }
  std::_Exit(5);
}

// Checks that a state read from disk holds together: unique IDs and MACs, every endpoint on an
// existing network, and counters that agree with the call log written in the same step.
void ExpectConsistent(const SimState& state) {
  std::set<std::string> networkIds;
  for (const SimNetwork& n : state.networks) {
    EXPECT_TRUE(networkIds.insert(n.network.id).second) << "duplicate network " << n.network.id;
  }
  std::set<std::string> endpointIds;
  std::set<std::string> macs;
  for (const SimEndpoint& e : state.endpoints) {
    EXPECT_TRUE(endpointIds.insert(e.endpoint.id).second) << "duplicate endpoint " << e.endpoint.id;
    EXPECT_TRUE(macs.insert(e.endpoint.macAddress).second) << "duplicate MAC " << e.endpoint.macAddress;
    EXPECT_EQ(networkIds.count(e.endpoint.virtualNetwork), 1u) << e.endpoint.name << " has no network";
  }
  std::map<std::string, int64_t> logged;
  int64_t loggedTotal = 0;
  for (const CallRecord& c : state.calls) {
    ++logged[c.operation];
    ++loggedTotal;
  }
  int64_t counted = 0;
  for (const auto& [operation, n] : state.counters) {
    counted += n;
    EXPECT_LE(logged[operation], n) << operation;
  }
  EXPECT_EQ(loggedTotal + state.droppedCalls, counted) << "every counted call is logged or counted as dropped";
}

// Whether the folder holds a temporary state file, i.e. a write under way or cut short.
bool HasTemporaryStateFile(const std::string& stateDir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(stateDir, ec)) {
    if (entry.path().filename().string().starts_with("state.json.tmp-")) {
      return true;
    }
  }
  return false;
}

// Two plugin processes creating endpoints on one network at the same time lose nothing.
TEST(SimulatorProcess, ConcurrentCreatesFromTwoProcesses) {
  tests::TempDir dir;
  const std::string stateDir = (dir / "hns").string();
  auto sim = SimulatedHns::Open(stateDir);
  ASSERT_TRUE(sim) << sim.error();
  auto net = (*sim)->GetHns().CreateNetwork(Network("shared"));
  ASSERT_TRUE(net) << net.error();

  constexpr int kEach = 25;
  const std::string startFile = (dir / "start").string();
  const std::vector<std::string> common = {"HNS_STATE_DIR=" + stateDir, "HNS_NETWORK=" + net->id,
                                           "HNS_COUNT=" + std::to_string(kEach), "HNS_START_FILE=" + startFile};
  auto envFor = [&](const std::string& prefix) {
    std::vector<std::string> env = common;
    env.push_back("HNS_PREFIX=" + prefix);
    return env;
  };
  auto a = helper::ChildProcess::StartSelf("HnsHelperProcess.Run", "create-endpoints", envFor("a"));
  auto b = helper::ChildProcess::StartSelf("HnsHelperProcess.Run", "create-endpoints", envFor("b"));
  dir.Write("start", "");
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);

  auto state = (*sim)->Snapshot();
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->endpoints.size(), 2u * kEach) << "no endpoint lost";
  ExpectConsistent(*state);
  std::set<int64_t> pids;
  for (const CallRecord& c : state->calls) {
    pids.insert(c.pid);
  }
  EXPECT_EQ(pids.size(), 3u) << "the log names each process";
  // Each process's endpoints appear in its own creation order.
  std::map<char, int> next;
  for (const SimEndpoint& e : state->endpoints) {
    const char who = e.endpoint.name[0];
    EXPECT_EQ(e.endpoint.name, std::string(1, who) + "-" + std::to_string(next[who]++));
  }
}

// A process killed while it writes the state file, at any point of the write, leaves the
// previous or the next state whole and consistent, which the next process goes on from. The
// state is made large so that each write takes a while, and the kill is sent as soon as a write
// is seen under way; a temporary file left behind proves that the kill cut a write short.
TEST(SimulatorProcess, KilledMidWriteLeavesNoTornState) {
  tests::TempDir dir;
  const std::string stateDir = (dir / "hns").string();
  auto sim = SimulatedHns::Open(stateDir);
  ASSERT_TRUE(sim) << sim.error();
  auto seeded = (*sim)->GetHns().CreateNetwork(Network("seeded"));
  ASSERT_TRUE(seeded) << seeded.error();
  ASSERT_TRUE((*sim)->Mutate([&](SimState& state) {
    for (int i = 0; i < 300; ++i) {
      SimEndpoint e;
      e.endpoint.id = "SEEDED-" + std::to_string(i);
      e.endpoint.name = "seeded-" + std::to_string(i);
      e.endpoint.virtualNetwork = seeded->id;
      e.endpoint.macAddress = "seeded-mac-" + std::to_string(i);
      e.request = std::string(3000, 'r');
      state.endpoints.push_back(std::move(e));
    }
  }));

  int cutShort = 0;
  for (int round = 0; round < 20 && (round < 3 || cutShort == 0); ++round) {
    SCOPED_TRACE(round);
    auto child = helper::ChildProcess::StartSelf("HnsHelperProcess.Run", "churn", {"HNS_STATE_DIR=" + stateDir});
    ASSERT_TRUE(helper::WaitUntil([&] { return HasTemporaryStateFile(stateDir); }));
    child.Kill();
    if (HasTemporaryStateFile(stateDir)) {
      ++cutShort;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(stateDir, ec)) {
        if (entry.path().filename().string().starts_with("state.json.tmp-")) {
          std::filesystem::remove(entry.path(), ec);
        }
      }
    }
    auto state = (*sim)->Snapshot();
    ASSERT_TRUE(state) << state.error();
    ExpectConsistent(*state);
    EXPECT_GE(state->endpoints.size(), 300u);
  }
  EXPECT_GE(cutShort, 1) << "no kill landed inside a write";
  auto after = (*sim)->GetHns().CreateNetwork(Network("after"));
  EXPECT_TRUE(after.ok()) << "the lock died with its holder";
}

// A process killed while it holds the lock, half-way through a change, leaves the state as it
// was before the change, and the lock goes with the process.
TEST(SimulatorProcess, KilledLockHolderChangesNothing) {
  tests::TempDir dir;
  const std::string stateDir = (dir / "hns").string();
  auto sim = SimulatedHns::Open(stateDir);
  ASSERT_TRUE(sim) << sim.error();
  ASSERT_TRUE((*sim)->GetHns().CreateNetwork(Network("before")));
  const std::string heldFile = (dir / "held").string();

  auto child = helper::ChildProcess::StartSelf("HnsHelperProcess.Run", "hold-lock",
                                               {"HNS_STATE_DIR=" + stateDir, "HNS_HELD_FILE=" + heldFile});
  ASSERT_TRUE(helper::WaitUntil([&] { return os::Exists(heldFile); }));
  auto blocked = os::FileLock::TryLock(stateDir + "/hns.lock");
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_FALSE(blocked->has_value()) << "the child holds the lock";
  child.Kill();

  auto state = (*sim)->Snapshot();
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->networks.size(), 1u) << "the unsaved change is gone";
  EXPECT_EQ(state->networks[0].network.name, "before");
  ExpectConsistent(*state);
  EXPECT_TRUE((*sim)->GetHns().CreateNetwork(Network("after")).ok());
}

}  // namespace
}  // namespace nerova::platform::hns
