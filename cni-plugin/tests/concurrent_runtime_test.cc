// Many pods of one node added at once, each by its own runtime process, then deleted.

#include "cni-plugin/tests/cluster_testing.h"

#include "lib/ipam/interface.h"
#include "platform/hns/simulator.h"
#include "platform/windows/named_mutex.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/results.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

namespace nerova::cni_plugin::testing {
namespace {

namespace hns = platform::hns;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr int kSandboxes = 12;

class ConcurrentRuntime : public Cluster {
 protected:
  /// Starts one runtime per pod running steps, waits for all, and gives each one's steps.
  std::vector<std::vector<CniStep>> RunAll(const json& list, const std::vector<std::string>& steps) {
    std::vector<std::unique_ptr<tests::StartedProcess>> started;
    for (int i = 0; i < kSandboxes; ++i) {
      auto process = runtime_.Start(runtime_.ListRequest(list, Sandbox(i), steps));
      EXPECT_TRUE(process) << process.error();
      if (process) started.push_back(std::move(*process));
    }
    std::vector<std::vector<CniStep>> out;
    for (auto& process : started) {
      auto run = process->Wait();
      EXPECT_TRUE(run) << run.error();
      if (!run) continue;
      auto parsed = tests::CniRuntime::Steps(*run);
      EXPECT_TRUE(parsed) << parsed.error();
      out.push_back(parsed.value_or(std::vector<CniStep>{}));
    }
    return out;
  }

  static CniRuntimeArgs Sandbox(int i) { return PodRuntime("sandbox" + std::to_string(i), "pod-" + std::to_string(i)); }

  /// Every pair of the network mutex's log is one process's acquire then its release.
  void ExpectNoOverlapInTheMutex() {
    if (!std::filesystem::exists(platform::windows::SimulatedNamedMutexes::AccessLogPath(simRoot_))) {
      ADD_FAILURE() << "no mutex was taken";
      return;
    }
    NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<platform::windows::MutexAccessRecord> records,
                                platform::windows::SimulatedNamedMutexes::ReadAccessLog(simRoot_));
    ASSERT_EQ(records.size() % 2, 0u);
    for (size_t i = 0; i < records.size(); i += 2) {
      EXPECT_EQ(records[i].operation, "acquire") << i;
      EXPECT_EQ(records[i + 1].operation, "release") << i;
      EXPECT_EQ(records[i].pid, records[i + 1].pid) << "another process entered the mutex at record " << i;
    }
  }
};

// All succeed with distinct addresses that the stored blocks and handles agree with, one HNS
// endpoint each, the mutex held by one process at a time; after the DELs nothing is left.
TEST_P(ConcurrentRuntime, DistinctPodsAddedAtOnceGetDistinctAddressesAndLeaveNothing) {
  for (int i = 0; i < kSandboxes; ++i) SeedPod("pod-" + std::to_string(i));
  {
    // Long enough HNS calls that two sandboxes inside the mutex at once would show.
    NEROVA_ASSERT_OK_AND_ASSIGN(auto sim, hns::SimulatedHns::Open(simRoot_ + "/hns"));
    ASSERT_OK(sim->SetDelay(hns::kOpCreateEndpoint, 5));
  }
  json plugin = PluginConf();
  plugin["policy"] = {{"type", "k8s"}};
  const json list = Conflist("1.0.0", plugin);

  const std::vector<std::vector<CniStep>> added = RunAll(list, {"add"});
  ASSERT_THAT(added, SizeIs(kSandboxes));
  std::map<std::string, std::string> holder;  // address -> its sandbox's handle
  std::set<std::string> live;
  for (int i = 0; i < kSandboxes; ++i) {
    ASSERT_THAT(added[i], SizeIs(1));
    ASSERT_EQ(added[i][0].error, "") << "sandbox" << i;
    const std::vector<std::string> addresses = ResultAddresses(added[i][0].current);
    ASSERT_THAT(addresses, SizeIs(1));
    const std::string handle = "net1.sandbox" + std::to_string(i);
    EXPECT_TRUE(holder.emplace(addresses[0], handle).second) << addresses[0] << " given twice";
    live.insert(handle);
    EXPECT_EQ(ByHandle(handle), addresses);
    NEROVA_ASSERT_OK_AND_ASSIGN(backend::model::AllocationAttribute attr,
                                client_->IPAM()->GetAssignmentAttributes(ctx_, net::MustParseIP(addresses[0])));
    EXPECT_EQ(attr.handleID.value_or(""), handle) << "the block's allocation of " << addresses[0];
  }
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*Backend()));
  EXPECT_EQ(Handles(), live);
  std::map<std::string, int> endpointsHolding;
  for (const hns::SimEndpoint& e : HnsEndpoints()) ++endpointsHolding[e.endpoint.ipAddress];
  for (const auto& [address, handle] : holder) {
    EXPECT_EQ(endpointsHolding[address], 1) << address << " of " << handle;
  }
  ExpectNoOverlapInTheMutex();

  const std::vector<std::vector<CniStep>> deleted = RunAll(list, {"del"});
  ASSERT_THAT(deleted, SizeIs(kSandboxes));
  for (int i = 0; i < kSandboxes; ++i) {
    ASSERT_THAT(deleted[i], SizeIs(1));
    EXPECT_EQ(deleted[i][0].error, "") << "sandbox" << i;
  }
  EXPECT_THAT(Handles(), IsEmpty());
  for (const hns::SimEndpoint& e : HnsEndpoints()) {
    EXPECT_FALSE(holder.contains(e.endpoint.ipAddress)) << e.endpoint.name << " holds " << e.endpoint.ipAddress;
  }
  if (!Kubernetes()) {
    for (const std::string ns : {"default", "ns1"}) EXPECT_THAT(Endpoints(ns), IsEmpty()) << ns;
  }
  if (Kubernetes()) {
    // The endpoint's delete patches the pod's addresses out (to empty values).
    for (const json pod : api_.StoredAll(kPods)) {
      EXPECT_EQ(pod["metadata"].value("annotations", json::object()).value("cni.nerova.dev/podIP", ""), "")
          << pod["metadata"].value("name", "");
    }
  }
  ExpectNoOverlapInTheMutex();
}

INSTANTIATE_TEST_SUITE_P(Stores, ConcurrentRuntime, kBothStores, StoreName);

}  // namespace
}  // namespace nerova::cni_plugin::testing
