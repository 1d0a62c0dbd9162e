#pragma once
// cni-plugin/pkg/ipamplugin/ipam_testing.h: the fixture of the IPAM plugin's tests over a real
// etcd and the test Kubernetes API server.
//
//   TEST_F(IpamOps, ...) {
//     auto result = AddOk(Args("c1", PodArgs("web-0")));      // ADD in process
//     tests::ProcessResult run = RunIpam("DEL", "c1", PodArgs("web-0"), Conf());
//     EXPECT_TRUE(Handles().empty());
//   }
//
// Every test starts with the engine's configuration and the IPAMConfiguration "default" with
// strict affinity on, the node "node-1", the pools 10.65.0.0/16 (blocks of 26) and
// fd00:65::/48 (blocks of 122), the namespace "ns1" and its pod "web-0". The network "net1"
// names etcd, the node and a lock file in the test's folder; the upgrade marker and the
// default lock file live in a folder of the test process. After a test that passed, the IPAM
// invariants must hold.

#include "lib/backend/model/block.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/result.h"
#include "tests/support/file_locks.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nerova::clientv3 {
class Interface;
}
namespace nerova::backend::api {
class Client;
}
namespace nerova::tests {
class EtcdServer;
}

namespace nerova::cni_plugin::ipamplugin::testing {

namespace cni = platform::cni;
namespace fs = std::filesystem;
using tests::k8s_apiserver::Json;

inline const tests::k8s_apiserver::ResourceId kPods{"", "v1", "pods"};
inline const tests::k8s_apiserver::ResourceId kNamespaces{"", "v1", "namespaces"};
inline const tests::k8s_apiserver::ResourceId kVMIs{"kubevirt.io", "v1", "virtualmachineinstances"};
inline const tests::k8s_apiserver::ResourceId kVMs{"kubevirt.io", "v1", "virtualmachines"};

/// The folder of the process's fixed paths (the upgrade marker, the default lock file), set
/// on first use.
const tests::TempDir& PathsDir();

class IpamOps : public ::testing::Test {
 protected:
  IpamOps();
  ~IpamOps() override;
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<backend::api::Client> Backend();
  /// The engine's configuration record and the IPAMConfiguration resource "default".
  void StoreIPAMConfig(bool strict, std::optional<std::string> persistence = std::nullopt);
  void AddPool(const std::string& name, const std::string& cidr, int64_t blockSize);
  void SeedPod(const std::string& name, Json owners = Json::array(), Json labels = Json::object());
  /// The network configuration with this "ipam" object and extra top-level members.
  std::string Conf(const std::string& ipam = R"({"type":"nerova-ipam"})", const std::string& extra = "") const;
  /// CNI_ARGS naming the pod of ns1, then more.
  static std::string PodArgs(const std::string& pod, const std::string& more = "");
  /// The arguments of container's request (Conf() when conf is empty).
  cni::CmdArgs Args(const std::string& container, const std::string& cniArgs, std::string conf = "") const;
  /// Add in process; its result in the current form (the configuration's version checked).
  Result<cni::ResultCurrent> AddOk(const cni::CmdArgs& args, const Context& ctx = Context::Background());
  std::vector<std::string> ByHandle(const std::string& handle);
  backend::model::AllocationAttribute Attr(const std::string& address);
  /// The handles stored in etcd, the reserved one left out.
  std::set<std::string> Handles();
  /// The executable under the IPAM plugin's name.
  std::string IpamBinary();
  tests::ProcessResult RunIpam(const std::string& command, const std::string& container, const std::string& cniArgs,
                               const std::string& conf);

  const Context ctx_ = Context::Background();
  tests::TempDir dir_;
  std::unique_ptr<tests::EtcdServer> etcd_;
  std::shared_ptr<clientv3::Interface> client_;
  tests::k8s_apiserver::ApiServer api_;
  std::string kubeconfig_;
};

using tests::SomeoneWaitsOnLock;
using tests::WaitUntil;

/// The permission bits of path.
fs::perms Mode(const fs::path& path);
inline constexpr fs::perms k0755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;

/// An owner reference of the KubeVirt API (or of apiVersion).
Json Owner(const std::string& kind, const std::string& name, const std::string& uid,
           std::optional<bool> controller = true, const std::string& apiVersion = "kubevirt.io/v1");

}  // namespace nerova::cni_plugin::ipamplugin::testing
