// The cache's revisions, readiness and watches, fed in process; the thread tests run under
// the thread sanitizer too.

#include "confd/pkg/cache/client.h"

#include "confd/pkg/cache/cache_internal.h"
#include "confd/pkg/cache/client_testing.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <random>
#include <thread>

namespace nerova::confd::cache {
namespace {

namespace log = platform::log;
using namespace testing;
using namespace std::chrono_literals;

constexpr char kNode[] = "node-1";

class CacheTest : public ::testing::Test {
 protected:
  CacheTest() : client_(ClientOptions{.nodeName = kNode, .env = &env_}) {}

  // A batch changing one key under "/nerova/bgp/v1/host/<node>".
  void Touch(const std::string& node) { client_.ProcessUpdates({NodeKey(node, "ip_addr_v4", Next())}, false); }
  std::string Next() { return "10.0.0." + std::to_string(++counter_); }

  platform::os::FakeEnv env_;
  Client client_;
  int counter_ = 0;
};

// The waiting side of a watch on its own thread.
std::future<Result<std::string>> Watch(Client& client, std::vector<std::string> keys, uint64_t rev) {
  return std::async(std::launch::async, [&client, keys = std::move(keys), rev] {
    return client.WatchPrefix("/", keys, rev, store::StopQueue());
  });
}

// Before the first full sync the revision stays 1 however many batches arrive, and a watch
// from revision 1 is not woken by them.
TEST_F(CacheTest, RevisionStaysOneUntilFirstSync) {
  ASSERT_TRUE(client_.SetPrefixes({"/nerova/bgp/v1/host"}));
  auto watcher = Watch(client_, {"/nerova/bgp/v1/host"}, 1);
  for (int i = 0; i < 5; ++i) {
    Touch(kNode);
  }
  EXPECT_EQ(client_.GetCurrentRevision(), 1u);
  client_.OnSyncChange(kSourceSyncer, true);
  client_.OnSyncChange(kSourceRouteGenerator, true);
  Touch(kNode);
  EXPECT_EQ(client_.GetCurrentRevision(), 1u) << "two of three sources are not a full sync";
  client_.Stop();
  auto r = watcher.get();
  ASSERT_FALSE(r) << "woken with " << *r;
  EXPECT_EQ(r.error().Message(), "client stopped");
}

// Revision 0 returns an empty key at once, whatever the state, even after Stop.
TEST_F(CacheTest, RevisionZeroReturnsAtOnce) {
  auto first = client_.WatchPrefix("/", {"/never/registered"}, 0, store::StopQueue());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "");
  client_.Stop();
  auto after = client_.WatchPrefix("/", {"/x"}, 0, store::StopQueue());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "");
  auto later = client_.WatchPrefix("/", {"/x"}, 3, store::StopQueue());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "client stopped");
}

// Once synced, each batch advances the revision by one, even one that changes nothing; a
// prefix that did change is reported, one registered again waits for the next change.
TEST_F(CacheTest, RevisionsOnceSynced) {
  ASSERT_TRUE(client_.SetPrefixes({"/nerova/bgp/v1/host/node-1", "/nerova/bgp/v1/host/node-2"}));
  SyncAll(client_);
  EXPECT_EQ(client_.GetCurrentRevision(), 1u);
  client_.ProcessUpdates({}, false);
  EXPECT_EQ(client_.GetCurrentRevision(), 2u) << "an empty batch still advances the revision";
  Touch("node-2");
  EXPECT_EQ(client_.GetCurrentRevision(), 3u);
  auto changed = client_.WatchPrefix("/", {"/nerova/bgp/v1/host/node-1", "/nerova/bgp/v1/host/node-2"}, 2,
                                     store::StopQueue());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, "/nerova/bgp/v1/host/node-2");

  // Registered again: back at 0, so a watcher at any positive revision waits.
  ASSERT_TRUE(client_.SetPrefixes({"/nerova/bgp/v1/host/node-2"}));
  auto watcher = Watch(client_, {"/nerova/bgp/v1/host/node-2"}, 1);
  client_.ProcessUpdates({}, false);  // nothing newer: the woken watcher waits again
  Touch("node-2");
  auto woken = watcher.get();
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_EQ(*woken, "/nerova/bgp/v1/host/node-2");
}

// A prefix is plain leading text: a watcher of "/nerova/bgp" wakes for "/nerova/bgpconfig"
// (the default BGP configuration applied), while a watcher of an unrelated prefix keeps waiting.
TEST_F(CacheTest, PrefixesMatchLeadingBytes) {
  ASSERT_TRUE(client_.SetPrefixes({"/nerova/bgp", "/nerova/staticroutes"}));
  SyncAll(client_);
  const uint64_t rev = client_.GetCurrentRevision();
  auto bgp = Watch(client_, {"/nerova/bgp"}, rev);
  auto unrelated = Watch(client_, {"/nerova/staticroutes"}, rev);
  client_.ProcessUpdates({BGPConfig("default", {})}, false);
  auto woken = bgp.get();
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_EQ(*woken, "/nerova/bgp");
  EXPECT_EQ(unrelated.wait_for(0s), std::future_status::timeout);
  client_.Stop();
  auto stopped = unrelated.get();
  ASSERT_FALSE(stopped) << "woken with " << *stopped;
  EXPECT_EQ(stopped.error().Message(), "client stopped");
}

// Reads wait for all three sources; readiness reported twice changes nothing, and a source
// lost after full sync makes reads wait until it is back.
TEST_F(CacheTest, ReadsWaitForEverySource) {
  auto blocked = std::async(std::launch::async, [this] { return client_.GetValues({"/nerova/bgp/v1/global"}); });
  client_.OnSyncChange(kSourceSyncer, true);
  client_.OnSyncChange(kSourceSyncer, true);
  client_.OnSyncChange(kSourceRouteGenerator, true);
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  client_.OnSyncChange(kSourceLocalBGPPeerWatcher, true);
  auto values = blocked.get();
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(values->at("/nerova/bgp/v1/global/as_num"), "64512");

  client_.OnSyncChange(kSourceRouteGenerator, false);
  auto again = std::async(std::launch::async, [this] { return client_.GetValue("/nerova/bgp/v1/global/loglevel"); });
  EXPECT_EQ(again.wait_for(0s), std::future_status::timeout);
  Touch(kNode);  // batches still apply while reads wait
  client_.OnSyncChange(kSourceRouteGenerator, true);
  auto level = again.get();
  ASSERT_TRUE(level) << level.error();
  EXPECT_EQ(*level, "info");
}

// Stop releases waiting watchers and blocked readers alike with "client stopped".
TEST_F(CacheTest, StopReleasesWatchersAndReaders) {
  ASSERT_TRUE(client_.SetPrefixes({"/a", "/b"}));
  std::vector<std::future<Result<std::string>>> watchers;
  for (int i = 0; i < 4; ++i) {
    watchers.push_back(Watch(client_, {"/a", "/b"}, 1));
  }
  auto values = std::async(std::launch::async, [this] { return client_.GetValues({"/"}); });
  auto value = std::async(std::launch::async, [this] { return client_.GetValue("/a"); });
  auto config = std::async(std::launch::async, [this] { return client_.GetBGPConfig(); });
  client_.Stop();
  for (auto& w : watchers) {
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "client stopped");
  }
  auto v = values.get();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "client stopped");
  auto one = value.get();
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "client stopped");
  auto c = config.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "client stopped");
}

// Watchers, readers and batches running at once: every watcher is woken by the change it
// waits for, and Stop ends the rest.
TEST_F(CacheTest, ConcurrentWatchersAndBatches) {
  std::vector<std::string> prefixes;
  for (int i = 0; i < 8; ++i) {
    prefixes.push_back("/nerova/bgp/v1/host/n" + std::to_string(i));
  }
  ASSERT_TRUE(client_.SetPrefixes(prefixes));
  SyncAll(client_);
  std::vector<std::future<int>> watchers;
  std::latch firstWakes(8);
  for (int i = 0; i < 8; ++i) {
    // Every watcher starts from the revision before the first batch, so each has a change to see.
    watchers.push_back(std::async(std::launch::async, [this, &firstWakes, prefix = prefixes[i]] {
      uint64_t rev = 1;
      int wakes = 0;
      for (;;) {
        auto r = client_.WatchPrefix("/", {prefix}, rev, store::StopQueue());
        if (!r) {
          return wakes;
        }
        if (++wakes == 1) {
          firstWakes.count_down();
        }
        rev = client_.GetCurrentRevision();
        auto values = client_.GetValues({prefix});
        if (!values) {
          EXPECT_EQ(values.error().Message(), "client stopped");  // Stop came between the two calls
          return wakes;
        }
      }
    }));
  }
  for (int round = 0; round < 50; ++round) {
    Touch("n" + std::to_string(round % 8));
  }
  firstWakes.wait();
  client_.Stop();
  for (auto& w : watchers) {
    EXPECT_GE(w.get(), 1);
  }
}

// A watch naming a prefix that was never registered ends the process.
TEST(CacheDeathTest, UnknownPrefixIsFatal) {
  EXPECT_EXIT(
      {
        Client client(ClientOptions{.nodeName = kNode});
        SyncAll(client);
        (void)client.WatchPrefix("/", {"/not/registered"}, 1, store::StopQueue());
      },
      ::testing::ExitedWithCode(1), "");
}

#ifndef NDEBUG
// Calls OnSyncChange from inside a line the cache logs while it holds its lock.
class ReenteringHook final : public log::Hook {
 public:
  explicit ReenteringHook(Client& client) : client_(client) {}
  std::vector<log::Level> Levels() const override { return {log::Level::kInfo}; }
  Result<void> Fire(log::Entry& entry) override {
    if (entry.Message() == "Data is now syncd, can start rendering templates") {
      client_.OnSyncChange(kSourceSyncer, false);
    }
    return Ok();
  }

 private:
  Client& client_;
};

// In debug builds, OnSyncChange called with the cache lock held stops the process at once
// rather than deadlocking.
TEST(CacheDeathTest, OnSyncChangeUnderTheLockIsCaught) {
  EXPECT_DEATH(
      {
        Client client(ClientOptions{.nodeName = kNode});
        log::StandardLogger().AddHook(std::make_shared<ReenteringHook>(client));
        SyncAll(client);
      },
      "OnSyncChange takes the cache lock itself");
}
#endif

// Recheck requests collapse into one pending request; a recheck batch advances the marker
// key's prefixes and marks the peerings.
TEST_F(CacheTest, RecheckRequestsCollapse) {
  tests::LogCapture logs;
  client_.RecheckPeerConfig("secret changed");
  client_.RecheckPeerConfig("secret changed again");
  EXPECT_TRUE(client_.RecheckRequests().TryRecv().has_value());
  EXPECT_FALSE(client_.RecheckRequests().TryRecv().has_value());
  EXPECT_EQ(logs.LinesAt(log::Level::kInfo).size(), 1u);

  ASSERT_TRUE(client_.SetPrefixes({"/nerova/bgpconfig"}));
  SyncAll(client_);
  const uint64_t rev = client_.GetCurrentRevision();
  BatchMarks marks = client_.ProcessUpdates({}, true);
  EXPECT_TRUE(marks.recomputePeerings);
  auto changed = client_.WatchPrefix("/", {"/nerova/bgpconfig"}, rev, store::StopQueue());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, "/nerova/bgpconfig");
}

// GetValue of a key not cached, and the BIRD configuration before its builder exists.
TEST_F(CacheTest, MissingKeyAndBirdConfig) {
  SyncAll(client_);
  auto missing = client_.GetValue("/nerova/bgp/v1/global/as");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "key not found: /nerova/bgp/v1/global/as");
  EXPECT_FALSE(client_.GetBirdBGPConfig(4));
  auto config = client_.GetBGPConfig();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, nullptr);
  client_.ProcessUpdates({BGPConfig("default", {.logSeverityScreen = "Debug"})}, false);
  config = client_.GetBGPConfig();
  ASSERT_TRUE(config) << config.error();
  ASSERT_NE(*config, nullptr);
  EXPECT_EQ((*config)->spec.logSeverityScreen, "Debug");
}

// The ordered index's ranges give what the full scan gives, on random keys and prefixes
// (prefixes that overlap, that are keys themselves, that end inside a segment, that match nothing).
TEST(PrefixRange, EqualsTheScan) {
  std::mt19937 rng(98);
  const std::string alphabet = "/ab-.09z";
  auto randomText = [&](size_t maxLen) {
    std::string s;
    const size_t n = rng() % (maxLen + 1);
    for (size_t i = 0; i < n; ++i) {
      s += alphabet[rng() % alphabet.size()];
    }
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    CacheMap m;
    const int keys = static_cast<int>(rng() % 60);
    for (int i = 0; i < keys; ++i) {
      m.insert_or_assign(randomText(6), std::to_string(i));
    }
    std::vector<std::string> prefixes;
    const int count = static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      if (!m.empty() && rng() % 3 == 0) {
        auto it = m.begin();
        std::advance(it, rng() % m.size());
        prefixes.push_back(it->first.substr(0, rng() % (it->first.size() + 1)));
      } else {
        prefixes.push_back(randomText(3));
      }
    }
    std::map<std::string, std::string> byRange, byScan;
    internal::CopyByPrefixRange(m, prefixes, byRange);
    internal::CopyByPrefixScan(m, prefixes, byScan);
    ASSERT_EQ(byRange, byScan) << "round " << round;
  }
}

}  // namespace
}  // namespace nerova::confd::cache
