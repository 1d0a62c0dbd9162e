// ADD and DEL of generic workloads as a container runtime runs them: nerova-windows as its own
// process (CNI_* variables, the configuration on standard input, its exit status and output) in
// a private mount namespace holding the node name file at its fixed path; and a plugin killed
// in the middle of its ADD.
#include "cni-plugin/pkg/plugin/generic_testing.h"

#include "api/cluster_information.h"
#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "platform/os/file_lock.h"
#include "platform/os/sim_root.h"
#include "platform/windows/named_mutex.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace nerova::cni_plugin::plugin::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class CniGenericProcess : public CniGeneric {
 protected:
  void SetUp() override {
    CniGeneric::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    NEROVA_REQUIRE_MOUNT_NAMESPACE();
    dir_.Write("var-lib/nerova/nodename", "node1");
  }

  // The plugin's command line in the namespace where /var/lib is the test's folder.
  std::vector<std::string> Argv() const {
    return tests::InMountNamespace({{.source = dir_ / "var-lib", .target = "/var/lib"}}, {NEROVA_WINDOWS_BINARY});
  }
  std::vector<std::string> Env(const std::string& command, const Request& r) const {
    return utils::CniEnv(command, {"CNI_CONTAINERID=" + r.containerID, "CNI_NETNS=" + r.netns,
                                   "CNI_ARGS=" + r.cniArgs,
                                   std::string(platform::os::kSimulationRootVariable) + "=" + dir_.Path().string()});
  }
  tests::ProcessResult Run(const std::string& command, const Request& r = {}) {
    return utils::RunPlugin(Argv(), Env(command, r), ConfText(r));
  }

  // The HNS endpoint names of the sandbox, and the address each holds.
  std::vector<std::string> SandboxEndpoints(const std::string& container) {
    std::vector<std::string> out;
    for (const hns::SimEndpoint& e : HnsEndpoints()) {
      if (e.endpoint.name.starts_with(container + "_")) {
        out.push_back(e.endpoint.name + "=" + e.endpoint.ipAddress);
      }
    }
    return out;
  }

  // The printed result's one address (a test failure when the output is no such result).
  std::string PrintedAddress(const tests::ProcessResult& run) {
    Result<cni::AnyResult> decoded = cni::DecodeResultFromBytes(run.out);
    EXPECT_TRUE(decoded) << run.out << run.err;
    Result<cni::ResultCurrent> current = decoded ? cni::ToCurrentResult(*decoded) : Result<cni::ResultCurrent>(decoded.error());
    if (!current || current->ips.size() != 1u) {
      ADD_FAILURE() << run.out;
      return "";
    }
    return AddressOf(current->ips[0].address);
  }

  // HNS endpoint, printed result and workload endpoint of the sandbox name the same address.
  void ExpectAgreement(const std::string& container, const tests::ProcessResult& added) {
    const std::string ip = PrintedAddress(added);
    EXPECT_THAT(SandboxEndpoints(container), ElementsAre(container + "_net1=" + ip));
    Request r;
    r.containerID = container;
    const std::optional<WorkloadEndpoint> wep = Stored(WepName(r));
    ASSERT_TRUE(wep);
    EXPECT_EQ(wep->spec.ipNetworks, std::vector<std::string>{ip + "/32"});
  }

  // Nothing of any sandbox is left: no address, handle, workload endpoint or sandbox endpoint.
  void ExpectNothingLeft(const std::vector<std::string>& containers) {
    EXPECT_TRUE(Handles().empty());
    EXPECT_TRUE(AllEndpoints().empty());
    for (const std::string& container : containers) {
      EXPECT_TRUE(SandboxEndpoints(container).empty()) << container;
    }
  }
};

// ADD prints the result at the configuration's version and exits 0; DEL prints nothing and
// exits 0; a refusal is the error object with code 999 on standard output and exit status 1.
TEST_F(CniGenericProcess, TheRuntimeRunsAddAndDel) {
  const tests::ProcessResult added = Run("ADD");
  ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
  EXPECT_TRUE(added.out.starts_with("{\n    \"cniVersion\": \"1.0.0\"")) << added.out;
  EXPECT_EQ(added.out.find("gateway"), std::string::npos) << added.out;
  ExpectAgreement("c1", added);
  EXPECT_THAT(AddressesOf("net1.c1"), ElementsAre(PrintedAddress(added)));

  const tests::ProcessResult deleted = Run("DEL");
  EXPECT_EQ(deleted.exitCode, 0) << deleted.out << deleted.err;
  EXPECT_EQ(deleted.out, "");
  ExpectNothingLeft({"c1"});

  Result<api::ClusterInformation> info = client_->ClusterInformation()->Get(ctx_, "default", {});
  ASSERT_OK(info);
  info->spec.datastoreReady = false;
  ASSERT_FALSE(client_->ClusterInformation()->Update(ctx_, *info, {}).error);
  const tests::ProcessResult refused = Run("ADD");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "{\n    \"code\": 999,\n    \"msg\": \"Nerova is currently not ready to process requests\"\n}")
      << refused.out;
  EXPECT_NE(refused.err.find("Final result of CNI ADD was an error."), std::string::npos) << refused.err;
  ExpectNothingLeft({"c1"});
}

class CniKilledAdd : public CniGenericProcess {
 protected:
  // Starts the ADD of container and kills it inside its slow HNS call: after IPAM gave its
  // address and the endpoint was created, while it holds the CNI network mutex. The mutex and
  // the IPAM lock are free afterwards.
  void KillMidAdd(const std::string& container) {
    ASSERT_OK(sim_->SetDelay(hns::kOpHcnAddNamespaceEndpoint, 600000));
    Request r;
    r.containerID = container;
    auto started = tests::StartedProcess::Start(Argv(), {.stdinText = ConfText(r), .env = Env("ADD", r)});
    ASSERT_OK(started);
    auto& add = *started;
    for (int i = 0; i < 30000 && SandboxEndpoints(container).empty() && !add->Exited(); ++i) {
      std::this_thread::sleep_for(2ms);  // polling for the endpoint the child creates
    }
    ASSERT_EQ(SandboxEndpoints(container).size(), 1u) << add->Err();
    ASSERT_FALSE(add->Exited()) << add->Err();
    EXPECT_EQ(Handles(), std::set<std::string>{"net1." + container}) << "the address was assigned";
    const auto log = platform::windows::SimulatedNamedMutexes::ReadAccessLog(dir_.Path().string());
    ASSERT_OK(log);
    ASSERT_FALSE(log->empty());
    EXPECT_EQ(log->back().operation, "acquire");
    EXPECT_EQ(log->back().pid, add->Pid());
    add->Signal(SIGKILL);
    ASSERT_OK(add->Wait());
    ASSERT_OK(sim_->SetDelay(hns::kOpHcnAddNamespaceEndpoint, 0));

    NEROVA_ASSERT_OK_AND_ASSIGN(auto mutexes, platform::windows::SimulatedNamedMutexes::Open(dir_.Path().string()));
    NEROVA_ASSERT_OK_AND_ASSIGN(platform::windows::MutexReleaserPtr held,
                                mutexes->Acquire({.name = "HarnelNerovaCNINetworkMutex", .timeout = 0s}));
    held->Release();
    NEROVA_ASSERT_OK_AND_ASSIGN(std::optional<platform::os::FileLock> lock,
                                platform::os::FileLock::TryLock((dir_ / "lock" / "ipam.lock").string()));
    EXPECT_TRUE(lock.has_value()) << "the IPAM lock is free";
  }

  // The runtime's ADD of container, whose endpoint, result and HNS endpoint agree, then its
  // DEL, after which nothing of any of containers is left.
  void AddAgreesAndDelLeavesNothing(const std::string& container, const std::vector<std::string>& containers) {
    Request r;
    r.containerID = container;
    const tests::ProcessResult added = Run("ADD", r);
    ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
    ExpectAgreement(container, added);
    EXPECT_EQ(Run("DEL", r).exitCode, 0);
    ExpectNothingLeft(containers);
  }
};

// The runtime's DEL of the killed sandbox, then a new sandbox's ADD: the new one's endpoint,
// result and HNS endpoint agree, and its DEL leaves nothing.
TEST_F(CniKilledAdd, TheRuntimesDelThenANewSandbox) {
  ASSERT_NO_FATAL_FAILURE(KillMidAdd("k1"));
  Request killed;
  killed.containerID = "k1";
  const tests::ProcessResult cleaned = Run("DEL", killed);
  EXPECT_EQ(cleaned.exitCode, 0) << cleaned.out << cleaned.err;
  ExpectNothingLeft({"k1"});
  AddAgreesAndDelLeavesNothing("k2", {"k1", "k2"});
}

// The runtime repeats the ADD of the killed container: endpoint, result and HNS endpoint agree
// on the new address, and the DEL leaves nothing, the killed ADD's address included.
TEST_F(CniKilledAdd, ARepeatedAddOfTheSameContainer) {
  ASSERT_NO_FATAL_FAILURE(KillMidAdd("k1"));
  AddAgreesAndDelLeavesNothing("k1", {"k1"});
}

}  // namespace
}  // namespace nerova::cni_plugin::plugin::testing
