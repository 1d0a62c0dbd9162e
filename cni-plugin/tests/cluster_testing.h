#pragma once
// cni-plugin/tests/cluster_testing.h: one node of a cluster as the container runtime sees it,
// for end-to-end tests of both plugins run through the Go CNI library.
//
//   class AddDel : public Cluster {};
//   TEST_P(AddDel, ...) {
//     CniRuntimeArgs rt = PodRuntime("c1", "web-0");
//     NEROVA_ASSERT_OK_AND_ASSIGN(auto steps, runtime_.RunList(Conflist("1.0.0"), rt, {"add", "del"}));
//   }
//   INSTANTIATE_TEST_SUITE_P(Stores, AddDel, kBothStores, StoreName);
//
// The datastore is a real etcd or the test Kubernetes API server over HTTP (the IPAM records
// then custom resources); the API server serves the pods in both cases. Every test starts with
// a ready cluster information, the node "node-1", the pool 10.70.0.0/16 (blocks of 26), strict
// affinity on, the namespace "ns1", and a plugin folder with the executable under both plugin
// names beside host-local. The simulated host (HNS, registry, named mutexes) lives under a
// simulation root in the test's folder; the runtime runs in a private mount namespace where
// "/var/lib" and "/var/run" are folders of the test, the node name file holding "node-1". After a test that passed, the IPAM invariants hold.

#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/api/client.h"
#include "lib/clientv3/client.h"
#include "platform/hns/sim_state.h"
#include "tests/support/cni_runtime.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nerova::cni_plugin::testing {

using nlohmann::json;
using tests::CniRuntimeArgs;
using tests::CniStep;

enum class Store { kEtcd, kKubernetes };

inline const auto kBothStores = ::testing::Values(Store::kEtcd, Store::kKubernetes);
std::string StoreName(const ::testing::TestParamInfo<Store>& info);

/// The configuration versions both plugins and the Go CNI library know, oldest first.
const std::vector<std::string>& Versions();

/// Whether version is at least "0.4.0" (CHECK and the cached result on DEL).
bool HasCheck(const std::string& version);

inline const tests::k8s_apiserver::ResourceId kPods{"", "v1", "pods"};

class Cluster : public ::testing::TestWithParam<Store> {
 protected:
  Cluster();
  ~Cluster() override;
  void SetUp() override;
  void TearDown() override;

  bool Kubernetes() const { return GetParam() == Store::kKubernetes; }

  /// The plugin configuration of the "nerova" plugin (or, with type "nerova-ipam", of the
  /// IPAM plugin run directly): the datastore, node "node-1", the lock file in the test's
  /// folder and this "ipam" object, then the extra members. Without version, the list's
  /// version is filled in by the runtime.
  json PluginConf(const json& ipam = {{"type", "nerova-ipam"}}, const json& extra = json::object(),
                  const std::string& type = "nerova") const;
  /// The list "net1" at version holding one plugin configuration.
  json Conflist(const std::string& version, const json& plugin) const;
  /// The runtime arguments of a Kubernetes pod of ns1.
  static CniRuntimeArgs PodRuntime(const std::string& container, const std::string& pod);
  /// The pod web-0 style object of ns1, stored in the API server.
  void SeedPod(const std::string& name);

  /// The addresses held under handle.
  std::vector<std::string> ByHandle(const std::string& handle);
  /// The handles stored, the host's reserved one left out.
  std::set<std::string> Handles();
  /// The workload endpoints of namespace ns (as the datastore's resource client lists them).
  std::vector<apis::internalapi::WorkloadEndpoint> Endpoints(const std::string& ns);
  /// The simulated host's HNS endpoints.
  std::vector<platform::hns::SimEndpoint> HnsEndpoints();

  std::shared_ptr<backend::api::Client> Backend();

  const Context ctx_ = Context::Background();
  tests::TempDir dir_;
  std::unique_ptr<tests::EtcdServer> etcd_;
  tests::k8s_apiserver::ApiServer api_;
  std::string kubeconfig_;
  std::shared_ptr<clientv3::Interface> client_;
  std::string simRoot_;
  tests::CniRuntime runtime_;
};

/// The addresses of a result in the library's newest form ("ips"[].address without the prefix length).
std::vector<std::string> ResultAddresses(const json& current);

}  // namespace nerova::cni_plugin::testing
