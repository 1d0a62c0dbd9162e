// The backend contract suite on the IPAM keys, run on this backend over a real etcd.
#include "lib/backend/etcdv3/client.h"

#include "tests/support/backend/ipam_conformance.h"
#include "tests/support/etcd_server.h"

#include <gtest/gtest.h>

#include <memory>

namespace nerova::backend::etcdv3 {
namespace {

using tests::backend::IPAMBackendConformance;

// One server for the binary's run, started by the first row that needs it.
class EtcdEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { server.reset(); }
  std::unique_ptr<tests::EtcdServer> server;
};
EtcdEnvironment* const environment =
    static_cast<EtcdEnvironment*>(::testing::AddGlobalTestEnvironment(new EtcdEnvironment));

// A client over the server, its "/nerova/" entries removed.
Result<api::ClientSharedPtr> CleanClient() {
  if (!tests::EtcdAvailable()) {
    [] { NEROVA_REQUIRE_ETCD(); }();
    return Error::New("etcd, etcdctl or openssl is not installed");
  }
  if (environment->server == nullptr) {
    NEROVA_TRY(environment->server, tests::EtcdServer::Start());
  }
  NEROVA_TRY(std::unique_ptr<EtcdV3Client> client, NewEtcdV3Client({.etcdEndpoints = environment->server->Endpoint()}));
  NEROVA_CHECK(client->Clean());
  return api::ClientSharedPtr(std::move(client));
}

INSTANTIATE_TEST_SUITE_P(EtcdV3, IPAMBackendConformance,
                         ::testing::Values(tests::backend::IPAMConformanceBackend{
                             .name = "etcdv3",
                             .datastore = tests::backend::Datastore::kEtcdV3,
                             .make = CleanClient,
                             .keepsHistory = true}),
                         tests::backend::ConformanceName);

}  // namespace
}  // namespace nerova::backend::etcdv3
