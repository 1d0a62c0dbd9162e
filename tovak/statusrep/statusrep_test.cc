// The endpoint status reporter over a real etcd, its tickers on a fake clock.

#include "tovak/statusrep/statusrep.h"

#include "lib/backend/etcdv3/client.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace nerova::tovak::statusrep {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

// Polls (every 5 ms, at most 30 s) until done holds.
void Await(const std::string& what, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("timed out waiting for " + what);
    }
    std::this_thread::sleep_for(5ms);
  }
}

StatusMessage WorkloadUpdate(const std::string& workload, const std::string& status) {
  auto message = std::make_shared<pb::FromDataplane>();
  auto* update = message->mutable_workload_endpoint_status_update();
  update->mutable_id()->set_orchestrator_id("k8s");
  update->mutable_id()->set_workload_id("default/" + workload);
  update->mutable_id()->set_endpoint_id("eth0");
  update->mutable_status()->set_status(status);
  return message;
}
StatusMessage WorkloadRemove(const std::string& workload) {
  auto message = std::make_shared<pb::FromDataplane>();
  auto* remove = message->mutable_workload_endpoint_status_remove();
  remove->mutable_id()->set_orchestrator_id("k8s");
  remove->mutable_id()->set_workload_id("default/" + workload);
  remove->mutable_id()->set_endpoint_id("eth0");
  return message;
}
StatusMessage HostUpdate(const std::string& endpoint, const std::string& status) {
  auto message = std::make_shared<pb::FromDataplane>();
  auto* update = message->mutable_host_endpoint_status_update();
  update->mutable_id()->set_endpoint_id(endpoint);
  update->mutable_status()->set_status(status);
  return message;
}
StatusMessage InSync() {
  auto message = std::make_shared<pb::FromDataplane>();
  message->mutable_dataplane_in_sync();
  return message;
}

TEST(RegionString, NamedOrNone) {
  EXPECT_EQ(RegionString("east"), "region-east");
  EXPECT_EQ(RegionString(""), "no-region");
}

class StatusReporterOverEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    NEROVA_ASSERT_OK_AND_ASSIGN(etcd_, tests::EtcdServer::Start());
    NEROVA_ASSERT_OK_AND_ASSIGN(backend_, backend::etcdv3::NewEtcdV3Client({.etcdEndpoints = etcd_->Endpoint()}));
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : logs_.Lines()) {
        std::fprintf(stderr, "log: %s\n", line.message.c_str());
      }
    }
    if (reporter_) {
      etcd_->Resume();
      reporter_.reset();
    }
  }

  // A reporter for node1 writing once a second, comparing every 10 s. The update queue has
  // no room, so a send returns once the loop has taken the message.
  void Start(const std::string& region = "") {
    reporter_ = NewEndpointStatusReporter("node1", region, updates_, backend_, 1s, 10s, clock_);
    reporter_->Start();
  }
  void Send(StatusMessage message) { ASSERT_TRUE(updates_.Send(std::move(message))); }
  // One write tick: the clock moves past the write period once both tickers are armed.
  void Tick() {
    clock_.WaitForTimers(2);
    clock_.Advance(1100ms);
  }

  // Every status under the agent's prefix: key to value.
  std::map<std::string, std::string> Stored() const {
    auto out = etcd_->EtcdctlOk({"get", "--prefix", "/nerova/tovak/"});
    std::map<std::string, std::string> stored;
    if (!out) {
      ADD_FAILURE() << out.error();
      return stored;
    }
    const auto lines = tests::SplitLines(*out);
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
      stored[lines[i]] = lines[i + 1];
    }
    return stored;
  }
  static std::string WorkloadPath(const std::string& workload, const std::string& region = "no-region") {
    return "/nerova/tovak/v2/" + region + "/host/node1/workload/k8s/default%2f" + workload + "/endpoint/eth0";
  }
  void AwaitStored(const std::string& path, const std::string& value) {
    Await(path + " = " + value, [&] {
      const auto stored = Stored();
      const auto found = stored.find(path);
      return value.empty() ? found == stored.end() : found != stored.end() && found->second == value;
    });
  }

  tests::LogCapture logs_;
  stdx::clock::FakeClock clock_;
  std::unique_ptr<tests::EtcdServer> etcd_;
  std::shared_ptr<backend::api::Client> backend_;
  stdx::chans::Channel<StatusMessage> updates_ = stdx::chans::Channel<StatusMessage>::Make(0);
  std::unique_ptr<EndpointStatusReporter> reporter_;
};

TEST_F(StatusReporterOverEtcd, OneWritePerTickOldestFirst) {
  Start();
  for (const std::string pod : {"a", "b", "c", "d", "e"}) {
    Send(WorkloadUpdate(pod, "up"));
  }
  Send(WorkloadUpdate("a", "up"));  // the status last wanted: nothing more to write
  for (size_t written = 1; written <= 5; ++written) {
    Tick();
    Await("write " + std::to_string(written), [&] { return Stored().size() == written; });
    // The one written is the oldest still pending.
    EXPECT_TRUE(Stored().contains(WorkloadPath(std::string(1, static_cast<char>('a' + written - 1)))));
  }
  EXPECT_EQ(Stored().at(WorkloadPath("a")), R"({"status":"up"})");
  Tick();
  clock_.WaitForTimers(2);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Writing endpoint status"), 5u);
}

TEST_F(StatusReporterOverEtcd, UpdatesThenRemovalsWriteThenDelete) {
  Start("east");
  Send(WorkloadUpdate("web", "up"));
  Send(HostUpdate("eth1", "down"));
  Send(WorkloadRemove("web"));
  Tick();
  AwaitStored(WorkloadPath("web", "region-east"), R"({"status":"up"})");
  Tick();
  AwaitStored("/nerova/tovak/v1/host/node1/endpoint/eth1", R"({"status":"down"})");
  Tick();
  AwaitStored(WorkloadPath("web", "region-east"), "");

  // Deleting a status the datastore no longer holds counts as written: the next entry follows.
  Send(HostUpdate("eth2", "up"));
  Tick();
  AwaitStored("/nerova/tovak/v1/host/node1/endpoint/eth2", R"({"status":"up"})");
  ASSERT_TRUE(etcd_->EtcdctlOk({"del", "/nerova/tovak/v1/host/node1/endpoint/eth2"}));
  Send(std::invoke([] {
    auto message = std::make_shared<pb::FromDataplane>();
    message->mutable_host_endpoint_status_remove()->mutable_id()->set_endpoint_id("eth2");
    return message;
  }));
  Send(WorkloadUpdate("db", "up"));
  Tick();
  Await("the absent status deleted", [&] { return logs_.Count(log::Level::kInfo, "Deleting endpoint status") == 2; });
  Tick();
  AwaitStored(WorkloadPath("db", "region-east"), R"({"status":"up"})");
  EXPECT_EQ(logs_.Count(log::Level::kWarning, "Failed to write endpoint status; is datastore up?"), 0u);
}

TEST_F(StatusReporterOverEtcd, ResyncCorrectsTheDatastoreOnlyOnceInSync) {
  Start();
  Send(WorkloadUpdate("web", "up"));
  Tick();
  AwaitStored(WorkloadPath("web"), R"({"status":"up"})");
  // Tampered with, and one the reporter never wrote.
  ASSERT_TRUE(etcd_->EtcdctlOk({"put", WorkloadPath("web"), R"({"status":"tampered"})"}));
  ASSERT_TRUE(etcd_->EtcdctlOk({"put", WorkloadPath("ghost"), R"({"status":"up"})"}));

  // Many resync periods before in-sync: nothing compared, nothing written.
  for (int i = 0; i < 30; ++i) {
    Tick();
  }
  clock_.WaitForTimers(2);
  Send(HostUpdate("marker", "up"));  // taken only after every earlier tick was handled
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Found out-of-sync workload endpoint status"), 0u);
  EXPECT_EQ(Stored().at(WorkloadPath("web")), R"({"status":"tampered"})");

  // In sync after a resync tick: compared at once; the corrections follow, one per tick.
  Send(InSync());
  Await("the comparison", [&] {
    return logs_.Count(log::Level::kInfo, "Found out-of-sync workload endpoint status", "tampered") == 1;
  });
  // Pending now: the marker, then the two corrections in the datastore's key order (a tick the
  // loop had not taken yet may already have written the marker).
  Tick();
  AwaitStored("/nerova/tovak/v1/host/node1/endpoint/marker", R"({"status":"up"})");
  Tick();
  AwaitStored(WorkloadPath("ghost"), "");
  Tick();
  AwaitStored(WorkloadPath("web"), R"({"status":"up"})");
}

TEST_F(StatusReporterOverEtcd, EntriesWaitInOrderWhileTheDatastoreIsPaused) {
  Start();
  Send(WorkloadUpdate("a", "up"));
  Send(WorkloadUpdate("b", "up"));
  etcd_->Pause();
  Tick();
  // The write's 2 s deadline runs on the real clock.
  Await("the failed write", [&] {
    return logs_.Count(log::Level::kWarning, "Failed to write endpoint status; is datastore up?") == 1;
  });
  // (The timed-out write may still land once etcd runs again; it is written again either way.)
  etcd_->Resume();
  Tick();
  AwaitStored(WorkloadPath("a"), R"({"status":"up"})");
  EXPECT_FALSE(Stored().contains(WorkloadPath("b")));
  Tick();
  AwaitStored(WorkloadPath("b"), R"({"status":"up"})");
}

}  // namespace
}  // namespace nerova::tovak::statusrep
