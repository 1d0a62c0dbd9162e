// The schema layer through the resource client: over a real etcd the stored object carries the
// definition's defaults; with the Kubernetes datastore nothing is filled in.

#include "api/bgp_configuration.h"
#include "lib/clientv3/client.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::clientv3 {
namespace {

using tests::backend::Datastore;
using tests::backend::InMemoryClient;

const Context kCtx = Context::Background();

// Only the datastore type is set here; a test that needs endpoints adds them to the returned copy.
apiconfig::NerovaAPIConfig Config(std::string_view type) {
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::string(type);
  return config;
}

// Checks the defaults twice, in the object Create returns and in the bytes etcd holds, so a
// default added only to the answer would fail.
TEST(SchemaLayerThroughTheClient, EtcdStoresTheDefinitionsDefaults) {
  NEROVA_REQUIRE_ETCD();
  auto server = tests::EtcdServer::Start({});
  ASSERT_TRUE(server) << server.error();
  apiconfig::NerovaAPIConfig config = Config(apiconfig::kEtcdV3);
  config.spec.etcdConfig.etcdEndpoints = (*server)->Endpoint();
  NEROVA_ASSERT_OK_AND_ASSIGN(InterfacePtr client, New(config));
  // Only the name is set, so a spec value seen later was filled in on the way to the store.
  api::BGPConfiguration bgp{.metadata = {.name = "default"}};
  auto created = client->BGPConfigurations()->Create(kCtx, bgp, {});
  // The error is dereferenced only when the result tests false, which is when it holds one.
  ASSERT_TRUE(created) << *created.error;
  EXPECT_EQ(created->spec.logSeverityScreen, "Info");
  // Reads through etcdctl rather than the client, so no client conversion can hide what was
  // stored.
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string stored, (*server)->EtcdctlOk({"get", "--prefix", "/", "--print-value-only"}));
  EXPECT_NE(stored.find(R"("logSeverityScreen":"Info")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("programClusterRoutes":"EnabledNoEncapOnly")"), std::string::npos) << stored;
  EXPECT_OK(client->Close());
}

// The same nearly empty object as above, but here the spec fields must stay unset, both in
// Create's answer and in a later Get.
TEST(SchemaLayerThroughTheClient, KubernetesFillsNothingIn) {
  auto backend = std::make_shared<InMemoryClient>(Datastore::kKubernetes);
  InterfacePtr client = NewFromBackend(Config(apiconfig::kKubernetes), backend);
  api::BGPConfiguration bgp{.metadata = {.name = "default"}};
  auto created = client->BGPConfigurations()->Create(kCtx, bgp, {});
  ASSERT_TRUE(created) << *created.error;
  EXPECT_EQ(created->spec.logSeverityScreen, "");
  EXPECT_FALSE(created->spec.programClusterRoutes);
  // A second read shows that Get adds no defaults either.
  NEROVA_ASSERT_OK_AND_ASSIGN(api::BGPConfiguration read, client->BGPConfigurations()->Get(kCtx, "default", {}));
  EXPECT_EQ(read.spec.logSeverityScreen, "");
}

}  // namespace
}  // namespace nerova::clientv3
