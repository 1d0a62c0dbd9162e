// The address-management kinds' clients and the live-migration client over the in-memory
// backend: the IPAM configuration's one name, block affinities marked deleted, the
// reservation delete's log line, and live migrations without a watch.

#include "api/ipam.h"
#include "api/ipreservation.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/clientv3/client.h"
#include "lib/clientv3/client_testing.h"
#include "lib/errors/errors.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nerova::clientv3 {

namespace model = nerova::backend::model;

namespace {

namespace log = nerova::platform::log;
using tests::backend::InMemoryClient;
using tests::backend::Op;

using testing::kCtx;

class IPAMKindClients : public ::testing::Test {
 protected:
  void SetUp() override {
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = std::string(apiconfig::kEtcdV3);
    client_ = NewFromBackend(config, backend_);
  }

  std::shared_ptr<InMemoryClient> backend_ = std::make_shared<InMemoryClient>();
  InterfacePtr client_;
};

// Only the name "default" is written, by Create and by Update; validation comes first.
TEST_F(IPAMKindClients, IPAMConfigurationIsNamedDefault) {
  const std::string refused = "Cannot create an IPAMConfiguration resource with a name other than \"default\"";
  auto configs = client_->IPAMConfiguration();
  for (const char* name : {"defaults", "default-1", "default.a", "other"}) {
    api::IPAMConfiguration config;
    config.metadata.name = name;
    auto created = configs->Create(kCtx, config, {});
    ASSERT_TRUE(created.error) << name;
    EXPECT_EQ(created.error->Message(), refused) << name;
  }
  EXPECT_EQ(backend_->Calls({.op = Op::kCreate}), 0);

  api::IPAMConfiguration config;
  config.metadata.name = "default";
  config.spec.strictAffinity = true;
  auto created = configs->Create(kCtx, config, {});
  ASSERT_TRUE(created) << *created.error;

  api::IPAMConfiguration renamed = *created;
  renamed.metadata.name = "not-default";
  auto updated = configs->Update(kCtx, renamed, {});
  ASSERT_TRUE(updated.error);
  EXPECT_EQ(updated.error->Message(), refused);

  api::IPAMConfiguration invalid;
  invalid.metadata.name = "other";
  invalid.spec.maxBlocksPerHost = -1;
  auto rejected = configs->Create(kCtx, invalid, {});
  ASSERT_TRUE(rejected.error);
  EXPECT_NE(errors::As<errors::ErrorValidation>(*rejected.error), nullptr) << *rejected.error;
}

// Get of an affinity marked deleted yields neither an affinity nor an error; List and Watch
// still deliver it as stored.
TEST_F(IPAMKindClients, BlockAffinityMarkedDeletedReadsAsAbsent) {
  auto affinities = client_->BlockAffinities();
  api::BlockAffinity live;
  live.metadata.name = "node-a-10-0-0-0-26";
  live.spec = {.state = "confirmed", .node = "node-a", .type = "host", .cidr = "10.0.0.0/26"};
  ASSERT_TRUE(affinities->Create(kCtx, live, {}).ok());
  api::BlockAffinity gone;
  gone.metadata.name = "node-a-10-0-0-64-26";
  gone.spec = {.state = "confirmed", .node = "node-a", .type = "host", .cidr = "10.0.0.64/26", .deleted = true};
  // Validation refuses the mark on writes through the client: another process set it.
  gone.metadata.creationTimestamp = platform::k8s::meta::Time::FromUnix(1000);
  backend_->Put({.key = model::ResourceKey{.name = gone.metadata.name, .kind = "BlockAffinity"},
                 .value = model::Value::Make(gone)});

  auto got = affinities->Get(kCtx, live.metadata.name, {});
  ASSERT_TRUE(got) << *got.error;
  ASSERT_TRUE(got.object);
  EXPECT_EQ(got->spec.cidr, "10.0.0.0/26");

  auto marked = affinities->Get(kCtx, gone.metadata.name, {});
  EXPECT_FALSE(marked.object);
  EXPECT_FALSE(marked.error);

  auto missing = affinities->Get(kCtx, "absent", {});
  EXPECT_FALSE(missing.object);
  ASSERT_TRUE(missing.error);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(*missing.error), nullptr);

  NEROVA_ASSERT_OK_AND_ASSIGN(api::BlockAffinityList list, affinities->List(kCtx, {}));
  ASSERT_TRUE(list.items);
  ASSERT_EQ(list.items->size(), 2u);
  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, affinities->Watch(kCtx, {}));
  watch->Stop();
}

// The reservation delete logs its line before the delete, also when the delete fails.
TEST_F(IPAMKindClients, ReservationDeleteIsLogged) {
  tests::LogCapture logs;
  auto deleted = client_->IPReservations()->Delete(kCtx, "absent", {});
  ASSERT_TRUE(deleted.error);
  auto lines = logs.LinesAt(log::Level::kInfo);
  bool found = false;
  for (const auto& line : lines) {
    if (line.message == "Deleting reservation") {
      found = true;
      EXPECT_NE(line.fields.find("name=\"absent\""), std::string::npos) << line.fields;
    }
  }
  EXPECT_TRUE(found);
}

// Live migrations are listed and read by namespace and name, never watched.
TEST_F(IPAMKindClients, LiveMigrationsHaveNoWatch) {
  auto migrations = client_->LiveMigrations();
  auto watch = migrations->Watch(kCtx, {});
  ASSERT_FALSE(watch);
  const auto* unsupported = errors::As<errors::ErrorOperationNotSupported>(watch.error());
  ASSERT_NE(unsupported, nullptr) << watch.error();
  EXPECT_EQ(unsupported->Operation(), "Watch");
  EXPECT_EQ(unsupported->Identifier().String(), "LiveMigration");
  EXPECT_EQ(unsupported->Reason(), "Watch is not supported for LiveMigration resources");
  EXPECT_OK(migrations->List(kCtx, {}));
}

}  // namespace
}  // namespace nerova::clientv3
