#include "confd/pkg/cache/nerova_client.h"

#include "tests/support/backend/in_memory_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace nerova::confd::cache {
namespace {

class NerovaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    auto etcd = tests::EtcdServer::Start();
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    config_.spec.datastoreType = "etcdv3";
    config_.spec.etcdConfig.etcdEndpoints = etcd_->Endpoint();
    auto client = clientv3::New(config_);
    ASSERT_TRUE(client) << client.error().Message();
    resources_ = std::shared_ptr<clientv3::Interface>(std::move(*client));
  }

  nerova::tests::LogCapture logs_;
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

  auto client = NewNerovaClient({.cache = {.nodeName = "node-a"}, .resources = resources_, .datastore = config_.spec});
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_TRUE((*client)->UsesLocalSyncer());
  auto value = (*client)->Cache().GetValue("/nerova/bgp/v1/global/peer_v4/192.0.2.1");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_NE(value->find(R"("as_num":"64513")"), std::string::npos) << *value;
  (*client)->Stop();
}

TEST(NerovaClientConstructionTest, ABGPConfigurationReadFailureOtherThanAbsenceFailsConstruction) {
  namespace tb = nerova::tests::backend;
  auto backend = std::make_shared<tb::InMemoryClient>(tb::Datastore::kEtcdV3);
  backend->Fail({.op = tb::Op::kGet}, Error::New("datastore down"));
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = "etcdv3";
  std::shared_ptr<clientv3::Interface> resources = clientv3::NewFromBackend(config, backend);
  auto client = NewNerovaClient({.cache = {.nodeName = "node-a"}, .resources = resources, .datastore = config.spec});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "querying current BGP settings: datastore down");
}

}  // namespace
}  // namespace nerova::confd::cache
