// The syncer spine over the in-memory backend: the watcher syncer's initial sync of 10,000 and
// 100,000 pairs through a DedupeBuffer into a counting sink (time to in-sync, updates/s, resident
// bytes per key held); a relist after an expired watch with 1% of the keys changed and 0.5%
// deleted (which must deliver exactly those); and the buffer alone under 2,000,000 updates over
// 10,000 keys with a sink that sleeps 1 ms per call (producer rate, p99 of the producer's
// OnUpdates call, resident memory once drained).

#include "bench/process_memory.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/path.h"
#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"
#include "lib/backend/watchersyncer/watchersyncer.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/k8s/client/status_error.h"
#include "platform/log/log.h"
#include "tests/support/backend/in_memory_client.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::bench {
namespace {

namespace api = backend::api;
namespace model = backend::model;
using namespace std::chrono_literals;
using backend::syncersv1::dedupebuffer::DedupeBuffer;
using Clock = std::chrono::steady_clock;

// The cluster-wide BGP settings: raw text values, cheap to store and decode.
struct GlobalBGPSettings {
  // Parsing is left to list options with no name set, and an empty optional from them is passed on
  // unchanged.
  std::optional<model::Key> KeyFromDefaultPath(std::string_view path) const {
    return model::GlobalBGPConfigListOptions{}.KeyFromDefaultPath(path);
  }
  std::string DefaultPathRoot() const { return "/nerova/bgp/v1/global"; }
};

// The name depends on i alone, so a second Put with the same i addresses the same key; the relist
// benchmark uses this to change values.
model::KVPair Setting(int i, const std::string& value) {
  return {.key = model::GlobalBGPConfigKey{.name = "setting-" + std::to_string(i)}, .value = model::Value::Make(value)};
}

// Counts what it is given and lets the benchmark wait for a count and a status.
class CountingSink final : public api::SyncerCallbacks {
 public:
  // Runs on the consumer thread while the benchmark thread waits, hence the lock. In-sync reports
  // are counted instead of kept as a flag, so that a second one, after a relist, can be told from
  // the first.
  void OnStatusUpdated(api::SyncStatus status) override {
    std::lock_guard lock(mu_);
    if (status == api::SyncStatus::kInSync) {
      ++inSyncs_;
    }
    cv_.notify_all();
  }
  void OnUpdates(std::vector<api::Update>&& updates) override {
    std::lock_guard lock(mu_);
    for (const api::Update& u : updates) {
      // The update type is used directly as an index, so its values must stay within 0 to 3, the
      // slots of byType_.
      ++byType_[static_cast<int>(u.updateType)];
    }
    total_ += updates.size();
    cv_.notify_all();
  }
  // The waits test a running count with >=, so they return at once if the event came before the
  // call. They have no timeout: a count that is never reached blocks the benchmark.
  void WaitInSync(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inSyncs_ >= n; });
  }
  void WaitTotal(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return total_ >= n; });
  }
  size_t Of(api::UpdateType type) {
    std::lock_guard lock(mu_);
    return byType_[static_cast<int>(type)];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inSyncs_ = 0;
  size_t total_ = 0;
  size_t byType_[4] = {};
};

// Joins a syncer, the buffer it feeds and a thread that drains the buffer into the sink. Start
// must be matched by Stop before destruction, because destroying a thread that is still joinable
// terminates the process.
struct Pipeline {
  explicit Pipeline(std::shared_ptr<tests::backend::InMemoryClient> backend)
      : syncer(backend::watchersyncer::NewMultiClient(
            {{"", std::move(backend)}}, {{.listInterface = model::ListInterface(GlobalBGPSettings{})}}, buffer,
            {.clock = &clock})) {}
  void Start() {
    consumer = std::thread([this] { buffer->SendToSinkForever(sink); });
    syncer->Start();
  }
  void Stop() {
    // The order matters: the syncer stops first so that it no longer feeds the buffer, then the
    // buffer is stopped so that SendToSinkForever can return, and only then can the join finish.
    syncer->Stop();
    buffer->Stop();
    consumer.join();
  }

  // Members are initialized in the order declared, and the syncer's initializer uses both the
  // clock's address and the buffer, so these two must stay above it. The stored address also means
  // a Pipeline must not be copied or moved.
  stdx::clock::FakeClock clock;
  std::shared_ptr<DedupeBuffer> buffer = std::make_shared<DedupeBuffer>();
  CountingSink sink;
  std::unique_ptr<api::Syncer> syncer;
  std::thread consumer;
};

void BM_InitialSync(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  const int n = static_cast<int>(state.range(0));
  // The backend is filled once and shared by the iterations, each of which syncs it through a new
  // Pipeline. Its own data is in place before the first memory reading.
  auto backend = std::make_shared<tests::backend::InMemoryClient>();
  for (int i = 0; i < n; ++i) {
    backend->Put(Setting(i, "value-" + std::to_string(i)));
  }
  double bytesPerKey = 0;
  for (auto _ : state) {
    StartMeasuringRSS();
    const double before = StatusKB("VmRSS");
    Pipeline pipeline(backend);
    const auto start = Clock::now();
    pipeline.Start();
    // Both waits are needed: the clock stops only when the sink has seen the in-sync status and
    // has also received n updates.
    pipeline.sink.WaitInSync(1);
    pipeline.sink.WaitTotal(n);
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // Taken before Stop, while the syncer and the buffer still hold their state. The status value
    // is in KB, so growth of 5,000 KB over 10,000 keys gives 512 bytes per key. The last
    // iteration's value is the one reported.
    bytesPerKey = (StatusKB("VmRSS") - before) * 1024 / n;
    pipeline.Stop();
  }
  // This counter kind multiplies n by the iteration count before dividing by the total time,
  // giving updates per second over the iterations together.
  state.counters["updates_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rss_bytes_per_key"] = bytesPerKey;
}
BENCHMARK(BM_InitialSync)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RelistAfterExpired(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  constexpr int kKeys = 10000;
  constexpr int kChanged = kKeys / 100;
  constexpr int kDeleted = kKeys / 200;
  for (auto _ : state) {
    state.PauseTiming();
    auto backend = std::make_shared<tests::backend::InMemoryClient>();
    for (int i = 0; i < kKeys; ++i) {
      backend->Put(Setting(i, "v1"));
    }
    Pipeline pipeline(backend);
    pipeline.Start();
    pipeline.sink.WaitInSync(1);
    // The first load has fully reached the sink before anything changes, so updates and deletions
    // counted later belong to the relist.
    pipeline.sink.WaitTotal(kKeys);
    // In-sync is reported before the watch is made; the expiry must reach the watch.
    while (backend->RunningWatches() == 0) {
      std::this_thread::yield();
    }
    backend->SendWatchEvent({.type = "ERROR", .error = platform::k8s::client::NewStatusError(410, "Expired", "old")});
    // The cache has dropped its watch and waits out the minimum resync interval: change the
    // data behind its back.
    pipeline.clock.WaitForTimers(1);
    for (int i = 0; i < kChanged; ++i) {
      // 97 shares no factor with 10,000, so the 100 indexes are distinct; they run from 0 to 99 *
      // 97 = 9603.
      backend->Put(Setting(i * 97 % kKeys, "v2"));
    }
    for (int i = 0; i < kDeleted; ++i) {
      // Deletes indexes 9999 down to 9950, above the highest changed index, 9603. An overlap would
      // turn an expected update into a deletion and the counts below would not match.
      backend->Erase(model::GlobalBGPConfigKey{.name = "setting-" + std::to_string(kKeys - 1 - i)});
    }
    state.ResumeTiming();
    // The fake clock moves only here. The step must cover the interval the cache is waiting out,
    // or the relist would not begin and the next wait would block.
    pipeline.clock.Advance(500ms);
    pipeline.sink.WaitInSync(2);
    // Expects 10,000 + 100 + 50 = 10,150 updates since the start, as the sink's counts are never
    // reset.
    pipeline.sink.WaitTotal(kKeys + kChanged + kDeleted);
    state.PauseTiming();
    // The total alone could be reached by a wrong mix, so each type is checked: the new keys must
    // still number 10,000, which shows that the relist did not announce unchanged keys as new.
    if (pipeline.sink.Of(api::UpdateType::kUpdated) != kChanged ||
        pipeline.sink.Of(api::UpdateType::kDeleted) != kDeleted ||
        pipeline.sink.Of(api::UpdateType::kNew) != kKeys) {
      state.SkipWithError("the relist delivered something other than the differences");
    }
    pipeline.Stop();
    state.ResumeTiming();
  }
  state.counters["updated"] = kChanged;
  state.counters["deleted"] = kDeleted;
}
BENCHMARK(BM_RelistAfterExpired)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DedupeBufferSlowSink(benchmark::State& state) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  constexpr int kUpdates = 2000000;
  constexpr int kKeys = 10000;
  class SleepingSink final : public api::SyncerCallbacks {
   public:
    void OnStatusUpdated(api::SyncStatus) override {}
    void OnUpdates(std::vector<api::Update>&& updates) override {
      // The sleep comes before the lock, so the benchmark thread can check sawMarker while the
      // sink is being slow.
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mu);
      for (const api::Update& u : updates) {
        // The result of Get is dereferenced unchecked, which relies on this benchmark sending no
        // other kind of key. Once set, the flag stays set.
        sawMarker = sawMarker || u.key.Get<model::GlobalBGPConfigKey>()->name == "marker";
      }
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool sawMarker = false;
  };
  std::vector<model::Key> keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back(model::GlobalBGPConfigKey{.name = "setting-" + std::to_string(i)});
  }
  const model::Value value = model::Value::Make(std::string("v"));
  for (auto _ : state) {
    // The timings' own storage is taken (and touched) first, so it is not counted as the
    // buffer's memory.
    std::vector<double> callMicros(kUpdates);
    // clear() keeps the capacity, so the push_back calls in the loop do not reallocate, which
    // would disturb both the memory reading and the producer's rate.
    callMicros.clear();
    StartMeasuringRSS();
    const double before = StatusKB("VmRSS");
    DedupeBuffer buffer;
    SleepingSink sink;
    std::thread consumer([&] { buffer.SendToSinkForever(sink); });
    const auto start = Clock::now();
    for (int i = 0; i < kUpdates; ++i) {
      api::Update u;
      // The keys are used in rotation, so each of the 10,000 is updated 2,000,000 / 10,000 = 200
      // times.
      u.key = keys[i % kKeys];
      u.value = value;
      u.revision = std::to_string(i);
      std::vector<api::Update> one;
      one.push_back(std::move(u));
      // Only the OnUpdates call is timed here. Building the update counts towards producerSeconds
      // but not towards the per-call figures.
      const auto callStart = Clock::now();
      buffer.OnUpdates(std::move(one));
      callMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - callStart).count());
    }
    const double producerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // No other update uses this key, so its arrival shows that the update sent last has reached
    // the sink. It is sent after producerSeconds is taken and does not affect the rate.
    api::Update marker;
    marker.key = model::GlobalBGPConfigKey{.name = "marker"};
    marker.value = value;
    buffer.OnUpdates({marker});
    {
      std::unique_lock lock(sink.mu);
      sink.cv.wait(lock, [&] { return sink.sawMarker; });
    }
    const double drainedKB = StatusKB("VmRSS") - before;
    buffer.Stop();
    consumer.join();
    // nth_element puts the value of rank 1,980,000 in its sorted place without sorting the other
    // timings fully; the counter below must read that same index.
    std::nth_element(callMicros.begin(), callMicros.begin() + callMicros.size() * 99 / 100, callMicros.end());
    state.SetIterationTime(producerSeconds);
    state.counters["producer_updates_per_s"] = kUpdates / producerSeconds;
    state.counters["p99_OnUpdates_us"] = callMicros[callMicros.size() * 99 / 100];
    state.counters["rss_after_drain_MB"] = drainedKB / 1024;
  }
}
BENCHMARK(BM_DedupeBufferSlowSink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nerova::bench
