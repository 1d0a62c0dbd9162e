#pragma once
// cni-plugin/pkg/plugin/generic_testing.h: ADD and DEL of generic workloads in process, over a
// real etcd, the system's IPAM plugin in process behind a recording executor, and the
// simulated HNS under a temporary simulation root. Test code only.
//
//   TEST_F(CniGeneric, ...) {
//     NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent result, Add());
//     EXPECT_EQ(ipam_->Commands(), (std::vector<std::string>{"ADD"}));
//     ASSERT_OK(Del());
//   }
//
// Every test starts with a ready cluster information, the node "node1" (its name in the node
// name file), the pool 10.65.0.0/16 in blocks of 26, strict affinity on, and the fixed paths
// (node name file, MTU file, upgrade marker, default IPAM lock) inside the test's folder.
// After a test that passed, the IPAM invariants must hold. Tests may point host_.newClient
// elsewhere (an in-memory datastore seeded with SeedCluster).

#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/internal/pkg/utils/workload.h"
#include "cni-plugin/pkg/plugin/plugin.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/clientv3/client.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/cni/invoke/invoke.h"
#include "platform/cni/result.h"
#include "platform/hns/simulator.h"
#include "platform/os/env.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::api {
class Client;
}

namespace nerova::cni_plugin::plugin::testing {

namespace cni = platform::cni;
namespace hns = platform::hns;
using apis::internalapi::WorkloadEndpoint;

/// The delegation executor of the tests: every call recorded, then handed to the IPAM plugin
/// in process (or another plugin as a child); a call may be answered or rewritten instead.
class RecordingIpam final : public cni::invoke::Exec {
 public:
  /// What a call does instead of (or after) the real plugin. answer gets the real plugin's
  /// output (or its error) and returns what the caller sees.
  using Rewrite = std::function<Result<std::string>(Result<std::string> real)>;

  /// Installs a fresh one as the process's delegation executor; valid until the next Install.
  static RecordingIpam* Install();

  /// The CNI_COMMAND of each call, in order.
  std::vector<std::string> Commands() const;
  /// The next ADD's answer rewritten by rewrite (its real assignment done first).
  void RewriteNextAdd(Rewrite rewrite);
  /// The next ADD fails with this text without reaching the plugin.
  void FailNextAdd(std::string text);
  /// The next DEL fails with this text (the real release still runs, so nothing is left).
  void FailNextDel(std::string text);

  // Exec
  Result<cni::PluginInfo> Decode(std::string_view jsonBytes) override;
  Result<std::string> ExecPlugin(const Context& ctx, const std::string& pluginPath, std::string_view stdinData,
                                 const std::vector<std::string>& environ) override;
  Result<std::string> FindInPath(std::string_view plugin, const std::vector<std::string>& paths) override;

 private:
  RecordingIpam();
  std::unique_ptr<cni::invoke::Exec> real_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;  // guarded by mu_
  std::optional<Rewrite> addRewrite_;  // guarded by mu_
  std::optional<std::string> addFailure_;  // guarded by mu_
  std::optional<std::string> delFailure_;  // guarded by mu_
};

/// One request: its container, the members the configuration gets beside the defaults, and
/// CNI_ARGS.
struct Request {
  std::string containerID = "c1";
  std::string netns = "/var/run/netns/c1";
  std::string ifName = "eth0";
  std::string name = "net1";
  std::string conf{};  // extra members of the configuration, each followed by ","
  std::string ipam = R"({"type":"nerova-ipam"})";
  std::string cniArgs = "IgnoreUnknown=1";
};

class CniGeneric : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  std::string ConfText(const Request& r = {}) const;
  cni::CmdArgs Args(const Request& r = {}) const;
  /// r's arguments, with the runtime's variables for command set in env_ as a runtime sets them.
  Result<cni::CmdArgs> Runtime(const std::string& command, const Request& r);
  /// CmdAdd of r; its printed result in the current form.
  Result<cni::ResultCurrent> Add(const Request& r = {});
  /// CmdAdd of r; what it printed.
  Result<std::string> AddPrinted(const Request& r = {});
  Result<void> Del(const Request& r = {});

  /// The generic workload's endpoint name for r.
  std::string WepName(const Request& r = {}) const;
  std::optional<WorkloadEndpoint> Stored(const std::string& name, const std::string& ns = "default");
  std::vector<WorkloadEndpoint> AllEndpoints();
  std::optional<api::Profile> StoredProfile(const std::string& name);
  /// The IPAM handles stored, and the addresses held under one.
  std::set<std::string> Handles();
  std::vector<std::string> AddressesOf(const std::string& handle);
  /// The HNS endpoints, and the names of those holding ip.
  std::vector<hns::SimEndpoint> HnsEndpoints();
  std::vector<std::string> HnsEndpointsHolding(std::string_view ip);
  /// HNS calls so far, of every operation.
  size_t HnsCalls();

  static inline tests::SuiteEtcdServer etcd_;
  const Context ctx_ = Context::Background();
  tests::TempDir dir_;
  tests::LogCapture logs_;
  platform::os::FakeEnv env_;
  std::shared_ptr<clientv3::Interface> client_;
  std::unique_ptr<hns::SimulatedHns> sim_;
  RecordingIpam* ipam_ = nullptr;
  stdx::clock::FakeClock clock_;
  HandlerHost host_;

 private:
  utils::FixedPaths savedPaths_;
  std::optional<std::string> savedSimRoot_;
};

/// What every test starts with (see the file comment), stored through client (its backend too).
void SeedCluster(clientv3::Interface& client);

/// The address of a CIDR text ("10.65.0.1/26" gives "10.65.0.1").
std::string AddressOf(std::string_view cidr);

}  // namespace nerova::cni_plugin::plugin::testing
