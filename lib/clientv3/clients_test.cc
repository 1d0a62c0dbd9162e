// The resource client through New over a real etcd, and over the in-memory backend: the
// workload-endpoint names and labels, the profile guard, the validated network sets and host
// endpoints, the compare-and-swap of updates, the status write, the etcd watch, and the
// datastore switch of the schema layer with the defaults it stores.

#include "lib/clientv3/client.h"

#include "api/bgp_configuration.h"
#include "api/host_endpoint.h"
#include "api/network_set.h"
#include "api/profile.h"
#include "api/tier.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/clientv3/client_testing.h"
#include "lib/errors/errors.h"
#include "lib/validator/v3/schema_internal.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace nerova::clientv3 {
namespace {

using namespace std::chrono_literals;
using apis::internalapi::WorkloadEndpoint;
using platform::k8s::runtime::RecordOf;
using tests::backend::Datastore;
using tests::backend::InMemoryClient;

using testing::Config;
using testing::kCtx;
using testing::OnlyField;

WorkloadEndpoint Endpoint(std::string ns, std::string orchestrator) {
  WorkloadEndpoint endpoint;
  endpoint.metadata.namespaceName = std::move(ns);
  endpoint.spec.node = "node1";
  endpoint.spec.orchestrator = std::move(orchestrator);
  endpoint.spec.pod = "my-pod";
  endpoint.spec.workload = "wl";
  endpoint.spec.containerID = "abc123";
  endpoint.spec.endpoint = "eth0";
  endpoint.spec.interfaceName = "cali0";
  return endpoint;
}

// One etcd for the suite; each test works in namespaces and names of its own.
class ClientOverEtcd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { etcd_.Start(); }
  static void TearDownTestSuite() { etcd_.Stop(); }
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    ASSERT_NE(etcd_.Get(), nullptr);
    apiconfig::NerovaAPIConfig config = Config(apiconfig::kEtcdV3);
    config.spec.etcdConfig.etcdEndpoints = etcd_.Get()->Endpoint();
    NEROVA_ASSERT_OK_AND_ASSIGN(client_, New(config));
  }
  void TearDown() override {
    if (client_) {
      EXPECT_OK(client_->Close());
    }
  }

  size_t EndpointsIn(std::string_view ns) {
    auto list = client_->WorkloadEndpoints()->List(kCtx, {.namespaceName = std::string(ns)});
    EXPECT_TRUE(list) << list.error();
    return list && list->items ? list->items->size() : 0;
  }

  static inline tests::SuiteEtcdServer etcd_;
  InterfacePtr client_;
};

// The name comes from the identifiers (dashes doubled, the third segment chosen by the
// orchestrator), both labels are stamped on the stored endpoint only, and the caller's
// endpoint is left exactly as it was.
TEST_F(ClientOverEtcd, WorkloadEndpointNamesAndLabels) {
  struct Case {
    std::string orchestrator;
    std::string expected;
  };
  const Case cases[] = {
      {"k8s", "node1-k8s-my--pod-eth0"},
      {"cni", "node1-cni-abc123-eth0"},
      {"libnetwork", "node1-libnetwork-libnetwork-eth0"},
      {"openstack", "node1-openstack-wl-eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orchestrator);
    WorkloadEndpoint endpoint = Endpoint("names", c.orchestrator);
    endpoint.metadata.labels = stdx::sortedmap::StringMap{{"app", "web"}, {"nerova.dev/namespace", "spoofed"}};
    const WorkloadEndpoint before = endpoint;
    auto stored = client_->WorkloadEndpoints()->Create(kCtx, endpoint, {});
    ASSERT_TRUE(stored) << *stored.error;
    EXPECT_EQ(endpoint, before);
    EXPECT_EQ(stored->metadata.name, c.expected);
    EXPECT_EQ(stored->metadata.labels,
              (stdx::sortedmap::StringMap{
                  {"app", "web"}, {"nerova.dev/namespace", "names"}, {"nerova.dev/orchestrator", c.orchestrator}}));
    NEROVA_ASSERT_OK_AND_ASSIGN(WorkloadEndpoint read, client_->WorkloadEndpoints()->Get(kCtx, "names", c.expected, {}));
    EXPECT_EQ(read.metadata.labels, stored->metadata.labels);
    EXPECT_EQ(read.metadata.resourceVersion, stored->metadata.resourceVersion);
  }
}

// A name that differs from the computed one, or a missing identifier, is refused before
// anything is written, with the first failing field.
TEST_F(ClientOverEtcd, WorkloadEndpointRefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(WorkloadEndpoint&)> change;
    std::string field;
    std::string value;
    std::string reason;
  };
  const Case cases[] = {
      {"a name that does not match", [](auto& e) { e.metadata.name = "node1-k8s-my-pod-eth0"; }, "Name",
       "node1-k8s-my-pod-eth0",
       "the WorkloadEndpoint name does not match the primary identifiers assigned in the Spec: expected name "
       "node1-k8s-my--pod-eth0"},
      {"no endpoint, even with a name",
       [](auto& e) { e.metadata.name = "node1-k8s-my--pod-eth0"; e.spec.endpoint = ""; }, "endpoint", "",
       "field should be assigned"},
      {"no node", [](auto& e) { e.spec.node = ""; }, "node", "<nil>", "field should be assigned"},
      {"no pod for k8s", [](auto& e) { e.spec.pod = ""; }, "pod", "", "field should be assigned"},
      {"a pod ending in a dash", [](auto& e) { e.spec.pod = "pod-"; }, "pod", "pod-",
       "field must not end with a '-'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkloadEndpoint endpoint = Endpoint("refused", "k8s");
    c.change(endpoint);
    auto stored = client_->WorkloadEndpoints()->Create(kCtx, endpoint, {});
    const errors::ErroredField* field = OnlyField(stored.error);
    ASSERT_NE(field, nullptr) << (stored.error ? stored.error->Message() : "no error");
    EXPECT_EQ(field->name, c.field);
    EXPECT_EQ(field->value.String(), c.value);
    EXPECT_EQ(field->reason, c.reason);
    EXPECT_FALSE(stored.object);
  }
  EXPECT_EQ(EndpointsIn("refused"), 0u);
}

// Update keeps the stamped labels, recomputed from the namespace and `spec`; a stale revision is
// the backend's update conflict, unchanged, and nothing is written; Delete addresses the
// endpoint by namespace and name.
TEST_F(ClientOverEtcd, WorkloadEndpointUpdateAndDelete) {
  WorkloadEndpoint endpoint = Endpoint("upd", "k8s");
  auto created = client_->WorkloadEndpoints()->Create(kCtx, endpoint, {});
  ASSERT_TRUE(created) << *created.error;
  WorkloadEndpoint stale = *created.object;
  WorkloadEndpoint next = *created.object;
  next.spec.interfaceName = "cali1";
  next.metadata.labels.erase("nerova.dev/orchestrator");
  auto updated = client_->WorkloadEndpoints()->Update(kCtx, next, {});
  ASSERT_TRUE(updated) << *updated.error;
  EXPECT_EQ(updated->metadata.labels.at("nerova.dev/orchestrator"), "k8s");
  EXPECT_EQ(updated->metadata.labels.at("nerova.dev/namespace"), "upd");

  stale.spec.interfaceName = "stale";
  auto refused = client_->WorkloadEndpoints()->Update(kCtx, stale, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(*refused.error), nullptr) << *refused.error;
  NEROVA_ASSERT_OK_AND_ASSIGN(WorkloadEndpoint current,
                              client_->WorkloadEndpoints()->Get(kCtx, "upd", created->metadata.name, {}));
  EXPECT_EQ(current.spec.interfaceName, "cali1");

  auto deleted = client_->WorkloadEndpoints()->Delete(kCtx, "upd", created->metadata.name, {});
  ASSERT_TRUE(deleted) << *deleted.error;
  EXPECT_EQ(deleted->spec.interfaceName, "cali1");
  EXPECT_EQ(EndpointsIn("upd"), 0u);
}

// With a datastore that has no status write, UpdateStatus writes the whole object.
TEST_F(ClientOverEtcd, UpdateStatusWritesTheWholeObject) {
  api::Tier tier{.metadata = {.name = "status-tier"}, .spec = {.order = 100}};
  auto created = client_->Tiers()->Create(kCtx, tier, {});
  ASSERT_TRUE(created) << *created.error;
  api::Tier changed = *created.object;
  changed.spec.order = 200;
  changed.status.conditions = std::vector<platform::k8s::meta::Condition>{{.type = "Ready", .status = "True"}};
  auto written = client_->Tiers()->UpdateStatus(kCtx, changed, {});
  ASSERT_TRUE(written) << *written.error;
  NEROVA_ASSERT_OK_AND_ASSIGN(api::Tier read, client_->Tiers()->Get(kCtx, "status-tier", {}));
  EXPECT_EQ(read.spec.order, 200);
  ASSERT_TRUE(read.status.conditions);
  EXPECT_EQ(read.status.conditions->front().type, "Ready");
}

// The built-in profile cannot be created, updated (whatever its `spec`) or deleted, but reads
// back from the datastore; a profile whose name only begins with its name is an ordinary one.
TEST_F(ClientOverEtcd, BuiltInProfileGuard) {
  api::Profile builtIn{.metadata = {.name = "projectnerova-default-allow"}};
  auto created = client_->Profiles()->Create(kCtx, builtIn, {});
  ASSERT_FALSE(created);
  EXPECT_NE(errors::As<errors::ErrorResourceAlreadyExists>(*created.error), nullptr);
  EXPECT_EQ(created.error->Message(),
            "resource already exists: projectnerova-default-allow with error: projectnerova-default-allow already "
            "exists. The profile \"projectnerova-default-allow\" is default provided by Nerova");

  api::Profile invalid = builtIn;
  invalid.spec.labelsToApply = stdx::sortedmap::StringMap{{"bad key!", "v"}};
  auto updated = client_->Profiles()->Update(kCtx, invalid, {});
  ASSERT_FALSE(updated);
  const auto* notSupported = errors::As<errors::ErrorOperationNotSupported>(*updated.error);
  ASSERT_NE(notSupported, nullptr) << *updated.error;
  EXPECT_EQ(notSupported->Operation(), "Update");
  EXPECT_EQ(notSupported->Reason(),
            "The profile \"projectnerova-default-allow\" is a default provided by Nerova and cannot be updated");
  auto deleted = client_->Profiles()->Delete(kCtx, "projectnerova-default-allow", {});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(errors::As<errors::ErrorOperationNotSupported>(*deleted.error)->Reason(),
            "The profile \"projectnerova-default-allow\" is a default provided by Nerova and cannot be deleted");

  NEROVA_ASSERT_OK_AND_ASSIGN(api::Profile read, client_->Profiles()->Get(kCtx, "projectnerova-default-allow", {}));
  EXPECT_EQ(read.metadata.name, "projectnerova-default-allow");

  api::Profile lookalike{.metadata = {.name = "projectnerova-default-allow-2"}};
  auto ordinary = client_->Profiles()->Create(kCtx, lookalike, {});
  ASSERT_TRUE(ordinary) << *ordinary.error;
  ASSERT_TRUE(client_->Profiles()->Update(kCtx, *ordinary.object, {}));
  ASSERT_TRUE(client_->Profiles()->Delete(kCtx, "projectnerova-default-allow-2", {}));
}

// Sets and host endpoints that fail validation are not written; the error is validation's.
TEST_F(ClientOverEtcd, InvalidSetsAndHostEndpointsAreNotWritten) {
  api::NetworkSet set{.metadata = {.name = "s1", .namespaceName = "sets"},
                      .spec = {.nets = std::vector<std::string>{"10.0.0.0/8", "not-an-address"}}};
  auto refused = client_->NetworkSets()->Create(kCtx, set, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<errors::ErrorValidation>(*refused.error), nullptr) << *refused.error;
  api::GlobalNetworkSet global{.metadata = {.name = "g1"},
                               .spec = {.nets = std::vector<std::string>{"2001:db8::/32", "10.0.0.300"}}};
  ASSERT_FALSE(client_->GlobalNetworkSets()->Create(kCtx, global, {}));
  api::HostEndpoint host{.metadata = {.name = "h1"},
                         .spec = {.node = "node1", .expectedIPs = std::vector<std::string>{"no-ip"}}};
  ASSERT_FALSE(client_->HostEndpoints()->Create(kCtx, host, {}));
  EXPECT_FALSE(client_->NetworkSets()->Get(kCtx, "sets", "s1", {}));
  EXPECT_FALSE(client_->GlobalNetworkSets()->Get(kCtx, "g1", {}));
  EXPECT_FALSE(client_->HostEndpoints()->Get(kCtx, "h1", {}));

  set.spec.nets = std::vector<std::string>{"10.0.0.0/8", "192.168.1.1"};
  auto stored = client_->NetworkSets()->Create(kCtx, set, {});
  ASSERT_TRUE(stored) << *stored.error;
}

// A watch over etcd delivers added, modified and deleted of the kind it follows.
TEST_F(ClientOverEtcd, WatchSeesAddedModifiedDeleted) {
  // From a listed revision, so that the watch reports exactly the writes below.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto listed, client_->WorkloadEndpoints()->List(kCtx, {.namespaceName = "watched"}));
  NEROVA_ASSERT_OK_AND_ASSIGN(
      watch::InterfacePtr w,
      client_->WorkloadEndpoints()->Watch(
          kCtx, {.namespaceName = "watched", .resourceVersion = listed.metadata.resourceVersion}));
  WorkloadEndpoint endpoint = Endpoint("watched", "k8s");
  auto created = client_->WorkloadEndpoints()->Create(kCtx, endpoint, {});
  ASSERT_TRUE(created) << *created.error;
  WorkloadEndpoint next = *created.object;
  next.spec.interfaceName = "eth9";
  ASSERT_TRUE(client_->WorkloadEndpoints()->Update(kCtx, next, {}));
  ASSERT_TRUE(client_->WorkloadEndpoints()->Delete(kCtx, "watched", created->metadata.name, {}));

  const std::string types[] = {"ADDED", "MODIFIED", "DELETED"};
  for (const std::string& type : types) {
    auto [ctx, cancel] = stdx::context::WithTimeout(kCtx, 30s);
    auto event = w->ResultChan().Recv(ctx);
    ASSERT_TRUE(event) << "waiting for " << type;
    EXPECT_EQ(event->type, type);
    const watch::ObjectPtr& object = type == "DELETED" ? event->previous : event->object;
    ASSERT_NE(object, nullptr);
    const auto* record = RecordOf<WorkloadEndpoint>(*object);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->metadata.name, "node1-k8s-my--pod-eth0");
    EXPECT_FALSE(record->metadata.resourceVersion.empty());
  }
  w->Stop();
  auto [ctx, cancel] = stdx::context::WithTimeout(kCtx, 30s);
  EXPECT_EQ(w->ResultChan().RecvWithStatus(ctx).status, stdx::chans::Status::kClosed);
}

// The schema layer is on with exactly "etcdv3" and off with any other datastore; an unknown
// datastore type fails with the factory's error and leaves the switch as it was.
TEST(ClientConstruction, DatastoreTypeSwitchesTheSchemaLayer) {
  auto backend = std::make_shared<InMemoryClient>(Datastore::kEtcdV3);
  InterfacePtr etcd = NewFromBackend(Config(apiconfig::kEtcdV3), backend);
  EXPECT_NE(validator::v3::internal::CurrentSchemaRegistry(), nullptr);
  auto unknown = New(Config("etcd2"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown datastore type: etcd2");
  EXPECT_NE(validator::v3::internal::CurrentSchemaRegistry(), nullptr);
  InterfacePtr kubernetes = NewFromBackend(Config(apiconfig::kKubernetes), backend);
  EXPECT_EQ(validator::v3::internal::CurrentSchemaRegistry(), nullptr);
  ASSERT_FALSE(New(Config("")));
  EXPECT_EQ(validator::v3::internal::CurrentSchemaRegistry(), nullptr);

  auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(kubernetes.get());
  ASSERT_NE(accessor, nullptr);
  EXPECT_EQ(accessor->Backend().get(), backend.get());
  EXPECT_NE(dynamic_cast<NodesClient*>(kubernetes.get()), nullptr);
}

// The built-in profile refusals come before validation and before any datastore access.
TEST(ClientConstruction, ProfileRefusalsReachNoDatastore) {
  auto backend = std::make_shared<InMemoryClient>(Datastore::kKubernetes);
  InterfacePtr client = NewFromBackend(Config(apiconfig::kKubernetes), backend);
  api::Profile builtIn{.metadata = {.name = "projectnerova-default-allow"}};
  EXPECT_FALSE(client->Profiles()->Create(kCtx, builtIn, {}));
  EXPECT_FALSE(client->Profiles()->Update(kCtx, builtIn, {}));
  EXPECT_FALSE(client->Profiles()->Delete(kCtx, "projectnerova-default-allow", {}));
  EXPECT_EQ(backend->Calls(), 0);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::Profile read, client->Profiles()->Get(kCtx, "projectnerova-default-allow", {}));
  EXPECT_EQ(read.metadata.name, "projectnerova-default-allow");
}

// Over etcd the stored object carries the definition's defaults; with the Kubernetes datastore
// nothing is filled in.
TEST_F(ClientOverEtcd, StoredObjectsCarryTheDefinitionsDefaults) {
  api::BGPConfiguration bgp{.metadata = {.name = "default"}};
  auto created = client_->BGPConfigurations()->Create(kCtx, bgp, {});
  ASSERT_TRUE(created) << *created.error;
  EXPECT_EQ(created->spec.logSeverityScreen, "Info");
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string stored,
                              etcd_.Get()->EtcdctlOk({"get", "--prefix", "/", "--print-value-only"}));
  EXPECT_NE(stored.find(R"("logSeverityScreen":"Info")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("programClusterRoutes":"EnabledNoEncapOnly")"), std::string::npos) << stored;
}

TEST(ClientConstruction, KubernetesFillsNoDefaultsIn) {
  auto backend = std::make_shared<InMemoryClient>(Datastore::kKubernetes);
  InterfacePtr client = NewFromBackend(Config(apiconfig::kKubernetes), backend);
  api::BGPConfiguration bgp{.metadata = {.name = "default"}};
  auto created = client->BGPConfigurations()->Create(kCtx, bgp, {});
  ASSERT_TRUE(created) << *created.error;
  EXPECT_EQ(created->spec.logSeverityScreen, "");
  EXPECT_FALSE(created->spec.programClusterRoutes);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::BGPConfiguration read, client->BGPConfigurations()->Get(kCtx, "default", {}));
  EXPECT_EQ(read.spec.logSeverityScreen, "");
}

}  // namespace
}  // namespace nerova::clientv3
