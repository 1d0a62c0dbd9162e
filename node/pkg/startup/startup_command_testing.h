#pragma once
// node/pkg/startup/startup_command_testing.h: the fixture of the start-up command's tests: a
// real etcd with a resource client over it, the test Kubernetes API server over HTTP with a
// kubeconfig for it, and one host folder (the simulated HNS, the node name file) per node, in a
// temporary folder. Each command runs as its own process. Test code only.

#include "api/ippool.h"
#include "lib/clientv3/client.h"
#include "platform/hns/simulator.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::node::startup::testing {

inline const tests::k8s_apiserver::ResourceId kNodes{"", "v1", "nodes"};
inline const tests::k8s_apiserver::ResourceId kConfigMaps{"", "v1", "configmaps"};

/// etcd's current revision, which only a write moves.
int64_t EtcdRevision(const tests::EtcdServer& etcd);

inline bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class StartupCommand : public ::testing::Test {
 protected:
  void SetUp() override;
  void SeedKubernetesNode(const std::string& name);
  // A configuration map of kube-system holding one text value.
  void SeedConfigMap(const std::string& name, const std::string& key, const std::string& value);
  // The environment of a node named name, its host folder under the test's, and these
  // settings first (the first setting of a name wins).
  std::vector<std::string> NodeEnv(const std::string& name, std::vector<std::string> env);
  // Runs "component node <leaf> <flags...>" as node name.
  tests::ProcessResult Command(const std::string& name, const std::string& leaf, std::vector<std::string> env,
                               std::vector<std::string> flags = {});
  tests::ProcessResult Startup(const std::string& name, std::vector<std::string> env,
                               std::vector<std::string> flags = {});
  // The NetworkUnavailable statuses patched on node name's status.
  std::vector<std::string> Patches(const std::string& name);
  // The switch an administrator flips: the IPAM engine's configuration, written from a host
  // that is not a Windows node (a Windows one may not even read it while it is off). On etcd
  // it is a record of its own, apart from the IPAMConfiguration resource start-up creates.
  void SetStrictAffinityOn();
  int64_t EtcdRevision();
  std::vector<api::IPPool> Pools();
  // The blocks affine to host, as the IPAM engine records them.
  int BlocksOf(const std::string& host);
  std::unique_ptr<platform::hns::SimulatedHns> Hns(const std::string& name);

  tests::TempDir dir_;
  std::unique_ptr<tests::EtcdServer> etcd_;
  clientv3::InterfacePtr client_;
  tests::k8s_apiserver::ApiServer server_;
  std::string kubeconfig_;
  Context ctx_ = Context::Background();
};

}  // namespace nerova::node::startup::testing
