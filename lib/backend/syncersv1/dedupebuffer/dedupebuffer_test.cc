/*
 * Runs the buffer against sinks that record or check what reaches them. The table cases replay
 * scripted steps on one thread: SendToSinkForever has no natural end, so a marker key is queued
 * last and the sink throws once it arrives, which hands control back to the test. The later tests
 * cover resync timing on a fake clock, batch sizes, and stopping with real threads, where joining
 * the consumer comes before reading what it recorded.
 */
#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"

#include "lib/backend/model/keys.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::backend::syncersv1::dedupebuffer {
namespace {

using namespace std::chrono_literals;
using api::SyncStatus;
using api::Update;
using api::UpdateType;

// The end of what a drain delivers: the sink throws it when it sees the marker key.
struct Drained {};
// Serves as a prefix: the recording sink hides each key that begins with it, so a case must not
// use such a name for its own keys.
constexpr std::string_view kMarker = "marker";

// An empty value makes a deletion whatever type is passed: Up("a", "") has no value and the type
// kDeleted.
Update Up(const std::string& name, const std::string& value, UpdateType type = UpdateType::kNew) {
  Update u;
  u.key = model::GlobalConfigKey{.name = name};
  if (!value.empty()) {
    u.value = model::Value::Make(value);
  }
  u.updateType = value.empty() ? UpdateType::kDeleted : type;
  return u;
}

// Records every call as one text: "new a=1, updated b=2, deleted c" or "in-sync"; marker keys
// are left out. Synthesised deletions come in no set order, so each case leaves at most one.
class RecordingSink final : public api::SyncerCallbacks {
 public:
  void OnStatusUpdated(SyncStatus status) override { calls.push_back(api::ToString(status)); }
  void OnUpdates(std::vector<Update>&& updates) override {
    EXPECT_FALSE(updates.empty());
    std::string call;
    bool sawMarker = false;
    for (const Update& u : updates) {
      const std::string& name = u.key.Get<model::GlobalConfigKey>()->name;
      // Matches by prefix because the markers are numbered. Only a marker with a value ends the
      // drain; after a restart the deletion of an earlier marker can arrive first, and throwing on
      // that would cut the drain short.
      if (name.starts_with(kMarker)) {
        sawMarker = sawMarker || u.value;
        continue;
      }
      call += (call.empty() ? "" : ", ") + api::ToString(u.updateType) + " " + name;
      if (const auto* text = u.value.Get<std::string>()) {
        call += "=" + *text;
      }
    }
    // A batch of nothing but markers leaves no entry in the record.
    if (!call.empty()) {
      calls.push_back(call);
    }
    // Thrown only after the whole batch is recorded, so updates that share the marker's batch are
    // not lost.
    if (sawMarker) {
      throw Drained{};
    }
  }
  std::vector<std::string> calls;
};

// Delivers everything queued so far on this thread, then returns.
void Drain(DedupeBuffer& buffer, RecordingSink& sink) {
  // The count runs on across cases, giving marker1, marker2 and so on. A fresh key has no earlier
  // pending entry whose place it would take, so it queues behind everything else and its arrival
  // proves the rest was delivered.
  static int n = 0;
  buffer.OnUpdates({Up(std::string(kMarker) + std::to_string(++n), "x")});
  EXPECT_THROW(buffer.SendToSinkForever(sink), Drained);
}

// Only the field that belongs to the kind is read; a restart or a drain uses neither.
struct Step {
  enum Kind { kUpdates, kStatus, kRestart, kDrain } kind;
  std::vector<Update> updates{};
  SyncStatus status{};
};
Step U(std::vector<Update> u) { return {.kind = Step::kUpdates, .updates = std::move(u)}; }
Step S(SyncStatus s) { return {.kind = Step::kStatus, .status = s}; }
Step Restart() { return {.kind = Step::kRestart}; }
Step DrainStep() { return {.kind = Step::kDrain}; }

TEST(DedupeBuffer, CoalescesAndCorrectsWhatTheConsumerSees) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> calls;
  };
  const SyncStatus kWait = SyncStatus::kWaitForReady, kResync = SyncStatus::kResync, kInSync = SyncStatus::kInSync;
  // In the last case a, b and marker1 are held at the restart. The snapshot deletes a itself, so
  // in-sync adds deletions for b and marker1 only, and the record shows "deleted a, deleted b" and
  // then "in-sync". In the case before it the repeated in-sync is not passed on, yet it still
  // triggers the deletion of a.
  const Case cases[] = {
      {"later values replace a pending one in its place",
       {U({Up("a", "1"), Up("b", "1")}), U({Up("a", "2")}), U({Up("a", "3")})},
       {"new a=3, new b=1"}},
      {"added and deleted before delivery: nothing",
       {U({Up("a", "1"), Up("b", "1")}), U({Up("a", "")})},
       {"new b=1"}},
      {"held, deleted and re-added: one update",
       {U({Up("a", "1")}), DrainStep(), U({Up("a", "")}), U({Up("a", "2")})},
       {"new a=1", "updated a=2"}},
      {"held and deleted: the deletion arrives",
       {U({Up("a", "1")}), DrainStep(), U({Up("a", "")})},
       {"new a=1", "deleted a"}},
      {"types follow what the consumer holds",
       {U({Up("a", "1", UpdateType::kUpdated)}), DrainStep(), U({Up("a", "2", UpdateType::kNew)})},
       {"new a=1", "updated a=2"}},
      {"the first wait-for-ready is not passed on", {S(kWait), U({Up("a", "1")})}, {"new a=1"}},
      {"consecutive statuses collapse", {S(kWait), S(kResync), S(kInSync), S(kInSync)}, {"in-sync"}},
      {"statuses split the updates around them",
       {U({Up("a", "1")}), S(kResync), U({Up("b", "1")}), S(kInSync), U({Up("c", "1")})},
       {"new a=1", "resync", "new b=1", "in-sync", "new c=1"}},
      {"a restart drops what is pending and deletes what the snapshot left out",
       {U({Up("a", "1"), Up("c", "1")}), S(kInSync), DrainStep(), U({Up("c", "")}), S(kResync), Restart(),
        U({Up("a", "2")}), S(kInSync)},
       {"new a=1, new c=1", "in-sync", "updated a=2, deleted c", "in-sync"}},
      {"after a restart an unchanged in-sync still delivers the deletions",
       {U({Up("a", "1")}), S(kInSync), DrainStep(), Restart(), S(kInSync)},
       {"new a=1", "in-sync", "deleted a"}},
      {"a deletion in the snapshot counts as seen",
       {U({Up("a", "1"), Up("b", "1")}), DrainStep(), Restart(), U({Up("a", "")}), S(kInSync)},
       {"new a=1, new b=1", "deleted a, deleted b", "in-sync"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdx::clock::FakeClock clock;
    DedupeBuffer buffer(clock);
    RecordingSink sink;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kUpdates:
          // OnUpdates consumes its argument and the cases are const, so each step passes a copy.
          buffer.OnUpdates(std::vector<Update>(step.updates));
          break;
        case Step::kStatus:
          buffer.OnStatusUpdated(step.status);
          break;
        case Step::kRestart:
          buffer.OnVundaConnectionRestarted();
          break;
        case Step::kDrain:
          Drain(buffer, sink);
          break;
      }
    }
    // Flushes what the last steps left queued, so the comparison covers the whole script.
    Drain(buffer, sink);
    // Marker deletions synthesised after a restart are left out of the record, so the last
    // drain never adds an empty call.
    EXPECT_EQ(sink.calls, c.calls);
  }
}

TEST(DedupeBuffer, ResyncTimeCountsFromTheFirstRestart) {
  tests::LogCapture logs;
  stdx::clock::FakeClock clock;
  DedupeBuffer buffer(clock);
  buffer.OnVundaConnectionRestarted();
  clock.Advance(2s);
  // Two seconds pass before this second restart and 1.5 after it. Were the start time reset here,
  // the log would say 1.5s instead of 3.5s.
  buffer.OnVundaConnectionRestarted();
  clock.Advance(1500ms);
  buffer.OnStatusUpdated(SyncStatus::kInSync);
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo,
                          "Resync with Vunda complete; dropping resync-tracking state. Resync took 3.5s."));
}

TEST(DedupeBuffer, DeliversInBatchesOfAHundredEntries) {
  DedupeBuffer buffer;
  class CountingSink final : public api::SyncerCallbacks {
   public:
    void OnStatusUpdated(SyncStatus) override {}
    void OnUpdates(std::vector<Update>&& updates) override {
      // Recorded before the throw, so the batch that carries the marker is counted too.
      sizes.push_back(updates.size());
      if (updates.back().key.Get<model::GlobalConfigKey>()->name == kMarker) {
        throw Drained{};
      }
    }
    std::vector<size_t> sizes;
  } sink;
  std::vector<Update> updates;
  for (int i = 0; i < 250; ++i) {
    updates.push_back(Up("k" + std::to_string(i), "v"));
  }
  // Makes 251 entries with no status between them, so each batch arrives as one call: 100, 100 and
  // 51.
  updates.push_back(Up(std::string(kMarker), "x"));
  buffer.OnUpdates(std::move(updates));
  EXPECT_THROW(buffer.SendToSinkForever(sink), Drained);
  EXPECT_EQ(sink.sizes, (std::vector<size_t>{100, 100, 51}));
}

TEST(DedupeBuffer, StopEndsAnIdleConsumer) {
  DedupeBuffer buffer;
  RecordingSink sink;
  std::thread consumer([&] { buffer.SendToSinkForever(sink); });
  // May run before the consumer has entered SendToSinkForever or while it waits there; the join
  // below returns only if both orders end the loop.
  buffer.Stop();
  consumer.join();
  // The producer side keeps working after Stop.
  buffer.OnUpdates({Up("a", "1")});
  buffer.OnStatusUpdated(SyncStatus::kInSync);
  EXPECT_TRUE(sink.calls.empty());
}

// A producer, the consumer and a Stop from inside a delivery, all at once. What reaches the
// consumer must stay consistent: per key, values only move forward, new only for a key it does
// not hold, updated only for one it does.
TEST(DedupeBuffer, ProducerConsumerAndStopDuringDelivery) {
  DedupeBuffer buffer;
  // Keeps its own picture of what the consumer holds. The consumer thread alone touches these
  // fields while it runs, so they need no lock.
  class CheckingSink final : public api::SyncerCallbacks {
   public:
    explicit CheckingSink(DedupeBuffer& b) : buffer(b) {}
    void OnStatusUpdated(SyncStatus) override {}
    void OnUpdates(std::vector<Update>&& updates) override {
      for (const Update& u : updates) {
        const std::string& name = u.key.Get<model::GlobalConfigKey>()->name;
        auto held = last.find(name);
        if (!u.value) {
          EXPECT_EQ(u.updateType, UpdateType::kDeleted);
          if (held != last.end()) {
            last.erase(held);
          }
          continue;
        }
        // Values are the producer's loop counter, so a larger number means a later write. A
        // deletion erases the entry, after which the next value must come as new.
        int v = std::stoi(*u.value.Get<std::string>());
        EXPECT_EQ(u.updateType, held == last.end() ? UpdateType::kNew : UpdateType::kUpdated) << name;
        if (held != last.end()) {
          EXPECT_GT(v, held->second) << name;
        }
        last[name] = v;
      }
      // Called on the consumer's own thread in the middle of a delivery. This works because the
      // buffer releases its lock around sink calls; otherwise Stop would block on a lock its own
      // thread holds.
      if (++calls == 50) {
        buffer.Stop();
      }
    }
    DedupeBuffer& buffer;
    std::map<std::string, int> last;
    int calls = 0;
  } sink(buffer);

  std::thread consumer([&] { buffer.SendToSinkForever(sink); });
  std::thread producer([&] {
    // The 37 keys are rewritten over and over, so updates often meet a pending one. As 37 and 11
    // share no factor, deletions reach every key in turn: k0 is first deleted at i = 407.
    for (int i = 1; i <= 20000; ++i) {
      const std::string name = "k" + std::to_string(i % 37);
      buffer.OnUpdates({i % 11 == 0 ? Up(name, "") : Up(name, std::to_string(i))});
      if (i % 97 == 0) {
        // The multiples of 97 alternate between odd and even, so resync (97) and in-sync (194)
        // take turns.
        buffer.OnStatusUpdated(i % 2 ? SyncStatus::kResync : SyncStatus::kInSync);
      }
    }
  });
  // The producer finishes its whole loop even if the sink has already stopped the consumer, since
  // queueing never waits for delivery.
  producer.join();
  // If the consumer has not reached its fiftieth call, stop it here instead.
  buffer.Stop();
  consumer.join();
}

}  // namespace
}  // namespace nerova::backend::syncersv1::dedupebuffer
