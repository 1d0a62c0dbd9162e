/*
 * Runs the node status reporter against an etcd server and checks what it stores, how often it
 * reports and when it stops. ReporterTest feeds it through the real syncer, while MainLoopTest
 * calls the syncer callbacks directly to control which updates arrive and when. Time for the
 * reporters comes from a fake clock the tests advance, and progress is read from counted log
 * lines, so the tests wait for a log count before they check stored data. The last test needs no
 * etcd and compares the printed output when no daemon answers.
 */
#include "node/pkg/status/status.h"

#include "lib/apiconfig/config.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/nodestatussyncer/nodestatussyncer.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/bird/bird_server.h"
#include "tests/support/etcd_resource_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

namespace nerova::node::status {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;

// Waits (at most 30 s) until done holds.
bool Eventually(const std::function<bool()>& done) {
  // Measured on the real clock, since the fake one stands still unless a test advances it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One more check after the deadline, in case the condition came true during the last sleep.
  return done();
}

// A populator whose router ID changes with each call while moving is set.
class CountingPopulator : public bird::Interface {
 public:
  Result<void> Populate(api::NerovaNodeStatus& status) const override {
    int n = moving ? ++calls : calls.load();
    status.status.agent.birdV4 = {.state = "Ready", .routerID = "10.0.0." + std::to_string(n)};
    return Ok();
  }
  void Show(std::ostream&) const override {}
  // Mutable because Populate is const, and atomic because reporter threads count while the test
  // thread reads.
  mutable std::atomic<int> calls{1};
  std::atomic<bool> moving{false};
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    auto etcd = tests::EtcdServer::Start();
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    auto client = tests::ResourceClientOver(*etcd_);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
  }
  // The syncer stops first so that it delivers nothing more, then the main loop is told to end,
  // and the join comes last. The join is required, as destroying a joinable std::thread terminates
  // the process. The null checks cover tests without a syncer and a SetUp that ended early.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : logs_.Lines()) std::cerr << platform::log::LevelName(l.level) << " " << l.message << " " << l.fields << "\n";
    }
    if (syncer_) syncer_->Stop();
    if (reporter_) reporter_->Stop();
    if (run_.joinable()) run_.join();
  }

  // A retryPause of 0 makes the reporter skip its pause between attempts; a pause on the fake
  // clock would last until the test advanced it.
  void Start(bird::PopulatorRegistry registry) {
    reporter_ = std::make_shared<NodeStatusReporter>("node-1", client_, std::move(registry),
                                                     Timing{.clock = &clock_, .retryPause = 0s});
    auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(client_.get());
    ASSERT_NE(accessor, nullptr);
    syncer_ = backend::syncersv1::nodestatussyncer::New(accessor->Backend(), reporter_);
    syncer_->Start();
    run_ = std::thread([this] { reporter_->Run(); });
  }

  // Returns the resource as stored, with the revision a later update has to name. The generation
  // is set by hand, and tests raise it to 2 when the reporter must see a newer spec.
  api::NerovaNodeStatus Create(const std::string& name, std::optional<uint32_t> period,
                               std::vector<std::string> classes = {"Agent", "BGP", "Routes"}) {
    api::NerovaNodeStatus resource;
    resource.metadata.name = name;
    resource.metadata.generation = 1;
    resource.spec = {.node = "node-1", .classes = classes, .updatePeriodSeconds = period};
    auto created = client_->NerovaNodeStatus()->Create(Context::Background(), resource, {});
    // The streamed message is evaluated only when the check fails, so an empty error is not
    // dereferenced.
    EXPECT_FALSE(created.error) << created.error->Message();
    return created.object.value_or(resource);
  }
  api::NerovaNodeStatus Stored(const std::string& name) {
    auto got = client_->NerovaNodeStatus()->Get(Context::Background(), name, {});
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(api::NerovaNodeStatus{});
  }
  // This line is logged once the populators have run but before the comparison with the held
  // status, so it counts unchanged reports too.
  size_t Reports() const { return logs_.Count(Level::kDebug, "Status updated by populators"); }
  // Logged after UpdateStatus has succeeded, so once the count rises the stored record can be read
  // back.
  size_t Writes() const { return logs_.Count(Level::kDebug, "Latest status updated"); }

  tests::LogCapture logs_;
  // Reporters keep a raw pointer to this clock. Being declared before reporter_, it is destroyed
  // after it.
  stdx::clock::FakeClock clock_;
  std::unique_ptr<tests::EtcdServer> etcd_;
  std::shared_ptr<clientv3::Interface> client_;
  std::shared_ptr<NodeStatusReporter> reporter_;
  std::unique_ptr<backend::api::Syncer> syncer_;
  std::thread run_;
};

TEST_F(ReporterTest, RealDaemonsReportedOnceAndNotRewrittenWhenUnchanged) {
  NEROVA_REQUIRE_BIRD_DAEMONS();
  tests::TempDir dir;
  auto daemons = tests::BirdDaemons::Start(dir.Path());
  ASSERT_TRUE(daemons) << daemons.error().Message();
  Create("status-1", 60);
  // Each daemon directory is passed with its trailing slash, and the fallback is a different path
  // made by appending to it.
  Start(bird::NewPopulatorRegistry({.primaryDir = (*daemons)->DirA(), .fallbackDir = (*daemons)->DirA() + "x/"}));
  ASSERT_TRUE(Eventually([&] { return Writes() == 1; }));
  auto stored = Stored("status-1");
  EXPECT_EQ(stored.status.agent.birdV4.state, "Ready");
  EXPECT_EQ(stored.status.agent.birdV4.routerID, "127.0.0.1");
  EXPECT_EQ(stored.status.agent.birdV6.state, "NotReady");
  ASSERT_TRUE(stored.status.bgp.peersV4);
  EXPECT_EQ(stored.status.bgp.peersV4->at(0).peerIP, "127.0.0.2");
  EXPECT_EQ(stored.status.bgp.numberEstablishedV4, 1);
  ASSERT_TRUE(stored.status.routes.routesV4);
  EXPECT_FALSE(stored.status.routes.routesV6);
  // The fake clock has not moved since the write, so the stored time must equal its present value.
  EXPECT_EQ(stored.status.lastUpdated, platform::k8s::meta::Time::Now(clock_));

  // Ticks with nothing changed: reported, never written; the stored revision stays.
  for (int i = 0; i < 3; ++i) {
    // Waiting for each report before advancing again ties one report to one tick.
    const size_t before = Reports();
    clock_.Advance(60s);
    ASSERT_TRUE(Eventually([&] { return Reports() == before + 1; }));
  }
  clock_.Advance(60s);
  // The first report, three from the loop and this one make five.
  ASSERT_TRUE(Eventually([&] { return Reports() == 5; }));
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(Stored("status-1").metadata.resourceVersion, stored.metadata.resourceVersion);
  EXPECT_EQ(reporter_->GetNumberOfReporters(), 1u);
}

TEST_F(ReporterTest, PeriodZeroThenChanged) {
  auto populator = std::make_shared<CountingPopulator>();
  populator->moving = true;
  // Family 6 has no populator for Agent, so each report logs a warning for it and still writes the
  // family 4 part.
  bird::PopulatorRegistry registry{{"4", {{"Agent", populator}}}, {"6", {}}};
  Create("zero", 0, {"Agent"});
  Start(registry);
  ASSERT_TRUE(Eventually([&] { return Writes() == 1; }));
  EXPECT_EQ(reporter_->GetNumberOfReporters(), 1u);
  // Period 0: no periodic report.
  clock_.Advance(24h);
  // A new generation with a period of 10 s reports at once and then every 10 s.
  auto zero = Stored("zero");
  // Without the higher generation the main loop would treat the update as already known and not
  // pass it on.
  zero.metadata.generation = 2;
  zero.spec.updatePeriodSeconds = 10;
  ASSERT_FALSE(client_->NerovaNodeStatus()->Update(Context::Background(), zero, {}).error);
  ASSERT_TRUE(Eventually([&] { return Writes() == 2; }));
  // One report from the start and one from the new generation: the 24 hours in between added none.
  EXPECT_EQ(Reports(), 2u);
  EXPECT_TRUE(Eventually([&] { return logs_.Logged(Level::kInfo, "Node status update interval updated"); }));
  // The new ticker was made before the second report, so it is already running here. 9 s plus 1 s
  // reach its period of 10 s exactly once.
  clock_.Advance(9s);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Writes() == 3; }));
  // Three reports moved the counter from 1 through 2 and 3 to 4.
  EXPECT_EQ(Stored("zero").status.agent.birdV4.routerID, "10.0.0.4");
}

TEST_F(ReporterTest, ConcurrentWriterConvergesThroughCatchUp) {
  auto populator = std::make_shared<CountingPopulator>();
  bird::PopulatorRegistry registry{{"4", {{"Agent", populator}}}, {"6", {}}};
  Create("status-1", 60, {"Agent"});
  Start(registry);
  ASSERT_TRUE(Eventually([&] { return Writes() == 1; }));
  // Another writer changes the stored status under the reporter.
  auto other = Stored("status-1");
  // A change of status keeps generation 1, so the reporter is not fed the new record and goes on
  // holding the old revision.
  other.status.agent.birdV6.state = "Ready";
  ASSERT_FALSE(client_->NerovaNodeStatus()->UpdateStatus(Context::Background(), other, {}).error);
  ASSERT_TRUE(Eventually([&] { return logs_.Count(Level::kDebug, "Anticipated resource update: status-1. Do nothing.") > 0; }));
  // Without a changing router ID the tick would find its status unchanged, and no write would meet
  // the conflict.
  populator->moving = true;
  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return Writes() == 2; }));
  EXPECT_EQ(logs_.Count(Level::kWarning,
                        "Node status resource update conflict, trying to catch-up with current resource"),
            1u);
  auto stored = Stored("status-1");
  EXPECT_EQ(stored.status.agent.birdV6.state, "Ready");  // the other writer's part, caught up
  EXPECT_EQ(stored.status.agent.birdV4.routerID, "10.0.0.3");
}

TEST_F(ReporterTest, DeletedOrMovedResourceStopsItsReporter) {
  auto populator = std::make_shared<CountingPopulator>();
  populator->moving = true;
  bird::PopulatorRegistry registry{{"4", {{"Agent", populator}}}, {"6", {}}};
  Create("deleted", 60, {"Agent"});
  Create("moved", 60, {"Agent"});
  Start(registry);
  // The two reporters share one populator, so the test counts one write for each and does not look
  // at the router IDs.
  ASSERT_TRUE(Eventually([&] { return Writes() == 2 && reporter_->GetNumberOfReporters() == 2; }));
  ASSERT_FALSE(client_->NerovaNodeStatus()->Delete(Context::Background(), "deleted", {}).error);
  auto moved = Stored("moved");
  moved.metadata.generation = 2;
  moved.spec.node = "node-2";
  ASSERT_FALSE(client_->NerovaNodeStatus()->Update(Context::Background(), moved, {}).error);
  // The count drops only after a reporter's thread has been joined, so from here on neither can
  // write.
  ASSERT_TRUE(Eventually([&] { return reporter_->GetNumberOfReporters() == 0; }));
  const auto version = Stored("moved").metadata.resourceVersion;
  // Two full periods, in which a reporter still alive would have written a new router ID.
  clock_.Advance(120s);
  EXPECT_EQ(Writes(), 2u);
  EXPECT_EQ(Stored("moved").metadata.resourceVersion, version);
  EXPECT_EQ(Stored("moved").spec.node, "node-2");
}

// Updates handed straight to the main loop, as a syncer hands them.
class MainLoopTest : public ReporterTest {
 protected:
  // Starts the main loop without a syncer, so changes made in etcd reach it only through OnUpdates
  // or a reporter's own catch-up. Separate populators for Agent and BGP show which class was
  // filled.
  void StartLoop() {
    agent_->moving = true;
    bgp_->moving = true;
    reporter_ = std::make_shared<NodeStatusReporter>(
        "node-1", client_, bird::PopulatorRegistry{{"4", {{"Agent", agent_}, {"BGP", bgp_}}}, {"6", {}}},
        Timing{.clock = &clock_, .retryPause = 0s});
    run_ = std::thread([this] { reporter_->Run(); });
  }
  // Wraps a resource the way HandleUpdates unpacks it: a ResourceKey, a typed value and a
  // revision, which is used only if the resource carries none.
  static backend::api::Update Of(const api::NerovaNodeStatus& resource) {
    backend::api::Update update;
    update.key = backend::model::ResourceKey{.name = resource.metadata.name,
                                             .kind = std::string(backend::model::kKindNerovaNodeStatus)};
    update.value = backend::model::Value::Make(resource);
    update.revision = resource.metadata.resourceVersion;
    update.updateType = backend::api::UpdateType::kNew;
    return update;
  }
  static api::NerovaNodeStatus Resource(const std::string& name, std::optional<uint32_t> period,
                                        std::vector<std::string> classes) {
    api::NerovaNodeStatus resource;
    resource.metadata.name = name;
    resource.metadata.generation = 1;
    resource.spec = {.node = "node-1", .classes = classes, .updatePeriodSeconds = period};
    return resource;
  }
  std::shared_ptr<CountingPopulator> agent_ = std::make_shared<CountingPopulator>();
  std::shared_ptr<CountingPopulator> bgp_ = std::make_shared<CountingPopulator>();
};

TEST_F(MainLoopTest, PendingUntilInSyncAndMissingPeriod) {
  auto stored = Create("status-1", 60, {"Agent"});
  StartLoop();
  // Same name and generation as the first record but another class, so the populator that ran
  // tells which record was used.
  auto later = stored;
  later.spec.classes = std::vector<std::string>{"BGP"};
  reporter_->OnUpdates({Of(stored)});
  reporter_->OnUpdates({Of(later), Of(Resource("no-period", std::nullopt, {"Agent"}))});
  // OnStatusUpdated drops this status, so the pending updates must still wait.
  reporter_->OnStatusUpdated(backend::api::SyncStatus::kResync);
  EXPECT_EQ(reporter_->GetNumberOfReporters(), 0u);
  reporter_->OnStatusUpdated(backend::api::SyncStatus::kInSync);
  ASSERT_TRUE(Eventually([&] { return Writes() == 1; }));
  EXPECT_EQ(reporter_->GetNumberOfReporters(), 1u);
  EXPECT_TRUE(logs_.Logged(Level::kError, "UpdatePeriodSeconds not set for node status resource: no-period"));
  // Only the later record's class was populated.
  EXPECT_EQ(agent_->calls.load(), 1);
  // One call raised the counter from 1 to 2, while agent_ above kept its starting value.
  EXPECT_EQ(bgp_->calls.load(), 2);
}

// Puts the two periods on either side of the 30 s limit in ReportStatus: 30 allows one attempt per
// report, 31 allows three.
TEST_F(MainLoopTest, FailedWritesRetriedOnlyForLongPeriods) {
  StartLoop();
  // Never stored: every write fails, and not with a conflict.
  reporter_->OnUpdates({Of(Resource("short", 30, {"Agent"})), Of(Resource("long", 31, {"BGP"}))});
  reporter_->OnStatusUpdated(backend::api::SyncStatus::kInSync);
  // Counts per resource through the object field that each reporter adds to its log lines.
  auto failures = [&](const std::string& name) {
    return logs_.Count(Level::kWarning, "Failed to update node status resource; will retry", "object=\"" + name + "\"");
  };
  ASSERT_TRUE(Eventually([&] { return failures("short") == 1 && failures("long") == 3; }))
      << failures("short") << " " << failures("long");
  // The next report of each starts afresh.
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return failures("short") == 2; }));
  // Now 31 s have passed in all, so the long reporter ticks and fails three more times, 3 + 3 = 6.
  // The short one is next due at 60 s and stays at 2.
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return failures("long") == 6; }));
  EXPECT_EQ(failures("short"), 2u);
  EXPECT_EQ(Writes(), 0u);
}

// A conflict's catch-up brings the record naming another node: the reporter drops it and writes
// nothing over the new node's status.
TEST_F(MainLoopTest, CatchUpNamingAnotherNodeIsDropped) {
  auto stored = Create("status-1", 60, {"Agent"});
  StartLoop();
  reporter_->OnUpdates({Of(stored)});
  reporter_->OnStatusUpdated(backend::api::SyncStatus::kInSync);
  ASSERT_TRUE(Eventually([&] { return Writes() == 1; }));
  auto moved = Stored("status-1");
  moved.metadata.generation = 2;
  moved.spec.node = "node-2";
  // With no syncer running, the main loop does not learn of the move. The reporter still holds the
  // old revision, so its next write must conflict and fetch this record.
  ASSERT_FALSE(client_->NerovaNodeStatus()->Update(Context::Background(), moved, {}).error);
  // Read after the move, so that any later write by the reporter would show as a different
  // revision.
  const auto version = Stored("status-1").metadata.resourceVersion;
  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] {
    return logs_.Logged(Level::kInfo, "node status reporter receive request for another node (node-2), ignore it");
  }));
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(Stored("status-1").metadata.resourceVersion, version);
}

TEST(ShowTest, NoDaemonPrintsSixErrorLines) {
  tests::TempDir dir;
  std::ostringstream out;
  // Both directories are the same empty one, so neither holds a socket. The slash is added because
  // the socket name is appended directly to the path.
  Show(out, bird::NewPopulatorRegistry({.primaryDir = dir.Path().string() + "/", .fallbackDir = dir.Path().string() + "/"}));
  const std::string d = dir.Path().string() + "/";
  // Builds one expected line; family 4 uses bird.ctl and family 6 bird6.ctl.
  auto line = [&](const std::string& what, const std::string& v, const std::string& socket) {
    return "Error getting " + what + ": Error querying BIRD: unable to connect to BIRDv" + v + " socket: dial unix " +
           d + socket + ": connect: No such file or directory\n";
  };
  // The whole text is compared, so the order of classes, the order of families and the blank lines
  // after each family are fixed too.
  EXPECT_EQ(out.str(), line("birdStatus", "4", "bird.ctl") + line("bird BGP peers", "4", "bird.ctl") +
                           line("birdRoutes", "4", "bird.ctl") + "\n\n" + line("birdStatus", "6", "bird6.ctl") +
                           line("bird BGP peers", "6", "bird6.ctl") + line("birdRoutes", "6", "bird6.ctl") + "\n\n");
}

}  // namespace
}  // namespace nerova::node::status
