/*
 * Drives a SyncerFeed over a real Client and checks the outcome through cache reads and captured
 * log lines. A callback returns once its item is taken, which may be before it is applied, so the
 * tests wait on a read, a watch or a further item before they look at the effect.
 */
#include "confd/pkg/cache/syncer_feed.h"

#include "confd/pkg/cache/client_testing.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace nerova::confd::cache {
namespace {

namespace bapi = backend::api;
namespace log = platform::log;

class SyncerFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the other two sources already in sync, the syncer's status alone decides whether reads
    // go through.
    cache_.OnSyncChange(kSourceRouteGenerator, true);
    cache_.OnSyncChange(kSourceLocalBGPPeerWatcher, true);
  }

  nerova::tests::LogCapture logs_;
  Client cache_{ClientOptions{.nodeName = "node-a"}};
  // Declared last, so destroyed first: its destructor joins the task while the cache and the log
  // capture still exist.
  SyncerFeed feed_{cache_};
};

TEST_F(SyncerFeedTest, BatchesAndStatusesApplyInOrderAndGateReads) {
  feed_.OnStatusUpdated(bapi::SyncStatus::kWaitForReady);
  feed_.OnUpdates({testing::NodeKey("node-a", "ip_addr_v4", "10.0.0.1")});
  feed_.OnStatusUpdated(bapi::SyncStatus::kInSync);
  // Reads wait until the in-sync status is applied, which follows the batch.
  auto value = cache_.GetValue("/nerova/bgp/v1/host/node-a/ip_addr_v4");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, "10.0.0.1");

  feed_.OnStatusUpdated(bapi::SyncStatus::kResync);
  feed_.OnUpdates({});  // taken only once the resync status has been applied
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Full sync lost"));
  feed_.OnStatusUpdated(bapi::SyncStatus::kInSync);
  EXPECT_TRUE(cache_.GetValue("/nerova/bgp/v1/host/node-a/ip_addr_v4").ok());
}

TEST_F(SyncerFeedTest, RecheckAdvancesTheMarkerAndRecomputes) {
  feed_.OnStatusUpdated(bapi::SyncStatus::kInSync);
  ASSERT_TRUE(cache_.GetValues({"/"}).ok());
  ASSERT_TRUE(cache_.SetPrefixes({kBGPConfigMarkerKey}).ok());
  // Taken before the recheck, so the watch below returns even if the marker has already moved by
  // then.
  const uint64_t rev = cache_.GetCurrentRevision();
  cache_.RecheckPeerConfig("test");
  store::StopQueue stop;
  auto changed = cache_.WatchPrefix("t", {kBGPConfigMarkerKey}, rev, stop);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, kBGPConfigMarkerKey);
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Recompute v1 BGP peerings"));
}

TEST_F(SyncerFeedTest, CallbacksAfterStopDropTheirItems) {
  cache_.Stop();
  // With no task left to receive, the stop signal is what lets this call return.
  feed_.OnUpdates({testing::NodeKey("node-a", "ip_addr_v4", "10.0.0.1")});
  feed_.OnStatusUpdated(bapi::SyncStatus::kInSync);
  EXPECT_FALSE(logs_.Logged(log::Level::kInfo, "Data is now syncd, can start rendering templates"));
}

TEST_F(SyncerFeedTest, ParseFailuresNameTheKeyNotTheValue) {
  // The value has 12 characters, hence ValueLen=12 below.
  feed_.ParseFailed("/nerova/resources/v3/nerova.dev/bgppeers/x", "secret-bytes");
  EXPECT_TRUE(logs_.Logged(log::Level::kError,
                           "Unable to parse datastore entry Key=/nerova/resources/v3/nerova.dev/bgppeers/x; ValueLen=12"));
}

// Has no expectations: it passes when no callback hangs, since join returns only after all 100
// batches were taken or dropped.
TEST_F(SyncerFeedTest, SyncerTasksRaceTheStop) {
  std::thread syncer([this] {
    for (int i = 0; i < 100; ++i) {
      feed_.OnUpdates({testing::NodeKey("node-a", "as_num", std::to_string(i))});
    }
  });
  feed_.OnStatusUpdated(bapi::SyncStatus::kInSync);
  cache_.Stop();
  syncer.join();
}

}  // namespace
}  // namespace nerova::confd::cache
