// The end-to-end tests' node: the datastore, the API server, the simulated host and the runtime.

#include "cni-plugin/tests/cluster_testing.h"

#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "lib/apiconfig/config.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/ipam/interface.h"
#include "platform/hns/simulator.h"
#include "tests/support/cni_node.h"
#include "tests/support/etcd_resource_client.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/results.h"

#include <algorithm>

namespace nerova::cni_plugin::testing {

namespace model = backend::model;

// Stands up one node for each test, drives the plugins against it and reads back what they left
// behind. SetUp picks the store from the test parameter, leaves its client in client_ and points
// runtime_ at folders of the test. PluginConf and Conflist then build the JSON for a run; they
// need SetUp first, since they read kubeconfig_ and etcd_. Afterwards Handles, Endpoints and
// HnsEndpoints query the store and the simulated host directly, so a test can compare them with
// the plugin's own result, reduced by ResultAddresses.
std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::kEtcd ? "Etcd" : "Kubernetes";
}

const std::vector<std::string>& Versions() {
  static const std::vector<std::string> versions = {"0.1.0", "0.2.0", "0.3.0", "0.3.1", "0.4.0", "1.0.0"};
  return versions;
}

// Matches exact strings, so a version added to Versions() counts as having no CHECK until it is
// listed here too.
bool HasCheck(const std::string& version) { return version == "0.4.0" || version == "1.0.0"; }

Cluster::Cluster() = default;
Cluster::~Cluster() = default;

void Cluster::SetUp() {
  NEROVA_REQUIRE_CNI_RUNTIME();
  NEROVA_REQUIRE_ETCD();
  NEROVA_REQUIRE_MOUNT_NAMESPACE();
  // Started for both stores, because pods and the namespace live here even with etcd; the
  // kubeconfig needs its URL.
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string url, api_.StartHttp());
  kubeconfig_ = utils::WriteKubeconfig(dir_, url);
  if (Kubernetes()) {
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = "kubernetes";
    config.spec.kubeConfig.kubeconfig = kubeconfig_;
    // Limits this high keep client-side throttling from slowing the tests.
    config.spec.kubeConfig.k8sClientQPS = 10000;
    config.spec.kubeConfig.k8sClientBurst = 10000;
    NEROVA_ASSERT_OK_AND_ASSIGN(client_, clientv3::New(config));
    // The backend's node client refuses creation: the node is the API server's object.
    ASSERT_TRUE(api_.Seed({"", "v1", "nodes"}, {{"metadata", {{"name", "node-1"}}}}));
  } else {
    // Stays null with the Kubernetes store, so etcd_ may be used only behind a check of
    // Kubernetes().
    NEROVA_ASSERT_OK_AND_ASSIGN(etcd_, tests::EtcdServer::Start());
    NEROVA_ASSERT_OK_AND_ASSIGN(client_, tests::ResourceClientOver(*etcd_));
  }
  ASSERT_OK(tests::SeedCniNode(*client_, {.kubernetes = Kubernetes()}));
  ASSERT_TRUE(api_.Seed({"", "v1", "namespaces"}, {{"metadata", {{"name", "ns1"}}}}));

  simRoot_ = (dir_ / "sim").string();
  std::filesystem::create_directories(simRoot_);
  NEROVA_ASSERT_OK_AND_ASSIGN(runtime_, tests::CniRuntime::Make(dir_ / "cni", NEROVA_WINDOWS_BINARY));
  // Plugin processes get the root through this variable, while HnsEndpoints opens "/hns" under the
  // same simRoot_; both must keep naming one folder.
  runtime_.env = {"NEROVA_SIM_ROOT=" + simRoot_};
  // The plugins' fixed paths inside the test's folder: the node name file the node wrote, the
  // upgrade marker's folder.
  dir_.Write("var-lib/nerova/nodename", "node-1");
  std::filesystem::create_directories(dir_ / "var-run");
  runtime_.mounts = {{.source = dir_ / "var-lib", .target = "/var/lib"}, {.source = dir_ / "var-run", .target = "/var/run"}};
}

void Cluster::TearDown() {
  // TearDown also runs when SetUp stopped early, leaving client_ null. After a failed test,
  // half-finished allocations would only add noise.
  if (client_ != nullptr && !HasFailure()) {
    EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*Backend()));
  }
}

std::shared_ptr<backend::api::Client> Cluster::Backend() {
  // Needs a client_ whose concrete type also implements BackendAccessor.
  return dynamic_cast<backend::api::BackendAccessor*>(client_.get())->Backend();
}

json Cluster::PluginConf(const json& ipam, const json& extra, const std::string& type) const {
  json conf = {{"type", type}, {"nodename", "node-1"}, {"ipam_lock_file", (dir_ / "lock" / "ipam.lock").string()},
               {"kubernetes", {{"kubeconfig", kubeconfig_}}}};
  if (Kubernetes()) {
    conf["datastore_type"] = "kubernetes";
  } else {
    conf["datastore_type"] = "etcdv3";
    conf["etcd_endpoints"] = etcd_->Endpoint();
  }
  // A null ipam leaves the key out altogether, unlike an empty object, which is written.
  if (!ipam.is_null()) conf["ipam"] = ipam;
  // Runs last so that extra wins over the defaults. The merge is shallow: an extra of
  // {"kubernetes": {}} replaces the whole object and drops the kubeconfig path.
  conf.update(extra);
  return conf;
}

json Cluster::Conflist(const std::string& version, const json& plugin) const {
  return {{"cniVersion", version}, {"name", "net1"}, {"plugins", json::array({plugin})}};
}

// Only builds arguments; the pod itself must be stored with SeedPod. PodRuntime("c1", "web-0")
// gives the netns "/var/run/netns/c1", so an add and a del for one container agree.
CniRuntimeArgs Cluster::PodRuntime(const std::string& container, const std::string& pod) {
  return {.containerID = container,
          .netns = "/var/run/netns/" + container,
          .args = {{"IgnoreUnknown", "1"}, {"K8S_POD_NAMESPACE", "ns1"}, {"K8S_POD_NAME", pod},
                   {"K8S_POD_INFRA_CONTAINER_ID", container}}};
}

void Cluster::SeedPod(const std::string& name) {
  ASSERT_TRUE(api_.Seed(kPods, {{"metadata", {{"name", name}, {"namespace", "ns1"}}},
                                {"spec", {{"nodeName", "node-1"}, {"containers", json::array()}}}}));
}

std::vector<std::string> Cluster::ByHandle(const std::string& handle) { return tests::HandleAddresses(*client_, handle); }

std::set<std::string> Cluster::Handles() {
  auto listed = Backend()->List(ctx_, model::IPAMHandleListOptions{}, "");
  // A failed listing marks the test as failed and yields an empty set, so the caller carries on.
  EXPECT_TRUE(listed) << listed.error();
  std::set<std::string> out;
  if (!listed) return out;
  for (const auto& kv : listed->kvPairs) {
    const auto* key = kv->key.Get<model::IPAMHandleKey>();
    if (key != nullptr && key->handleID != "windows-reserved-ipam-handle") out.insert(key->handleID);
  }
  return out;
}

std::vector<apis::internalapi::WorkloadEndpoint> Cluster::Endpoints(const std::string& ns) {
  auto listed = client_->WorkloadEndpoints()->List(ctx_, {.namespaceName = ns});
  EXPECT_TRUE(listed) << listed.error();
  return listed ? listed->items.value_or(std::vector<apis::internalapi::WorkloadEndpoint>{})
                : std::vector<apis::internalapi::WorkloadEndpoint>{};
}

std::vector<platform::hns::SimEndpoint> Cluster::HnsEndpoints() {
  // Opened afresh on each call, to see what the plugin processes have written since.
  auto sim = platform::hns::SimulatedHns::Open(simRoot_ + "/hns");
  EXPECT_TRUE(sim) << sim.error();
  if (!sim) return {};
  auto state = (*sim)->Snapshot();
  EXPECT_TRUE(state) << state.error();
  return state ? state->endpoints : std::vector<platform::hns::SimEndpoint>{};
}

std::vector<std::string> ResultAddresses(const json& current) {
  std::vector<std::string> out;
  // A result without "ips" gives an empty list.
  for (const json& ip : current.value("ips", json::array())) {
    const std::string address = ip.value("address", "");
    out.push_back(address.substr(0, address.find('/')));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace nerova::cni_plugin::testing
