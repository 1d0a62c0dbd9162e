// The connector's reading side over a real etcd: agent status reports, endpoint statuses to
// their consumers, WireGuard keys written through the node client.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/api/forwarding_client_testing.h"
#include "lib/backend/etcdv3/client.h"
#include "lib/clientv3/client.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tovak/config/config.h"
#include "tovak/daemon/connector.h"
#include "tovak/daemon/fake_driver_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace nerova::tovak::daemon {
namespace {

namespace model = backend::model;
using namespace std::chrono_literals;

const std::string kKey = "jlkVyQYooZYzI2wFfNhSZez5eWh44yfq1wKVjLvSXgY=";

// Polls done until it holds, failing the test after a minute.
template <class Pred>
bool Eventually(Pred done) {
  // Real time, not the fixture's fake clock, which moves only when a test advances it, so a
  // deadline on it would never pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Records the failure without leaving the caller, so a test whose condition never holds goes
      // on to its next lines with whatever it has.
      ADD_FAILURE() << "condition not reached";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Node updates that first let a concurrent writer change the node, so the update's revision is
// stale and conflicts, while conflicts are left.
class ConcurrentNodeWriter final : public backend::api::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  // Only updates of Node resources are interfered with; other kinds, and nodes once conflictsLeft
  // is 0, go straight to the inner client. The competing write also uses inner_, so it does not
  // come back through this override and use up a second conflict.
  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override {
    const auto* key = kv.key.Get<model::ResourceKey>();
    if (key != nullptr && key->kind == apis::internalapi::kKindNode && conflictsLeft.load() > 0) {
      --conflictsLeft;
      ++conflicts;
      NEROVA_TRY(model::KVPair stored, inner_->Get(ctx, kv.key, ""));
      auto node = *stored.value.Get<apis::internalapi::Node>();
      // Replaces the whole label map, so however many conflicts are injected the node ends with
      // one label: after four it is writer=4.
      node.metadata.labels = {{"writer", std::to_string(conflicts.load())}};
      stored.value = model::Value::Make(std::move(node));
      NEROVA_TRY(model::KVPair written, inner_->Update(ctx, stored));
      (void)written;
    }
    // kv still carries the revision its caller read. After the write above that revision is out of
    // date, and the store's refusal goes back to the caller as an ordinary conflict.
    return inner_->Update(ctx, kv);
  }
  // Atomic because a test thread sets or reads the counters while the connector's own task goes
  // through Update.
  std::atomic<int> conflictsLeft{0};
  std::atomic<int> conflicts{0};
};

// Each test gets its own etcd server. The connector writes status reports through etcd_ directly,
// while its node client v3_ sits on writer_, so injected conflicts touch node updates and leave
// status reports alone.
class ConnectorOverEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    NEROVA_ASSERT_OK_AND_ASSIGN(server_, tests::EtcdServer::Start());
    NEROVA_ASSERT_OK_AND_ASSIGN(etcd_, backend::etcdv3::NewEtcdV3Client({.etcdEndpoints = server_->Endpoint()}));
    writer_ = std::make_shared<ConcurrentNodeWriter>(etcd_);
    apiconfig::NerovaAPIConfig datastore;
    datastore.spec.datastoreType = "etcdv3";
    v3_ = clientv3::NewFromBackend(datastore, writer_);
  }
  // The order matters: Stop first, so that the reading task takes the driver's failing receive as
  // its end and not as a reason to shut the process down; then the driver, which releases that
  // receive; then destruction, which joins the tasks. Either pointer may be null when set-up ended
  // early or the test already dropped its connector.
  void TearDown() override {
    if (connector_) {
      connector_->Stop();
    }
    if (driver_) {
      driver_->Stop();
    }
    connector_.reset();
  }

  // Call it only when no connector is running: an earlier one must have been stopped, its driver
  // stopped and the pointer reset, since both members are replaced here. The host name is forced
  // to node1, which the tests' keys and node rely on.
  void StartConnector(config::RawMap settings, std::vector<stdx::chans::Channel<StatusMessage>> consumers = {}) {
    config::Config cfg = config::New();
    settings["TovakHostname"] = "node1";
    ASSERT_TRUE(cfg.UpdateFrom(settings, config::Source::kEnvironmentVariable));
    driver_ = std::make_shared<FakeDriver>();
    // The nil channel means no usage reporter. Nothing receives from the failure queue, so a test
    // here must not drive the connector into ShutDownProcess.
    connector_ = std::make_unique<DataplaneConnector>(std::move(cfg), stdx::chans::Channel<config::RawMap>(), etcd_,
                                                      v3_, driver_, FailureReportQueue::Make(0),
                                                      ConnectorOptions{.clock = &clock_});
    for (auto& consumer : consumers) {
      connector_->AddStatusConsumer(consumer);
    }
    connector_->Start();
  }

  // The uptime doubles as the marker WaitReport looks for, by exact comparison; 1.5, 11.5 and 2
  // are exact in binary floating point.
  static pb::FromDataplane ProcessStatus(std::string time, double uptime) {
    pb::FromDataplane message;
    message.mutable_process_status_update()->set_iso_timestamp(std::move(time));
    message.mutable_process_status_update()->set_uptime(uptime);
    return message;
  }
  static pb::FromDataplane EndpointStatus(std::string workload) {
    pb::FromDataplane message;
    auto* update = message.mutable_workload_endpoint_status_update();
    update->mutable_id()->set_workload_id(std::move(workload));
    update->mutable_status()->set_status("up");
    return message;
  }

  // Waits until the report under key has the uptime; the stored report.
  model::StatusReport WaitReport(const model::Key& key, double uptime) {
    model::StatusReport found;
    Eventually([&] {
      // An error, such as a key not yet written, counts as not there yet, and so does an older
      // report: a wait for 11.5 polls past a stored 1.5. After a timeout the caller gets a default
      // report.
      auto got = etcd_->Get(ctx_, key, "");
      const auto* report = got ? got->value.Get<model::StatusReport>() : nullptr;
      if (report != nullptr && report->uptimeSeconds == uptime) {
        found = *report;
        return true;
      }
      return false;
    });
    return found;
  }

  const Context ctx_ = Context::Background();
  stdx::clock::FakeClock clock_;
  std::unique_ptr<tests::EtcdServer> server_;
  std::shared_ptr<backend::api::Client> etcd_;
  std::shared_ptr<ConcurrentNodeWriter> writer_;
  std::shared_ptr<clientv3::Interface> v3_;
  std::shared_ptr<FakeDriver> driver_;
  std::unique_ptr<DataplaneConnector> connector_;
};

// The active report lives under a lease of ReportingTTLSecs, the last one without; the region
// part of the keys; first_update only on the first report.
TEST_F(ConnectorOverEtcd, StatusReportsWithAndWithoutTimeToLive) {
  struct Case {
    std::string region;
    std::string regionString;
  };
  // Both cases share one server and the same uptimes; the region in the key keeps the first case's
  // reports from satisfying the second case's waits.
  for (const Case& c : {Case{"", "no-region"}, Case{"east", "region-east"}}) {
    StartConnector({{"OpenstackRegion", c.region.empty() ? "none" : c.region}, {"ReportingTTLSecs", "300"}});
    const model::Key active = model::ActiveStatusReportKey{.hostname = "node1", .regionString = c.regionString};
    const model::Key last = model::LastStatusReportKey{.hostname = "node1", .regionString = c.regionString};
    driver_->Deliver(ProcessStatus("2024-05-01T10:00:00Z", 1.5));
    EXPECT_TRUE(WaitReport(active, 1.5).firstUpdate) << c.regionString;
    EXPECT_TRUE(WaitReport(last, 1.5).firstUpdate) << c.regionString;
    // The same connector sends this one, so its first-report flag is already spent.
    driver_->Deliver(ProcessStatus("2024-05-01T10:00:10Z", 11.5));
    const model::StatusReport second = WaitReport(last, 11.5);
    EXPECT_FALSE(second.firstUpdate);
    EXPECT_EQ(second.timestamp, "2024-05-01T10:00:10Z");
    EXPECT_FALSE(WaitReport(active, 11.5).firstUpdate);

    NEROVA_ASSERT_OK_AND_ASSIGN(std::string activePath, active.DefaultPath());
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string lastPath, last.DefaultPath());
    EXPECT_EQ(activePath, "/nerova/tovak/v2/" + c.regionString + "/host/node1/status");
    // Read with etcdctl because the lease belongs to the raw etcd entry, not to the report. Its
    // JSON leaves the field out when there is no lease, so absence is the check for the last
    // report.
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string activeJson, server_->EtcdctlOk({"get", activePath, "-w", "json"}));
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string lastJson, server_->EtcdctlOk({"get", lastPath, "-w", "json"}));
    EXPECT_NE(activeJson.find("\"lease\":"), std::string::npos) << activeJson;
    EXPECT_EQ(lastJson.find("\"lease\":"), std::string::npos) << lastJson;
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string value, server_->EtcdctlOk({"get", lastPath, "--print-value-only"}));
    EXPECT_NE(value.find("\"first_update\":false"), std::string::npos) << value;
    NEROVA_ASSERT_OK_AND_ASSIGN(std::string leases, server_->EtcdctlOk({"lease", "list"}));
    // Guards the next check, which would also pass on empty output.
    EXPECT_NE(leases.find("found "), std::string::npos) << leases;
    EXPECT_EQ(leases.find("found 0 leases"), std::string::npos) << leases;
    // Each case needs a fresh connector, as the first-report flag lives as long as the connector
    // does.
    connector_->Stop();
    driver_->Stop();
    connector_.reset();
  }
}

// Without consumers endpoint statuses are dropped and the reading task goes on; with one they
// arrive in order.
TEST_F(ConnectorOverEtcd, EndpointStatusesReachConsumersInOrder) {
  StartConnector({});
  const model::Key last = model::LastStatusReportKey{.hostname = "node1", .regionString = "no-region"};
  for (int i = 0; i < 5; ++i) {
    driver_->Deliver(EndpointStatus("w" + std::to_string(i)));
  }
  // Delivered behind the five endpoint statuses, so its report can be stored only once the reading
  // task has got past them.
  driver_->Deliver(ProcessStatus("t", 2));
  WaitReport(last, 2);  // reached: nothing blocked the reading task
  connector_->Stop();
  driver_->Stop();
  connector_.reset();

  // Room for all three messages, so delivery does not depend on when the test receives.
  auto consumer = stdx::chans::Channel<StatusMessage>::Make(10);
  StartConnector({}, {consumer});
  driver_->Deliver(EndpointStatus("a"));
  driver_->Deliver(EndpointStatus("b"));
  // A message of another kind shows that consumers are not limited to endpoint statuses.
  pb::FromDataplane inSync;
  inSync.mutable_dataplane_in_sync();
  driver_->Deliver(inSync);
  std::optional<StatusMessage> first = consumer.Recv();
  std::optional<StatusMessage> second = consumer.Recv();
  std::optional<StatusMessage> third = consumer.Recv();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ((*first)->workload_endpoint_status_update().id().workload_id(), "a");
  EXPECT_EQ((*second)->workload_endpoint_status_update().id().workload_id(), "b");
  EXPECT_TRUE((*third)->has_dataplane_in_sync());
}

// A WireGuard key is written through the node client. Three conflicts in one reconcile are a
// failure: the retry ticker tries again and the key is written then.
TEST_F(ConnectorOverEtcd, WireguardKeysRetriedAfterConflicts) {
  apis::internalapi::Node node{.metadata = {.name = "node1"}};
  auto created = v3_->Nodes()->Create(ctx_, node, {});
  ASSERT_TRUE(created) << *created.error;
  // Three for the first reconcile, which then gives up, and one for the retry, whose next attempt
  // goes through.
  writer_->conflictsLeft = 4;
  StartConnector({});
  pb::FromDataplane message;
  message.mutable_wireguard_status_update()->set_public_key(kKey);
  message.mutable_wireguard_status_update()->set_ip_version(pb::IPV4);
  driver_->Deliver(message);

  clock_.WaitForTimers(1);  // the retry ticker, armed after the failed reconcile
  // The count is steady here: no retry can start until the fake clock moves.
  EXPECT_EQ(writer_->conflicts.load(), 3);
  clock_.Advance(4s);
  // Advancing the clock only fires the ticker; the write happens later on the connector's task,
  // hence the polling. Reads pass through writer_ without using up a conflict.
  Eventually([&] {
    auto stored = v3_->Nodes()->Get(ctx_, "node1", {});
    return stored && stored->status.wireguardPublicKey == kKey;
  });
  EXPECT_EQ(writer_->conflicts.load(), 4);
  auto stored = v3_->Nodes()->Get(ctx_, "node1", {});
  ASSERT_TRUE(stored);
  // The node was created without labels, so this one comes from the competing writes; a key update
  // built on the stale copy would have erased it.
  EXPECT_EQ(stored->metadata.labels.size(), 1u) << "the concurrent writer's change is kept";
}

}  // namespace
}  // namespace nerova::tovak::daemon
