#pragma once
// tovak/daemon/agent_process_testing.h: the agent as its users run it, for the process tests.
//
//   AgentProcess   a fixture: a real etcd written through the resource client, the simulated
//                  host under a temporary NEROVA_SIM_ROOT holding the pods' network and the
//                  local pods' endpoints, and "nerova-windows component tovak" started on it
//   Await          polls a condition until it holds (at most a minute)
//
//   TEST_F(AgentProcess, Something) {
//     StartAgent({"TOVAK_FLOWLOGSLOCALREPORTER=Enabled"});
//     Await("web's rules", [&] { return Allows("web", "10.244.2.7", 80); });
//     Put("GlobalNetworkPolicy", "", "default.p", R"({"spec":{...}})");
//   }
//
// The cluster of SetUp: node1 (this node) with the local pods web 10.244.1.5 and db
// 10.244.1.6, node2 with the remote pod client 10.244.2.7; a global policy letting client reach
// web on TCP 80, a namespaced one letting the network set "trusted" (192.168.50.0/24) reach db
// on TCP 5432, a staged global policy that would deny all of web's ingress, and the profile
// kns.default that only applies labels.

#include "platform/hns/simulator.h"
#include "tests/support/etcd_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::clientv3 {
class Interface;
}

namespace nerova::tovak::daemon::testing {

/// Polls (every 10 ms, at most a minute) until done holds; throws naming what otherwise.
void Await(const std::string& what, const std::function<bool()>& done);

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// The pod's HNS endpoint as the CNI plugin leaves it: attached, with the default-deny ACL.
  void LocalEndpoint(const std::string& pod, const std::string& ip);
  /// Writes the resource kind ns/name, whose document is body (a JSON object) with the
  /// metadata added, through the resource client: a create, or an update of what is stored.
  void Put(std::string_view kind, const std::string& ns, const std::string& name, const std::string& body,
           const std::string& labels = "");
  /// Deletes the resource kind ns/name through the resource client.
  void Delete(std::string_view kind, const std::string& ns, const std::string& name);
  /// The workload endpoint of a Kubernetes pod in "default" labelled app = app (pod when empty).
  void Pod(const std::string& node, const std::string& pod, const std::string& ip, const std::string& app = "");
  /// The global policy name letting client reach web on TCP port.
  void Policy(const std::string& name, int port);

  /// Starts the agent over etcd, or over the datastore that datastore names, with the test's
  /// environment plus extraEnv.
  void StartAgent(std::vector<std::string> extraEnv = {}, std::vector<std::string> datastore = {});

  std::string Health(const std::string& path) const;
  /// The agent's "/metrics" body.
  std::string Scrape() const;
  /// What the local pod's endpoint does with a TCP packet from remote to port.
  bool Allows(const std::string& pod, const std::string& remote, uint16_t port);
  /// The local pod's endpoint's ACL rules as the host holds them.
  std::vector<std::string> Acls(const std::string& pod);
  std::string Log() const;
  std::string LastLogLine() const;
  void AwaitLog(const std::string& text);

  struct LocalPod {
    std::string endpointId;
    std::string ip;
  };

  tests::TempDir dir_;
  std::unique_ptr<tests::EtcdServer> etcd_;
  std::shared_ptr<clientv3::Interface> client_;
  std::unique_ptr<platform::hns::SimulatedHns> sim_;
  std::string networkId_;
  std::map<std::string, LocalPod> locals_;
  uint16_t healthPort_ = 0;
  uint16_t metricsPort_ = 0;
  std::string logFile_;
  std::unique_ptr<tests::StartedProcess> agent_;
};

}  // namespace nerova::tovak::daemon::testing
