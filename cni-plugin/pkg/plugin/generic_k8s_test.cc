// The CNI entry's handlers with the test Kubernetes API server: a Kubernetes pod handed to the
// pod add and delete.
#include "cni-plugin/pkg/plugin/generic_testing.h"

#include "api/profile.h"
#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "platform/log/log.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nerova::cni_plugin::plugin::testing {
namespace {

namespace log = platform::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A pod of Kubernetes (CNI_ARGS names it) goes to the pod add and delete: its endpoint in its
// namespace with the pod's labels, its address under the sandbox's handle, its HNS endpoint;
// policy type "k8s" makes no profile. The pod's DEL removes them all.
TEST_F(CniGeneric, APodGoesToThePodAddAndDelete) {
  tests::k8s_apiserver::ApiServer api;
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string url, api.StartHttp());
  ASSERT_TRUE(api.Seed({"", "v1", "namespaces"}, tests::k8s_apiserver::Json{{"metadata", {{"name", "ns1"}}}}));
  ASSERT_TRUE(api.Seed({"", "v1", "pods"},
                       tests::k8s_apiserver::Json{
                           {"metadata", {{"name", "web"}, {"namespace", "ns1"}, {"labels", {{"app", "web"}}}}},
                           {"spec", {{"nodeName", "node1"}, {"containers", {{{"name", "c"}, {"image", "nginx"}}}}}}}));
  Request r;
  r.conf = R"("policy":{"type":"k8s"},"kubernetes":{"kubeconfig":")" + utils::WriteKubeconfig(dir_, url) + R"("},)";
  r.cniArgs = "IgnoreUnknown=1;K8S_POD_NAMESPACE=ns1;K8S_POD_NAME=web";
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent result, Add(r));
  ASSERT_EQ(result.ips.size(), 1u);
  const std::string ip = AddressOf(result.ips[0].address);
  EXPECT_EQ(result.ips[0].gateway, "");
  EXPECT_THAT(AddressesOf("net1.c1"), ElementsAre(ip));
  const std::optional<WorkloadEndpoint> wep = Stored("node1-k8s-web-eth0", "ns1");
  ASSERT_TRUE(wep);
  EXPECT_EQ(wep->spec.orchestrator, "k8s");
  EXPECT_EQ(wep->spec.pod, "web");
  EXPECT_EQ(wep->spec.ipNetworks, std::vector<std::string>{ip + "/32"});
  EXPECT_EQ(wep->metadata.labels.at("app"), "web");
  EXPECT_EQ(HnsEndpointsHolding(ip).size(), 1u);
  EXPECT_FALSE(StoredProfile("net1"));

  ASSERT_OK(Del(r));
  EXPECT_TRUE(Handles().empty());
  EXPECT_TRUE(AllEndpoints().empty());
  EXPECT_TRUE(HnsEndpointsHolding(ip).empty());
}

}  // namespace
}  // namespace nerova::cni_plugin::plugin::testing
