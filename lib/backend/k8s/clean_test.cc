// The clean-up of a Kubernetes datastore, against the test API server's HTTP face: everything
// but the protected tiers goes (kubectl reads back what is left), and nodes lose their BGP
// settings.

#include "lib/backend/k8s/clean_testing.h"

#include "lib/backend/k8s/kube_client.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nerova::backend::k8s {
namespace {

namespace log = platform::log;
using testing::Crd;
using testing::KubeClean;
using tests::k8s_apiserver::Json;

const std::vector<std::string> kResources = {
    "bgpconfigurations",  "bgppeers",          "clusterinformations", "nerovanodestatuses",
    "tovakconfigurations", "globalnetworkpolicies", "stagedglobalnetworkpolicies", "networkpolicies",
    "stagednetworkpolicies", "stagedkubernetesnetworkpolicies", "tiers", "globalnetworksets",
    "networksets",        "ippools",           "ipreservations",      "hostendpoints",
    "kubecontrollersconfigurations", "ipamconfigs", "blockaffinities", "bgpfilters",
    "ipamblocks",         "ipamhandles",
};

// Everything the system stored goes but the protected tiers; native objects stay; the IPAM
// configuration is deleted. "IPAMConfig" has no client of its kind and fails all twenty passes.
TEST_F(KubeClean, RemovesEverythingButTheProtectedTiers) {
  auto kube = Backend();
  Populate(*kube);
  tests::LogCapture logs;
  ASSERT_OK(kube->Clean());

  NEROVA_REQUIRE_KUBECTL();
  EXPECT_EQ(LeftByKubectl(kResources), (std::vector<std::string>{"tier.crd.nerova.dev/default",
                                                                 "tier.crd.nerova.dev/kube-admin",
                                                                 "tier.crd.nerova.dev/kube-baseline"}));
  EXPECT_FALSE(server_.Stored(Crd("ipamconfigs"), "", "default"));
  EXPECT_TRUE(server_.Stored({"", "v1", "pods"}, "ns1", "pod"));
  EXPECT_TRUE(server_.Stored({"", "v1", "namespaces"}, "", "ns1"));

  EXPECT_EQ(ListFailures(logs, "IPAMConfig"), 20);
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to delete all resources of these kinds"));
  for (const auto& line : logs.LinesAt(log::Level::kError)) {
    if (line.message == "Failed to delete all resources of these kinds") {
      EXPECT_NE(line.fields.find("kinds=\"[IPAMConfig]\""), std::string::npos) << line.fields;
    }
  }
  EXPECT_FALSE(logs.Logged(log::Level::kError, "Failed to delete all resources of these list interfaces"));
}

// Nodes lose the BGP part of their settings and keep everything else; a node whose update fails
// is reported and the others are still cleared.
TEST_F(KubeClean, ClearsTheNodesBGPSettings) {
  for (std::string_view name : {"node-1", "node-2"}) {
    ASSERT_OK(server_.Seed({"", "v1", "nodes"},
                           Json{{"metadata",
                                 {{"name", name},
                                  {"annotations",
                                   {{"nerova.dev/IPv4Address", "10.0.0.1/24"},
                                    {"nerova.dev/ASNumber", "64512"},
                                    {"nerova.dev/IPv4VXLANTunnelAddr", "10.244.0.1"},
                                    {"example.com/other", "kept"}}}}},
                                {"spec", {{"taints", Json::array({{{"key", "k"}, {"effect", "NoSchedule"}}})}}}}));
  }
  server_.FailNext({.verb = "update", .resource = "nodes", .name = "node-1"},
                   {.code = 500, .reason = "InternalError", .message = "busy"});
  auto kube = Backend();
  tests::LogCapture logs;
  ASSERT_OK(kube->Clean());
  bool reported = false;
  for (const auto& line : logs.LinesAt(log::Level::kWarning)) {
    if (line.message == "Failed to remove Nerova config from node") {
      reported = line.fields.find("Node=node-1 ") != std::string::npos || line.fields.find("Node=\"node-1\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(reported);
  auto failed = server_.Stored({"", "v1", "nodes"}, "", "node-1");
  ASSERT_TRUE(failed);
  EXPECT_TRUE((*failed)["metadata"]["annotations"].contains("nerova.dev/ASNumber"));
  auto cleared = server_.Stored({"", "v1", "nodes"}, "", "node-2");
  ASSERT_TRUE(cleared);
  const Json& annotations = (*cleared)["metadata"]["annotations"];
  EXPECT_FALSE(annotations.contains("nerova.dev/IPv4Address")) << cleared->dump();
  EXPECT_FALSE(annotations.contains("nerova.dev/ASNumber")) << cleared->dump();
  EXPECT_EQ(annotations.value("nerova.dev/IPv4VXLANTunnelAddr", ""), "10.244.0.1") << "not a BGP setting";
  EXPECT_EQ(annotations.value("example.com/other", ""), "kept");
  EXPECT_EQ((*cleared)["spec"]["taints"].size(), 1u);
}

}  // namespace
}  // namespace nerova::backend::k8s
