/*
 * Builds the state that each pod test starts from and the configuration text that its requests
 * carry. Pod::SetUp empties etcd, starts the API server, points the process at a temporary root,
 * then opens the simulators and seeds a namespace, a pod and a node. PodOnKubernetes::SetUp runs
 * all of that first and then swaps client_ for one made from a kubeconfig.
 */
#include "cni-plugin/pkg/k8s/pod_testing.h"

#include "cni-plugin/pkg/k8s/pod_seed_testing.h"
#include "lib/apiconfig/config.h"
#include "tests/support/etcd_resource_client.h"
#include "platform/os/sim_root.h"

#include <fmt/format.h>

namespace nerova::cni_plugin::k8s {

void Pod::SetUp() {
  NEROVA_REQUIRE_ETCD();
  // The etcd server outlives a single test, so keys left by an earlier one are deleted before this
  // test's client is made.
  ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
  NEROVA_ASSERT_OK_AND_ASSIGN(client_, tests::ResourceClientOver(*etcd_.Get()));
  NEROVA_ASSERT_OK_AND_ASSIGN(url_, api_.StartHttp());
  env_.Set(std::string(platform::os::kSimulationRootVariable), root_.Path().string());
  env_.Set("CNI_PATH", "/usr/lib/cni");
  env_.Set("CNI_COMMAND", "ADD");
  NEROVA_ASSERT_OK_AND_ASSIGN(sim_, hns::SimulatedHns::Open(root_.Path().string() + "/hns"));
  NEROVA_ASSERT_OK_AND_ASSIGN(registry_, platform::windows::SimulatedRegistry::Open(root_.Path().string()));
  ipam_ = ScriptedIpam::Install();
  host_.clock = &clock_;
  // This string is shared by the whole process while root_ is new for each test, so it has to be
  // assigned again here.
  HostLocalDataDir() = (root_.Path() / "host-local").string();

  ASSERT_OK(SeedNamespace(api_, {}));
  SeedPod("web", {});
  SeedNode({"10.244.7.0/24"});
}

void Pod::SeedPod(const std::string& name, std::map<std::string, std::string> annotations) {
  ASSERT_OK(k8s::SeedPod(api_, name, annotations));
}

void Pod::SetNamespaceAnnotations(std::map<std::string, std::string> annotations) {
  ASSERT_OK(SeedNamespace(api_, annotations));
}

void Pod::SeedNode(const std::vector<std::string>& podCIDRs) { ASSERT_OK(k8s::SeedNode(api_, podCIDRs)); }

std::string Pod::ConfText(const Request& r) const {
  // Doubled braces are fmt escapes for single ones. r.conf lands directly before "ipam", so its
  // members need their own trailing comma: "a":1, gives "mtu":1410,"a":1,"ipam":..., and an empty
  // conf still leaves valid JSON.
  return fmt::format(R"({{"cniVersion":"1.0.0","name":"nerova","type":"nerova","mtu":1410,{}"ipam":{},)"
                     R"("policy":{{"type":"{}","k8s_auth_token":"{}"}},"kubernetes":{{"k8s_api_root":"{}"}},)"
                     R"("datastore_type":"etcdv3"}})",
                     r.conf, r.ipam, r.policy, kToken, url_);
}

void PodOnKubernetes::SetUp() {
  Pod::SetUp();
  // A skip or fatal assertion in Pod::SetUp only leaves that function, so without this check the
  // code below could run with url_ unset.
  if (IsSkipped() || HasFatalFailure())
    return;
  const std::string kubeconfig =
      root_
          .Write("kubeconfig", fmt::format("apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n"
                                           "    server: {}\ncontexts:\n- name: x\n  context:\n    cluster: c\n"
                                           "    user: u\nusers:\n- name: u\n  user:\n    token: {}\n"
                                           "current-context: x\n",
                                           url_, kToken))
          .string();
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::string(apiconfig::kKubernetes);
  config.spec.kubeConfig.kubeconfig = kubeconfig;
  // Add, Del and Stored all go through client_, so replacing it moves them to the Kubernetes
  // datastore unchanged.
  NEROVA_ASSERT_OK_AND_ASSIGN(client_, clientv3::New(config));
}

}  // namespace nerova::cni_plugin::k8s
