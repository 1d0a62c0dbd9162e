// The node client: Create makes sure the cluster is initialised; Delete's clean-up over the
// in-memory backend with an engine that records what it is asked (a fault at each step and
// what it leaves behind, a clean re-run, the contexts of the engine calls, the errors passed
// over), and once over a real etcd with the real engine.

#include "api/bgp_configuration.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/clientv3/client_testing.h"
#include "lib/clientv3/nodes_testing.h"
#include "lib/ipam/ipam_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nerova::clientv3 {

namespace model = nerova::backend::model;

namespace {

using apis::internalapi::Node;
using apis::internalapi::WorkloadEndpoint;
using testing::ClientOverMemory;
using testing::Config;
using testing::Endpoint;
using testing::Key;
using testing::Named;
using testing::NodeDelete;
using testing::OnNode;
using testing::Strings;
using tests::backend::Op;

using testing::kCtx;

const Strings kEverything = {"wep1", "wep2", "peer", "agent config", "bgp config", "hep", "node"};
const Strings kReleased = {"10.1.0.1", "fd00::1", "10.1.0.2", "10.0.0.1", "10.0.0.2", "10.0.0.3"};

// A fault at each step ends Delete with that error and leaves what the earlier steps did
// done and the rest as it was; running Delete again without the fault then removes what is
// left of the node and nothing else.
TEST_F(NodeDelete, FaultAtEachStepThenACleanRun) {
  const Error fault = Error::New("injected");
  struct Case {
    std::string name;
    std::function<void()> inject;
    Strings left;
    bool released, hostRemoved;
  };
  auto failDelete = [&](model::ResourceKey key) {
    return [&, key] { backend_->Fail({.op = Op::kDeleteKVP, .key = key}, fault); };
  };
  const Strings afterEndpoints = {"peer", "agent config", "bgp config", "hep", "node"};
  const Case cases[] = {
      {"endpoint list", [&] { backend_->Fail({.op = Op::kList}, fault); }, kEverything, false, false},
      {"node read", [&] { backend_->Fail({.op = Op::kGet, .key = Key("Node", "a")}, fault); }, kEverything, false, false},
      {"address release", [&] { engines_->FailIPsReleases(fault); }, kEverything, false, false},
      {"endpoint delete", failDelete(Key("WorkloadEndpoint", "a-k8s-pod2-eth0", "ns2")),
       {"wep2", "peer", "agent config", "bgp config", "hep", "node"}, true, false},
      {"host removal", [&] { engines_->FailHostRemovals(fault); }, afterEndpoints, true, false},
      {"peer list", [&] { backend_->Fail({.op = Op::kList, .skip = 1}, fault); }, afterEndpoints, true, true},
      {"peer delete", failDelete(Key("BGPPeer", "peer-a")), afterEndpoints, true, true},
      {"agent configuration", failDelete(Key("TovakConfiguration", "node.a")),
       {"agent config", "bgp config", "hep", "node"}, true, true},
      {"BGP configuration", failDelete(Key("BGPConfiguration", "node.a")), {"bgp config", "hep", "node"}, true, true},
      {"host endpoint list", [&] { backend_->Fail({.op = Op::kList, .skip = 2}, fault); }, {"hep", "node"}, true, true},
      {"host endpoint delete", failDelete(Key("HostEndpoint", "hep-a")), {"hep", "node"}, true, true},
      {"node delete", failDelete(Key("Node", "a")), {"node"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.inject();
    auto failed = client_->Nodes()->Delete(kCtx, "a", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error->Message(), "injected");
    EXPECT_FALSE(failed.object);
    EXPECT_EQ(Left(), c.left);
    const bool releasedOk = !engines_->IPsReleases().empty() && c.name != "address release";
    EXPECT_EQ(releasedOk, c.released);
    const bool hostOk = !engines_->HostRemovals().empty() && c.name != "host removal";
    EXPECT_EQ(hostOk, c.hostRemoved);

    backend_->Restart();
    engines_->FailIPsReleases(std::nullopt);
    engines_->FailHostRemovals(std::nullopt);
    auto deleted = client_->Nodes()->Delete(kCtx, "a", {});
    ASSERT_TRUE(deleted) << *deleted.error;
    EXPECT_EQ(deleted->metadata.name, "a");
    EXPECT_EQ(Left(), Strings{});
    ExpectOthersKept();
    const auto releases = engines_->IPsReleases();
    ASSERT_FALSE(releases.empty());
    Strings addresses;
    for (const auto& option : releases.back().options) {
      EXPECT_TRUE(option.handle.empty() && !option.sequenceNumber);
      addresses.push_back(option.address);
    }
    if (c.left == kEverything) {
      EXPECT_EQ(addresses, kReleased) << "endpoints first, then the tunnels; IPv6 tunnels are not released";
    }
    ASSERT_FALSE(engines_->HostRemovals().empty());
    EXPECT_EQ(engines_->HostRemovals().back().affinity.String(), "host:a");
  }
}

// The release runs under a context of its own that no caller can cancel; the host removal and
// every datastore step under the caller's. A text that is no address is logged and skipped.
TEST_F(NodeDelete, ReleaseRunsUnderAContextOfItsOwn) {
  tests::LogCapture logs;
  auto caller = stdx::context::WithCancel(kCtx);
  auto deleted = client_->Nodes()->Delete(caller.ctx, "a", {});
  ASSERT_TRUE(deleted) << *deleted.error;
  caller.cancel();
  ASSERT_EQ(engines_->IPsReleases().size(), 1u);
  ASSERT_EQ(engines_->HostRemovals().size(), 1u);
  const Context released = engines_->IPsReleases().front().ctx;
  EXPECT_FALSE(released.Done()) << "never cancelled";
  EXPECT_FALSE(released.Deadline());
  EXPECT_TRUE(engines_->HostRemovals().front().ctx.Done()) << "the caller's context";
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Failed to parse CIDR: bogus"));
}

// A stale revision fails only the final delete, after the whole clean-up; a node that does
// not exist gets the whole clean-up and the final does-not-exist; the datastore answering
// "not supported" for the host data or a per-node configuration does not stop it; a name that
// cannot name endpoints changes nothing.
TEST_F(NodeDelete, FinalStepAndPassedOverErrors) {
  const std::string read = backend_->Peek(Key("Node", "a"))->revision;
  Put(*Stored<Node>("a"));  // another writer changes the node after it was read
  auto stale = client_->Nodes()->Delete(kCtx, "a", {.resourceVersion = read});
  ASSERT_FALSE(stale);
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(*stale.error), nullptr) << *stale.error;
  EXPECT_EQ(Left(), Strings{"node"});

  backend_->Erase(Key("Node", "a"));
  Put(Endpoint("ns1", "a-k8s-pod5-eth0", "a", {"10.1.0.5"}));
  auto missing = client_->Nodes()->Delete(kCtx, "a", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(*missing.error), nullptr) << *missing.error;
  EXPECT_FALSE(Stored<WorkloadEndpoint>("ns1", "a-k8s-pod5-eth0"));
  EXPECT_EQ(engines_->IPsReleases().back().options.size(), 1u) << "no node, no tunnel addresses";

  Reset();
  engines_->FailHostRemovals(Error::Make<errors::ErrorOperationNotSupported>("RemoveIPAMHost", std::string("a")));
  backend_->Fail({.op = Op::kDeleteKVP, .key = Key("TovakConfiguration", "node.a")},
                 Error::Make<errors::ErrorOperationNotSupported>("Delete", std::string("node.a")));
  auto tolerated = client_->Nodes()->Delete(kCtx, "a", {});
  ASSERT_TRUE(tolerated) << *tolerated.error;
  EXPECT_EQ(Left(), Strings{"agent config"});

  for (const char* name : {"", "-a", "a-"}) {
    SCOPED_TRACE(name);
    backend_->ResetCounters();
    auto refused = client_->Nodes()->Delete(kCtx, name, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(errors::As<errors::ErrorValidation>(*refused.error), nullptr) << *refused.error;
    EXPECT_EQ(backend_->Calls(), 0);
  }
}

// Create initialises an empty datastore before it writes the node; Update does not.
TEST_F(ClientOverMemory, NodeCreateInitialisesTheCluster) {
  Node node = Named<Node>("n1");
  auto created = client_->Nodes()->Create(kCtx, node, {});
  ASSERT_TRUE(created) << *created.error;
  EXPECT_TRUE(Stored<api::ClusterInformation>("default"));
  EXPECT_TRUE(Stored<api::Tier>("default"));
  EXPECT_TRUE(Stored<api::Tier>("kube-admin"));
  EXPECT_TRUE(Stored<api::Tier>("kube-baseline"));

  backend_ = std::make_shared<tests::backend::InMemoryClient>();
  InterfacePtr fresh = NewClient();
  Put(Named<Node>("n2"));
  NEROVA_ASSERT_OK_AND_ASSIGN(Node stored, fresh->Nodes()->Get(kCtx, "n2", {}));
  auto updated = fresh->Nodes()->Update(kCtx, stored, {});
  ASSERT_TRUE(updated) << *updated.error;
  EXPECT_FALSE(Stored<api::ClusterInformation>("default"));
}

// Over a real etcd with the real engine: the node's endpoint and tunnel addresses are released,
// its affinities and host record are gone, and so is everything that named it.
TEST(NodeOverEtcd, DeleteClearsTheNodeFromTheDatastore) {
  NEROVA_REQUIRE_ETCD();
  tests::SuiteEtcdServer etcd;
  etcd.Start();
  ASSERT_NE(etcd.Get(), nullptr);
  apiconfig::NerovaAPIConfig config = Config(apiconfig::kEtcdV3);
  config.spec.etcdConfig.etcdEndpoints = etcd.Get()->Endpoint();
  NEROVA_ASSERT_OK_AND_ASSIGN(InterfacePtr client, New(config));
  auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(client.get());
  ASSERT_NE(accessor, nullptr);
  model::IPAMConfig ipamConfig;
  ipamConfig.strictAffinity = true;
  ipamConfig.autoAllocateBlocks = true;
  model::KVPair configPair{.key = model::IPAMConfigKey{}, .value = model::Value::Make(ipamConfig)};
  ASSERT_OK(accessor->Backend()->Create(kCtx, configPair));

  Node node = Named<Node>("node-a");
  ASSERT_TRUE(client->Nodes()->Create(kCtx, node, {}));
  api::IPPool pool;
  pool.metadata.name = "pool";
  pool.spec.cidr = "10.60.0.0/16";
  ASSERT_TRUE(client->IPPools()->Create(kCtx, pool, {}));

  auto assign = [&](std::string handle) {
    ipam::AutoAssignResult assigned =
        client->IPAM()->AutoAssign(kCtx, {.num4 = 1, .handleID = handle, .hostname = "node-a", .intendedUse = "Workload"});
    EXPECT_FALSE(assigned.error) << *assigned.error;
    return assigned.v4 && !assigned.v4->ips.empty() ? assigned.v4->ips[0].ip.String() : std::string();
  };
  const std::string endpointIP = assign("h-endpoint");
  const std::string tunnelIP = assign("h-tunnel");
  ASSERT_FALSE(endpointIP.empty());
  ASSERT_FALSE(tunnelIP.empty());
  NEROVA_ASSERT_OK_AND_ASSIGN(Node stored, client->Nodes()->Get(kCtx, "node-a", {}));
  stored.spec.ipv4VXLANTunnelAddr = tunnelIP;
  ASSERT_TRUE(client->Nodes()->Update(kCtx, stored, {}));
  WorkloadEndpoint endpoint;
  endpoint.metadata.namespaceName = "ns1";
  endpoint.spec.orchestrator = "k8s";
  endpoint.spec.node = "node-a";
  endpoint.spec.pod = "pod1";
  endpoint.spec.endpoint = "eth0";
  endpoint.spec.interfaceName = "cali1";
  endpoint.spec.ipNetworks = Strings{endpointIP + "/32"};
  auto createdEndpoint = client->WorkloadEndpoints()->Create(kCtx, endpoint, {});
  ASSERT_TRUE(createdEndpoint) << *createdEndpoint.error;
  api::TovakConfiguration perNode = Named<api::TovakConfiguration>("node.node-a");
  ASSERT_TRUE(client->TovakConfigurations()->Create(kCtx, perNode, {}));

  auto keys = [&](std::string prefix) {
    auto out = etcd.Get()->EtcdctlOk({"get", "--prefix", "--keys-only", prefix});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : std::string();
  };
  ASSERT_NE(keys("/nerova/ipam/v2/host/node-a"), "");

  auto deleted = client->Nodes()->Delete(kCtx, "node-a", {});
  ASSERT_TRUE(deleted) << *deleted.error;
  EXPECT_EQ(keys("/nerova/ipam/v2/host/node-a"), "") << "affinities and host record gone";
  EXPECT_EQ(keys("/nerova/ipam/v2/handle/"), "") << "both addresses released";
  EXPECT_EQ(keys("/nerova/ipam/v2/assignment/"), "") << "the emptied block went with its affinity";
  const std::string resources = keys("/nerova/resources/v3/");
  EXPECT_EQ(resources.find("node-a"), std::string::npos) << resources;
  EXPECT_NE(resources.find("/ippools/pool"), std::string::npos) << resources;
  EXPECT_OK(client->Close());
}

}  // namespace
}  // namespace nerova::clientv3
