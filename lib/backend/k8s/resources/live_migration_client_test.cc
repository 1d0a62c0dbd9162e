/*
 * Checks the conversion of KubeVirt migrations first as a pure function and then through the
 * client against a test API server. The conversion tests build JSON, decode it into a migration
 * record and inspect the resulting pair, so decoding is exercised as well. The client tests seed
 * the same JSON into the server and compare what Get, List and Watch make of it, using the
 * recorded requests to see what was sent. Those records are cleared before the steps that count
 * them.
 */
#include "lib/apis/internalapi/live_migration.h"
#include "lib/backend/k8s/resources/live_migration.h"
#include "lib/backend/k8s/resources/native_clients.h"
#include "lib/backend/k8s/resources/native_clients_testing.h"
#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

using namespace testing;
namespace internalapi = apis::internalapi;
namespace kubevirt = platform::k8s::kubevirt;

// Every migration built here is in namespace vms with UID u1, and tests needing another value
// overwrite the JSON afterwards. An empty sourcePod leaves migrationState out altogether.
Json Migration(std::string_view name, std::string_view phase, std::string_view vmi = "vm1",
               std::string_view sourcePod = "") {
  Json status = {{"phase", phase}};
  if (!sourcePod.empty()) {
    status["migrationState"] = {{"sourcePod", sourcePod}};
  }
  return {{"apiVersion", "kubevirt.io/v1"},
          {"kind", "VirtualMachineInstanceMigration"},
          {"metadata", {{"name", name}, {"namespace", "vms"}, {"uid", "u1"}, {"labels", {{"l", "v"}}}}},
          {"spec", {{"vmiName", vmi}}},
          {"status", status}};
}

// A failed decode marks the test as failed but does not stop it, so an empty record is returned
// instead of dereferencing the error result.
kubevirt::VirtualMachineInstanceMigration Decoded(const Json& json) {
  auto vmim = stdx::json::Decode<kubevirt::VirtualMachineInstanceMigration>(json.dump());
  EXPECT_TRUE(vmim) << vmim.error();
  return vmim ? *vmim : kubevirt::VirtualMachineInstanceMigration{};
}

// Which migrations are active: six phases, with a VMI name that is a DNS-1123 subdomain (so no
// quote can reach the selector) and a UID.
TEST(LiveMigrationConversion, ActivePhases) {
  struct Case {
    std::string phase;
    std::string vmi;
    std::string uid;
    bool active;
  };
  // Each inactive row breaks one condition: a phase outside the six, a phase in the wrong case, an
  // empty name or UID, a name that would close the selector's quote, or one with characters
  // DNS-1123 forbids. The last row shows that dots and dashes are accepted.
  const std::vector<Case> cases = {
      {"Scheduling", "vm1", "u1", true},   {"Scheduled", "vm1", "u1", true},    {"PreparingTarget", "vm1", "u1", true},
      {"TargetReady", "vm1", "u1", true},  {"Running", "vm1", "u1", true},      {"Failed", "vm1", "u1", true},
      {"Pending", "vm1", "u1", false},     {"Succeeded", "vm1", "u1", false},   {"", "vm1", "u1", false},
      {"running", "vm1", "u1", false},     {"Running", "", "u1", false},        {"Running", "vm1", "", false},
      {"Running", "vm1' || all() || a == 'x", "u1", false},                     {"Running", "VM_1", "u1", false},
      {"Running", "vm1.prod-a", "u1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + " " + c.vmi + " " + c.uid);
    Json json = Migration("m", c.phase, c.vmi);
    json["metadata"]["uid"] = c.uid;
    const kubevirt::VirtualMachineInstanceMigration vmim = Decoded(json);
    EXPECT_EQ(IsActiveMigration(vmim), c.active);
    // The conversion runs on the inactive cases too: the value must follow the predicate, while
    // the key is filled either way.
    const model::KVPair pair = ConvertVMIMToLiveMigration(vmim);
    EXPECT_EQ(pair.value.HasValue(), c.active);
    EXPECT_EQ(pair.key.String(), "LiveMigration(vms/m)");
  }
}

// An active migration's value: its metadata, the target selector over the three label keys,
// and a source only once the status names the source pod.
TEST(LiveMigrationConversion, TargetAndSource) {
  Json json = Migration("m", "Running", "vm1", "virt-launcher-vm1-abc");
  json["metadata"]["resourceVersion"] = "17";
  const model::KVPair pair = ConvertVMIMToLiveMigration(Decoded(json));
  EXPECT_EQ(pair.revision, "17");
  const auto* migration = pair.value.Get<internalapi::LiveMigration>();
  ASSERT_NE(migration, nullptr);
  EXPECT_EQ(migration->typeMeta.kind, "LiveMigration");
  EXPECT_EQ(migration->typeMeta.apiVersion, "nerova.dev/v3");
  EXPECT_EQ(migration->metadata.uid, "u1");
  EXPECT_EQ(migration->metadata.labels.at("l"), "v");
  ASSERT_TRUE(migration->spec.target && migration->spec.target->selector);
  EXPECT_EQ(*migration->spec.target->selector,
            "(kubevirt.io/vmi-name == 'vm1' || vm.kubevirt.io/name == 'vm1') && kubevirt.io/migrationJobUID == 'u1'");
  EXPECT_FALSE(migration->spec.target->workloadEndpoint);
  ASSERT_TRUE(migration->spec.source && migration->spec.source->workload);
  EXPECT_EQ(*migration->spec.source->workload,
            (internalapi::WorkloadIdentifier{.orchestratorID = "k8s", .workloadID = "vms/virt-launcher-vm1-abc"}));

  // Two ways to lack a source: no migrationState at all, and a state that names only the target
  // pod. Both keep the target.
  for (const Json& noSource : {Migration("m", "Running"), [] {
         Json j = Migration("m", "Running");
         j["status"]["migrationState"] = {{"targetPod", "t"}};
         return j;
       }()}) {
    const model::KVPair without = ConvertVMIMToLiveMigration(Decoded(noSource));
    const auto* m = without.value.Get<internalapi::LiveMigration>();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->spec.target);
    EXPECT_FALSE(m->spec.source);
  }
}

// Builds the client through the same clientset route the header shows, over the clientset the base
// fixture provides.
class LiveMigrationClient : public NativeClientTest {
 protected:
  void SetUp() override {
    // The base must be set up first, since clientset_ is passed on in the next statement.
    NativeClientTest::SetUp();
    client_ = NewLiveMigrationClient(VMIMClientsOf(clientset_));
  }
  static model::ResourceKey Key(std::string_view name) {
    return {.name = std::string(name), .namespaceName = "vms", .kind = "LiveMigration"};
  }
  K8sResourceClientPtr client_;
};

// Get and List see only active migrations; a watch gives every migration, the inactive ones
// as pairs without a value.
TEST_F(LiveMigrationClient, ReadsOnlyActiveMigrations) {
  Seed(kMigrations, Migration("running", "Running"));
  Seed(kMigrations, Migration("done", "Succeeded"));
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair got, client_->Get(ctx_, Key("running"), ""));
  EXPECT_NE(got.value.Get<internalapi::LiveMigration>(), nullptr);
  auto done = client_->Get(ctx_, Key("done"), "");
  ASSERT_FALSE(done);
  const auto* missing = errors::As<errors::ErrorResourceDoesNotExist>(done.error());
  ASSERT_NE(missing, nullptr) << done.error();
  // The missing error wraps no cause, because the server did return the object and the client
  // itself turned it away.
  EXPECT_FALSE(missing->Err());

  server_.ClearRequests();
  // The options name "done", the inactive migration, yet the result is vms/running: the list
  // ignores the name. Revision "3" is what brings the NotOlderThan match checked below.
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto listed, client_->List(ctx_, ListOptions("LiveMigration", "vms", "done"), "3"));
  EXPECT_EQ(NamesOf(listed), std::vector<std::string>{"vms/running"});
  ASSERT_EQ(RequestsOf("GET").size(), 1u);
  EXPECT_EQ(RequestsOf("GET")[0].Query("resourceVersionMatch"), "NotOlderThan");
  // One request without a limit shows that the list is not paged.
  EXPECT_FALSE(RequestsOf("GET")[0].Query("limit"));

  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, client_->Watch(ctx_, ListOptions("LiveMigration"), {}));
  // Keyed by name so that the check does not depend on the order in which the two seeded
  // migrations arrive.
  std::map<std::string, bool> hasValue;
  for (int i = 0; i < 2; ++i) {
    auto event = NextEvent(*watch);
    ASSERT_TRUE(event && event->newPair);
    hasValue[event->newPair->key.String()] = event->newPair->value.HasValue();
  }
  EXPECT_EQ(hasValue, (std::map<std::string, bool>{{"LiveMigration(vms/done)", false}, {"LiveMigration(vms/running)", true}}));
  // Seeding the same name again changes the existing object, so the open watch reports a
  // modification and not a second migration.
  Seed(kMigrations, Migration("running", "Succeeded"));
  auto left = NextEvent(*watch);
  ASSERT_TRUE(left && left->newPair);
  EXPECT_EQ(left->type, api::kWatchModified);
  EXPECT_FALSE(left->newPair->value.HasValue()) << "leaving the active phases";
}

// Writes are refused with the read-only reason; DeleteKVP names itself.
TEST_F(LiveMigrationClient, WritesAreReadOnly) {
  // Drops requests recorded so far, so the empty list at the end proves that the four refused
  // writes sent nothing.
  server_.ClearRequests();
  model::KVPair pair{.key = Key("m")};
  const std::vector<std::pair<std::string, Result<model::KVPair>>> refused = {
      {"Create", client_->Create(ctx_, pair)},
      {"Update", client_->Update(ctx_, pair)},
      {"Delete", client_->Delete(ctx_, pair.key, "", std::nullopt)},
      {"DeleteKVP", client_->DeleteKVP(ctx_, pair)},
  };
  for (const auto& [operation, r] : refused) {
    // The operation is checked apart from the message, so DeleteKVP must not report itself as
    // Delete.
    EXPECT_EQ(RefusedOperation(r), operation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "operation " + operation +
                                       " is not supported on LiveMigration(vms/m): LiveMigration is read-only in the "
                                       "Kubernetes backend");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
