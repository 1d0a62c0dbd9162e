// The clean-up of a Kubernetes datastore, against the test API server's HTTP face; kubectl reads
// back what is left.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "lib/backend/k8s/kube_client.h"
#include "lib/backend/k8s/kube_client_testing.h"

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/net/prefix.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s {
namespace {

using namespace std::chrono_literals;
namespace client = platform::k8s::client;
namespace log = platform::log;
namespace v3 = ::nerova::api;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using testing::Pair;
using tests::k8s_apiserver::ResourceId;

ResourceId Crd(std::string resource) { return {"crd.nerova.dev", "v1", std::move(resource)}; }

net::Prefix Prefix(std::string_view cidr) { return net::PrefixFromIPNet(net::MustParseCIDR(cidr)); }

class KubeClean : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = server_.StartHttp();
    ASSERT_TRUE(url) << url.error();
    url_ = *url;
    platform::k8s::rest::RestConfig config;
    config.host = url_;
    auto clients = client::Clientset::New(config, {.qps = 0});
    ASSERT_TRUE(clients) << clients.error();
    clients_ = *clients;
  }

  std::unique_ptr<KubeClient> Backend(bool usePodCIDR = false) {
    auto backend = NewWithOptions(clients_, clients_->RestFor("crd.nerova.dev", "v1"), BackingAPIGroup::V1(), usePodCIDR);
    EXPECT_TRUE(backend) << backend.error();
    return backend ? std::move(backend).value() : nullptr;
  }

  void Create(KubeClient& kube, model::KVPair kv) {
    auto created = kube.Create(ctx_, kv);
    ASSERT_TRUE(created) << kv.key.String() << ": " << created.error();
  }

  // One object of every kind the clean-up removes, the three protected tiers and one more, the
  // IPAM data, and native objects that must stay.
  void Populate(KubeClient& kube) {
    Create(kube, Pair<v3::BGPConfiguration>("BGPConfiguration", "default"));
    Create(kube, Pair<v3::BGPPeer>("BGPPeer", "peer"));
    Create(kube, Pair<v3::ClusterInformation>("ClusterInformation", "default"));
    Create(kube, Pair<v3::NerovaNodeStatus>("NerovaNodeStatus", "node-1"));
    Create(kube, Pair<v3::TovakConfiguration>("TovakConfiguration", "default"));
    Create(kube, Pair<v3::GlobalNetworkPolicy>("GlobalNetworkPolicy", "gnp"));
    Create(kube, Pair<v3::StagedGlobalNetworkPolicy>("StagedGlobalNetworkPolicy", "sgnp"));
    Create(kube, Pair<v3::NetworkPolicy>("NetworkPolicy", "np", "ns1"));
    Create(kube, Pair<v3::NetworkPolicy>("NetworkPolicy", "np", "ns2"));
    Create(kube, Pair<v3::StagedNetworkPolicy>("StagedNetworkPolicy", "snp", "ns1"));
    Create(kube, Pair<v3::StagedKubernetesNetworkPolicy>("StagedKubernetesNetworkPolicy", "sknp", "ns1"));
    for (std::string_view tier : {"default", "kube-admin", "kube-baseline", "mine"}) {
      Create(kube, Pair<v3::Tier>("Tier", tier));
    }
    Create(kube, Pair<v3::GlobalNetworkSet>("GlobalNetworkSet", "gns"));
    Create(kube, Pair<v3::NetworkSet>("NetworkSet", "ns", "ns1"));
    model::KVPair pool = Pair<v3::IPPool>("IPPool", "pool");
    v3::IPPool poolRecord = *pool.value.Get<v3::IPPool>();
    poolRecord.spec.cidr = "10.1.0.0/16";
    pool.value = model::Value::Make(poolRecord);
    Create(kube, pool);
    Create(kube, Pair<v3::IPReservation>("IPReservation", "res"));
    Create(kube, Pair<v3::HostEndpoint>("HostEndpoint", "hep"));
    Create(kube, Pair<v3::KubeControllersConfiguration>("KubeControllersConfiguration", "default"));
    Create(kube, Pair<v3::BGPFilter>("BGPFilter", "filter"));

    model::AllocationBlock block;
    block.cidr = "10.1.0.0/30";
    block.affinity = "host:node-1";
    block.allocations = std::vector<std::optional<int64_t>>{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    block.unallocated = std::vector<int64_t>{0, 1, 2, 3};
    Create(kube, {.key = model::BlockKey{.cidr = Prefix("10.1.0.0/30")}, .value = model::Value::Make(block)});
    Create(kube, {.key = model::BlockAffinityKey{.cidr = Prefix("10.1.0.0/30"), .host = "node-1", .affinityType = "host"},
                  .value = model::Value::Make(model::BlockAffinity{.state = "confirmed"})});
    model::IPAMHandle handle;
    handle.block = stdx::sortedmap::Map<int64_t>{{"10.1.0.0/30", 1}};
    Create(kube, {.key = model::IPAMHandleKey{.handleID = "h1"}, .value = model::Value::Make(handle)});
    Create(kube, {.key = model::IPAMConfigKey{}, .value = model::Value::Make(model::IPAMConfig{})});

    ASSERT_OK(server_.Seed({"", "v1", "namespaces"}, Json{{"metadata", {{"name", "ns1"}}}}));
    ASSERT_OK(server_.Seed({"", "v1", "pods"}, Json{{"metadata", {{"name", "pod"}, {"namespace", "ns1"}}},
                                                   {"spec", {{"nodeName", "node-1"}}}}));
  }

  // What kubectl lists of the system's custom resources, as "<resource>/<name>" lines, sorted.
  std::vector<std::string> LeftByKubectl(const std::vector<std::string>& resources) {
    tests::k8s_apiserver::Kubectl kubectl(url_);
    std::string names;
    for (const std::string& resource : resources) {
      names += (names.empty() ? "" : ",") + resource + ".crd.nerova.dev";
    }
    std::vector<std::string> left;
    auto listed = kubectl.Run({"get", names, "-A", "-o", "name"});
    EXPECT_TRUE(listed) << listed.error();
    if (!listed) {
      return left;
    }
    EXPECT_EQ(listed->exitCode, 0) << listed->err;
    std::string_view out = listed->out;
    while (!out.empty()) {
      const size_t end = out.find('\n');
      if (std::string_view line = out.substr(0, end); !line.empty()) {
        left.emplace_back(line);
      }
      out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    }
    std::sort(left.begin(), left.end());
    return left;
  }

  // Warnings "Failed to list resources" of the kind.
  static int ListFailures(const tests::LogCapture& logs, std::string_view kind) {
    int n = 0;
    for (const auto& line : logs.LinesAt(log::Level::kWarning)) {
      if (line.message == "Failed to list resources" && line.fields.find("Kind=\"" + std::string(kind) + "\" ") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  Context ctx_ = Context::Background();
  ApiServer server_;
  std::string url_;
  std::shared_ptr<client::Clientset> clients_;
};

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

// A deletion that fails puts its kind into the next pass, which deletes what it then finds; one
// processor is enough.
TEST_F(KubeClean, RetriesAFailedDeletionOnOneProcessor) {
  auto kube = Backend();
  Create(*kube, Pair<v3::GlobalNetworkSet>("GlobalNetworkSet", "a"));
  Create(*kube, Pair<v3::GlobalNetworkSet>("GlobalNetworkSet", "b"));
  server_.FailNext({.verb = "delete", .resource = "globalnetworksets"},
                   {.code = 500, .reason = "InternalError", .message = "busy"});
  server_.ClearRequests();
  tests::LogCapture logs;
  ASSERT_OK(kube->Clean(CleanOptions{.processors = 1}));
  EXPECT_TRUE(server_.StoredAll(Crd("globalnetworksets")).empty());
  EXPECT_EQ(ListFailures(logs, "GlobalNetworkSet"), 0);
  int deleteFailures = 0;
  for (const auto& line : logs.LinesAt(log::Level::kWarning)) {
    deleteFailures += line.message == "Failed to delete entry from KDD";
  }
  EXPECT_EQ(deleteFailures, 1);
  EXPECT_EQ(server_.RequestCount("/apis/crd.nerova.dev/v1/globalnetworksets"), 2) << "listed in two passes";
}

// With the pods' CIDRs instead of the system's IPAM, the IPAM lists and the configuration are
// refused in every pass, and reported.
TEST_F(KubeClean, UsePodCIDRRefusesTheIPAMPasses) {
  auto kube = Backend(/*usePodCIDR=*/true);
  tests::LogCapture logs;
  ASSERT_OK(kube->Clean());
  bool reported = false;
  for (const auto& line : logs.LinesAt(log::Level::kError)) {
    if (line.message == "Failed to delete all resources of these list interfaces") {
      reported = true;
      // The retry set keeps no order of its own: the names come sorted.
      EXPECT_NE(line.fields.find("listInterfaces=\"[model.BlockAffinityListOptions model.BlockListOptions "
                                 "model.IPAMHandleListOptions]\""),
                std::string::npos)
          << line.fields;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Failed to delete global IPAM Config from KDD"));
}

// When the budget runs out every call fails at once: the passes end, what is left is reported,
// and Clean still succeeds.
TEST_F(KubeClean, AnExhaustedBudgetReportsTheLeftovers) {
  auto kube = Backend();
  Create(*kube, Pair<v3::GlobalNetworkSet>("GlobalNetworkSet", "a"));
  tests::LogCapture logs;
  ASSERT_OK(kube->Clean(CleanOptions{.budget = 0ms}));
  EXPECT_EQ(server_.StoredAll(Crd("globalnetworksets")).size(), 1u);
  EXPECT_EQ(ListFailures(logs, "GlobalNetworkSet"), 20);
  bool reported = false;
  for (const auto& line : logs.LinesAt(log::Level::kError)) {
    if (line.message == "Failed to delete all resources of these kinds") {
      reported = line.fields.find("GlobalNetworkSet") != std::string::npos;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Failed to delete global IPAM Config from KDD"));
}

}  // namespace
}  // namespace nerova::backend::k8s
