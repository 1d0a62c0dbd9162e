// The agent over the Kubernetes API server: the same node, its objects written by kubectl.

#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tovak/daemon/agent_process_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace nerova::tovak::daemon {
namespace {

using testing::AgentProcess;
using testing::Await;

// A pod as kubectl writes it, with the address the CNI plugin annotates.
std::string PodManifest(const std::string& ns, const std::string& pod, const std::string& app, const std::string& node,
                        const std::string& ip) {
  return "---\napiVersion: v1\nkind: Pod\nmetadata:\n  name: " + pod + "\n  namespace: " + ns +
         "\n  labels: {app: " + app + "}\n  annotations: {cni.nerova.dev/podIP: " + ip +
         "/32}\nspec:\n  nodeName: " + node + "\n  containers: [{name: main, image: busybox}]\n";
}

// The same node over the Kubernetes API server: a namespace, pods, nodes and a network policy
// written by kubectl, the pool as a custom resource.
TEST_F(AgentProcess, KubernetesNetworkPolicyReachesTheHostsAcls) {
  NEROVA_REQUIRE_KUBECTL();
  tests::k8s_apiserver::ApiServer server;
  NEROVA_ASSERT_OK_AND_ASSIGN(const std::string url, server.StartHttp());
  tests::k8s_apiserver::Kubectl kubectl(url);
  std::string manifests = R"(apiVersion: crd.nerova.dev/v1
kind: ClusterInformation
metadata: {name: default}
spec: {clusterGUID: guid-k8s, clusterType: k8s, datastoreReady: true}
---
apiVersion: crd.nerova.dev/v1
kind: Tier
metadata: {name: default}
spec: {order: 1000000}
---
apiVersion: crd.nerova.dev/v1
kind: IPPool
metadata: {name: pods}
spec: {cidr: 10.244.0.0/16, ipipMode: Never, vxlanMode: Never}
---
apiVersion: v1
kind: Node
metadata: {name: node1}
---
apiVersion: v1
kind: Node
metadata: {name: node2}
---
apiVersion: v1
kind: Namespace
metadata: {name: shop, labels: {team: shop}}
---
apiVersion: networking.k8s.io/v1
kind: NetworkPolicy
metadata: {name: web-from-client, namespace: shop}
spec:
  podSelector: {matchLabels: {app: web}}
  policyTypes: [Ingress]
  ingress:
  - from: [{podSelector: {matchLabels: {app: client}}}]
    ports: [{protocol: TCP, port: 80}]
)";
  manifests += PodManifest("shop", "web", "web", "node1", "10.244.1.5");
  manifests += PodManifest("shop", "db", "db", "node1", "10.244.1.6");
  manifests += PodManifest("shop", "client", "client", "node2", "10.244.2.7");
  // The same label in another namespace: the policy's pod selector does not reach it.
  manifests += PodManifest("default", "client", "client", "node2", "10.244.2.8");
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult applied, kubectl.Run({"apply", "-f", "-"}, manifests));
  ASSERT_EQ(applied.exitCode, 0) << applied.err;

  StartAgent({}, {"DATASTORE_TYPE=kubernetes", "KUBECONFIG=" + kubectl.Kubeconfig().string()});
  // (The namespace's profile alone would allow port 81 too.)
  Await("web's rules", [&] { return Allows("web", "10.244.2.7", 80) && !Allows("web", "10.244.2.7", 81); });
  for (const auto& [pod, remote, port, allowed] : std::vector<std::tuple<std::string, std::string, uint16_t, bool>>{
           {"web", "10.244.2.7", 80, true},
           {"web", "10.244.2.7", 81, false},
           {"web", "10.244.2.8", 80, false},
           {"web", "10.244.1.6", 80, false},
           {"db", "10.244.2.7", 80, true},  // no policy selects db: its namespace allows
           {"db", "10.244.2.8", 5432, true},
       }) {
    EXPECT_EQ(Allows(pod, remote, port), allowed) << pod << " from " << remote << ":" << port;
  }

  // A port edit through kubectl moves the rule; db's rules stay as they were.
  const std::vector<std::string> dbRules = Acls("db");
  NEROVA_ASSERT_OK_AND_ASSIGN(
      tests::ProcessResult patched,
      kubectl.Run({"patch", "networkpolicy", "web-from-client", "-n", "shop", "--type=json", "-p",
                   R"([{"op":"replace","path":"/spec/ingress/0/ports/0/port","value":8080}])"}));
  ASSERT_EQ(patched.exitCode, 0) << patched.err;
  Await("the patched port", [&] { return Allows("web", "10.244.2.7", 8080); });
  EXPECT_FALSE(Allows("web", "10.244.2.7", 80));
  EXPECT_EQ(Acls("db"), dbRules);

  // A new pod on this node, its endpoint made first: the policy reaches it; web and db keep
  // their rules.
  const std::vector<std::string> webRules = Acls("web");
  LocalEndpoint("web2", "10.244.1.9");
  NEROVA_ASSERT_OK_AND_ASSIGN(
      tests::ProcessResult added,
      kubectl.Run({"apply", "-f", "-"}, PodManifest("shop", "web2", "web", "node1", "10.244.1.9")));
  ASSERT_EQ(added.exitCode, 0) << added.err;
  Await("the new pod's rules", [&] { return Allows("web2", "10.244.2.7", 8080); });
  EXPECT_FALSE(Allows("web2", "10.244.2.8", 8080));
  EXPECT_EQ(Acls("web"), webRules);
  EXPECT_EQ(Acls("db"), dbRules);

  // The deleted policy leaves web to its namespace's default.
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult deleted,
                              kubectl.Run({"delete", "networkpolicy", "web-from-client", "-n", "shop"}));
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  Await("the policy gone", [&] { return Allows("web", "10.244.2.8", 81) && Allows("web2", "10.244.2.8", 81); });
}

}  // namespace
}  // namespace nerova::tovak::daemon
