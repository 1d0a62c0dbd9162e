/*
 * Runs node commands as child processes and reads back what they left behind. SetUp has to come
 * first: it starts etcd, opens client_ on it, seeds two Kubernetes nodes and writes the kubeconfig
 * that NodeEnv hands to each child. Startup goes through Command, which prepares the host folder
 * and builds the environment with NodeEnv. Afterwards the tests look at the results from outside
 * the child: through client_, through etcdctl, through the requests the API server recorded, and
 * through the simulated HNS in the node's folder.
 */
#include "node/pkg/startup/startup_command_testing.h"

#include "lib/apiconfig/config.h"
#include "lib/ipam/interface.h"
#include "lib/ipam/ipam_client.h"
#include "lib/ipam/records.h"
#include "tests/support/k8s_apiserver/kubectl.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

namespace nerova::node::startup::testing {

using tests::k8s_apiserver::Json;

int64_t EtcdRevision(const tests::EtcdServer& etcd) {
  auto status = etcd.EtcdctlOk({"endpoint", "status", "-w", "json"});
  EXPECT_TRUE(status) << status.error();
  // etcdctl prints a JSON array with one element per endpoint, and element 0 is read. A failed
  // call gives -1 after the expectation has reported it.
  return status ? nlohmann::json::parse(*status)[0]["Status"]["header"]["revision"].get<int64_t>() : -1;
}

void StartupCommand::SeedConfigMap(const std::string& name, const std::string& key, const std::string& value) {
  const Json map = {{"metadata", {{"name", name}, {"namespace", "kube-system"}}}, {"data", {{key, value}}}};
  ASSERT_TRUE(server_.Seed(kConfigMaps, map));
}

void StartupCommand::SetUp() {
  NEROVA_REQUIRE_ETCD();
  auto etcd = tests::EtcdServer::Start();
  ASSERT_TRUE(etcd) << etcd.error();
  etcd_ = std::move(*etcd);
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = "etcdv3";
  // The endpoint comes from the etcd just started, and NodeEnv gives the same one to the children,
  // so client_ sees what they write.
  config.spec.etcdConfig.etcdEndpoints = etcd_->Endpoint();
  auto client = clientv3::New(config);
  ASSERT_TRUE(client) << client.error();
  client_ = std::move(*client);

  SeedKubernetesNode("node-a");
  // Command seeds only the node it runs as. A test that sets NEROVA_K8S_NODE_REF=k8s-node-a needs
  // this second object, because start-up fails when the referenced node is absent.
  SeedKubernetesNode("k8s-node-a");
  auto url = server_.StartHttp();
  ASSERT_TRUE(url) << url.error();
  // The URL exists only once the HTTP server has started, so the kubeconfig is written last.
  kubeconfig_ = dir_.Write("kubeconfig", tests::k8s_apiserver::KubeconfigFor(*url)).string();
}

void StartupCommand::SeedKubernetesNode(const std::string& name) {
  Json node = {{"metadata", {{"name", name}}},
               {"status", {{"addresses", Json::array({{{"type", "InternalIP"}, {"address", "10.0.0.5"}}})}}}};
  ASSERT_TRUE(server_.Seed(kNodes, node));
}

std::vector<std::string> StartupCommand::NodeEnv(const std::string& name, std::vector<std::string> env) {
  std::vector<std::string> all = std::move(env);
  const std::string host = (dir_ / ("host-" + name)).string();
  all.insert(all.end(), {"NODENAME=" + name, "DATASTORE_TYPE=etcdv3", "ETCD_ENDPOINTS=" + etcd_->Endpoint(),
                         "KUBECONFIG=" + kubeconfig_, "NEROVA_SIM_ROOT=" + host,
                         "NEROVA_NODENAME_FILE=" + host + "/nodename",
                         "NEROVA_SHUTDOWN_TIMESTAMP_FILE=" + host + "/shutdownTS", "IP=10.0.0.5",
                         "NEROVA_NETWORKING_BACKEND=vxlan", "VXLAN_VNI=4096", "NEROVA_K8S_NODE_REF=", "AS=",
                         "IP6=", "WAIT_FOR_DATASTORE=", "KUBERNETES_SERVICE_HOST=", "CNI_COMMAND=",
                         "NEROVA_STARTUP_LOGLEVEL=info", "CLUSTER_TYPE="});
  std::vector<std::string> unique;
  std::map<std::string, int> seen;
  for (const std::string& entry : all) {
    if (!seen[entry.substr(0, entry.find('='))]++) {
      unique.push_back(entry);
    }
  }
  return unique;
}

tests::ProcessResult StartupCommand::Command(const std::string& name, const std::string& leaf, std::vector<std::string> env, std::vector<std::string> flags) {
  std::filesystem::create_directories(dir_ / ("host-" + name));
  if (!server_.Stored(kNodes, "", name)) {
    SeedKubernetesNode(name);
  }
  std::vector<std::string> argv = {NEROVA_WINDOWS_BINARY, "component", "node", leaf};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto run = tests::RunProcess(argv, {.env = NodeEnv(name, std::move(env)),
                                      .workingDir = dir_.Path().string(),
                                      .timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(run) << run.error();
  return run ? *run : tests::ProcessResult{};
}

tests::ProcessResult StartupCommand::Startup(const std::string& name, std::vector<std::string> env, std::vector<std::string> flags) {
  return Command(name, "startup", std::move(env), std::move(flags));
}

std::vector<std::string> StartupCommand::Patches(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& request : server_.Requests()) {
    // The path must match exactly, so patches for other nodes are left out. Each matching body
    // must hold a condition at index 0.
    if (request.method == "PATCH" && request.path == "/api/v1/nodes/" + name + "/status") {
      out.push_back(Json::parse(request.body)["status"]["conditions"][0]["status"].get<std::string>());
    }
  }
  return out;
}

void StartupCommand::SetStrictAffinityOn() {
  const Context admin = stdx::context::WithValue(ctx_, ipam::kWindowsHostKey, std::string("linux"));
  auto set = client_->IPAM()->SetIPAMConfig(admin, {.strictAffinity = true, .autoAllocateBlocks = true});
  ASSERT_TRUE(set) << set.error();
}

int64_t StartupCommand::EtcdRevision() { return testing::EtcdRevision(*etcd_); }

std::vector<api::IPPool> StartupCommand::Pools() {
  auto pools = client_->IPPools()->List(ctx_, {});
  EXPECT_TRUE(pools) << pools.error();
  return pools ? pools->items.value_or(std::vector<api::IPPool>{}) : std::vector<api::IPPool>{};
}

int StartupCommand::BlocksOf(const std::string& host) {
  // The host name is closed by a slash, so node-1 does not also match the keys of node-10.
  auto keys = etcd_->EtcdctlOk({"get", "--prefix", "--keys-only", "/nerova/ipam/v2/host/" + host + "/ipv4/block/"});
  EXPECT_TRUE(keys) << keys.error();
  int n = 0;
  // Each key contains "/block/" once through its prefix, so two keys give 2. Counting lines would
  // not do, since etcdctl puts an empty line after each key. A failed query skips the loop and
  // gives 0.
  for (size_t at = keys ? keys->find("/block/") : std::string::npos; at != std::string::npos;
       at = keys->find("/block/", at + 1)) {
    ++n;
  }
  return n;
}

std::unique_ptr<platform::hns::SimulatedHns> StartupCommand::Hns(const std::string& name) {
  auto sim = platform::hns::SimulatedHns::Open((dir_ / ("host-" + name) / "hns").string());
  EXPECT_TRUE(sim) << sim.error();
  return sim ? std::move(*sim) : nullptr;
}

}  // namespace nerova::node::startup::testing
