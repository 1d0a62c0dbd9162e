/*
 * Builds clients with NewNerovaClient and reads back the cache they fill, to check how
 * construction wires up the syncer, the secret watcher and the route generator. The fixture
 * provides an etcd server and a resource client; a test stores its BGP resources there before
 * construction, so the first sync already carries them. One test injects fakes for the watcher and
 * the generator, another runs both against an HTTP API server, and the last needs no etcd because
 * an in-memory backend supplies the failure.
 */
#include "confd/pkg/cache/nerova_client.h"

#include "confd/pkg/cache/apiserver_testing.h"
#include "confd/pkg/cache/client_testing.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "platform/os/env.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

namespace nerova::confd::cache {
namespace {

class NerovaClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from SetUp only, but gtest then skips the test body, so the tests can
  // use etcd_ and resources_ without checking them.
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    auto etcd = tests::EtcdServer::Start();
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    config_.spec.datastoreType = "etcdv3";
    config_.spec.etcdConfig.etcdEndpoints = etcd_->Endpoint();
    auto client = clientv3::New(config_);
    ASSERT_TRUE(client) << client.error().Message();
    // Shared, because the client under test gets the same interface that the test goes on using to
    // create and delete resources.
    resources_ = std::shared_ptr<clientv3::Interface>(std::move(*client));
  }

  nerova::tests::LogCapture logs_;
  // Members are destroyed in reverse order, so resources_ drops its reference before the server it
  // talks to goes away, and logs_ goes last.
  std::unique_ptr<tests::EtcdServer> etcd_;
  apiconfig::NerovaAPIConfig config_;
  std::shared_ptr<clientv3::Interface> resources_;
};

TEST_F(NerovaClientTest, LocalSyncerCarriesBGPPeersToThePeeringKeys) {
  api::BGPPeer peer;
  peer.metadata.name = "tor";
  peer.spec.peerIP = "192.0.2.1";
  peer.spec.asNumber = api::numorstring::ASNumber(64513);
  ASSERT_TRUE(resources_->BGPPeers()->Create(Context::Background(), peer, {}));

  // No fan-out variable is set in the test's environment.
  const vunda::syncclientutils::VundaConfig vunda = vunda::syncclientutils::ReadVundaConfig({"CONFD_", "TOVAK_", "NEROVA_"});
  // The local syncer expected below rests on both values being empty, so a variable inherited from
  // the shell ends the test here.
  ASSERT_TRUE(vunda.addr.empty() && vunda.k8sServiceName.empty());
  auto client = NewNerovaClient(
      {.cache = {.nodeName = "node-a"}, .resources = resources_, .datastore = config_.spec, .vunda = vunda});
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_TRUE((*client)->UsesLocalSyncer());
  EXPECT_TRUE(logs_.Logged(platform::log::Level::kDebug, "Using local syncer"));
  EXPECT_TRUE(logs_.Logged(platform::log::Level::kWarning, "No K8s client available, secret watcher disabled"));
  // Read once, without polling: the peer was stored before construction, so the first value served
  // must already hold it.
  auto value = (*client)->Cache().GetValue("/nerova/bgp/v1/global/peer_v4/192.0.2.1");
  ASSERT_TRUE(value) << value.error().Message();
  // The AS number is encoded as a quoted text, so the quotes around 64513 are part of the match.
  EXPECT_NE(value->find(R"("as_num":"64513")"), std::string::npos) << *value;
  (*client)->Stop();
}

// With a Kubernetes client, construction starts the route generator when any service range is
// configured, by the default configuration or by NEROVA_ADVERTISE_CLUSTER_IPS; otherwise the
// generator's source is ready at once and reads are served.
TEST_F(NerovaClientTest, ServiceRangesStartTheRouteGenerator) {
  struct Case {
    const char* name;
    bool configRange;
    const char* envRange;
    bool started;
  };
  const Case cases[] = {{"no range", false, "", false},
                        {"configured external range", true, "", true},
                        {"cluster range from the environment", false, "10.96.0.0/12", true}};
  for (const Case& c : cases) {
    // The range has to be stored before construction, because NewNerovaClient decides there
    // whether a generator is started.
    if (c.configRange) {
      api::BGPConfiguration config;
      config.metadata.name = "default";
      config.spec.serviceExternalIPs = std::vector<api::ServiceExternalIPBlock>{{.cidr = "192.0.2.0/24"}};
      ASSERT_TRUE(resources_->BGPConfigurations()->Create(Context::Background(), config, {}));
    }
    platform::os::FakeEnv env;
    ASSERT_TRUE(env.Set("NEROVA_ADVERTISE_CLUSTER_IPS", c.envRange).ok());
    testing::RouteGeneratorCalls calls;
    testing::FakeSecretWatcher* watcher = nullptr;
    // No Kubernetes client is passed. The two factories take its place, which is enough for
    // construction to create a watcher and, when there is a range, a generator.
    auto client = NewNerovaClient({.cache = {.nodeName = "node-a",
                                             .env = &env,
                                             .newSecretWatcher = testing::FakeSecretWatchers({}, &watcher),
                                             .newRouteGenerator = testing::FakeRouteGenerators(calls)},
                                   .resources = resources_,
                                   .datastore = config_.spec});
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_NE(watcher, nullptr) << c.name;
    EXPECT_EQ((*client)->Cache().HasRouteGenerator(), c.started) << c.name;
    {
      // The recorded calls have their own mutex, so the count is read under it.
      std::lock_guard lock(calls.mu);
      EXPECT_EQ(calls.started, c.started ? 1 : 0) << c.name;
    }
    // A started generator is one more source that has to be in sync, so the test reports it by
    // hand before the read below.
    if (c.started) {
      (*client)->Cache().OnSyncChange(kSourceRouteGenerator, true);  // what the generator reports once in sync
    }
    EXPECT_TRUE((*client)->Cache().GetValue("/nerova/bgp/v1/global/as_num")) << c.name;
    (*client)->Stop();
    // The datastore outlives the round. Left in place, this range would start the generator in the
    // third case whether or not the environment variable worked.
    if (c.configRange) {
      ASSERT_TRUE(resources_->BGPConfigurations()->Delete(Context::Background(), "default", {}));
    }
  }
  EXPECT_FALSE(logs_.Logged(platform::log::Level::kWarning, "No K8s client available, secret watcher disabled"));
}

// With a Kubernetes client, a BGP peer's password comes from its secret and follows changes of
// it, and a service with a ready endpoint has its cluster IP advertised, over real etcd, the
// local syncer and the test API server.
TEST_F(NerovaClientTest, KubernetesClientBringsPasswordsAndServiceRoutes) {
  NEROVA_REQUIRE_KUBECTL();
  testing::HttpApiServer api;
  api.Start();
  tests::k8s_apiserver::Kubectl kubectl(api.url);
  // All three objects exist before the client is built. The ready endpoint sits on node-a, which
  // is also the client's own node name.
  for (auto run : {testing::Create(kubectl, testing::SecretObject{.name = "bgp", .data = {{"tor", "pw-first"}}}),
                   testing::Create(kubectl, testing::Svc{.policy = "Local"}),
                   testing::Create(kubectl, testing::Slice{.endpoints = {{.node = "node-a", .ready = true}}})}) {
    ASSERT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().Message());
  }

  api::BGPConfiguration config;
  config.metadata.name = "default";
  config.spec.serviceClusterIPs = std::vector<api::ServiceClusterIPBlock>{{.cidr = "10.96.0.0/12"}};
  ASSERT_TRUE(resources_->BGPConfigurations()->Create(Context::Background(), config, {}));
  api::BGPPeer peer;
  peer.metadata.name = "tor";
  peer.spec.peerIP = "192.0.2.1";
  peer.spec.password = testing::PasswordRef("bgp", "tor");
  ASSERT_TRUE(resources_->BGPPeers()->Create(Context::Background(), peer, {}));

  platform::os::FakeEnv env;
  auto client = NewNerovaClient({.cache = {.nodeName = "node-a", .env = &env},
                                 .resources = resources_,
                                 .datastore = config_.spec,
                                 .k8s = api.clients});
  ASSERT_TRUE(client) << client.error().Message();
  Client& cache = (*client)->Cache();
  EXPECT_TRUE(cache.HasRouteGenerator());
  const std::string key = "/nerova/bgp/v1/global/peer_v4/192.0.2.1";
  // Polled, because the secret arrives over a watch. A failed read becomes an empty text, which
  // counts as not there yet.
  EXPECT_TRUE(testing::Eventually([&] { return cache.GetValue(key).value_or("").find(R"("password":"pw-first")") != std::string::npos; }));
  EXPECT_TRUE(cache.GetValue("/nerova/staticroutes/10.96.0.10-32"));

  // Replaces the secret's value under the same name while the client runs, so the new password
  // must reach the cache without a rebuild.
  ASSERT_TRUE(testing::Seed(api.server, testing::SecretObject{.name = "bgp", .data = {{"tor", "pw-second"}}}));
  EXPECT_TRUE(testing::Eventually([&] { return cache.GetValue(key).value_or("").find(R"("password":"pw-second")") != std::string::npos; }));
  // A count of one shows that both passwords came over a single watch, neither opened twice nor
  // reopened for the change.
  int secretWatches = 0;
  for (const auto& r : api.server.Requests()) {
    secretWatches += r.path == "/api/v1/namespaces/kube-system/secrets" && r.Query("watch") ? 1 : 0;
  }
  EXPECT_EQ(secretWatches, 1);
  (*client)->Stop();
  // The client is destroyed before the log lines are read, so what it logs while shutting down is
  // checked too.
  client->reset();
  // Both passwords begin with "pw-", so one search finds either of them, in the message or in its
  // fields.
  for (const auto& line : logs_.Lines()) {
    EXPECT_EQ((line.message + line.fields).find("pw-"), std::string::npos) << line.message;
  }
}

TEST(NerovaClientConstructionTest, ABGPConfigurationReadFailureOtherThanAbsenceFailsConstruction) {
  namespace tb = nerova::tests::backend;
  auto backend = std::make_shared<tb::InMemoryClient>(tb::Datastore::kEtcdV3);
  // Fails the read itself. A configuration that is merely absent does not stop construction: the
  // first fixture test stores none and still gets a client.
  backend->Fail({.op = tb::Op::kGet}, Error::New("datastore down"));
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = "etcdv3";
  std::shared_ptr<clientv3::Interface> resources = clientv3::NewFromBackend(config, backend);
  auto client = NewNerovaClient({.cache = {.nodeName = "node-a"}, .resources = resources, .datastore = config.spec});
  ASSERT_FALSE(client);
  // The prefix names the step that failed, and the backend's own message follows it unchanged.
  EXPECT_EQ(client.error().Message(), "querying current BGP settings: datastore down");
}

}  // namespace
}  // namespace nerova::confd::cache
